/*
 * Tests the conversions from a parsed configuration Node to typed fields. ToInt, ToBool, ToString
 * and ToStringList each take the node, the dotted field path used only in error text, and an
 * output pointer. Each returns an Error that is empty on success. The cases show which node kinds
 * convert and how: base prefixes, truncated floats, bools as 0 and 1, and comma-split text. A null
 * node leaves the output untouched. The cases also fix the exact failure messages, with a password
 * path masked. The last two tests cover key folding in the Node tree and the exact LogHook
 * comparisons.
 */
#include "internal/app/config/convert.h"

#include <gtest/gtest.h>

#include "internal/app/config/sections.h"

namespace quillon::app::config {
namespace {

// Shorthand for a string node, the form that text-based formats produce.
Node Str(const char* s) { return Node::String(s); }

TEST(ConvertTest, ToInt) {
  struct Case {
    const char* name;
    Node in;
    int64_t want;
    const char* err;
  };
  // Base rules shown by the cases: "-0x1f" is -31, "0o17" and "017" are both 8 + 7 = 15, "0b101"
  // is 5, and "08" fails because 8 is not an octal digit.
  Case cases[] = {
      {"decimal", Str("10"), 10, ""},
      {"signed", Str("+5"), 5, ""},
      {"negative hex", Str("-0x1f"), -31, ""},
      {"octal 0o", Str("0o17"), 15, ""},
      {"leading zero is octal", Str("017"), 15, ""},
      {"binary", Str("0b101"), 5, ""},
      {"zero", Str("0"), 0, ""},
      {"min", Str("-9223372036854775808"), INT64_MIN, ""},
      {"empty text", Str(""), 0, ""},
      {"fraction dropped", Node::Float(3.9), 3, ""},
      {"negative fraction", Node::Float(-3.9), -3, ""},
      {"true", Node::Bool(true), 1, ""},
      {"false", Node::Bool(false), 0, ""},
      {"integer", Node::Int(42), 42, ""},
      {"bad octal", Str("08"), 0, "cannot parse 'Log.Level' as int: parsing \"08\": invalid syntax"},
      {"fraction text", Str("1.5"), 0, "cannot parse 'Log.Level' as int: parsing \"1.5\": invalid syntax"},
      {"overflow", Str("9223372036854775808"), 0,
       "cannot parse 'Log.Level' as int: parsing \"9223372036854775808\": value out of range"},
      {"list",
       [] {
         Node n = Node::List();
         n.list.push_back(Node::Int(1));
         return n;
       }(),
       0, "'Log.Level' expected type 'int64', got unconvertible type 'list', value: '[1]'"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t out = 0;
    // "Log.Level" is only the name written into the error message; it does not select anything.
    Error err = ToInt(c.in, "Log.Level", &out);
    EXPECT_EQ(err.message(), c.err);
    // An Error converts to true when it holds a failure, so out is compared only on success.
    if (!err) {
      EXPECT_EQ(out, c.want);
    }
  }
  int64_t kept = 7;
  // A default Node is null: it converts without error and keeps the old value 7.
  EXPECT_FALSE(ToInt(Node(), "x", &kept));
  EXPECT_EQ(kept, 7);  // null leaves the field alone
}

TEST(ConvertTest, ToBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool out = false;
    EXPECT_FALSE(ToBool(Str(s), "b", &out)) << s;
    EXPECT_TRUE(out) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False", ""}) {
    bool out = true;
    EXPECT_FALSE(ToBool(Str(s), "b", &out)) << s;
    EXPECT_FALSE(out) << s;
  }
  bool out = false;
  // Any nonzero number reads as true and zero as false, so Int(2) gives true and Float(0) gives
  // false.
  EXPECT_FALSE(ToBool(Node::Int(2), "b", &out));
  EXPECT_TRUE(out);
  EXPECT_FALSE(ToBool(Node::Float(0), "b", &out));
  EXPECT_FALSE(out);
  EXPECT_EQ(ToBool(Str("yes"), "PrintConfig", &out).message(),
            "cannot parse 'PrintConfig' as bool: parsing \"yes\": invalid syntax");
}

TEST(ConvertTest, ToString) {
  struct Case {
    Node in;
    const char* want;
  } cases[] = {
      {Str("x y"), "x y"},       {Node::Int(-5), "-5"},
      {Node::Float(1.5), "1.5"}, {Node::Float(1e21), "1000000000000000000000"},
      {Node::Bool(true), "1"},   {Node::Bool(false), "0"},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_FALSE(ToString(c.in, "s", &out));
    EXPECT_EQ(out, c.want);
  }
  Node list = Node::List();
  list.list.push_back(Str("a"));
  list.list.push_back(Str("b"));
  std::string out;
  EXPECT_EQ(ToString(list, "FlowTypeName", &out).message(),
            "'FlowTypeName' expected type 'string', got unconvertible type 'list', value: '[a b]'");
  // A password never appears in an error text.
  EXPECT_EQ(ToString(list, "Redis.Password", &out).message(),
            "'Redis.Password' expected type 'string', got unconvertible type 'list', value: '******'");
}

TEST(ConvertTest, ToStringList) {
  using List = std::optional<std::vector<std::string>>;
  Node mixed = Node::List();
  mixed.list.push_back(Node::Int(1));
  mixed.list.push_back(Str("x"));
  struct Case {
    const char* name;
    const Node* in;
    List want;
  };
  // Text is split on commas, so "a," gives {"a", ""}, while empty text gives an empty list rather
  // than one empty item.
  Node comma = Str("a:6379,b:6379"), empty = Str(""), one = Str("a"), trailing = Str("a,"), num = Node::Int(5),
       empty_map = Node::Map();
  Case cases[] = {
      {"comma text", &comma, std::vector<std::string>{"a:6379", "b:6379"}},
      {"empty text", &empty, std::vector<std::string>{}},
      {"one text", &one, std::vector<std::string>{"a"}},
      {"trailing comma", &trailing, std::vector<std::string>{"a", ""}},
      {"list", &mixed, std::vector<std::string>{"1", "x"}},
      {"scalar", &num, std::vector<std::string>{"5"}},
      {"empty map", &empty_map, std::vector<std::string>{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    List out;
    EXPECT_FALSE(ToStringList(*c.in, "Redis.Addrs", &out));
    EXPECT_EQ(out, c.want);
  }
  List out;
  EXPECT_FALSE(ToStringList(Node(), "Redis.Addrs", &out));
  // A null node leaves the optional unset, unlike "" or an empty map, which both give an empty
  // list.
  EXPECT_FALSE(out.has_value());  // null: not given

  Node nested = Node::List();
  nested.list.push_back(Node::List());
  // The index of the failing element is added to the path, as 'Redis.Addrs[0]'.
  EXPECT_EQ(ToStringList(nested, "Redis.Addrs", &out).message(),
            "'Redis.Addrs[0]' expected type 'string', got unconvertible type 'list', value: '[]'");
  Node map = Node::Map();
  map.Set("a", Str("b"));
  EXPECT_EQ(ToStringList(map, "Redis.Addrs", &out).message(),
            "'Redis.Addrs': source data must be an array or slice, got map");
}

TEST(TreeTest, KeysAreLowerCasedAndDottedKeysNest) {
  Node root = Node::Map();
  root.Set("Log.Level", Str("4"));
  // Keys are lower-cased and dotted keys split into nested maps, so "Log.Level", "LOG" and
  // "log.FORMAT" all reach one "log" map. Setting "LOG" to an empty map after "Log.Level" still
  // leaves level at "4", as the next checks show.
  root.Set("LOG", Node::Map());
  root.Set("log.FORMAT", Str("json"));
  ASSERT_NE(root.Find("log"), nullptr);
  EXPECT_EQ(root.Find("log")->Find("level")->str, "4");
  EXPECT_EQ(root.Find("log")->Find("format")->str, "json");
}

TEST(LogHookTest, ExactComparisons) {
  quillon::app::config::LogHook h{"mongo"};
  EXPECT_TRUE(h.IsMongo());
  EXPECT_FALSE(h.IsGorm());
  // The comparison is exact and case-sensitive: "MONGO" is not mongo.
  EXPECT_FALSE(quillon::app::config::LogHook{"MONGO"}.IsMongo());
  EXPECT_TRUE(quillon::app::config::LogHook{"gorm"}.IsGorm());
}

}  // namespace
}  // namespace quillon::app::config
