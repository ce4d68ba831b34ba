/*
 * Tests records: structs whose static JsonFields returns a tuple of Field(name, key, member,
 * optional kOmitEmpty). Marshal writes the fields in tuple order under their keys, and Unmarshal
 * reads them back by key regardless of case, with an exact match winning. Absent keys leave
 * members as they were, and null clears only optionals, containers and Values. Decode errors lead
 * with the chain of field names, then the reader's message and a byte position with context.
 * CopyByJson is checked against CopyThroughText, a marshal-then-unmarshal round trip, across many
 * sources and destination types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace quillon::json {
namespace {

struct NameValue {
  std::string Name;
  std::string Value;
  static auto JsonFields() {
    return std::make_tuple(Field("Name", "name", &NameValue::Name), Field("Value", "value", &NameValue::Value));
  }
};

// Retries is uint8_t, so -1 and 256 exercise the overflow checks.
struct Limits {
  int32_t Timeout = 0;
  uint8_t Retries = 0;
  static auto JsonFields() {
    return std::make_tuple(Field("Timeout", "timeout", &Limits::Timeout),
                           Field("Retries", "retries", &Limits::Retries));
  }
};

// Method starts as "GET", which shows whether encoding keeps defaults and decoding leaves absent
// keys alone.
struct Task {
  std::string Url;
  std::string Method = "GET";
  int64_t Size = 0;
  double Ratio = 0;
  bool On = false;
  Limits Limit;
  std::vector<NameValue> Headers;
  std::map<std::string, std::string> Query;
  std::optional<int64_t> Port;
  std::optional<bool> Secure;
  json::Value Body;
  RawMessage Raw;
  std::string Note;
  std::vector<std::string> Tags;
  static auto JsonFields() {
    return std::make_tuple(
        Field("Url", "url", &Task::Url), Field("Method", "method", &Task::Method), Field("Size", "size", &Task::Size),
        Field("Ratio", "ratio", &Task::Ratio), Field("On", "on", &Task::On), Field("Limit", "limit", &Task::Limit),
        Field("Headers", "headers", &Task::Headers), Field("Query", "query", &Task::Query, kOmitEmpty),
        Field("Port", "port", &Task::Port, kOmitEmpty), Field("Secure", "secure", &Task::Secure, kOmitEmpty),
        Field("Body", "body", &Task::Body, kOmitEmpty), Field("Raw", "raw", &Task::Raw, kOmitEmpty),
        Field("Note", "note", &Task::Note, kOmitEmpty), Field("Tags", "tags", &Task::Tags, kOmitEmpty));
  }
};

TEST(Record, EncodesFieldsInOrderUnderTheirKeys) {
  Task t;
  t.Url = "http://h/?a=1&b=<2>";
  t.Size = -7;
  t.Ratio = 0.5;
  t.Headers.push_back({"X-A", "1"});
  EXPECT_EQ(*Marshal(t),
            R"({"url":"http://h/?a=1\u0026b=\u003c2\u003e","method":"GET","size":-7,"ratio":0.5,"on":false,)"
            R"("limit":{"timeout":0,"retries":0},"headers":[{"name":"X-A","value":"1"}]})");
}

// Optionals set to 0 and false are kept, but a Body holding an empty object is still omitted. Raw
// text is written as is, spacing included, and the empty Headers vector, lacking kOmitEmpty,
// prints as [].
TEST(Record, OmitEmptyKeepsSetOptionals) {
  Task t;
  t.Port = 0;
  t.Secure = false;
  t.Query = {{"b", "2"}, {"a", "1"}};
  t.Body = Value(Object{});
  t.Raw.text = R"({"k": [1]})";
  t.Tags = {"x"};
  EXPECT_EQ(*Marshal(t),
            R"({"url":"","method":"GET","size":0,"ratio":0,"on":false,"limit":{"timeout":0,"retries":0},)"
            R"("headers":[],"query":{"a":"1","b":"2"},"port":0,"secure":false,"raw":{"k": [1]},"tags":["x"]})");
  t.Raw.text = "{bad";
  // Raw text that is not valid JSON is written as null.
  EXPECT_NE(Marshal(t)->find(R"("raw":null)"), std::string::npos);
}

TEST(Record, DecodesWithoutRegardToCaseAndKeepsAbsentFields) {
  Task t;
  t.Note = "kept";
  t.Port = 9;
  // The "unknown" key and its nested contents are skipped, and Raw keeps the original spacing of
  // its value.
  ASSERT_FALSE(Unmarshal(R"({"URL":"u","METHOD":"POST","Size":12,"rAtIo":1.5,"on":true,
      "limit":{"TIMEOUT":30},"headers":[{"Name":"a","VALUE":"b"}],"query":{"k":"v"},
      "unknown":{"deep":[1,{"x":null}]},"secure":true,"body":{"n":[1,"s"]},"raw":[1, 2],"tags":["a","b"]})",
                         &t))
      << "";
  EXPECT_EQ(t.Url, "u");
  EXPECT_EQ(t.Method, "POST");
  EXPECT_EQ(t.Size, 12);
  EXPECT_EQ(t.Ratio, 1.5);
  EXPECT_TRUE(t.On);
  EXPECT_EQ(t.Limit.Timeout, 30);
  ASSERT_EQ(t.Headers.size(), 1u);
  EXPECT_EQ(t.Headers[0].Value, "b");
  EXPECT_EQ(t.Query.at("k"), "v");
  // Port and Note are absent from the input, so they keep their earlier values.
  EXPECT_EQ(t.Port, 9);
  EXPECT_EQ(t.Secure, true);
  EXPECT_EQ(*Marshal(t.Body), R"({"n":[1,"s"]})");
  EXPECT_EQ(t.Raw.text, "[1, 2]");
  EXPECT_EQ(t.Note, "kept");
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"a", "b"}));
}

TEST(Record, NullHandling) {
  Task t;
  t.Url = "u";
  t.Size = 3;
  t.Port = 1;
  t.Tags = {"x"};
  t.Query = {{"a", "b"}};
  t.Body = Value(1);
  t.Limit.Timeout = 5;
  // null leaves a plain string, number or record (Url, Size, Limit) unchanged, but resets an
  // optional, vector, map or Value to empty.
  ASSERT_FALSE(
      Unmarshal(R"({"url":null,"size":null,"port":null,"tags":null,"query":null,"body":null,"limit":null})", &t));
  EXPECT_EQ(t.Url, "u");
  EXPECT_EQ(t.Size, 3);
  EXPECT_EQ(t.Limit.Timeout, 5);
  EXPECT_FALSE(t.Port.has_value());
  EXPECT_TRUE(t.Tags.empty());
  EXPECT_TRUE(t.Query.empty());
  EXPECT_TRUE(t.Body.is_null());
}

struct Cased {
  int Lower = 0;
  int Upper = 0;
  static auto JsonFields() {
    return std::make_tuple(Field("Lower", "x", &Cased::Lower), Field("Upper", "X", &Cased::Upper));
  }
};

// "X" matches Upper's key exactly and "x" matches Lower's key exactly, so neither case-folded
// match is used even though both keys fold to each other.
TEST(Record, ExactKeyWinsOverFoldedOne) {
  Cased c;
  ASSERT_FALSE(Unmarshal(R"({"X":1,"x":2})", &c));
  EXPECT_EQ(c.Upper, 1);
  EXPECT_EQ(c.Lower, 2);
}

struct Unkeyed {
  std::string PrintConfig;
  static auto JsonFields() { return std::make_tuple(Field("PrintConfig", "", &Unkeyed::PrintConfig)); }
};

// With an empty key, the field name serves as its key for writing and, ignoring case, for reading.
TEST(Record, FieldWithoutKeyGoesByItsName) {
  Unkeyed u;
  ASSERT_FALSE(Unmarshal(R"({"printconfig":"on"})", &u));
  EXPECT_EQ(u.PrintConfig, "on");
  EXPECT_EQ(*Marshal(u), R"({"PrintConfig":"on"})");
}

// Each error is the field path, the reader's message, the byte number where reading stopped, and
// two windows of the input around it. The top-level [] and the trailing x have no field to name.
TEST(Record, ErrorsCarryTheFieldNames) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"limit":{"timeout":"5"}})",
       R"(Limit: Timeout: ReadInt32: expect number, but found ", error found in #10 byte of ...|timeout":"5"}}|..., bigger context ...|{"limit":{"timeout":"5"}}|...)"},
      {R"({"limit":{"timeout":1.5}})",
       R"(Limit: Timeout: ReadInt32: can not decode float as int, error found in #10 byte of ...|meout":1.5}}|..., bigger context ...|{"limit":{"timeout":1.5}}|...)"},
      {R"({"limit":{"timeout":3000000000}})",
       R"(Limit: Timeout: ReadInt32: overflow: 3000000000, error found in #10 byte of ...|3000000000}}|..., bigger context ...|{"limit":{"timeout":3000000000}}|...)"},
      {R"({"limit":{"retries":-1}})",
       R"(Limit: Retries: ReadUint8: overflow: -1, error found in #10 byte of ...|etries":-1}}|..., bigger context ...|{"limit":{"retries":-1}}|...)"},
      {R"({"headers":[{"name":1}]})",
       R"(Headers: Name: ReadString: expect ", but found 1, error found in #10 byte of ...|[{"name":1}]}|..., bigger context ...|{"headers":[{"name":1}]}|...)"},
      {R"({"size":"12"})",
       R"(Size: ReadInt64: expect number, but found ", error found in #9 byte of ...|{"size":"12"}|..., bigger context ...|{"size":"12"}|...)"},
      {R"({"on":"true"})",
       R"(On: ReadBool: expect t or f, but found ", error found in #7 byte of ...|{"on":"true"}|..., bigger context ...|{"on":"true"}|...)"},
      {R"({"limit":[]})",
       R"(Limit: ReadObject: expect { or n, but found [, error found in #10 byte of ...|{"limit":[]}|..., bigger context ...|{"limit":[]}|...)"},
      {R"({"tags":"a"})",
       R"(Tags: ReadArray: expect [ or n, but found ", error found in #9 byte of ...|{"tags":"a"}|..., bigger context ...|{"tags":"a"}|...)"},
      {R"({"url":"a"}x)",
       R"(Unmarshal: there are bytes left after unmarshal, error found in #10 byte of ...|"url":"a"}x|..., bigger context ...|{"url":"a"}x|...)"},
      {R"([])",
       R"(ReadObject: expect { or n, but found [, error found in #1 byte of ...|[]|..., bigger context ...|[]|...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Task t;
    EXPECT_EQ(Unmarshal(c.in, &t).message(), c.want);
  }
}

// Non-record types work at top level too: map keys are written sorted, an empty optional
// round-trips as null, and UINT64_MAX stays exact. Two concatenated strings are an error.
TEST(Record, ContainersAndScalarsAtTopLevel) {
  std::map<std::string, std::vector<int>> m;
  ASSERT_FALSE(Unmarshal(R"({"b":[1,2],"a":[]})", &m));
  EXPECT_EQ(*Marshal(m), R"({"a":[],"b":[1,2]})");
  std::vector<std::optional<double>> v;
  ASSERT_FALSE(Unmarshal("[1.5,null]", &v));
  EXPECT_EQ(*Marshal(v), "[1.5,null]");
  Object o;
  ASSERT_FALSE(Unmarshal(R"({"z":1,"a":{"b":null}})", &o));
  EXPECT_EQ(*Marshal(o), R"({"a":{"b":null},"z":1})");
  uint64_t big = 0;
  ASSERT_FALSE(Unmarshal("18446744073709551615", &big));
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(*Marshal(big), "18446744073709551615");
  std::string s;
  EXPECT_EQ(*Marshal(std::string("<")), R"("\u003c")");
  EXPECT_TRUE(Unmarshal("\"a\" \"b\"", &s));
}

TEST(CopyByJson, FillsRecordsAndReportsFailures) {
  Value src;
  ASSERT_FALSE(Unmarshal(R"({"URL":"http://x","Limit":{"Timeout":7},"extra":1})", &src));
  Task t;
  t.Method = "PUT";
  // Case-insensitive keys fill Url and Limit, the unknown "extra" is ignored, and Method keeps
  // "PUT".
  ASSERT_FALSE(CopyByJson(&t, src));
  EXPECT_EQ(t.Url, "http://x");
  EXPECT_EQ(t.Limit.Timeout, 7);
  EXPECT_EQ(t.Method, "PUT");

  EXPECT_EQ(CopyByJson(static_cast<Task*>(nullptr), src).message(), "dst cannot be nil");
  // A null Value counts as a missing source, just like a null pointer.
  EXPECT_EQ(CopyByJson(&t, Value()).message(), "src cannot be nil");
  EXPECT_EQ(CopyByJson(&t, static_cast<const Value*>(nullptr)).message(), "src cannot be nil");

  Object bad_num;
  bad_num.emplace("size", Value(std::nan("")));
  // NaN cannot be written as JSON, so the copy fails at its marshal step, and the message has that
  // step's prefix.
  EXPECT_EQ(CopyByJson(&t, Value(std::move(bad_num))).message(), "Unable to marshal src: unsupported value: NaN");

  Value wrong;
  ASSERT_FALSE(Unmarshal(R"({"size":"x"})", &wrong));
  EXPECT_EQ(
      CopyByJson(&t, wrong).message(),
      R"(Unable to unmarshal into dst: Size: ReadInt64: expect number, but found ", error found in #9 byte of ...|{"size":"x"}|..., bigger context ...|{"size":"x"}|...)");

  // Records copy into records and generic values.
  Task copy;
  ASSERT_FALSE(CopyByJson(&copy, t));
  EXPECT_EQ(copy.Url, "http://x");
  Value generic;
  ASSERT_FALSE(CopyByJson(&generic, t));
  EXPECT_EQ(generic.Find("limit")->Find("timeout")->as_number(), 7.0);
}

// What CopyByJson stands for: a round trip through the text of src.
template <class D>
Error CopyThroughText(D* dst, const Value& src) {
  // The error texts match the ones CopyByJson gives on the failure cases above.
  if (src.is_null()) return Error("src cannot be nil");
  Result<std::string> text = Marshal(src);
  if (!text) return Error("Unable to marshal src: " + text.error().message());
  if (Error err = Unmarshal(*text, dst)) return Error("Unable to unmarshal into dst: " + err.message());
  return Error();
}

template <class T>
std::string Shown(const T& v) {
  Result<std::string> text = Marshal(v);
  // A failed Marshal is shown as its message in angle brackets, so results that cannot be encoded
  // can still be compared.
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

// A value is decoded from its tree only where that gives what its text
// gives: the same record, the same merge into what dst held, the same error.
TEST(CopyByJson, FromTheTreeAsThroughTheText) {
  std::vector<Value> sources;
  const char* const texts[] = {
      R"({"URL":"u","Limit":{"Timeout":7,"RETRIES":200},"extra":{"deep":[1,{"x":null}]}})",
      R"({"url":null,"size":null,"on":null,"port":null,"secure":null,"tags":null,"query":null,"body":null,"limit":null,"raw":null})",
      R"({"Url":"a","url":"b","URL":"c","X":1,"x":2})",
      R"({"size":1.5})",
      R"({"size":1e21})",
      R"({"size":100000000000000000000})",
      R"({"size":9223372036854775807})",
      R"({"size":-9223372036854775808})",
      R"({"size":123456789012345678})",
      R"({"size":-0,"ratio":-0,"body":-0})",
      R"({"size":"x"})",
      R"({"limit":{"retries":256}})",
      R"({"limit":{"retries":-1}})",
      R"({"limit":{"timeout":2147483648}})",
      R"({"limit":[]})",
      R"({"on":1})",
      R"({"url":5})",
      R"({"headers":[{"name":"a","VALUE":"b"},{"NAME":"c"}],"tags":["x","y"]})",
      R"({"headers":{}})",
      R"({"headers":[1]})",
      R"({"tags":[1]})",
      R"({"query":{"a":"1","b":"2"},"port":8080,"secure":false})",
      R"({"query":{"a":"1","b":2}})",
      R"({"query":[]})",
      R"({"port":"80"})",
      R"({"raw":{"b":[1,2.50]},"body":{"x":[1,{"y":null}],"s":"<\u2028>"}})",
      R"({"a":1,"b":[1,2],"c":{"d":"e"}})",
      R"([1,2,3])",
      R"([{"name":"n","value":"v"},{"name":1}])",
      R"("text")",
      R"(12)",
      R"(3.5)",
      R"(true)",
      R"(-0)",
  };
  for (const char* text : texts) {
    Value v;
    ASSERT_FALSE(Unmarshal(text, &v)) << text;
    sources.push_back(std::move(v));
  }
  auto object = [](const char* name, Value v) {
    Object o;
    o.emplace(name, std::move(v));
    return Value(std::move(o));
  };
  // These sources have no JSON text: NaN, a nested infinity, a string and a key with bytes that
  // are not valid UTF-8, a Compacted value, and 1e300 * 10, which overflows to infinity.
  sources.push_back(object("size", Value(std::nan(""))));
  Array nested;
  nested.emplace_back(std::numeric_limits<double>::infinity());
  sources.push_back(object("unknown", Value(std::move(nested))));
  sources.push_back(object("url", Value(std::string("caf\xe9"))));
  sources.push_back(object("ur\xff", Value(1)));
  sources.push_back(object("body", Compacted(R"({"z":1,"a":[2]})").value()));
  sources.push_back(object("ratio", Value(1e300 * 10)));

  // Prefilled fields let the comparison see whether each path merges into, keeps or clears what
  // dst held.
  auto task = [] {
    Task t;
    t.Url = "pre";
    t.Size = 5;
    t.Port = 9;
    t.Query = {{"q", "1"}};
    t.Tags = {"t"};
    t.Body = Value(1);
    t.Headers.push_back({"h", "v"});
    t.Limit.Timeout = 3;
    return t;
  };
  auto object_target = [] {
    Object o;
    o.emplace("kept", Value(true));
    o.emplace("a", Value(0));
    return o;
  };
  // Two identical destinations come from make, one filled from the tree and one through the text,
  // and they must agree on both the error message and the encoded result.
  auto check = [](const Value& src, auto make) {
    auto a = make();
    auto b = make();
    const Error via_tree = CopyByJson(&a, src);
    const Error via_text = CopyThroughText(&b, src);
    EXPECT_EQ(via_tree.message(), via_text.message());
    EXPECT_EQ(Shown(a), Shown(b));
  };
  for (const Value& src : sources) {
    SCOPED_TRACE(Shown(src));
    check(src, task);
    // The destinations range from a record with clashing folded keys to generic values,
    // containers, an optional, raw text, a uint8_t and plain scalars, each prefilled so partial
    // writes show.
    check(src, [] { return Cased{}; });
    check(src, [] { return Value(std::string("old")); });
    check(src, object_target);
    check(src, [] { return Array{}; });
    check(src, [] { return std::vector<NameValue>{{"old", "x"}}; });
    check(src, [] { return std::map<std::string, int64_t>{{"a", 1}, {"z", 2}}; });
    check(src, [] { return std::optional<int32_t>(4); });
    check(src, [] { return RawMessage{"[0]"}; });
    check(src, [] { return uint8_t{7}; });
    check(src, [] { return 2.5; });
    check(src, [] { return std::string("old"); });
    check(src, [] { return true; });
  }
}

TEST(Record, MarshalIndent) {
  NameValue nv{"a", "b"};
  EXPECT_EQ(*MarshalIndent(nv, "", " "), "{\n \"name\": \"a\",\n \"value\": \"b\"\n}");
  // An indent of anything other than spaces is refused with an error instead of output.
  EXPECT_EQ(MarshalIndent(nv, "", "x").error().message(), "indent can only be space");
}

}  // namespace
}  // namespace quillon::json
