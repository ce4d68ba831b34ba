// Low-level JSON reading and writing shared by the codec and record binding.
//
// Reader walks a JSON text token by token. The first failure is kept as the
// reader's error, in the form
//   "<step>: <reason>, error found in #<pos> byte of ...|<10-byte excerpt>|...,
//    bigger context ...|<50-byte excerpt>|..."
// and every later call is a no-op that reports failure. Nesting is limited to
// kMaxDepth levels, so hostile input cannot exhaust the stack.
//
// The Append* functions write compact JSON: HTML-safe string escaping, keys of
// objects in byte order, shortest round-trip numbers.
//
// Thread safety: a Reader belongs to one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/common/error.h"
#include "lib/json/value.h"

namespace quillon::json {

inline constexpr int kMaxDepth = 10000;

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Skips white space and returns the next byte without consuming it; 0 at
  // the end of the input.
  char Peek() {
    if (pos_ < data_.size() && static_cast<unsigned char>(data_[pos_]) > ' ') return data_[pos_];
    return PeekSlow();
  }
  // Skips white space; true when only white space is left.
  bool AtEnd();
  size_t pos() const { return pos_; }
  std::string_view data() const { return data_; }

  // Each Read* expects its token next (after white space). On a mismatch it
  // records an error and returns false.
  bool ReadNull();                    // consumes "null"
  bool ReadBool(bool* out);           // true/false
  bool ReadString(std::string* out);  // a string literal, escapes resolved
  bool ReadDouble(double* out);       // a number literal
  bool ReadInt64(int64_t* out, std::string_view step = "ReadInt64");
  bool ReadUint64(uint64_t* out, std::string_view step = "ReadUint64");
  // Replaces *out with the next value (objects, arrays, numbers as double).
  bool ReadValue(Value* out);
  // Skips the next value, checking its syntax.
  bool Skip();

  // Object iteration: ReadObjectStart consumes "{"; NextMember reads the
  // separator and the next key with its colon, and returns false at the
  // closing brace or on error (check failed()).
  //   bool first = true;
  //   if (r.ReadObjectStart()) while (r.NextMember(&first, &key)) { ...read value... }
  bool ReadObjectStart(std::string_view step = "ReadObject");
  bool NextMember(bool* first, std::string* key);
  // Array iteration, likewise: while (r.NextElement(&first)) { ...read value... }
  bool ReadArrayStart(std::string_view step = "ReadArray");
  bool NextElement(bool* first);

  // Records an error at the current position (only the first one counts).
  void ReportError(std::string_view step, std::string_view reason);
  // Consumes the byte at hand and records "<step>: expect <expected>, but
  // found <byte>" ("EOF" at the end of the input).
  void ReportFound(std::string_view step, std::string_view expected);
  // Replaces the recorded error message (for field prefixes).
  void PrefixError(std::string_view prefix);

  bool failed() const { return failed_; }
  Error error() const { return failed_ ? Error(message_) : Error(); }

 private:
  char PeekSlow();
  bool ReadNumberToken(std::string_view step, std::string_view* token);
  // Reads an integer number; a fraction, an exponent or a value outside T
  // fails with the step's error.
  template <typename T>
  bool ReadInteger(T* out, std::string_view step);
  // The double of a token that ReadNumberToken accepted.
  bool TokenToDouble(std::string_view token, double* out);
  // Reads a string literal; out may be null to only check it.
  bool ReadStringInto(std::string* out);
  // Reads a string literal: *view is the input itself when it holds no
  // escapes, else the decoded text in *scratch.
  bool ReadStringView(std::string_view* view, std::string* scratch);
  // Reads an object key (its quote next, after white space) and the colon
  // after it; *key as in ReadStringView.
  bool ReadMemberKey(std::string_view* key, std::string* scratch);
  bool ReadLiteral(std::string_view word, std::string_view step);
  // Reads (out != null) or skips (out == null) one value without recursion.
  bool ParseValue(Value* out);
  // ParseValue's steps; ParseState holds its open containers.
  struct ParseState;
  bool OpenContainer(char open, ParseState* st, Value** target, bool* opened);
  bool ReadScalar(char c, Value* target, ParseState* st);
  bool NextInContainer(ParseState* st, Value** target, bool* done);
  // ReadStringView's slow path: decodes from data_[i] to the closing quote,
  // appending to *dst.
  bool DecodeString(size_t i, std::string* dst);
  // Decodes the escape at data_[*i] (the backslash) and moves *i past it.
  bool AppendEscape(size_t* i, std::string* dst);

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string message_;
};

// Appends s as a JSON string literal with quotes.
void AppendString(std::string& out, std::string_view s);
// Appends a number as the encoder writes it; an error for NaN and infinities.
Error AppendNumber(std::string& out, double d);
// Appends the compact JSON text of v.
Error AppendValue(std::string& out, const Value& v);
// The length of the compact JSON text of v, found without making the text.
Result<size_t> EncodedSize(const Value& v);
// The length of the JSON string literal AppendString writes for s.
size_t EncodedStringSize(std::string_view s);
// True when Marshal encodes v and Unmarshal reads back exactly v from that
// text: no NaN or infinity, no encoded value, every string and member name
// valid UTF-8. Every tree the decoder makes is such a value.
bool RoundTrips(const Value& v);
// The value of text (one JSON value, white space around allowed) kept
// encoded: its Encoded text is exactly what Marshal writes for the value
// Unmarshal reads from text, made without building that value's tree, so
// that a large document costs about its own size. Fails where Unmarshal
// fails.
Result<Value> Compacted(std::string_view text);
// Plain decimal, no exponent, shortest round-trip digits.
std::string FormatPlain(double d);

// Pretty-prints a compact JSON text with `step` spaces per level.
std::string IndentCompact(std::string_view compact, size_t step);
// True when text is one well-formed JSON value (white space around allowed).
bool Valid(std::string_view text);

}  // namespace quillon::json
