/*
 * Decodes JSON text with a pull-style Reader and encodes Value trees back to compact text, plus a
 * pretty-printer for compact text. The Reader walks one input buffer with a position: each Read*
 * or Next* call skips whitespace and consumes one token or value, and the first failure sets a
 * sticky flag and message, after which every call returns false. Whole values are built by
 * ParseValue with an explicit stack of open containers; Skip runs the same walk without building.
 * Writing is one template walk run either on a buffered string writer or on a byte counter, so
 * EncodedSize gives the exact length without producing text.
 */
#include "lib/json/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "lib/common/decimal.h"
#include "lib/json/internal/indent.h"
#include "lib/json/internal/scan.h"
#include "lib/json/internal/utf8.h"

namespace quillon::json {

using internal::AppendUtf8;
using internal::DecodeUtf8;
using internal::IsDigit;
using internal::IsSpace;
using internal::ReadUnicodeEscape;
using internal::SimpleEscape;

// Skips JSON whitespace from pos_ and returns the next byte without consuming it, or '\0' at the
// end of input; pos_ then rests on that byte, so the following read starts there.
char Reader::PeekSlow() {
  while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
  return pos_ < data_.size() ? data_[pos_] : '\0';
}

// True when only whitespace remains; that whitespace is consumed.
bool Reader::AtEnd() {
  Peek();
  return pos_ >= data_.size();
}

// Only the first error is kept, so the message points at the original fault. It shows up to 10
// bytes either side of the position and up to 50 as wider context, with the offset inside the
// short window: at position 30 the window starts at 20 and the text says "#10 byte"; at position 5
// it starts at 0 and says "#5 byte".
void Reader::ReportError(std::string_view step, std::string_view reason) {
  if (failed_) return;
  failed_ = true;
  size_t head = pos_ > data_.size() ? data_.size() : pos_;
  size_t peek_start = head >= 10 ? head - 10 : 0;
  size_t peek_end = head + 10 < data_.size() ? head + 10 : data_.size();
  size_t ctx_start = head >= 50 ? head - 50 : 0;
  size_t ctx_end = head + 50 < data_.size() ? head + 50 : data_.size();
  message_.clear();
  message_.append(step).append(": ").append(reason).append(", error found in #");
  message_.append(std::to_string(head - peek_start)).append(" byte of ...|");
  message_.append(data_.substr(peek_start, peek_end - peek_start)).append("|..., bigger context ...|");
  message_.append(data_.substr(ctx_start, ctx_end - ctx_start)).append("|...");
}

// Consumes the offending byte before reporting, so the error position lies just past it; at the
// end of input the text says "EOF". Example: expecting ": after object key" and meeting x gives
// "expect : after object key, but found x".
void Reader::ReportFound(std::string_view step, std::string_view expected) {
  std::string reason = "expect ";
  reason.append(expected).append(", but found ");
  if (pos_ < data_.size()) {
    reason.push_back(data_[pos_]);
    ++pos_;
  } else {
    reason.append("EOF");
  }
  ReportError(step, reason);
}

// Does nothing unless an error was recorded; with several calls the last prefix added comes first.
void Reader::PrefixError(std::string_view prefix) {
  if (!failed_) return;
  message_.insert(0, std::string(prefix) + ": ");
}

// On a mismatch pos_ moves to the first differing byte, which ReportFound then consumes: "nul"
// ends with "but found EOF", "nuxl" names x. Bytes after a matching literal are not checked, so
// "truex" reads as true and leaves x for the next call.
bool Reader::ReadLiteral(std::string_view word, std::string_view step) {
  bool same = pos_ + word.size() <= data_.size();
  for (size_t k = 0; same && k < word.size(); ++k) same = data_[pos_ + k] == word[k];
  if (!same) {
    // Point at the first byte that differs.
    size_t i = 0;
    while (i < word.size() && pos_ + i < data_.size() && data_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    std::string expected = "\"";
    expected.append(word).append("\"");
    ReportFound(step, expected);
    return false;
  }
  pos_ += word.size();
  return true;
}

bool Reader::ReadNull() {
  if (failed_) return false;
  Peek();
  return ReadLiteral("null", "ReadNull");
}

bool Reader::ReadBool(bool* out) {
  if (failed_) return false;
  char c = Peek();
  if (c == 't') {
    if (!ReadLiteral("true", "ReadBool")) return false;
    *out = true;
    return true;
  }
  if (c == 'f') {
    if (!ReadLiteral("false", "ReadBool")) return false;
    *out = false;
    return true;
  }
  ReportFound("ReadBool", "t or f");
  return false;
}

bool Reader::ReadString(std::string* out) {
  if (failed_) return false;
  if (Peek() != '"') {
    ReportFound("ReadString", "\"");
    return false;
  }
  return ReadStringInto(out);
}

// pos_ is at the opening quote.
bool Reader::ReadStringInto(std::string* out) {
  // With out null the text lands in a local scratch and is dropped. A view into the input (fast
  // path) is copied into *out; when the slow path decoded into *out, the view already is *out and
  // no copy is made.
  std::string scratch;
  std::string_view view;
  if (!ReadStringView(&view, out ? out : &scratch)) return false;
  if (out && view.data() != out->data()) out->assign(view);
  return true;
}

// Fast path: a string without escapes, control bytes or invalid UTF-8 is returned as a view into
// the input, with nothing copied, valid as long as the input. At the first byte that needs work,
// the prefix checked so far is copied to *out and DecodeString carries on from there, so *view
// then refers to *out. Running off the end without a closing quote also takes the slow path, which
// reports it.
bool Reader::ReadStringView(std::string_view* view, std::string* out) {
  const char* data = data_.data();
  const size_t size = data_.size();
  size_t start = pos_ + 1;
  size_t i = start;
  // Fast path: no escapes and valid UTF-8.
  for (;;) {
    i = internal::SkipPlainStringBytes(data, size, i);
    if (i >= size) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      *view = std::string_view(data + start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      uint32_t cp;
      size_t len = DecodeUtf8(reinterpret_cast<const unsigned char*>(data + i), size - i, &cp);
      if (len == 0) break;
      i += len;
      continue;
    }
  }
  out->assign(data + start, i - start);
  if (!DecodeString(i, out)) return false;
  *view = *out;
  return true;
}

// Appends the rest of the string's content from i to *dst and leaves pos_ after the closing quote.
// A raw byte below 0x20 fails with pos_ just past it. A backslash as the last byte, or no closing
// quote, fails with "unexpected end of input" and pos_ at the end.
bool Reader::DecodeString(size_t i, std::string* dst) {
  const char* data = data_.data();
  const size_t size = data_.size();
  while (i < size) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      ReportError("ReadString", "invalid control character in string");
      return false;
    }
    if (c >= 0x80) {
      // Invalid UTF-8 becomes U+FFFD, byte by byte, as the encoder writes it.
      uint32_t cp;
      size_t len = DecodeUtf8(reinterpret_cast<const unsigned char*>(data + i), size - i, &cp);
      if (len == 0) {
        dst->append("\xEF\xBF\xBD");
        ++i;
      } else {
        dst->append(data + i, len);
        i += len;
      }
      continue;
    }
    if (c != '\\') {
      size_t run = i;
      i = internal::SkipPlainStringBytes(data, size, i);
      dst->append(data + run, i - run);
      continue;
    }
    if (i + 1 >= size) break;
    if (!AppendEscape(&i, dst)) return false;
  }
  pos_ = size;
  ReportError("ReadString", "unexpected end of input, expect \"");
  return false;
}

bool Reader::AppendEscape(size_t* i, std::string* dst) {
  char e = data_[*i + 1];
  *i += 2;
  if (char plain = SimpleEscape(e)) {
    dst->push_back(plain);
    return true;
  }
  if (e != 'u') {
    pos_ = *i;
    ReportError("ReadString", std::string("invalid escape char after \\: ") + e);
    return false;
  }
  int32_t cp = ReadUnicodeEscape(data_.data(), data_.size(), i);
  if (cp < 0) {
    pos_ = *i;
    ReportError("ReadString", "invalid \\u escape");
    return false;
  }
  AppendUtf8(*dst, static_cast<uint32_t>(cp));
  return true;
}

// Scans number syntax without converting: optional '-', a single 0 or digits not starting with 0,
// then optional fraction and exponent; "-0.5e+3" is one token. After a leading 0 the scan stops,
// so "012" gives the token "0" and leaves "12" for the caller. On a syntax error pos_ is put on
// the bad byte, which ReportFound consumes.
bool Reader::ReadNumberToken(std::string_view step, std::string_view* token) {
  const size_t size = data_.size();
  size_t i = pos_;
  size_t start = i;
  if (i < size && data_[i] == '-') ++i;
  if (i >= size || !IsDigit(data_[i])) {
    pos_ = i;
    ReportFound(step, "number");
    return false;
  }
  if (data_[i] == '0') {
    ++i;
  } else {
    while (i < size && IsDigit(data_[i])) ++i;
  }
  if (i < size && data_[i] == '.') {
    ++i;
    if (i >= size || !IsDigit(data_[i])) {
      pos_ = i;
      ReportFound(step, "digit after .");
      return false;
    }
    while (i < size && IsDigit(data_[i])) ++i;
  }
  if (i < size && (data_[i] == 'e' || data_[i] == 'E')) {
    ++i;
    if (i < size && (data_[i] == '+' || data_[i] == '-')) ++i;
    if (i >= size || !IsDigit(data_[i])) {
      pos_ = i;
      ReportFound(step, "digit in exponent");
      return false;
    }
    while (i < size && IsDigit(data_[i])) ++i;
  }
  pos_ = i;
  *token = data_.substr(start, i - start);
  return true;
}

bool Reader::TokenToDouble(std::string_view tok, double* out) {
  // Integers of up to 15 digits are exact in a double: no need for the
  // general conversion.
  size_t neg = tok[0] == '-' ? 1 : 0;
  // tok comes from ReadNumberToken, so it is non-empty and starts with '-' or a digit. "-0" comes
  // out here as negative zero.
  if (tok.size() - neg <= 15) {
    uint64_t v = 0;
    size_t i = neg;
    for (; i < tok.size() && IsDigit(tok[i]); ++i) v = v * 10 + static_cast<uint64_t>(tok[i] - '0');
    if (i == tok.size()) {
      double d = static_cast<double>(v);
      *out = neg ? -d : d;
      return true;
    }
  }
  // Plain decimals (-?digits.digits) with at most 15 significant digits: the
  // digits as an integer and the power of ten are both exact, so one
  // division gives the correctly rounded value, as the general conversion.
  if (tok.size() - neg <= 16) {
    // At most 16 characters after the sign with one dot means at most 15 digits, so the divisor
    // index, the count of digits after the dot, stays within the table. Example: "12.5" gives
    // v=125, dot=2, 4-2-1=1 fraction digit, 125/1e1=12.5. A token with an exponent leaves the loop
    // early and goes to from_chars.
    static constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                        1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    uint64_t v = 0;
    size_t i = neg;
    size_t dot = 0;
    for (; i < tok.size(); ++i) {
      char c = tok[i];
      if (IsDigit(c)) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      } else if (c == '.' && dot == 0) {
        dot = i;
      } else {
        break;
      }
    }
    // Index 0 always holds '-' or a digit, so dot 0 means no dot was seen.
    if (i == tok.size() && dot != 0) {
      double d = static_cast<double>(v) / kPow10[tok.size() - dot - 1];
      *out = neg ? -d : d;
      return true;
    }
  }
  // from_chars reports a magnitude a double cannot hold as an error, which the callers turn into
  // "number out of range".
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), *out);
  return ec == std::errc() && p == tok.data() + tok.size();
}

bool Reader::ReadDouble(double* out) {
  if (failed_) return false;
  Peek();
  std::string_view tok;
  if (!ReadNumberToken("ReadFloat64", &tok)) return false;
  if (!TokenToDouble(tok, out)) {
    ReportError("ReadFloat64", "number out of range");
    return false;
  }
  return true;
}

// Integers must be written without fraction or exponent: "1.0" and "1e3" fail with "can not decode
// float as int". Values outside T, and any negative text for an unsigned T ("-0" included), fail
// with "overflow: " and the token.
template <typename T>
bool Reader::ReadInteger(T* out, std::string_view step) {
  if (failed_) return false;
  Peek();
  std::string_view tok;
  if (!ReadNumberToken(step, &tok)) return false;
  if (tok.find_first_of(".eE") != std::string_view::npos) {
    ReportError(step, "can not decode float as int");
    return false;
  }
  bool negative_unsigned = std::is_unsigned_v<T> && tok[0] == '-';
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), *out);
  if (negative_unsigned || ec != std::errc() || p != tok.data() + tok.size()) {
    ReportError(step, "overflow: " + std::string(tok));
    return false;
  }
  return true;
}

bool Reader::ReadInt64(int64_t* out, std::string_view step) { return ReadInteger(out, step); }

bool Reader::ReadUint64(uint64_t* out, std::string_view step) { return ReadInteger(out, step); }

// An object is read as ReadObjectStart, then NextMember with *first set to true until it returns
// false, reading each member's value between the calls; false means either the closing '}' or an
// error, which only the recorded failure tells apart.
bool Reader::ReadObjectStart(std::string_view step) {
  if (failed_) return false;
  if (Peek() != '{') {
    ReportFound(step, "{ or n");
    return false;
  }
  ++pos_;
  return true;
}

// Consumes the separator and the key with its ':', not the value. A comma followed by '}' fails,
// since a key must follow it. A key without escapes arrives as a view into the input and is copied
// into *key; an escaped one was decoded into *key already.
bool Reader::NextMember(bool* first, std::string* key) {
  if (failed_) return false;
  char c = Peek();
  if (*first) {
    *first = false;
    if (c == '}') {
      ++pos_;
      return false;
    }
  } else if (c == ',') {
    ++pos_;
  } else if (c == '}') {
    ++pos_;
    return false;
  } else {
    ReportFound("ReadObject", ", or }");
    return false;
  }
  std::string_view view;
  if (!ReadMemberKey(&view, key)) return false;
  if (view.data() != key->data()) key->assign(view);
  return true;
}

// Whitespace is allowed before the key and before the ':'; *scratch receives the key only when it
// has escapes.
bool Reader::ReadMemberKey(std::string_view* key, std::string* scratch) {
  if (Peek() != '"') {
    ReportFound("ReadObject", "\" for an object key");
    return false;
  }
  if (!ReadStringView(key, scratch)) return false;
  if (Peek() != ':') {
    ReportFound("ReadObject", ": after object key");
    return false;
  }
  ++pos_;
  return true;
}

bool Reader::ReadArrayStart(std::string_view step) {
  if (failed_) return false;
  if (Peek() != '[') {
    ReportFound(step, "[ or n");
    return false;
  }
  ++pos_;
  return true;
}

// Same protocol as NextMember, for arrays; the element itself is read by the caller, so "[1,]"
// passes here and fails on the next read at ']'.
bool Reader::NextElement(bool* first) {
  if (failed_) return false;
  char c = Peek();
  if (*first) {
    *first = false;
    if (c == ']') {
      ++pos_;
      return false;
    }
    return true;
  }
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == ']') {
    ++pos_;
    return false;
  }
  ReportFound("ReadArray", ", or ]");
  return false;
}

namespace {

// The member for a key just read. Keys mostly arrive in order (the encoder
// sorts them), so the end is the hint. A repeated key: the last one wins.
Value* AddMember(Object& obj, std::string_view key) {
  // A repeated key keeps its first position: emplace_hint then leaves the existing member and the
  // size unchanged, which is how the duplicate is noticed and its value reset.
  size_t before = obj.size();
  auto it = obj.emplace_hint(obj.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  if (obj.size() == before) it->second = Value();
  return &it->second;
}

// Replaces *target with a value built from v. The constructors used here do
// not throw, so rebuilding in place is safe and skips the generic variant
// assignment.
template <class T>
void Put(Value* target, T&& v) noexcept {
  // The static_assert limits this destroy-then-construct sequence to constructors that cannot
  // throw, so *target is never left destroyed.
  static_assert(std::is_nothrow_constructible_v<Value, T&&>);
  std::destroy_at(target);
  std::construct_at(target, std::forward<T>(v));
}

}  // namespace

// ReadValue and Skip share one walk; Skip passes no target, so only syntax and depth are checked.
// Neither requires the input to end after the value; Valid adds that.
bool Reader::ReadValue(Value* out) { return ParseValue(out); }

bool Reader::Skip() { return ParseValue(nullptr); }

// For each open container: '{' or '[' and, when building, its Value.
struct Reader::ParseState {
  // kinds is the stack of open brackets and, when building, containers holds the Value of each at
  // the same depth; text views the last string or key read, backed by scratch when it had escapes.
  explicit ParseState(Value* out) : building(out != nullptr) {}
  bool building;
  std::string kinds;
  std::vector<Value*> containers;
  std::string scratch;  // strings and keys with escapes
  std::string_view text;
};

// An explicit stack instead of recursion: nesting is bounded by kMaxDepth,
// not by the thread's stack. Its steps below are forced inline: this is the
// decoder's hot loop.
bool Reader::ParseValue(Value* out) {
  // Each turn reads one value into *target: an opened non-empty container loops back to read its
  // first entry, anything else is complete and NextInContainer moves on. Example "[1,[]]": '['
  // opens, 1 is read, ',' adds an element, "[]" completes at once, ']' closes the outer array and
  // ends the walk.
  if (failed_) return false;
  ParseState st(out);
  Value* target = out;
  for (;;) {
    // Read one value into *target (or skip it).
    char c = Peek();
    if (c == '{' || c == '[') {
      bool opened = false;
      if (!OpenContainer(c, &st, &target, &opened)) return false;
      if (opened) continue;
    } else if (!ReadScalar(c, target, &st)) {
      return false;
    }
    bool done = false;
    if (!NextInContainer(&st, &target, &done)) return false;
    if (done) return true;
  }
}

// pos_ is at the opening bracket. An empty container is complete at once
// (*opened stays false); otherwise *target becomes its first member or
// element.
[[gnu::always_inline]] inline bool Reader::OpenContainer(char open, ParseState* st, Value** target, bool* opened) {
  ++pos_;
  // pos_ has already passed the bracket, so the error points just after it. Depth counts only open
  // non-empty containers; an empty one never enters kinds.
  if (st->kinds.size() >= static_cast<size_t>(kMaxDepth)) {
    ReportError("ReadValue", "exceeded max depth");
    return false;
  }
  // The container becomes an empty Object or Array before its entries are read, so "{}" or "[]" is
  // already complete when the closer follows.
  Value* container = *target;
  if (container) {
    if (open == '{') {
      Put(container, Object{});
    } else {
      Put(container, Array{});
    }
  }
  if (Peek() == (open == '{' ? '}' : ']')) {
    ++pos_;
    return true;
  }
  st->kinds.push_back(open);
  // The pointers kept here stay usable: a parent gets its next entry only after the child above it
  // has been popped, so growing the parent's array never moves a Value still on the stack.
  if (st->building) st->containers.push_back(container);
  if (open == '{') {
    if (!ReadMemberKey(&st->text, &st->scratch)) return false;
    if (container) *target = AddMember(container->as_object(), st->text);
  } else if (container) {
    Array& arr = container->as_array();
    arr.reserve(4);
    *target = &arr.emplace_back();
  }
  *opened = true;
  return true;
}

// A string, literal or number starting with c.
[[gnu::always_inline]] inline bool Reader::ReadScalar(char c, Value* target, ParseState* st) {
  // Every number becomes a double through TokenToDouble, integers included. A byte that cannot
  // start a value is consumed and reported as "expect a JSON value".
  switch (c) {
    case '"':
      if (!ReadStringView(&st->text, &st->scratch)) return false;
      if (target) Put(target, std::string(st->text));
      return true;
    case 't':
      if (!ReadLiteral("true", "ReadValue")) return false;
      if (target) Put(target, true);
      return true;
    case 'f':
      if (!ReadLiteral("false", "ReadValue")) return false;
      if (target) Put(target, false);
      return true;
    case 'n':
      if (!ReadLiteral("null", "ReadValue")) return false;
      if (target) Put(target, nullptr);
      return true;
    default:
      break;
  }
  if (c != '-' && !IsDigit(c)) {
    ReportFound("ReadValue", "a JSON value");
    return false;
  }
  std::string_view tok;
  if (!ReadNumberToken("ReadNumber", &tok)) return false;
  double d = 0;
  if (!TokenToDouble(tok, &d)) {
    ReportError("ReadNumber", "number out of range");
    return false;
  }
  if (target) Put(target, d);
  return true;
}

// A value is complete: closes the containers it finished and moves *target
// to the next member or element; *done when the outermost value is complete.
[[gnu::always_inline]] inline bool Reader::NextInContainer(ParseState* st, Value** target, bool* done) {
  // One call may close several containers: after the 1 in "[[1]]" both brackets are consumed and
  // *done is set. With nothing open, as after a top-level scalar, it ends at once without looking
  // at the input.
  for (;;) {
    if (st->kinds.empty()) {
      *done = true;
      return true;
    }
    char d = Peek();
    bool is_object = st->kinds.back() == '{';
    if (d == ',') {
      ++pos_;
      if (is_object) {
        if (!ReadMemberKey(&st->text, &st->scratch)) return false;
        if (st->building) *target = AddMember(st->containers.back()->as_object(), st->text);
      } else if (st->building) {
        *target = &st->containers.back()->as_array().emplace_back();
      }
      return true;
    }
    if (d == (is_object ? '}' : ']')) {
      ++pos_;
      st->kinds.pop_back();
      if (st->building) st->containers.pop_back();
      continue;
    }
    ReportFound(is_object ? "ReadObject" : "ReadArray", is_object ? ", or }" : ", or ]");
    return false;
  }
}

bool Valid(std::string_view text) {
  // Trailing whitespace is accepted, any other byte after the value is not; empty input fails
  // because Skip finds no value.
  Reader r(text);
  return r.Skip() && r.AtEnd();
}

// ---- writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Stands in for the output string where only the bytes are counted.
struct ByteCount {
  // Stands for StringOut and std::string in the writers; reserve does nothing.
  size_t n = 0;
  void append(const char* /*p*/, size_t len) { n += len; }
  void append(std::string_view text) { n += text.size(); }
  void push_back(char /*c*/) { ++n; }
  void reserve(size_t /*size*/) {}
  size_t size() const { return n; }
};

// Appends to a std::string through a buffer of its own, handed on in
// pieces and when the writer goes: spares the encoder's many short appends
// the string's bookkeeping.
class StringOut {
 public:
  // Bytes reach the string only at Flush, called when the buffer is full and by the destructor, so
  // the string is complete only once the writer is gone; size() counts both parts.
  explicit StringOut(std::string& s) : s_(s) {}
  StringOut(const StringOut&) = delete;
  StringOut& operator=(const StringOut&) = delete;
  ~StringOut() { Flush(); }

  size_t size() const { return s_.size() + n_; }
  void reserve(size_t /*total*/) {}
  [[gnu::always_inline]] void push_back(char c) {
    if (n_ == kSize) Flush();
    buf_[n_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, size_t len) {
    // A piece that does not fit flushes the buffer; one over 512 bytes then goes straight to the
    // string, a smaller one always fits the emptied buffer. Example: with 1000 bytes buffered, a
    // 100-byte piece flushes them and is then buffered.
    if (kSize - n_ < len) {
      Flush();
      if (len > kSize / 2) {
        s_.append(p, len);
        return;
      }
    }
    char* d = buf_ + n_;
    n_ += len;
    // Most pieces are a few bytes: a call to memcpy would cost more.
    if (len <= 16) {
      for (size_t k = 0; k < len; ++k) d[k] = p[k];
    } else {
      std::memcpy(d, p, len);
    }
  }
  [[gnu::always_inline]] void append(std::string_view text) { append(text.data(), text.size()); }

 private:
  static constexpr size_t kSize = 1024;
  [[gnu::noinline]] void Flush() {
    s_.append(buf_, n_);
    n_ = 0;
  }

  std::string& s_;
  size_t n_ = 0;
  char buf_[kSize];
};

// The writers below work on a StringOut or on a ByteCount, so that the size
// of an encoding is known without making it.
template <class Out>
void WriteString(Out& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    i = internal::SkipUnescapedBytes(s.data(), n, i);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = DecodeUtf8(p + i, n - i, &cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// Room for any number the encoder writes.
constexpr size_t kNumberChars = 32;

// Writes the encoder's text of d to buf; its length, or 0 for NaN and the
// infinities.
size_t WriteNumber(char* buf, double d) {
  // Examples: 42.0 gives "42" and -3.0 gives "-3" through the integer path; 0.5, zero and -0.0 go
  // to WritePlainDecimal; 1e21 gives "1e+21" in shortest scientific form. Whole numbers from 2^53
  // up to below 1e21 also take WritePlainDecimal.
  if (!std::isfinite(d)) return 0;
  const double a = std::fabs(d);
  // Whole numbers below 2^53 are exact: their shortest round-trip digits are
  // their own digits.
  if (a >= 1 && a < 9007199254740992.0 && d == std::trunc(d)) {
    return static_cast<size_t>(std::to_chars(buf, buf + kNumberChars, static_cast<int64_t>(d)).ptr - buf);
  }
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return WritePlainDecimal(buf, d);
  return static_cast<size_t>(std::to_chars(buf, buf + kNumberChars, d, std::chars_format::scientific).ptr - buf);
}

Error NumberError(double d) {
  // The names NaN, +Inf and -Inf match the texts FormatPlain returns.
  return Error(std::string("unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
}

template <class Out>
Error WriteValue(Out& out, const Value& v) {
  // Members come out in the Object's iteration order, and kEncoded text is appended verbatim,
  // unchecked. The first NaN or infinity stops the walk and its error is returned; bytes written
  // before it stay in the output.
  switch (v.type()) {
    case Type::kNull:
      out.append("null");
      return Error();
    case Type::kBool:
      out.append(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return Error();
    case Type::kNumber: {
      char buf[kNumberChars];
      const size_t len = WriteNumber(buf, v.as_number());
      if (len == 0) return NumberError(v.as_number());
      out.append(buf, len);
      return Error();
    }
    case Type::kString:
      WriteString(out, v.as_string());
      return Error();
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = WriteValue(out, e)) return err;
      }
      out.push_back(']');
      return Error();
    }
    case Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, k);
        out.push_back(':');
        if (Error err = WriteValue(out, e)) return err;
      }
      out.push_back('}');
      return Error();
    }
    case Type::kEncoded:
      out.append(v.as_encoded().text);
      return Error();
  }
  return Error();
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // The writer flushes when it goes out of scope at the end of the function, so out holds the
  // whole string on return.
  StringOut w(out);
  WriteString(w, s);
}

Error AppendNumber(std::string& out, double d) {
  char buf[kNumberChars];
  const size_t len = WriteNumber(buf, d);
  if (len == 0) return NumberError(d);
  out.append(buf, len);
  return Error();
}

std::string FormatPlain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendPlainDecimal(out, d);
  return out;
}

Error AppendValue(std::string& out, const Value& v) {
  // On an error the bytes written before the failing number are still flushed into out.
  StringOut w(out);
  return WriteValue(w, v);
}

Result<size_t> EncodedSize(const Value& v) {
  // Runs the same walk as AppendValue against a counter, so the size matches the encoding byte for
  // byte, and a NaN or infinity fails it the same way.
  ByteCount count;
  if (Error err = WriteValue(count, v)) return err;
  return count.n;
}

size_t EncodedStringSize(std::string_view s) {
  ByteCount count;
  WriteString(count, s);
  return count.n;
}

bool RoundTrips(const Value& v) {
  // Checks every nested value: numbers must be finite, strings and keys valid UTF-8 (the encoder
  // turns bad bytes into U+FFFD); any kEncoded value makes the result false.
  switch (v.type()) {
    case Type::kNull:
    case Type::kBool:
      return true;
    case Type::kNumber:
      return std::isfinite(v.as_number());
    case Type::kString:
      return IsValidUtf8(v.as_string());
    case Type::kArray:
      for (const Value& e : v.as_array()) {
        if (!RoundTrips(e)) return false;
      }
      return true;
    case Type::kObject:
      for (const auto& [k, e] : v.as_object()) {
        if (!IsValidUtf8(k) || !RoundTrips(e)) return false;
      }
      return true;
    case Type::kEncoded:
      return false;
  }
  return false;
}

std::string IndentCompact(std::string_view s, size_t step) {
  // step spaces per level and no prefix; step 0 returns the text unchanged.
  if (step == 0) return std::string(s);
  return internal::Indent(s, "", std::string(step, ' '));
}

namespace internal {

std::string Indent(std::string_view s, std::string_view prefix, std::string_view indent) {
  // Expects compact input: whitespace is copied as is. prefix starts the output and every new
  // line. Example with indent of two spaces: {"a":[1,2]} becomes "{", then "a": [ at level 1, then
  // 1, and 2 at level 2, "]" at level 1 and "}" at level 0, each on its own line.
  std::string out(prefix);
  out.reserve(s.size() * 2);
  size_t level = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (size_t k = 0; k < level; ++k) out.append(indent);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': {
        // Walks to the closing quote, jumping two bytes at each backslash so an escaped quote does
        // not end the string; an unterminated string is copied to the end of the input.
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        if (j >= s.size()) j = s.size() - 1;
        out.append(s.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty {} or [] stays on one line and leaves the level unchanged.
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out.push_back(s[++i]);
        } else {
          ++level;
          newline();
        }
        break;
      case '}':
      case ']':
        if (level > 0) --level;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

}  // namespace quillon::json
