/*
 * Tests Printed, which renders a Value the way Go's %v prints a decoded JSON value: null as <nil>,
 * arrays as space-separated brackets, and objects as map[...] with sorted keys. It also tests
 * Values passed straight to format::Format. Parse turns JSON text into a Value for each case, and
 * the tables run under SCOPED_TRACE.
 */
#include "lib/json/printed.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.h"

namespace quillon::json {
namespace {

// Unmarshal reports success with an Error that tests false.
Value Parse(std::string_view text) {
  Value v;
  EXPECT_FALSE(Unmarshal(text, &v));
  return v;
}

// Keys sort byte-wise, so "B" precedes "a", and nested maps and arrays use the same form.
TEST(Printed, Values) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("a b")", "a b"},
      {"null", "<nil>"},
      {"true", "true"},
      {"1e6", "1e+06"},
      {R"([1,"a",true])", "[1 a true]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"({"b":"x","a":1})", "map[a:1 b:x]"},
      {R"({"a":[1,{"b":null,"c":["x y"]}],"B":{}})", "map[B:map[] a:[1 map[b:<nil> c:[x y]]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Printed(Parse(c.json)), c.want);
  }
}

// Values are formatting arguments through their printed form; a number still
// takes %f, and a verb that does not fit names the Go type.
TEST(Printed, AsFormattingArguments) {
  Value obj = Parse(R"({"b":"x","a":1,"c":{"d":true}})");
  Value num(1.5);
  Value str("s");
  Value null;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {format::Format("%v %s %+v", obj, obj, obj),
       "map[a:1 b:x c:map[d:true]] map[a:1 b:x c:map[d:true]] "
       "map[a:1 b:x c:map[d:true]]"},
      {format::Format("%v %s %+v %f", num, num, num, num), "1.5 1.5 1.5 1.500000"},
      {format::Format("%v %s %q", str, str, str), R"(s s "s")"},
      {format::Format("%v|%v|%v", obj.Find("c"), obj.Find("x"), null), "map[d:true]|<nil>|<nil>"},
      {format::Format("%d|%f|%d|%d", num, str, obj.Find("c"), null),
       "%!d(float64=1.5)|%!f(string=s)|%!d(map[string]interface {}=map[d:true])|%!d(<nil>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace quillon::json
