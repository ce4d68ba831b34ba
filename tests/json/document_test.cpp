/*
 * Checks Document against decoding into a tree and marshalling it again. Parse and Make must
 * produce exactly Marshal's text for the decoded Object, or fail with the same message. Lookups on
 * a Document, and on a decoded tree, must give the same LookupResult as scanning the text. With
 * and SizeWith must give the text and the length that Marshal gives for the object with the given
 * members merged in. TextGen creates the random inputs, and each test seeds it with its own
 * constant so every run sees the same texts.
 */
#include "lib/json/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/path.h"

namespace quillon::json {
namespace {

// Random JSON text as other encoders may write it: members in any order and
// some repeated, white space, every escape form, numbers in every notation,
// non-ASCII text and invalid UTF-8.
class TextGen {
 public:
  explicit TextGen(uint64_t seed) : rng_(seed) {}

  // Pick(6) gives zero to five members. Names come from a small fixed list, so a name can repeat
  // within one object. Members one level deeper are built by Value(depth + 1).
  std::string Object(int depth) {
    std::string out = "{" + Space();
    const size_t n = Pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += "," + Space();
      out += Name() + Space() + ":" + Space() + Value(depth + 1) + Space();
    }
    return out + "}";
  }

  std::string Value(int depth) {
    // Once depth passes 3, only the scalar cases 0 to 4 remain, which ends the recursion. Below
    // that, cases 5 and 6 give objects and 7 gives an array.
    switch (Pick(depth > 3 ? 5 : 8)) {
      case 0:
        return String();
      case 1:
        return Number();
      case 2:
        return Pick(2) ? "true" : "false";
      case 3:
        return "null";
      case 4:
        return Pick(2) ? String() : Number();
      case 5:
      case 6:
        return Object(depth);
      default: {
        std::string out = "[" + Space();
        const size_t n = Pick(5);
        // Arrays get zero to four elements. Each element is followed by optional white space, and
        // a comma goes before every element after the first.
        for (size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + Value(depth + 1) + Space();
        return out + "]";
      }
    }
  }

  // A number token in any notation the decoder takes.
  std::string Number() {
    static const char* const kFixed[] = {"0",
                                         "-0",
                                         "0.0",
                                         "-0.0",
                                         "1.0",
                                         "1.50",
                                         "20.25",
                                         "0.1",
                                         "0.000001",
                                         "0.0000001",
                                         "1e2",
                                         "1E-7",
                                         "-2.5e+3",
                                         "1e21",
                                         "1e20",
                                         "123456789012345",
                                         "1234567890123456",
                                         "12345678901234567890",
                                         "123456789012345.6",
                                         "0.30000000000000004",
                                         "9007199254740993",
                                         "-9223372036854775808",
                                         "5e-324",
                                         "1.7976931348623157e308",
                                         "100",
                                         "0.5",
                                         "-0.000001",
                                         "999999999999999.9",
                                         "4.35",
                                         "0.1e1"};
    // One token in three comes from the fixed list of hard cases. The rest are random.
    if (Pick(3) == 0) return kFixed[Pick(std::size(kFixed))];
    std::string tok = Pick(4) == 0 ? "-" : "";
    // The integer part is 1 to 17 digits, but a leading 0 stops it at one digit, since JSON allows
    // no digits after a leading zero.
    const size_t whole = 1 + Pick(17);
    tok += static_cast<char>('0' + Pick(10));
    if (tok.back() != '0') {
      for (size_t k = 1; k < whole; ++k) tok += static_cast<char>('0' + Pick(10));
    }
    if (Pick(2)) {
      tok += '.';
      const size_t fraction = 1 + Pick(18);
      for (size_t k = 0; k < fraction; ++k) tok += static_cast<char>('0' + Pick(10));
    }
    // About one token in six gets an exponent, with a random letter case and sign and a value from
    // 0 to 39.
    if (Pick(6) == 0) tok += std::string(Pick(2) ? "e" : "E") + (Pick(2) ? "-" : "+") + std::to_string(Pick(40));
    return tok;
  }

  // The names cover repeats, names that differ only in escaping, the empty name, path characters
  // such as ".", "*", "#", "@" and "|", a name with an invalid byte, and escaped quotes.
  std::string Name() {
    static const char* const kNames[] = {R"("a")",
                                         R"("b")",
                                         R"("B")",
                                         R"("ab")",
                                         R"("é")",
                                         R"("\u00e9")",
                                         R"("e\u0301")",
                                         R"("")",
                                         R"("a.b")",
                                         R"("*")",
                                         R"("#")",
                                         R"("#n")",
                                         R"("@this")",
                                         R"("0")",
                                         R"("1")",
                                         R"("<k>")",
                                         R"("\u003ck\u003e")",
                                         R"("\u2028")",
                                         R"("id")",
                                         R"("name")",
                                         R"("x\"y")",
                                         R"("中")",
                                         "\"\xff\"",
                                         R"("\ud83d\ude00")",
                                         R"("[")",
                                         R"("a|b")",
                                         R"("\/")"};
    return kNames[Pick(std::size(kNames))];
  }

  std::string String() {
    // Pieces are joined without checks. This yields raw invalid bytes, lone surrogate escapes,
    // unescaped line and paragraph separators, and text that looks like JSON inside a string.
    static const char* const kPieces[] = {
        "plain",          " ",       "<>&",      "\\\"", "\\\\", "\\n",          "\\t",          "\\u0001", "\\u00e9",
        "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\/",  "é",    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff",    "\xc3",
        "中文",           "\\u2028", "{a:[1]}",  ","};
    std::string out = "\"";
    // Zero to four pieces, so an empty string can occur.
    const size_t n = Pick(5);
    for (size_t i = 0; i < n; ++i) out += kPieces[Pick(std::size(kPieces))];
    return out + "\"";
  }

  std::string Space() {
    // The empty entry appears three times, so no white space is the most likely choice, at 3 in 7.
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kSpaces[Pick(std::size(kSpaces))];
  }

  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

std::string Encoded(const Value& v) {
  Result<std::string> text = Marshal(v);
  // An error becomes the text "<message>", so one string comparison can check both a failure and
  // its message.
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

// The pipeline's old way: decode into an object, then encode it.
Result<std::string> ThroughTheTree(std::string_view text) {
  // Decoding goes into an Object rather than a Value, and any decode error is returned as is, so
  // its message can be compared with Document::Parse.
  Object members;
  if (Error err = Unmarshal(text, &members)) return err;
  return Marshal(Value(std::move(members)));
}

TEST(Document, ParseWritesWhatMarshalWritesForTheDecodedObject) {
  const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
  // Fixed cases: white space, texts that are not objects, several malformed texts, repeated names,
  // deep but allowed nesting, nesting one level past kMaxDepth, and input with leading bytes
  // before the brace.
  std::vector<std::string> texts = {
      "{}",
      " { } ",
      "null",
      " null ",
      "[]",
      R"("s")",
      "1",
      "",
      "{",
      R"({"a":})",
      R"({"a":1,})",
      R"({"a":1} x)",
      R"({"a" 1})",
      R"({"a":[1e400]})",
      R"({"a":tru})",
      R"({"a":"\x"})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      "{\"a\":\"\x01\"}",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":1,"a":{"x":2}})",
      "{\"deep\":" + deep + "}",
      "{\"a\":" + std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']') + "}",
      "\xef\xbb\xbf{}",
  };
  TextGen gen(1);
  for (int i = 0; i < 3000; ++i) texts.push_back(gen.Object(0));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    Result<std::string> want = ThroughTheTree(text);
    Result<Document> doc = Document::Parse(text);
    // Parse must succeed exactly when the tree path succeeds, and on failure it must give the same
    // message.
    ASSERT_EQ(doc.ok(), want.ok());
    if (!want.ok()) {
      EXPECT_EQ(doc.error().message(), want.error().message());
      continue;
    }
    ASSERT_EQ(doc->text(), *want);
    // Make from the already decoded members must produce the same text as Parse.
    Object members;
    ASSERT_FALSE(Unmarshal(text, &members));
    Result<Document> made = Document::Make(members);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->text(), *want);
  }
}

// Numbers are copied when they already read as the encoder writes them, and
// converted otherwise: either way the text is the encoder's.
TEST(Document, NumbersAsTheEncoderWritesThem) {
  TextGen gen(2);
  std::string text = "{\"n\":[";
  // 20000 random or fixed number tokens go in one array. Every one must come out as the encoder
  // writes it, whether or not it already had that form.
  for (int i = 0; i < 20000; ++i) text += (i > 0 ? "," : "") + gen.Number();
  text += "]}";
  Result<Document> doc = Document::Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->text(), ThroughTheTree(text).value());
}

TEST(Compacted, AgreesWithTheTreeOnRandomValues) {
  TextGen gen(3);
  for (int i = 0; i < 2000; ++i) {
    // Value(0) can also produce scalars and arrays, so Compacted is checked beyond objects.
    const std::string text = gen.Value(0);
    SCOPED_TRACE(text);
    Value tree;
    ASSERT_FALSE(Unmarshal(text, &tree));
    Result<Value> compact = Compacted(text);
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(compact->as_encoded().text, Encoded(tree));
  }
}

void ExpectSameResult(const LookupResult& got, const LookupResult& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.raw, want.raw);
  EXPECT_EQ(got.str, want.str);
  // num is compared by bits, so -0 and 0 differ. Two NaNs still count as equal, because their bits
  // may differ.
  EXPECT_TRUE(std::memcmp(&got.num, &want.num, sizeof got.num) == 0 || (std::isnan(got.num) && std::isnan(want.num)))
      << got.num << " " << want.num;
  EXPECT_EQ(got.too_large, want.too_large);
  EXPECT_EQ(got.stopped, want.stopped);
}

// Paths into v: its real members and elements, their names as written (so
// that some need escapes), and forms the tree walk must leave to the scan.
void CollectPaths(const Value& v, const std::string& prefix, int depth, TextGen& gen, std::vector<std::string>& out) {
  // Paths join components with ".". The first component gets no leading dot.
  auto add = [&](const std::string& component) { return prefix.empty() ? component : prefix + "." + component; };
  if (const Object* members = v.if_object()) {
    for (const auto& [name, member] : *members) {
      out.push_back(add(name));
      // The walk goes into about half the members, at random, and no deeper than 3 levels, to keep
      // the number of paths bounded.
      if (depth < 3 && gen.Pick(2)) CollectPaths(member, add(name), depth + 1, gen, out);
    }
    // Each object also gets a name that is not in it.
    out.push_back(add("missing"));
  } else if (const Array* elements = v.if_array()) {
    // Only the first three elements are visited. The literal components that follow add "#" forms,
    // an index past the end, a leading zero, an empty component, an index too long for any
    // integer, a query and a modifier.
    for (size_t i = 0; i < elements->size() && i < 3; ++i) {
      out.push_back(add(std::to_string(i)));
      if (depth < 3) CollectPaths((*elements)[i], add(std::to_string(i)), depth + 1, gen, out);
    }
    for (const char* c : {"#", "#.a", "9", "01", "", "99999999999999999999999", "#(a)", "@reverse"}) {
      out.push_back(add(c));
    }
  } else {
    // Scalars get a child path, which must find nothing.
    out.push_back(add("x"));
  }
}

TEST(Document, LookupsFindWhatTheScanFinds) {
  static const char* const kForms[] = {"",    ".",         "..",    "..0",     "a.",    "a..b",       "*",
                                       "a*",  "?",         "a\\.b", "[a,b]",   "{a}",   "@this",      "@this.a",
                                       "a|0", "#",         "#n",    "0.#",     "@x",    "a.@reverse", "a.[b]",
                                       "é",   "e\xcc\x81", "\xff",  "\\u00e9", "a.b.c", "\"a\""};
  TextGen gen(4);
  Context live;
  // The context is cancelled before any lookup, so each lookup must report stopping in the same
  // way as the scan.
  auto [stopped, stop] = WithCancel(Context());
  stop();
  for (int i = 0; i < 600; ++i) {
    const std::string text = gen.Object(0);
    Result<Document> doc = Document::Parse(text);
    ASSERT_TRUE(doc.ok());
    Value tree;
    // The tree is decoded from the Document's text, not from the generated text, so both sides
    // start from the same members.
    ASSERT_FALSE(Unmarshal(doc->text(), &tree));
    std::vector<std::string> paths(std::begin(kForms), std::end(kForms));
    CollectPaths(tree, "", 0, gen, paths);
    for (const std::string& path : paths) {
      SCOPED_TRACE(doc->text() + " path " + path);
      // Each path is tried with no bound and with a bound of 8. The bounded run must agree as
      // well, including too_large.
      for (size_t bound : {std::numeric_limits<size_t>::max(), size_t{8}}) {
        const LookupResult want = Lookup(doc->text(), path, bound, live);
        ExpectSameResult(Lookup(*doc, path, bound, live), want);
        ExpectSameResult(LookupDecoded(tree, doc->text(), path, bound, live), want);
        // LookupDecoded must give the scan's result both when it is given the text and when it is
        // given an empty string.
        ExpectSameResult(LookupDecoded(tree, "", path, bound, live), want);
      }
      // With a bound of 100 and the cancelled context, the Document and the tree must report what
      // the scan reports.
      ExpectSameResult(Lookup(*doc, path, 100, stopped), Lookup(doc->text(), path, 100, stopped));
      ExpectSameResult(LookupDecoded(tree, "", path, 100, stopped), Lookup(doc->text(), path, 100, stopped));
    }
  }
}

TEST(Document, WithSplicesWhatMarshalWritesForTheMergedObject) {
  TextGen gen(5);
  for (int i = 0; i < 1500; ++i) {
    const std::string text = gen.Object(0);
    Result<Document> doc = Document::Parse(text);
    ASSERT_TRUE(doc.ok());
    Object set;
    // Zero to three members are set. Since names can repeat, a later one replaces an earlier one
    // in set.
    const size_t n = gen.Pick(4);
    for (size_t k = 0; k < n; ++k) {
      std::string name;
      // The names are JSON string literals, so they are decoded to get the key itself.
      ASSERT_FALSE(Unmarshal(gen.Name(), &name));
      Value v;
      // Case 0 gives a value already encoded by Compacted. Case 1 gives a raw string with an
      // invalid byte, markup and a control byte, which must be escaped. Case 2 gives NaN or -Inf,
      // so the splice must fail as Marshal does. The other three cases give an ordinary decoded
      // value.
      switch (gen.Pick(6)) {
        case 0:
          v = Compacted(gen.Value(0)).value();
          break;
        case 1:
          v = Value(std::string("raw \xff <b> \x01"));
          break;
        case 2:
          v = Value(gen.Pick(2) ? std::nan("") : -std::numeric_limits<double>::infinity());
          break;
        default:
          ASSERT_FALSE(Unmarshal(gen.Value(0), &v));
      }
      set.insert_or_assign(name, std::move(v));
    }
    Object merged;
    ASSERT_FALSE(Unmarshal(text, &merged));
    // Members are cloned, because set is still passed to With and SizeWith below. insert_or_assign
    // replaces a member the text already has, which is the merge the splice must match.
    for (const auto& [name, v] : set) merged.insert_or_assign(name, v.Clone());
    const Value want_value(std::move(merged));
    const Result<std::string> want = Marshal(want_value);
    SCOPED_TRACE(Encoded(want_value));
    Result<std::string> got = doc->With(set);
    Result<size_t> size = doc->SizeWith(set);
    // With and SizeWith must succeed exactly when Marshal of the merged object does. On failure
    // both must give Marshal's message, and on success the size must equal the length of the text.
    ASSERT_EQ(got.ok(), want.ok());
    ASSERT_EQ(size.ok(), want.ok());
    if (!want.ok()) {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_EQ(size.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(*size, want->size());
  }
}

}  // namespace
}  // namespace quillon::json
