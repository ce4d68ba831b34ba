/*
 * Sprintf walks the format once: it copies literal text up to each '%', reads an optional '+' flag
 * and a one-rune verb, and hands the next Arg to AppendArg, which switches on the Arg's kind. A
 * verb that does not fit, a missing argument and leftover arguments are written as marks built by
 * Describe. Quoting decodes UTF-8 itself and escapes what cannot be printed. PrintedNumber picks
 * between scientific and plain notation from the shortest round-trip digits.
 */
#include "lib/format/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/common/decimal.h"
#include "lib/common/utf8.h"

namespace quillon::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNonFinite(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
  } else {
    out.append(d > 0 ? "+Inf" : "-Inf");
  }
}

}  // namespace

void AppendPrintedNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    AppendNonFinite(out, d);
    return;
  }
  char buf[64];
  // Shortest scientific digits fix the exponent: 1234567 gives "1.234567e+06", whose exponent 6 is
  // over 5 and stays as is; 0.001 gives "1e-03", exponent -3, which goes to AppendPlainDecimal.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // atoi reads the signed exponent after 'e', so "+06" gives 6 and "-03" gives -3.
  int exp = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
  if (exp < -4 || exp > 5) {
    out.append(sci);
    return;
  }
  AppendPlainDecimal(out, d);
}

std::string PrintedNumber(double d) {
  std::string out;
  AppendPrintedNumber(out, d);
  return out;
}

namespace {

// Decodes one UTF-8 rune at s[i]; an invalid byte is one rune of width 1
// with ok=false.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r, bool* ok) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  *ok = true;
  // ASCII bytes take the fast path; any other byte goes to DecodeUtf8, whose zero return marks an
  // invalid sequence.
  if (p[0] < 0x80) {
    *r = p[0];
    return 1;
  }
  if (size_t len = DecodeUtf8(p, s.size() - i, r)) return len;
  *ok = false;
  *r = 0xFFFD;
  return 1;
}

void AppendHexEscape(std::string& out, char letter, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(letter);
  // Nibbles are written most significant first: v=0x7 with digits=2 gives "\x07".
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

void AppendEscapedRune(std::string& out, uint32_t r) {
  // The quote and the backslash are printable, so they are escaped before the printable check can
  // pass them through unchanged.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  // Remaining C0 controls and DEL get two hex digits (0x1F gives "\x1f"); other unprintable runes
  // get four or eight digits depending on whether they lie below U+10000.
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    bool ok;
    size_t w = DecodeRune(s, i, &r, &ok);
    if (ok) {
      AppendEscapedRune(out, r);
    } else {
      // An invalid byte is shown as the byte itself rather than as U+FFFD, so a lone 0xFF appears
      // as "\xff" and no input byte is lost.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    }
    i += w;
  }
  out.push_back('"');
}

void AppendFixed(std::string& out, double d) {
  if (!std::isfinite(d)) {
    AppendNonFinite(out, d);
    return;
  }
  // Sign, 309 integer digits, the point and 6 decimals.
  char buf[330];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
  out.append(buf, r.ptr);
}

std::string PrintedStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so {b:2, a:1} always prints as "map[a:1 b:2]".
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).push_back(':');
    out.append(v);
  }
  out.push_back(']');
  return out;
}

// "type=value" as a verb that does not fit or an extra argument shows it.
std::string Describe(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString:
      return "string=" + std::string(a.str());
    case Arg::Kind::kInt:
      return "int=" + std::to_string(a.i());
    case Arg::Kind::kUint:
      return "uint=" + std::to_string(a.u());
    case Arg::Kind::kFloat:
      return "float64=" + PrintedNumber(a.d());
    case Arg::Kind::kBool:
      return std::string("bool=") + (a.i() ? "true" : "false");
    case Arg::Kind::kError:
      // A nil error, like a custom value with an empty type, is shown as "<nil>" without a type
      // prefix.
      if (!a.error()) return "<nil>";
      return "error=" + a.error().message();
    case Arg::Kind::kStringMap:
      return "map[string]string=" + PrintedStringMap(a.string_map());
    case Arg::Kind::kCustom: {
      View v = a.custom();
      if (v.type.empty()) return "<nil>";
      return std::string(v.type) + "=" + v.printed;
    }
  }
  return "";
}

void AppendBadVerb(std::string& out, std::string_view verb, const Arg& a) {
  out.append("%!").append(verb).push_back('(');
  out.append(Describe(a)).push_back(')');
}

// Appends a as verb (with the + flag for %+v) prints it; false when the verb
// does not fit the argument.
bool AppendArg(std::string& out, const Arg& a, char verb, bool plus) {
  switch (a.kind()) {
    case Arg::Kind::kString:
      if (verb == 'q') {
        AppendQuoted(out, a.str());
      } else if (verb == 's' || verb == 'v') {
        out.append(a.str());
      } else {
        return false;
      }
      return true;
    case Arg::Kind::kInt:
      if (verb != 'd' && verb != 'v') return false;
      out.append(std::to_string(a.i()));
      return true;
    case Arg::Kind::kUint:
      if (verb != 'd' && verb != 'v') return false;
      out.append(std::to_string(a.u()));
      return true;
    case Arg::Kind::kFloat:
      if (verb == 'v') {
        AppendPrintedNumber(out, a.d());
      } else if (verb == 'f') {
        AppendFixed(out, a.d());
      } else {
        return false;
      }
      return true;
    case Arg::Kind::kBool:
      if (verb != 'v') return false;
      out.append(a.i() ? "true" : "false");
      return true;
    case Arg::Kind::kError: {
      const Error& e = a.error();
      // A nil error accepts only %v; %s, %q or %w on it become a bad-verb mark.
      if (!e) {
        if (verb != 'v') return false;
        out.append("<nil>");
      } else if (verb == 'v' && plus) {
        out.append(e.detail());
      } else if (verb == 'q') {
        AppendQuoted(out, e.message());
      } else if (verb == 's' || verb == 'v' || verb == 'w') {
        out.append(e.message());
      } else {
        return false;
      }
      return true;
    }
    case Arg::Kind::kStringMap:
      if (verb != 'v' && verb != 's') return false;
      out.append(PrintedStringMap(a.string_map()));
      return true;
    case Arg::Kind::kCustom: {
      View v = a.custom();
      if (verb == 'v' || verb == 's') {
        out.append(v.printed);
      } else if (verb == 'q') {
        AppendQuoted(out, v.printed);
      } else if (verb == 'f' && v.number.has_value()) {
        AppendFixed(out, *v.number);
      } else {
        return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  // The reservation is only a capacity guess; each append grows the string as needed.
  out.reserve(format.size() + 16 * args.size());
  const Arg* next = args.begin();
  const Arg* end = args.end();
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    bool plus = i < n && format[i] == '+';
    if (plus) ++i;
    // A '%' or "%+" at the end of the format consumes no argument.
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    // A verb is one rune.
    uint32_t r;
    bool ok;
    // The verb is one whole rune, so a multi-byte character after '%' still takes an argument;
    // because w != 1, it then renders as a bad-verb mark.
    size_t w = DecodeRune(format, i, &r, &ok);
    std::string_view verb = format.substr(i, w);
    i += w;
    // "%%" (and "%+%") prints '%' without consuming an argument.
    if (r == '%') {
      out.push_back('%');
    } else if (next == end) {
      out.append("%!").append(verb).append("(MISSING)");
    } else {
      const Arg& a = *next++;
      if (w != 1 || !AppendArg(out, a, static_cast<char>(r), plus)) AppendBadVerb(out, verb, a);
    }
  }
  // Arguments not consumed by a verb are listed in order: Format("%s", "a", 2) gives "a%!(EXTRA
  // int=2)".
  if (next != end) {
    out.append("%!(EXTRA ");
    for (const Arg* a = next; a != end; ++a) {
      if (a != next) out.append(", ");
      out.append(Describe(*a));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace quillon::format
