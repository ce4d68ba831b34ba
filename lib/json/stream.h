// Streaming JSON over standard streams.
//
// A Decoder reads consecutive JSON values (separated by optional white
// space) from an input stream, one per Decode call, with the codec's rules
// (json.h). At the end of the stream Decode returns the error "EOF" (kind
// "EOF"). An Encoder writes each value as compact JSON followed by a line
// feed.
//
// Thread safety: a Decoder or Encoder belongs to one thread at a time.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "lib/common/error.h"
#include "lib/json/json.h"

namespace quillon::json {

class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}

  Error Decode(Value* out);
  template <class T>
  Error Decode(T* out) {
    Result<std::string> text = Next();
    if (!text) return text.error();
    return Unmarshal(*text, out);
  }
  // True when another value follows (something other than white space).
  bool More();

 private:
  // The text of the next value; "EOF" when only white space is left.
  Result<std::string> Next();
  bool Fill();  // reads another chunk; false at the end of the stream

  std::istream& in_;
  std::string buf_;
  size_t pos_ = 0;
};

class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}

  template <class T>
  Error Encode(const T& v) {
    Result<std::string> text = Marshal(v);
    if (!text) return text.error();
    text->push_back('\n');
    out_.write(text->data(), static_cast<std::streamsize>(text->size()));
    if (!out_) return Error("write error");
    return Error();
  }

 private:
  std::ostream& out_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace quillon::json
