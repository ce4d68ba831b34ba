/*
 * Turns numbers and JSON values into printed text and implements a printf-like Sprintf over typed
 * FmtArg arguments. Sprintf walks the format once, parsing each conversion's flags, width,
 * precision and one-rune verb into a Conversion. It then hands the next argument to FormatArg,
 * which picks FormatString, FormatInteger or FormatFloat by the argument's kind and verb, or
 * writes a mismatch as %!verb(type=value). The formatters build their text in a local string and
 * leave the width to Pad. The printed forms from AppendPrintedNumber and AppendPrinted serve both
 * %v and the descriptions of wrong or extra arguments.
 */
#include "lib/json/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/json/codec.h"
#include "lib/json/internal/utf8.h"

namespace quillon::json {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Infinities always carry a sign ("+Inf", "-Inf") but NaN never does; FormatFloat adds a sign to
// NaN only when a flag asks for one.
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
  // Shortest round-trip scientific text, used here only to learn the decimal exponent. For
  // example, 1234567 gives "1.234567e+06", and atoi of "+06" yields 6.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponents from -4 to 5 take the plain form from FormatPlain; anything outside keeps the
  // scientific text. For example, 0.00001 is "1e-05" (exponent -5) and 1234567 stays
  // "1.234567e+06", while 123456 (exponent 5) goes to FormatPlain.
  if (exp < -4 || exp > 5) {
    out.append(sci);
    return;
  }
  out.append(FormatPlain(d));
}

std::string PrintedNumber(double d) {
  std::string out;
  AppendPrintedNumber(out, d);
  return out;
}

// Null prints as "<nil>", strings print raw without quotes, and arrays and objects print their
// elements separated by single spaces. An object is wrapped in "map[" and "]" with key:value pairs
// in the order as_object iterates them.
void AppendPrinted(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      out.append("<nil>");
      return;
    case Type::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Type::kNumber:
      AppendPrintedNumber(out, v.as_number());
      return;
    case Type::kString:
      out.append(v.as_string());
      return;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
  }
}

std::string Printed(const Value& v) {
  std::string out;
  AppendPrinted(out, v);
  return out;
}

// ---- Sprintf ----

namespace {

struct Conversion {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // -1 for width or prec means not given. Sprintf caps both at 1000000.
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Decodes one UTF-8 rune at s; width 1 and ok=false for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r, bool* ok) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  *ok = true;
  if (p[0] < 0x80) {
    *r = p[0];
    return 1;
  }
  if (size_t len = internal::DecodeUtf8(p, s.size() - i, r)) return len;
  *ok = false;
  *r = 0xFFFD;
  return 1;
}

void AppendRune(std::string& out, uint32_t cp) {
  // Code points past U+10FFFF and surrogate halves cannot be encoded, so they become U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  internal::AppendUtf8(out, cp);
}

// Printable in the sense of a quoted text: ASCII graphic characters and
// space, and non-ASCII runes other than controls, separators and the BOM.
bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

void AppendEscapedRune(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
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
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
  } else if (r < 0x10000) {
    out.append("\\u");
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out.append("\\U");
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    bool ok;
    size_t w = DecodeRune(s, i, &r, &ok);
    // A byte that is not valid UTF-8 is shown as \x of that byte itself rather than as U+FFFD, so
    // the quoted text keeps the original bytes.
    if (!ok) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

// Invalid bytes count as one rune each, matching how DecodeRune steps over them.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    bool ok;
    i += DecodeRune(s, i, &r, &ok);
    ++n;
  }
  return n;
}

// Pads text to the conversion's width (counted in runes).
void Pad(std::string& out, std::string_view text, const Conversion& sp, bool numeric = false) {
  size_t n = RuneCount(text);
  // Text already at or past the width is appended unchanged; width never truncates.
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(text);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    out.append(text.substr(0, sign));
    out.append(fill, '0');
    out.append(text.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(text);
  }
}

void FormatString(std::string& out, std::string_view s, const Conversion& sp) {
  std::string text;
  switch (sp.verb) {
    case 'q':
      text = Quote(s);
      break;
    case 'x':
    case 'X': {
      // Hex of the raw bytes, two digits per byte; precision does not apply here.
      const char* hex = sp.verb == 'x' ? kLowerHex : kUpperHex;
      for (unsigned char c : s) {
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 0xF]);
      }
      break;
    }
    default:
      if (sp.prec >= 0) {
        // Precision limits the number of runes.
        size_t i = 0;
        // Counts runes, not bytes: for example, %.2s of "héllo" keeps "hé", which is three bytes.
        for (int k = 0; k < sp.prec && i < s.size(); ++k) {
          uint32_t r;
          bool ok;
          i += DecodeRune(s, i, &r, &ok);
        }
        text.assign(s.substr(0, i));
      } else {
        text.assign(s);
      }
  }
  Pad(out, text, sp);
}

// negative and magnitude are split so that INT64_MIN's magnitude fits in uint64_t.
void FormatInteger(std::string& out, bool negative, uint64_t magnitude, const Conversion& sp) {
  std::string text;
  if (sp.verb == 'c') {
    // Values that do not fit a code point are replaced inside AppendRune; a negative value always
    // gives U+FFFD.
    AppendRune(text, static_cast<uint32_t>(negative ? 0xFFFD : magnitude));
    Pad(out, text, sp);
    return;
  }
  if (sp.verb == 'q') {
    uint32_t r = negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(magnitude);
    text.push_back('\'');
    AppendEscapedRune(text, r, '\'');
    text.push_back('\'');
    Pad(out, text, sp);
    return;
  }
  int base = 10;
  const char* digits = kLowerHex;
  if (sp.verb == 'x') base = 16;
  if (sp.verb == 'X') {
    base = 16;
    digits = kUpperHex;
  }
  if (sp.verb == 'o') base = 8;
  if (sp.verb == 'b') base = 2;
  std::string num;
  uint64_t m = magnitude;
  // Digits are collected least significant first, and the prefix and sign are pushed reversed
  // after them. The whole string is then reversed. Tracing -255 under %#x: "ff", then "ffx0", then
  // "ffx0-", which reverses to "-0xff".
  do {
    num.push_back(digits[m % base]);
    m /= base;
  } while (m != 0);
  while (sp.prec >= 0 && num.size() < static_cast<size_t>(sp.prec)) num.push_back('0');
  if (sp.sharp) {
    if (base == 16) num.append(sp.verb == 'x' ? "x0" : "X0");
    // Octal's # adds a leading 0 only when the top digit is not already 0; for example, 8 gives
    // "010".
    if (base == 8 && num.back() != '0') num.push_back('0');
    if (base == 2) num.append("b0");
  }
  if (negative) {
    num.push_back('-');
  } else if (sp.plus) {
    num.push_back('+');
  } else if (sp.space) {
    num.push_back(' ');
  }
  text.assign(num.rbegin(), num.rend());
  // The zero flag pads only when no precision was given, because the precision already fixed the
  // digit count.
  Pad(out, text, sp, sp.prec < 0);
}

// Appends d as to_chars writes it with a precision. The text has no fixed
// bound (%.600f of 1e300 is 901 bytes), so the buffer is sized from the
// precision and grown if that was still short.
void AppendToChars(std::string& text, double d, std::chars_format fmt, int prec) {
  size_t start = text.size();
  size_t room = 352 + static_cast<size_t>(prec);  // sign, 309 integer digits, point, exponent
  for (;;) {
    text.resize(start + room);
    auto r = std::to_chars(text.data() + start, text.data() + text.size(), d, fmt, prec);
    if (r.ec == std::errc()) {
      text.resize(r.ptr - text.data());
      return;
    }
    // to_chars reports failure when the room is too small; doubling the room and retrying always
    // ends, since the output is finite.
    room *= 2;
  }
}

void FormatFloat(std::string& out, double d, const Conversion& sp) {
  std::string text;
  if (!std::isfinite(d)) {
    // Infinities keep their sign; NaN gets one only when asked for.
    if (std::isnan(d) && (sp.plus || sp.space)) text.push_back(sp.plus ? '+' : ' ');
    AppendNonFinite(text, d);
    Conversion plain = sp;
    // Zero padding is dropped for NaN and Inf, so they are padded with spaces only.
    plain.zero = false;
    Pad(out, text, plain);
    return;
  }
  char verb = sp.verb;
  // %v, and %g without a precision, use the same printed form as Printed.
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && sp.prec < 0)) {
    AppendPrintedNumber(text, d);
  } else if (verb == 'f' || verb == 'F') {
    AppendToChars(text, d, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
  } else if (verb == 'e' || verb == 'E') {
    AppendToChars(text, d, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
  } else {  // g, G with a precision
    // A precision of 0 under %g is treated as 1 significant digit.
    AppendToChars(text, d, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
  }
  if (verb == 'E' || verb == 'G') {
    for (char& c : text) {
      if (c == 'e') c = 'E';
    }
  }
  // Sign flags add '+' or ' ' only to non-negative text; '+' wins when both flags are set.
  if (!text.empty() && text[0] != '-' && (sp.plus || sp.space)) text = (sp.plus ? "+" : " ") + text;
  Pad(out, text, sp, true);
}

std::string ValueTypeName(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "<nil>";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "[]interface {}";
    case Type::kObject:
      return "map[string]interface {}";
  }
  return "";
}

// std::map iterates in key order, so the output is sorted by key.
std::string PrintedStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).push_back(':');
    out.append(v);
  }
  out.push_back(']');
  return out;
}

// "type=value" as a wrong verb or an extra argument shows its argument.
std::string Describe(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string=" + std::string(a.str());
    case FmtArg::Kind::kInt:
      return "int=" + std::to_string(a.i());
    case FmtArg::Kind::kUint:
      return "uint=" + std::to_string(a.u());
    case FmtArg::Kind::kFloat:
      return "float64=" + PrintedNumber(a.d());
    case FmtArg::Kind::kBool:
      return std::string("bool=") + (a.i() ? "true" : "false");
    case FmtArg::Kind::kValue:
      if (a.value().is_null()) return "<nil>";
      return ValueTypeName(a.value()) + "=" + Printed(a.value());
    case FmtArg::Kind::kError:
      if (!a.error()) return "<nil>";
      return "error=" + a.error().message();
    case FmtArg::Kind::kStringMap:
      return "map[string]string=" + PrintedStringMap(a.string_map());
  }
  return "";
}

// For example, Sprintf("%d", {"x"}) writes "%!d(string=x)".
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out.append("%!").push_back(verb);
  out.push_back('(');
  out.append(Describe(a));
  out.push_back(')');
}

bool IsFloatVerb(char v) { return v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G' || v == 'v'; }
bool IsIntVerb(char v) {
  return v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b' || v == 'c' || v == 'q';
}
bool IsStringVerb(char v) { return v == 's' || v == 'v' || v == 'q' || v == 'x' || v == 'X'; }

void FormatArg(std::string& out, const FmtArg& a, const Conversion& sp) {
  char verb = sp.verb;
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      if (!IsStringVerb(verb)) return BadVerb(out, verb, a);
      return FormatString(out, a.str(), sp);
    case FmtArg::Kind::kInt:
      if (!IsIntVerb(verb)) return BadVerb(out, verb, a);
      // 0 - cast computes the magnitude in unsigned arithmetic, so INT64_MIN does not overflow.
      return FormatInteger(out, a.i() < 0, a.i() < 0 ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()),
                           sp);
    case FmtArg::Kind::kUint:
      if (!IsIntVerb(verb)) return BadVerb(out, verb, a);
      return FormatInteger(out, false, a.u(), sp);
    case FmtArg::Kind::kFloat:
      if (!IsFloatVerb(verb)) return BadVerb(out, verb, a);
      return FormatFloat(out, a.d(), sp);
    case FmtArg::Kind::kBool:
      if (verb != 't' && verb != 'v') return BadVerb(out, verb, a);
      return Pad(out, a.i() ? "true" : "false", sp);
    case FmtArg::Kind::kValue: {
      const Value& v = a.value();
      // %s of a number prints it via Printed without the number flags; only %v goes through
      // FormatFloat.
      if (verb == 'v' || verb == 's') {
        if (v.is_number() && verb == 'v') return FormatFloat(out, v.as_number(), sp);
        return Pad(out, Printed(v), sp);
      }
      if (v.is_number() && IsFloatVerb(verb)) return FormatFloat(out, v.as_number(), sp);
      if (v.is_string() && IsStringVerb(verb)) return FormatString(out, v.as_string(), sp);
      if (v.is_bool() && verb == 't') return Pad(out, v.as_bool() ? "true" : "false", sp);
      if (verb == 'q') return FormatString(out, Printed(v), sp);
      return BadVerb(out, verb, a);
    }
    case FmtArg::Kind::kError: {
      const Error& e = a.error();
      if (!e) {
        if (verb == 'v') return Pad(out, "<nil>", sp);
        return BadVerb(out, verb, a);
      }
      // %+v shows the error's detail; %v and %w print its message as %s would.
      if (verb == 'v' && sp.plus) return Pad(out, e.detail(), sp);
      if (IsStringVerb(verb) || verb == 'w') {
        Conversion s = sp;
        if (verb == 'w' || verb == 'v') s.verb = 's';
        return FormatString(out, e.message(), s);
      }
      return BadVerb(out, verb, a);
    }
    case FmtArg::Kind::kStringMap:
      if (verb != 'v' && verb != 's') return BadVerb(out, verb, a);
      return Pad(out, PrintedStringMap(a.string_map()), sp);
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  // Only a capacity guess: the format's length plus 16 bytes per argument.
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  const FmtArg* end = args.end();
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
    Conversion sp;
    for (; i < n; ++i) {
      char c = format[i];
      // A '-' turns off zero padding, and a later '0' cannot turn it back on.
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      if (sp.width > 1000000) sp.width = 1000000;
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        if (sp.prec > 1000000) sp.prec = 1000000;
        ++i;
      }
    }
    // A format that ends after '%' and its flags writes "%!(NOVERB)" and stops without consuming
    // an argument.
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    // A verb is one rune.
    uint32_t r;
    bool ok;
    size_t w = DecodeRune(format, i, &r, &ok);
    std::string_view verb_text = format.substr(i, w);
    i += w;
    // "%%" prints one '%' and takes no argument, even after flags, width or precision.
    if (r == '%') {
      out.push_back('%');
      continue;
    }
    if (next == end) {
      // With no arguments left, for example, "%d" writes "%!d(MISSING)" and the scan goes on.
      out.append("%!").append(verb_text).append("(MISSING)");
      continue;
    }
    // A verb of more than one byte cannot match any formatter, so its argument is consumed and
    // described.
    if (w != 1) {
      out.append("%!").append(verb_text).push_back('(');
      out.append(Describe(*next++)).push_back(')');
      continue;
    }
    sp.verb = static_cast<char>(r);
    FormatArg(out, *next++, sp);
  }
  // Leftover arguments are listed at the end, for example "%!(EXTRA string=a, int=1)".
  if (next != end) {
    out.append("%!(EXTRA ");
    bool first = true;
    for (; next != end; ++next) {
      if (!first) out.append(", ");
      first = false;
      out.append(Describe(*next));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace quillon::json
