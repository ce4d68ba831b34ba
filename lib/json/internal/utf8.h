// Byte-level text helpers shared by the codec, the formatter and the path
// lookups: JSON white space, hex digits, \u escapes and UTF-8 encoding and
// decoding. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/common/utf8.h"

namespace quillon::json::internal {

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at s; -1 when they are not all hex.
inline int32_t Hex4(const char* s) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// The byte a one-letter escape (\" \\ \/ \b \f \n \r \t) stands for; 0 when
// e is not such a letter.
inline char SimpleEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
  }
  return 0;
}

// Decodes the digits of a \u escape at data[*i] (just past "\u") and, for a
// high surrogate, the low one in a \u escape right after it; *i moves past
// what was used. -1 (with *i unchanged) when the 4 digits are missing; a lone
// or unpaired surrogate gives U+FFFD.
inline int32_t ReadUnicodeEscape(const char* data, size_t size, size_t* i) {
  int32_t cp = *i + 4 <= size ? Hex4(data + *i) : -1;
  if (cp < 0) return -1;
  *i += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate needs a low one right after it.
    int32_t low = -1;
    if (*i + 6 <= size && data[*i] == '\\' && data[*i + 1] == 'u') low = Hex4(data + *i + 2);
    if (low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      *i += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  return cp;
}

using ::quillon::AppendUtf8;

using ::quillon::DecodeUtf8;

}  // namespace quillon::json::internal
