/*
 * Checks the JSON codec by the exact text it reads and writes: how numbers, strings and object
 * keys are encoded, how values and escapes are decoded, the exact error messages, the nesting
 * limit and indented output. It also checks that Compacted, EncodedSize and Valid agree with an
 * Unmarshal and Marshal round trip. Further tests stream consecutive values through Decoder and
 * Encoder, share one decoded value across threads, and compare decoded numbers bit for bit with
 * std::from_chars. Unmarshal returns an Error that is false on success, so success is asserted
 * with ASSERT_FALSE, and most tests loop over a case table under SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "lib/json/json.h"

namespace quillon::json {
namespace {

// When Marshal fails this records a nonfatal failure carrying the error message and returns an
// empty string. The caller's comparison then fails as well, and the remaining cases still run.
std::string MustMarshal(const Value& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// The expected texts use the shortest digits that read back to the same double. Values from 1e-6
// up to but not including 1e21 are written in plain decimal form, and values outside that range
// get an exponent with at least two digits, as in "1e-07". Negative zero keeps its sign. The
// literal 9007199254740993.0 is 2^53+1, which a double cannot hold, so it rounds to 2^53 at
// compile time and the encoder writes 9007199254740992.
TEST(Encode, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {30, "30"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {0.0000001, "1e-07"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want);
  }
}

TEST(Encode, NonFiniteNumbersFail) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  // The bad number follows a good element, so a failure nested inside an array must still fail the
  // whole Marshal. The message must name which non-finite value it met.
  for (const Case& c : cases) {
    Array a;
    a.emplace_back(1);
    a.emplace_back(c.in);
    Result<std::string> r = Marshal(Value(std::move(a)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {">", R"("\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want);
    // Starting from "x" checks that AppendString adds to the string it is given instead of
    // replacing it, and that it writes the same quoted text as Marshal.
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(Encode, ObjectKeysInByteOrder) {
  Object o;
  // Keys are ordered by raw byte value, so uppercase "B" comes before all lowercase keys, and a
  // key whose first byte is 0x80 or above comes after "z".
  for (const char* k : {"b", "a", "c", "\xc3\xa9", "z", "B"}) o.emplace(k, Value(1));
  EXPECT_EQ(MustMarshal(Value(std::move(o))), "{\"B\":1,\"a\":1,\"b\":1,\"c\":1,\"z\":1,\"\xc3\xa9\":1}");
}

TEST(Codec, RoundTripKeepsTheText) {
  const char* docs[] = {
      R"({"a":[1,2.5,-3,true,false,null,"x"],"b":{},"c":[],"d":{"e":"\u003c\u2028"}})",
      R"([])",
      R"("plain")",
      R"(30)",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Value v;
    ASSERT_FALSE(Unmarshal(doc, &v));
    EXPECT_EQ(MustMarshal(v), doc);
  }
}

TEST(Decode, Values) {
  Value v;
  // White space is skipped around the document, around tokens and around separators, and 1.5e2
  // reads as 150.
  ASSERT_FALSE(Unmarshal(" \n{\"n\": 30 ,\"a\" :[ 1.5e2, -0.25 ],\"t\":true,\"z\":null, \"n\":31}\t", &v));
  EXPECT_EQ(v.Find("n")->as_number(), 31.0);  // a repeated name: the last one wins
  EXPECT_EQ(v.Find("a")->as_array()[0].as_number(), 150.0);
  EXPECT_EQ(v.Find("a")->as_array()[1].as_number(), -0.25);
  EXPECT_TRUE(v.Find("t")->as_bool());
  EXPECT_TRUE(v.Find("z")->is_null());
}

TEST(Decode, StringEscapes) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      // Invalid UTF-8 reads as U+FFFD per byte, as the encoder would write it.
      {"\"a\xff\xe4\xb8z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"\xff\xff\\t\\\\\"", "\xef\xbf\xbd\xef\xbf\xbd\t\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Value v;
    ASSERT_FALSE(Unmarshal(c.in, &v));
    EXPECT_EQ(v.as_string(), c.want);
  }
}

// Messages read "<reader>: <problem>, error found in #N byte of ...|near|..., bigger context
// ...|wider|...". long_doc is 63 bytes with x at index 61. The error is reported just past the x,
// at 62. The near window starts ten bytes earlier, at 52, so N is 10, and the bigger window starts
// fifty bytes earlier, at 12, which matches substr(12). Both windows run to the end of the text.
TEST(Decode, ErrorTexts) {
  std::string long_doc = "[" + std::string();
  for (int i = 0; i < 30; ++i) long_doc += "1,";
  long_doc += "x]";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":1}{"b":2})",
       R"(Unmarshal: there are bytes left after unmarshal, error found in #7 byte of ...|{"a":1}{"b":2}|..., bigger context ...|{"a":1}{"b":2}|...)"},
      {"",
       "ReadValue: expect a JSON value, but found EOF, error found in #0 byte of ...||..., bigger context ...||..."},
      {long_doc,
       "ReadValue: expect a JSON value, but found x, error found in #10 byte of ...|,1,1,1,1,x]|..., "
       "bigger context ...|" +
           long_doc.substr(12) + "|..."},
      {R"({"a" 1})",
       R"(ReadObject: expect : after object key, but found 1, error found in #6 byte of ...|{"a" 1}|..., bigger context ...|{"a" 1}|...)"},
      {R"([1,])",
       R"(ReadValue: expect a JSON value, but found ], error found in #4 byte of ...|[1,]|..., bigger context ...|[1,]|...)"},
      {R"([1 2])",
       R"(ReadArray: expect , or ], but found 2, error found in #4 byte of ...|[1 2]|..., bigger context ...|[1 2]|...)"},
      {R"({"a":1,})",
       R"(ReadObject: expect " for an object key, but found }, error found in #8 byte of ...|{"a":1,}|..., bigger context ...|{"a":1,}|...)"},
      {"tru",
       R"(ReadValue: expect "true", but found EOF, error found in #3 byte of ...|tru|..., bigger context ...|tru|...)"},
      {"-", "ReadNumber: expect number, but found EOF, error found in #1 byte of ...|-|..., bigger context ...|-|..."},
      {"1.",
       "ReadNumber: expect digit after ., but found EOF, error found in #2 byte of ...|1.|..., bigger context "
       "...|1.|..."},
      {"01",
       "Unmarshal: there are bytes left after unmarshal, error found in #1 byte of ...|01|..., bigger context "
       "...|01|..."},
      {"1e400",
       "ReadNumber: number out of range, error found in #5 byte of ...|1e400|..., bigger context ...|1e400|..."},
      {R"("a\x")",
       R"(ReadString: invalid escape char after \: x, error found in #4 byte of ...|"a\x"|..., bigger context ...|"a\x"|...)"},
      {"\"a\nb\"",
       "ReadString: invalid control character in string, error found in #3 byte of ...|\"a\nb\"|..., bigger context "
       "...|\"a\nb\"|..."},
      {R"("\u12")",
       R"(ReadString: invalid \u escape, error found in #3 byte of ...|"\u12"|..., bigger context ...|"\u12"|...)"},
      {R"("abc)",
       R"(ReadString: unexpected end of input, expect ", error found in #4 byte of ...|"abc|..., bigger context ...|"abc|...)"},
      {R"("a\)",
       R"(ReadString: unexpected end of input, expect ", error found in #3 byte of ...|"a\|..., bigger context ...|"a\|...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting from the number 1 shows that a failed Unmarshal leaves the output value exactly as
    // it was, not partly filled.
    Value v(1);
    Error err = Unmarshal(c.in, &v);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(v.as_number(), 1.0);  // untouched on failure
  }
}

TEST(Decode, NestingLimit) {
  // kMaxDepth nested arrays decode. One level more fails with the max-depth message, and the
  // position is #10 because the near window starts ten bytes before the error point.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Value v;
  EXPECT_FALSE(Unmarshal(ok, &v));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Error err = Unmarshal(deep, &v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ReadValue: exceeded max depth, error found in #10 byte", 0), 0u) << err.message();
  // Far deeper input fails the same way instead of exhausting the stack.
  std::string hostile(1 << 20, '{');
  EXPECT_TRUE(Unmarshal(hostile, &v));
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_TRUE(Unmarshal(objects, &v));
}

TEST(MarshalIndent, SpacesOnly) {
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"b":{},"a":[1,{"x":"y"}],"c":[]})", &v));
  // Each nesting level adds one copy of indent, and a space follows each colon. Empty objects and
  // arrays stay as {} and [], and keys are still sorted.
  EXPECT_EQ(*MarshalIndent(v, "", " "),
            "{\n \"a\": [\n  1,\n  {\n   \"x\": \"y\"\n  }\n ],\n \"b\": {},\n \"c\": []\n}");
  EXPECT_EQ(*MarshalIndent(v, "", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"x\": \"y\"\n    }\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  // An empty indent gives the same compact text as Marshal.
  EXPECT_EQ(*MarshalIndent(v, "", ""), R"({"a":[1,{"x":"y"}],"b":{},"c":[]})");
  // Only an empty prefix and space-only indents are accepted, and each refusal has its own
  // message.
  EXPECT_EQ(MarshalIndent(v, ">", " ").error().message(), "prefix is not supported");
  EXPECT_EQ(MarshalIndent(v, "", "\t").error().message(), "indent can only be space");
  // Separators inside strings are not layout.
  Value s(std::string("a,{b}:[c]\"d"));
  EXPECT_EQ(*MarshalIndent(s, "", " "), R"("a,{b}:[c]\"d")");
}

// Compacted must give exactly what a round trip through the tree gives, and
// fail where it fails.
TEST(Compacted, IsTheRoundTripWithoutTheTree) {
  const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');  // past the recursion: via the tree
  // This is one level past the limit, so both Unmarshal and Compacted must reject it.
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string texts[] = {
      R"( {"b":1,"a":[1.0,-0,1e2,0.000001,1e21,12345678901234567890],"c":{"z":null,"y":true}} )",
      R"({"k":1,"k":2,"j":{"k":3},"k":{"x":[]}})",  // a repeated name: the last wins
      R"({"é":1,"e":2,"\u00e9":3,"E":4,"":5})",     // byte order, escapes resolved
      R"(["<>&", "\u2028", "\ud83d\ude00", "tab\there", "\u0001"])",
      "[\"caf\xe9\", \"\xc3\xa9\"]",  // invalid UTF-8 becomes U+FFFD
      R"("just a string")",
      "42",
      "null",
      "[]",
      "{}",
      R"([{},[],{"a":[{}]}])",
      deep,
      // Not JSON: both fail.
      "",
      "[1,]",
      R"({"a":})",
      "[1] 2",
      "{\"a\" 1}",
      "[1e400]",
      "tru",
      "[\"\\x\"]",
      too_deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    Value tree;
    const Error tree_err = Unmarshal(text, &tree);
    Result<Value> compact = Compacted(text);
    // Compacted must succeed exactly when Unmarshal does. The streamed message is whichever of the
    // two errors exists.
    ASSERT_EQ(compact.ok(), !tree_err) << (tree_err ? tree_err.message() : compact.error().message());
    if (tree_err) continue;
    // On success Compacted returns an already encoded value. Its stored text, and Marshal applied
    // to it, must both equal Marshal of the decoded tree, so Marshal writes encoded values through
    // unchanged.
    ASSERT_TRUE(compact->is_encoded());
    EXPECT_EQ(compact->as_encoded().text, MustMarshal(tree));
    EXPECT_EQ(MustMarshal(*compact), MustMarshal(tree));
  }
}

TEST(EncodedSize, IsTheLengthOfTheEncoding) {
  Value object;
  ASSERT_FALSE(
      Unmarshal(R"({"s":"a<b>&\"\\\n\u0001\u2028é","n":[1.5,1e-7,1e21,-0],"o":{"t":true,"z":null}})", &object));
  const Value values[] = {
      Value(),
      Value(true),
      Value(3.25),
      Value(std::string("plain")),
      Value(std::string(1000, '\x01')),
      Value(std::string("caf\xe9\xff")),
      std::move(object),
      Compacted(R"({"x":[1,"<"]})").value(),
  };
  for (const Value& v : values) {
    const std::string text = MustMarshal(v);
    SCOPED_TRACE(text.substr(0, 80));
    Result<size_t> size = EncodedSize(v);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, text.size());
  }
  // For a non-finite number, EncodedSize fails with the same message Marshal gives.
  EXPECT_EQ(EncodedSize(Value(std::nan(""))).error().message(), "unsupported value: NaN");
}

TEST(Valid, Texts) {
  // Valid accepts what Unmarshal accepts: surrounding white space is allowed, while a second value
  // after the first, or empty input, is rejected.
  EXPECT_TRUE(Valid(" {\"a\":[1,true,null]} "));
  EXPECT_FALSE(Valid("{\"a\":}"));
  EXPECT_FALSE(Valid("1 2"));
  EXPECT_FALSE(Valid(""));
}

}  // namespace
}  // namespace quillon::json

#include <sstream>

#include "lib/json/stream.h"

namespace quillon::json {
namespace {

TEST(Stream, DecodesConsecutiveValuesAndEncodesLines) {
  std::string big(10000, 'x');
  // The input holds six values. Some are separated by white space and some are not, one array
  // contains a "]" inside a string, and the last is an object with a 10000-byte string.
  std::istringstream in("{\"a\":1} [2,\"]\"]\n\"s\\\"\"3 true\t{\"big\":\"" + big + "\"}  ");
  Decoder dec = NewDecoder(in);
  std::ostringstream out;
  Encoder enc = NewEncoder(out);
  int n = 0;
  for (;;) {
    Value v;
    // Once the input is used up, Decode returns an error whose Is("EOF") is true, and that ends
    // the loop. Any other error fails the test.
    Error err = dec.Decode(&v);
    if (err) {
      EXPECT_TRUE(err.Is("EOF")) << err.message();
      break;
    }
    ++n;
    ASSERT_FALSE(enc.Encode(v));
  }
  EXPECT_EQ(n, 6);
  // The Encoder writes each value in compact form followed by a newline.
  EXPECT_EQ(out.str(), "{\"a\":1}\n[2,\"]\"]\n\"s\\\"\"\n3\ntrue\n{\"big\":\"" + big + "\"}\n");
  EXPECT_FALSE(dec.More());

  // The first object decodes straight into a std::map. The second object is cut off, so the
  // following Decode must fail.
  std::istringstream bad("{\"a\":1}{\"a\":");
  Decoder d2(bad);
  std::map<std::string, int> m;
  EXPECT_FALSE(d2.Decode(&m));
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_TRUE(d2.Decode(&m));
}

}  // namespace
}  // namespace quillon::json

#include <thread>
#include <vector>

#include "lib/json/path.h"
#include "lib/json/printed.h"

namespace quillon::json {
namespace {

// The codec keeps no shared state: threads decode, encode, look up and
// format the same read-only data at once (meaningful under TSan).
TEST(Concurrency, SharedReadOnlyUse) {
  const std::string doc = R"({"a":[1,2.5,{"b":"x<"}],"c":{"d":true}})";
  Value shared;
  ASSERT_FALSE(Unmarshal(doc, &shared));
  std::vector<std::thread> threads;
  // Each thread adds to its own slot, so the threads never write a shared counter. A bool adds as
  // 0 or 1, and a thread passes when its slot reaches 200.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Value v;
        bool good = !Unmarshal(doc, &v) && *Marshal(v) == *Marshal(shared) &&
                    Lookup(doc, "a.#(b==\"x<\").b").str == "x<" &&
                    format::Format("%v", shared.Find("c")) == "map[d:true]";
        ok[t] += good;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

// Decoded numbers are the correctly rounded doubles, bit for bit, whatever
// shortcut the decoder takes for short decimals.
TEST(Decode, NumbersMatchGeneralConversion) {
  // The fixed seed makes every run produce the same 20000 tokens, so a failing token can be
  // reproduced.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string tok = rng() % 4 == 0 ? "-" : "";
    size_t int_digits = 1 + rng() % 10;
    size_t frac_digits = rng() % 12;
    tok += static_cast<char>('0' + rng() % 10);
    // A leading 0 must stand alone in the integer part, as JSON rules out a 0 followed by more
    // digits.
    if (tok.back() == '0') int_digits = 1;
    for (size_t k = 1; k < int_digits; ++k) tok += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || rng() % 2) {
      tok += '.';
      // The fraction gets frac_digits+1 digits, which is 1 to 12. A bare "." is never produced.
      for (size_t k = 0; k < frac_digits + 1; ++k) tok += static_cast<char>('0' + rng() % 10);
    }
    // About one token in eight gets a negative exponent from e-0 to e-29.
    if (rng() % 8 == 0) tok += "e-" + std::to_string(rng() % 30);
    double want = 0;
    std::from_chars(tok.data(), tok.data() + tok.size(), want);
    Value v;
    ASSERT_FALSE(Unmarshal(tok, &v)) << tok;
    ASSERT_TRUE(v.is_number()) << tok;
    double got = v.as_number();
    // Comparing bytes rather than values makes -0 and 0 count as different. Any difference in the
    // last bit of rounding also fails.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << tok;
  }
}

}  // namespace
}  // namespace quillon::json
