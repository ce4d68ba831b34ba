// Decimal text of a finite double without an exponent. Pure; safe from any
// thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// Plain decimal notation built from the shortest round-trip digits, so that
// large values end in zeros (1.2345678901234568e+20 -> 123456789012345680000)
// rather than in the exact binary expansion.
inline void AppendPlainDecimal(std::string& out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  if (n == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

}  // namespace quillon
