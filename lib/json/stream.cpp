#include "lib/json/stream.h"

#include "lib/json/internal/utf8.h"

namespace quillon::json {

using internal::IsSpace;

bool Decoder::Fill() {
  if (!in_) return false;
  char chunk[4096];
  in_.read(chunk, sizeof chunk);
  std::streamsize n = in_.gcount();
  if (n <= 0) return false;
  // Drop what was consumed before growing the buffer.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool Decoder::More() {
  for (;;) {
    while (pos_ < buf_.size() && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) return true;
    if (!Fill()) return false;
  }
}

Result<std::string> Decoder::Next() {
  if (!More()) return Error("EOF", "EOF");
  // Find the end of the value, reading on as needed. The scan state carries
  // over between chunks, so each byte is looked at once.
  size_t i = pos_;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  char first = buf_[pos_];
  bool container = first == '{' || first == '[';
  for (;;) {
    if (i >= buf_.size()) {
      size_t offset = i - pos_;
      if (!Fill()) break;  // the end of the stream ends the value
      i = pos_ + offset;
      continue;
    }
    char c = buf_[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (!container) {
          ++i;
          break;
        }
      }
      ++i;
      continue;
    }
    if (c == '"') {
      if (!container && i > pos_) break;
      in_string = true;
    } else if (container) {
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          break;
        }
      }
    } else if (i > pos_ && (IsSpace(c) || c == ',' || c == '{' || c == '[' || c == '}' || c == ']')) {
      break;
    }
    ++i;
  }
  std::string text = buf_.substr(pos_, i - pos_);
  pos_ = i;
  return text;
}

Error Decoder::Decode(Value* out) {
  Result<std::string> text = Next();
  if (!text) return text.error();
  return Unmarshal(*text, out);
}

}  // namespace quillon::json
