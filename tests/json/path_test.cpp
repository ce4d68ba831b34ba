/*
 * Tests Lookup, which evaluates a path expression directly against JSON text and returns a
 * LookupResult. The result carries a kind, the raw source slice, Found(), Text() for the unquoted
 * form, ToValue() for a Value tree, and too_large and stopped flags. The path syntax covered
 * includes dotted keys with backslash escapes, * and ? wildcards, # for counts and gathers, #(...)
 * conditions, | pipes, @ modifiers with JSON options, [..] and {..} multipaths, and .. for
 * newline-separated documents. Later tests pass a size bound and a Context, and check that costly
 * paths end when the bound or context says so while lighter paths give the unbounded answer.
 * Malformed documents must still give a defined result within bounded time and stack.
 */
#include "lib/json/path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "lib/json/printed.h"

namespace quillon::json {
namespace {

// Turns the result's kind into the names the case tables use. The final "?" covers a value outside
// the listed enumerators.
std::string KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kFalse:
      return "false";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kTrue:
      return "true";
    case Kind::kJSON:
      return "json";
  }
  return "?";
}

// raw is the exact slice of the document (or built text) that the result holds, and text is what
// Text() returns for it.
struct Case {
  const char* path;
  bool found;
  const char* kind;
  const char* raw;
  const char* text;
};

// A missing path reports kind null with empty raw and text, so Found() is what tells it apart from
// a JSON null.
void Check(std::string_view doc, const Case& c) {
  SCOPED_TRACE(std::string("path ") + c.path);
  LookupResult r = Lookup(doc, c.path);
  EXPECT_EQ(r.Found(), c.found);
  EXPECT_EQ(KindName(r.kind), c.kind);
  EXPECT_EQ(r.raw, c.raw);
  EXPECT_EQ(r.Text(), c.text);
}

// The variables document as the shared encoder writes it.
constexpr std::string_view kVars =
    R"({"#project":"p1","count":5,"flags":{"on":true},"list":[1,2.5],"name":"pump","none":null})";

// "none" is found with raw "null" but empty Text. "list.#" counts elements, while "flags.#" on an
// object is not found. Negative, non-numeric and overflowing indexes, an empty path, a trailing
// dot, and descending into a scalar or null all give not found.
TEST(Lookup, VariablesDocument) {
  const Case cases[] = {
      {"count", true, "number", "5", "5"},
      {"flags", true, "json", R"({"on":true})", R"({"on":true})"},
      {"flags.on", true, "true", "true", "true"},
      {"list.1", true, "number", "2.5", "2.5"},
      {"list.#", true, "number", "2", "2"},
      {"none", true, "null", "null", ""},
      {"name", true, "string", R"("pump")", "pump"},
      {"#project", true, "string", R"("p1")", "p1"},
      {"size", false, "null", "", ""},
      {"flags.on.x", false, "null", "", ""},
      {"list.2", false, "null", "", ""},
      {"name.x", false, "null", "", ""},
      {"count.0", false, "null", "", ""},
      {"none.x", false, "null", "", ""},
      {"flags.#", false, "null", "", ""},
      {"list.x", false, "null", "", ""},
      {"list.-1", false, "null", "", ""},
      {"list.99999999999999999999999", false, "null", "", ""},
      {"", false, "null", "", ""},
      {"flags.", false, "null", "", ""},
  };
  for (const Case& c : cases) Check(kVars, c);
}

constexpr std::string_view kDoc = R"({
  "a.b": 1, "a": {"b": 2}, "k\u0065y": "v\u003cx", "dup": 1, "dup": 2, "s": "a\"b\\",
  "big": 1e+21, "small": 1e-07, "neg": -3, "f": -2.50, "exp": 2E2,
  "arr": [{"n": "x", "v": 1}, {"n": "y"}, {"v": 3}],
  "wild": {"alpha": 1, "beta": 2, "gamma": 3},
  "#$time": "t", "sp ace": true, "$x,y": false, "": "empty", "e": [], "o": {},
  "nested": [[1, 2], [3]], "uni": "\ud83d\ude00", "n\u00e4me": "umlaut", "*": "star", "0": "zero",
  "bs": "ends\\"
})";

// Text() turns numbers into plain decimals: 1e+21 becomes 1000000000000000000000, 2E2 becomes 200,
// and -2.50 becomes -2.5. "a\\.b" matches the literal key "a.b", while "a.b" descends into "a". A
// gather skips elements that lack the key, so "arr.#.zz" is []. A wildcard takes the first
// matching key in document order ("wild.*" gives alpha's 1). "n?me" matching shows that ? covers
// the whole two-byte character. A numeric component on an object is looked up as a key.
TEST(Lookup, ComponentsOnRawText) {
  const Case cases[] = {
      {"a\\.b", true, "number", "1", "1"},
      {"a.b", true, "number", "2", "2"},
      {"key", true, "string", R"("v\u003cx")", "v<x"},
      {"dup", true, "number", "1", "1"},
      {"s", true, "string", R"("a\"b\\")", "a\"b\\"},
      {"big", true, "number", "1e+21", "1000000000000000000000"},
      {"small", true, "number", "1e-07", "0.0000001"},
      {"neg", true, "number", "-3", "-3"},
      {"f", true, "number", "-2.50", "-2.5"},
      {"exp", true, "number", "2E2", "200"},
      {"arr.#", true, "number", "3", "3"},
      {"arr.1.n", true, "string", R"("y")", "y"},
      {"arr.#.n", true, "json", R"(["x","y"])", R"(["x","y"])"},
      {"arr.#.v", true, "json", "[1,3]", "[1,3]"},
      {"arr.#.zz", true, "json", "[]", "[]"},
      {"e.#", true, "number", "0", "0"},
      {"e.#.x", true, "json", "[]", "[]"},
      {"nested.#.#", true, "json", "[2,1]", "[2,1]"},
      {"nested.1.0", true, "number", "3", "3"},
      {"nested.#.0", true, "json", "[1,3]", "[1,3]"},
      {"wild.b*", true, "number", "2", "2"},
      {"wild.?lpha", true, "number", "1", "1"},
      {"wild.*", true, "number", "1", "1"},
      {"wild.*a", true, "number", "1", "1"},
      {"wild.*mm*", true, "number", "3", "3"},
      {"wild.x*", false, "null", "", ""},
      {"wild.?", false, "null", "", ""},
      {"n?me", true, "string", R"("umlaut")", "umlaut"},
      {"\\*", true, "string", R"("star")", "star"},
      {"#$time", true, "string", R"("t")", "t"},
      {"sp ace", true, "true", "true", "true"},
      {"$x,y", true, "false", "false", "false"},
      {"o", true, "json", "{}", "{}"},
      {"uni", true, "string", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"a.b.c", false, "null", "", ""},
      {"0", true, "string", R"("zero")", "zero"},
      {"bs", true, "string", R"("ends\\")", "ends\\"},
  };
  for (const Case& c : cases) Check(kDoc, c);
}

// #(...) gives the first element meeting the condition, and #(...)# gives all of them: with no
// match the first form is not found, but the second is []. = works like ==, % and !% are pattern
// matches, and # inside a condition is the element's length. A pipe applies the rest of the path
// to the whole result, so "arr.#.n|1" picks the second gathered name. Modifiers reuse raw slices
// where they can, as the spacing in "[[3],[1, 2]]" shows. @join lets later keys win unless
// preserve is set. A multipath drops missing items and names each {..} member after the last path
// component.
TEST(Lookup, FurtherForms) {
  const Case cases[] = {
      // Conditions.
      {"arr.#(n==\"y\")", true, "json", R"({"n": "y"})", R"({"n": "y"})"},
      {"arr.#(n=y)", true, "json", R"({"n": "y"})", R"({"n": "y"})"},
      {"arr.#(v>1).v", true, "number", "3", "3"},
      {"arr.#(v>=1)#.v", true, "json", "[1,3]", "[1,3]"},
      {"arr.#(v<3)#", true, "json", R"([{"n": "x", "v": 1}])", R"([{"n": "x", "v": 1}])"},
      {"arr.#(v)#|#", true, "number", "2", "2"},
      {"arr.#(n%\"x*\").v", true, "number", "1", "1"},
      {"arr.#(n!%\"x*\").n", true, "string", R"("y")", "y"},
      {"arr.#(v!=1)#", true, "json", R"([{"v": 3}])", R"([{"v": 3}])"},
      {"arr.#(n!=\"x\")#.n", true, "json", R"(["y"])", R"(["y"])"},
      {"arr.#(v==9)", false, "null", "", ""},
      {"arr.#(v==9)#", true, "json", "[]", "[]"},
      {"arr.#[n==\"x\"].v", true, "number", "1", "1"},
      {"nested.#(#==2)", true, "json", "[1, 2]", "[1, 2]"},
      {"nested.#(#(==3))", true, "json", "[3]", "[3]"},
      {"nested.#(#(==3))#.0", true, "json", "[3]", "[3]"},
      {"arr.#(v>0)#|0.n", true, "string", R"("x")", "x"},
      {"arr.#(v>0)#.v|1", true, "number", "3", "3"},
      {"arr.#.n|1", true, "string", R"("y")", "y"},
      {"arr.#(", false, "null", "", ""},
      {"arr.#(v>0]", false, "null", "", ""},
      // Pipes.
      {"a|b", true, "number", "2", "2"},
      {"nested|#", true, "number", "2", "2"},
      {"nested.#|x", false, "null", "", ""},
      // Modifiers.
      {"nested.@reverse", true, "json", "[[3],[1, 2]]", "[[3],[1, 2]]"},
      {"nested|@reverse|0.0", true, "number", "3", "3"},
      {"a.@this", true, "json", R"({"b": 2})", R"({"b": 2})"},
      {"a.@ugly", true, "json", R"({"b":2})", R"({"b":2})"},
      {"a.@pretty", true, "json", "{\n  \"b\": 2\n}", "{\n  \"b\": 2\n}"},
      {"wild.@reverse", true, "json", R"({"gamma":3,"beta":2,"alpha":1})", R"({"gamma":3,"beta":2,"alpha":1})"},
      {"nested.@flatten", true, "json", "[1,2,3]", "[1,2,3]"},
      {"arr.@join", true, "json", R"({"n":"y","v":3})", R"({"n":"y","v":3})"},
      {"arr.@join:{\"preserve\":true}", true, "json", R"({"n":"x","v":1,"n":"y","v":3})",
       R"({"n":"x","v":1,"n":"y","v":3})"},
      {"a.@valid", true, "json", R"({"b": 2})", R"({"b": 2})"},
      // Values a modifier does not apply to pass through.
      {"a.b.@reverse", true, "number", "2", "2"},
      {"a.@flatten", true, "json", R"({"b": 2})", R"({"b": 2})"},
      {"a.@join", true, "json", R"({"b": 2})", R"({"b": 2})"},
      {"@nosuch", false, "null", "", ""},
      // Multipaths.
      {"[neg,s,zz]", true, "json", R"([-3,"a\"b\\"])", R"([-3,"a\"b\\"])"},
      {"{neg,a.b,\"x\":wild.beta}", true, "json", R"({"neg":-3,"b":2,"x":2})", R"({"neg":-3,"b":2,"x":2})"},
      {"[neg,a.b].1", true, "number", "2", "2"},
      {"[neg,a.b]|#", true, "number", "2", "2"},
      {"[neg", false, "null", "", ""},
  };
  for (const Case& c : cases) Check(kDoc, c);
}

// @pretty accepts sortKeys and indent options, @flatten with deep unwraps every nesting level,
// @valid rejects a trailing comma, and @this drops the whitespace around the document.
TEST(Lookup, ModifiersOnWholeDocuments) {
  Check(
      R"({"b":{"y":1,"x":[2,{"d":0,"c":1}]},"a":[]})",
      {"@pretty:{\"sortKeys\":true,\"indent\":\" \"}", true, "json",
       "{\n \"a\": [],\n \"b\": {\n  \"x\": [\n   2,\n   {\n    \"c\": 1,\n    \"d\": 0\n   }\n  ],\n  \"y\": 1\n }\n}",
       "{\n \"a\": [],\n \"b\": {\n  \"x\": [\n   2,\n   {\n    \"c\": 1,\n    \"d\": 0\n   }\n  ],\n  \"y\": 1\n "
       "}\n}"});
  Check(R"([[1,[2,[3]]],4])", {"@flatten:{\"deep\":true}", true, "json", "[1,2,3,4]", "[1,2,3,4]"});
  Check(R"({"a":1,})", {"@valid", false, "null", "", ""});
  Check(R"( [1, 2] )", {"@this", true, "json", "[1, 2]", "[1, 2]"});
}

// A leading .. reads the text as one JSON value per line, with the blank line skipped: three
// values, so "..2" is 7 and ".." gathers them all into an array.
TEST(Lookup, LineDocuments) {
  constexpr std::string_view lines = "{\"a\":1}\n{\"a\":2,\"b\":\"x\"}\n\n7\n";
  const Case cases[] = {
      {"..#", true, "number", "3", "3"},
      {"..1.b", true, "string", R"("x")", "x"},
      {"..#.a", true, "json", "[1,2]", "[1,2]"},
      {"..2", true, "number", "7", "7"},
      {"..#(a==2).b", true, "string", R"("x")", "x"},
      {"..", true, "json", R"([{"a":1},{"a":2,"b":"x"},7])", R"([{"a":1},{"a":2,"b":"x"},7])"},
  };
  for (const Case& c : cases) Check(lines, c);
}

// The first table checks only that the lookup and both conversions return on truncated, unbalanced
// or badly escaped input.
TEST(Lookup, MalformedInputGivesADefinedResult) {
  struct Doc {
    const char* doc;
    const char* path;
  } docs[] = {
      {"", "a"},
      {"{", "a"},
      {"{\"a\":", "a"},
      {"{\"a\" 1}", "a"},
      {"[1,2", "#"},
      {"[1,2", "5"},
      {"{\"a\":\"unterminated", "a"},
      {"{\"a\\", "a"},
      {"\"", "#(a==1)"},
      {"[[[[", "#.#.#.#"},
      {"]]]", "@reverse"},
      {"{\"a\":[}", "a.#(b=\"\\"},
      {"[\"", "[#,@this,{a}]"},
  };
  for (const Doc& d : docs) {
    SCOPED_TRACE(std::string(d.doc) + " / " + d.path);
    LookupResult r = Lookup(d.doc, d.path);
    (void)r.Text();
    (void)r.ToValue();
  }
  // An unterminated string is read to the end of the text.
  LookupResult r = Lookup(R"({"a":"unterminated)", "a");
  EXPECT_EQ(r.kind, Kind::kString);
  EXPECT_EQ(r.str, "unterminated");
  // The missing colon after "b" stops the scan before "c", while the missing comma after 2 still
  // leaves b's raw value intact.
  EXPECT_EQ(Lookup(R"({"a":1,"b" 2,"c":3})", "c").Found(), false);
  EXPECT_EQ(Lookup(R"({"a":1,"b":2 "c":3})", "b").raw, "2");
  // Deep nesting and long paths stay bounded in time and stack.
  std::string deep(200000, '[');
  // Looking up components of an unterminated 200000-deep array still yields a JSON kind.
  EXPECT_EQ(Lookup(deep, "0.0.0.0").kind, Kind::kJSON);
  std::string long_path = "0";
  for (int i = 0; i < 100000; ++i) long_path += ".0";
  EXPECT_EQ(Lookup(deep, long_path).kind, Kind::kJSON);
  std::string gathers;
  for (int i = 0; i < 100000; ++i) gathers += "#.";
  (void)Lookup(deep, gathers);
  std::string pipes;
  for (int i = 0; i < 100000; ++i) pipes += "@this|";
  // Each step ends in a pipe, so the last component is empty, and as with the empty path nothing
  // is found.
  EXPECT_FALSE(Lookup("{}", pipes).Found());
}

// ToValue builds a Value tree: objects and arrays become containers, strings are unescaped
// ("v<x"), and a missing path becomes null like JSON null.
TEST(LookupResult, ValueForm) {
  Value v = Lookup(kVars, "flags").ToValue();
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v.Find("on")->as_bool());
  EXPECT_EQ(Printed(Lookup(kVars, "list").ToValue()), "[1 2.5]");
  EXPECT_EQ(Lookup(kVars, "count").ToValue().as_number(), 5.0);
  EXPECT_EQ(Lookup(kVars, "name").ToValue().as_string(), "pump");
  EXPECT_TRUE(Lookup(kVars, "flags.on").ToValue().as_bool());
  EXPECT_TRUE(Lookup(kVars, "none").ToValue().is_null());
  EXPECT_TRUE(Lookup(kVars, "size").ToValue().is_null());
  EXPECT_EQ(Lookup(kDoc, "key").ToValue().as_string(), "v<x");
  // Malformed JSON text converts as far as it can be read.
  EXPECT_EQ(Printed(Lookup(R"({"a":{"b":[1,"x"}})", "a").ToValue()), "map[b:[1 x]]");
}

}  // namespace
// A bounded lookup gives the plain lookup's result while the values it
// builds fit, and stops (too_large) as soon as one would not: before it is
// built whole, so a path that doubles its value costs about the bound.
TEST(PathBound, StopsWhileBuilding) {
  // The raw form of "a" is 12 bytes (ten digits plus two quotes), so a bound of 12 fits and 11
  // does not. "[a,a]" is 1 + 12 + 1 + 12 + 1 = 27 bytes, which gives its pair of cases.
  const std::string doc = R"({"a":"0123456789","list":[1,2,3],"o":{"k":[{"x":1},{"x":2}]}})";
  std::string doubling = "a";
  // Each "|[@this,@this]" step more than doubles the value, so forty steps could only finish
  // because the bound stops it early.
  for (int i = 0; i < 40; ++i) doubling += "|[@this,@this]";
  struct Case {
    std::string path;
    size_t bound;
    bool too_large;
  } cases[] = {
      {"a", 12, false},
      {"a", 11, true},
      {"[a,a]", 27, false},
      {"[a,a]", 26, true},
      {"{a,\"b\":a}", 1000, false},
      {"o.k.#.x", 5, false},
      {"o.k.#.@this", 8, true},
      {"list|@pretty", 1000, false},
      {"list|@pretty:{\"indent\":\"" + std::string(100, ' ') + "\"}", 200, true},
      {"a|[@this,@this]|[@this,@this]", 1000, false},
      {doubling, size_t{1} << 20, true},
      {"..#", 1000, false},
      {"missing", 1, false},
  };
  // A too_large result is never found. Otherwise the bounded result must match the unbounded one
  // in raw text and kind. A missing path with bound 1 is not too_large, because nothing is built.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    LookupResult bounded = Lookup(doc, c.path, c.bound);
    EXPECT_EQ(bounded.too_large, c.too_large);
    if (c.too_large) {
      EXPECT_FALSE(bounded.Found());
    } else {
      LookupResult plain = Lookup(doc, c.path);
      EXPECT_EQ(bounded.raw, plain.raw);
      EXPECT_EQ(bounded.kind, plain.kind);
    }
  }
  // The bound ends with the call: a later plain lookup is not limited.
  EXPECT_EQ(Lookup(doc, "[a,a]").raw, R"(["0123456789","0123456789"])");
}

}  // namespace quillon::json

namespace quillon::json {
namespace {

// Paths that cost far more than the document's size: a wildcard against a
// long name, a multipath that scans the document once per item, a chain of
// modifiers that copies it once per step. Each would take seconds; within a
// context they end soon after its deadline or its stop.
TEST(PathContext, CostlyPathsEndSoonAfterTheDeadlineOrAStop) {
  // The single key is 1 MiB of 'a' with no 'b', so the wildcard, which ends in b, can never match
  // but must try against the whole long name.
  const std::string doc = "{\"" + std::string(1 << 20, 'a') + "\":1,\"x\":2}";
  std::string multipath = "[";
  std::string modifiers = "@this";
  for (int i = 0; i < 20000; ++i) {
    // Each of the 20001 "zz" items is looked up against the document, and each of the 20000 @ugly
    // steps copies the current value.
    multipath += "zz,";
    modifiers += "|@ugly";
  }
  multipath += "zz]";
  struct Case {
    const char* name;
    std::string path;
    bool cancel;  // else a deadline
  } cases[] = {
      {"wildcard", "*" + std::string(2000, 'a') + "b", false},
      {"multipath", multipath, false},
      {"modifier chain", modifiers, false},
      {"wildcard, stopped", "*" + std::string(2000, 'a') + "b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WithCancel returns a derived context and a function that ends it. Each case starts from a
    // fresh pair, so one case's cancel cannot reach another.
    auto [ctx, cancel] = WithCancel(Context());
    // The jthread joins when it goes out of scope at the end of the iteration, so its cancel has
    // run before the next case starts.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the point in time is what is tested
        cancel();
      });
    } else {
      ctx = WithTimeout(ctx, std::chrono::milliseconds(100));
    }
    const auto start = std::chrono::steady_clock::now();
    // The 64 MiB bound is far above what these paths build, so only the deadline or the cancel can
    // be what stops them.
    LookupResult r = Lookup(doc, c.path, size_t{64} << 20, ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.Found());
    // 1500 ms leaves a wide margin over the 100 ms trigger while still far below the seconds an
    // unstopped run takes.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

// A live context must leave each path's raw result equal to the plain lookup. Once cancelled, or
// with a zero timeout, even a trivial path reports stopped.
TEST(PathContext, LiveContextChangesNothingAndAnEndedOneStopsAtOnce) {
  const std::string doc = R"({"a":{"b":[1,2,3]},"name":"pump"})";
  auto [live, cancel] = WithCancel(Context());
  for (const char* path : {"a.b.#", "n*e", "[a.b.1,name]", "a|@pretty"}) {
    SCOPED_TRACE(path);
    LookupResult r = Lookup(doc, path, 1000, live);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.raw, Lookup(doc, path).raw);
  }
  cancel();
  EXPECT_TRUE(Lookup(doc, "name", 1000, live).stopped);
  EXPECT_TRUE(Lookup(doc, "name", 1000, WithTimeout(Context(), std::chrono::nanoseconds(0))).stopped);
  // The context ends with the call.
  EXPECT_EQ(Lookup(doc, "name", 1000).Text(), "pump");
}

}  // namespace
}  // namespace quillon::json
