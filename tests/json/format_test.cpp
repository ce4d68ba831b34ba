/*
 * Tests the text formatting helpers that print numbers and values the way Go's fmt package does.
 * PrintedNumber prints a single double, Printed prints a parsed Value, and Format and Errorf take
 * a printf-style pattern with strings, integers, doubles, bools, maps, Values and Errors. Each
 * test builds a table of inputs with expected text and runs it under SCOPED_TRACE, so a failure
 * names its case. The large-precision cases get their expected text from the C library's snprintf
 * instead of fixed strings.
 */
#include "lib/json/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "lib/json/json.h"

namespace quillon::json {
namespace {

// Shortest digits switch to exponent form when the decimal exponent is below -4 or at least 6. For
// example, 123456.7 has exponent 5 and prints plainly, while 1234567 has exponent 6 and prints as
// 1.234567e+06. Likewise 0.0001 (exponent -4) stays plain and 1e-05 does not. The exponent always
// has at least two digits, NaN and infinities use Go's spellings, and negative zero keeps its
// sign.
TEST(PrintedNumber, GoDefaultFloatForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {0.0001, "0.0001"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {1e-05, "1e-05"},
      {0.00012345, "0.00012345"},
      {2.5e100, "2.5e+100"},
      {1e21, "1e+21"},
      {-1.5, "-1.5"},
      {-1e-7, "-1e-07"},
      {0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PrintedNumber(c.in), c.want);
  }
}

// Unmarshal returns an Error that tests false on success. EXPECT rather than ASSERT means a bad
// text still returns a default Value and the case fails later on its output.
Value Parse(std::string_view text) {
  Value v;
  EXPECT_FALSE(Unmarshal(text, &v));
  return v;
}

// Object keys print in byte order, so "B" comes before "a". JSON null prints as <nil>, and arrays
// print with spaces between elements and no quotes around strings.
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

// The text of an Error is never read as a pattern, so "boom %d" prints literally under every verb.
// The detailed Error prints its first argument for %v and its third for %+v, and a default Error
// prints <nil>.
TEST(Sprintf, Verbs) {
  Error plain("boom %d");
  Error detailed("short", "", "short\nstack");
  Error none;
  Value obj = Parse(R"({"b":"x","a":1})");
  Value num(1.5);
  Value str("s");
  std::map<std::string, std::string> m{{"b", "x"}, {"a", "1"}};
  // The later cases use Go's failure markers: a verb that does not fit its argument gives
  // %!verb(type=value), a missing argument gives %!s(MISSING), leftover arguments give %!(EXTRA
  // ...), an unknown verb names itself, and a trailing % gives %!(NOVERB).
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("%s|%v", "x", std::string("y")), "x|y"},
      {Format("%d %d %d", 5, int64_t{-5}, uint64_t{18446744073709551615u}), "5 -5 18446744073709551615"},
      {Format("%q", "a\"b\n\x01\xff\xc3\xa9"), R"("a\"b\n\x01\xffé")"},
      {Format("%v %s %+v", obj, obj, obj), "map[a:1 b:x] map[a:1 b:x] map[a:1 b:x]"},
      {Format("%v %s %f", num, num, num), "1.5 1.5 1.500000"},
      {Format("%v %s %q", str, str, str), R"(s s "s")"},
      {Format("%v|%s|%+v|%w|%q", plain, plain, plain, plain, plain), R"(boom %d|boom %d|boom %d|boom %d|"boom %d")"},
      {Format("%v %+v", detailed, detailed), "short short\nstack"},
      {Format("%v", none), "<nil>"},
      {Format("%f %f %f", 1.5, std::nan(""), -std::numeric_limits<double>::infinity()), "1.500000 NaN -Inf"},
      {Format("%f", std::numeric_limits<double>::infinity()), "+Inf"},
      {Format("%.2f|%8.3f|%-8.1f|", 3.14159, 2.5, 2.5), "3.14|   2.500|2.5     |"},
      {Format("%v %v %v", 1e6, 0.5, true), "1e+06 0.5 true"},
      {Format("%v", m), "map[a:1 b:x]"},
      {Format("100%%"), "100%"},
      {Format("%5s|%-5s|%05d|%x|%X|%t", "ab", "cd", 42, 255, 255, false), "   ab|cd   |00042|ff|FF|false"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%d", 1.5), "%!d(float64=1.5)"},
      {Format("%f", true), "%!f(bool=true)"},
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("a", "x", 2), "a%!(EXTRA string=x, int=2)"},
      {Format("%z", 1), "%!z(int=1)"},
      {Format("end %"), "end %!(NOVERB)"},
      {Format("%s", std::string("%d %s")), "%d %s"},
      {Format("流程 [%s] %s", "k", plain), "流程 [k] boom %d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // %w in Errorf puts the wrapped Error's message into the new message without reading it as a
  // pattern.
  EXPECT_EQ(Errorf("a: %w", plain).message(), "a: boom %d");
}

}  // namespace
}  // namespace quillon::json

namespace quillon::json {
namespace {

// Find's result prints the value it refers to, and a key that is not present prints as <nil>.
TEST(Sprintf, ValuePointersPrintTheValue) {
  Value obj = Parse(R"({"c":{"d":true}})");
  EXPECT_EQ(Format("%v|%v", obj.Find("c"), obj.Find("x")), "map[d:true]|<nil>");
}

}  // namespace
}  // namespace quillon::json

namespace quillon::json {
namespace {

// Precisions have no fixed bound: every digit must be the one printf writes.
TEST(Sprintf, LargePrecisionsMatchPrintf) {
  // The cases cover %f, %F, %e, %g and %G, a + flag, a 1200-wide field, precision 0 on 1e308, the
  // largest negative double and the smallest subnormal, all far beyond a typical fixed buffer.
  struct Case {
    const char* format;
    double value;
  } cases[] = {
      {"%.600f", 1.0 / 3}, {"%.300f", 1e300}, {"%.1000F", 1e300},  {"%.1000f", -1.7976931348623157e308},
      {"%.1500e", 5e-324}, {"%.2000g", 0.1},  {"%.700G", 1e-300},  {"%+.400f", 2.5},
      {"%1200.3f", 1e300}, {"%.0f", 1e308},   {"%.999e", 123.456}, {"%.50f", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A null buffer of size 0 makes snprintf return only the length it would write. That length is
    // used to size the expected string.
    int n = std::snprintf(nullptr, 0, c.format, c.value);
    ASSERT_GT(n, 0);
    // One extra byte is allocated for the terminator snprintf writes, and the resize afterwards
    // drops it so the comparison sees exactly n characters.
    std::string want(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(want.data(), want.size(), c.format, c.value);
    want.resize(static_cast<size_t>(n));
    EXPECT_EQ(Format(c.format, c.value), want);
  }
}

}  // namespace
}  // namespace quillon::json
