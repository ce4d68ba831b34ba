// Decimal text of a finite double without an exponent, and whole numbers read
// from settings. Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The most bytes WritePlainDecimal writes (a finite double down to 5e-324);
// 25 suffice for magnitudes from 1e-6 up to 1e21.
inline constexpr size_t kMaxPlainDecimal = 344;

// Plain decimal notation built from the shortest round-trip digits, so that
// large values end in zeros (1.2345678901234568e+20 -> 123456789012345680000)
// rather than in the exact binary expansion. Writes to out (room for
// kMaxPlainDecimal bytes, or 25 within [1e-6, 1e21)); returns the length.
inline size_t WritePlainDecimal(char* out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  char* p = out;
  if (!mant.empty() && mant[0] == '-') {
    *p++ = '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  if (n == 1 && digits[0] == '0') {
    *p++ = '0';
    return static_cast<size_t>(p - out);
  }
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exp - 1, '0');
    p = std::copy_n(digits, n, p);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    p = std::copy_n(digits, n, p);
    p = std::fill_n(p, static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    p = std::copy_n(digits, static_cast<size_t>(exp) + 1, p);
    *p++ = '.';
    p = std::copy_n(digits + exp + 1, n - static_cast<size_t>(exp) - 1, p);
  }
  return static_cast<size_t>(p - out);
}

inline void AppendPlainDecimal(std::string& out, double d) {
  char buf[kMaxPlainDecimal];
  out.append(buf, WritePlainDecimal(buf, d));
}

// The value of text when it is a whole number of at most max written with
// digits only (no sign, no spaces); nullopt otherwise, the empty text
// included. max must stay below 2^60 (no step can overflow).
inline std::optional<uint64_t> ParseWholeNumber(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > max) return std::nullopt;  // checked each step: no overflow
  }
  return n;
}

}  // namespace quillon
