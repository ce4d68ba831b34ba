/*
 * Converts tree nodes to field values for the configuration Decoder. ParseInteger and ParseBool
 * read texts. ToString, ToInt, ToBool and ToStringList switch on the node kind, leave the target
 * untouched for null and report any other kind they cannot take, naming the field by its dotted
 * path. Texts bound for numbers and booleans pass through FromText, which wraps the parser's error
 * with the field name. A field whose name ends in "password" has its value masked in those error
 * texts.
 */
#include "internal/app/config/convert.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "internal/app/config/config.h"
#include "lib/common/ascii.h"
#include "lib/format/format.h"
#include "lib/json/codec.h"
#include "lib/json/printed.h"

namespace quillon::app::config {
namespace {

Error Syntax(std::string_view s) { return format::Errorf("parsing %q: invalid syntax", s); }

// Letters of either case map to 10–35, and any other character maps to 99, so the caller's d >=
// base test rejects it in every base.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Secrets never reach an error text, which ends up on standard error.
bool IsSecret(std::string_view name) {
  // The match is on the end of the dotted path and ignores case, so "Redis.Password" matches; a
  // name shorter than eight characters never does.
  constexpr std::string_view kSuffix = "password";
  if (name.size() < kSuffix.size()) return false;
  return EqualFoldAscii(name.substr(name.size() - kSuffix.size()), kSuffix);
}

Error Unconvertible(std::string_view name, std::string_view type, const Node& n) {
  return format::Errorf("'%s' expected type '%s', got unconvertible type '%s', value: '%s'", name, type, KindName(n),
                        IsSecret(name) ? std::string(kPasswordMask) : PrintedNode(n));
}

// A text read by parse; an empty text is the zero value.
template <class T>
Error FromText(const std::string& s, std::string_view name, std::string_view type, Error (*parse)(std::string_view, T*),
               T* out) {
  // v starts as the zero value, so an empty text stores 0 or false. A parse error returns before
  // the store and leaves *out unchanged.
  T v{};
  if (!s.empty()) {
    if (Error err = parse(s, &v)) return format::Errorf("cannot parse '%s' as %s: %s", name, type, err);
  }
  *out = v;
  return Error();
}

}  // namespace

// Reads an optional sign, then a base prefix, then the digits into an unsigned 64-bit value.
Error ParseInteger(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least two characters, so "0" alone stays decimal. "010" is octal 8, "-0x10"
  // is -16, "0x" leaves no digits and is a syntax error, and "09" fails because 9 is not an octal
  // digit.
  if (digits.size() >= 2 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16, digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return Syntax(s);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = Digit(c);
    if (d >= base) return Syntax(s);
    // Tests that v*base+d fits before computing it. After an overflow the loop keeps scanning, so
    // a later bad digit is still reported as a syntax error rather than out of range.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negative values may reach 2^63, so INT64_MIN parses.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return format::Errorf("parsing %q: value out of range", s);
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Error();
}

Error ParseBool(std::string_view s, bool* out) {
  // Only these exact spellings are accepted; "yes" or " true" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return Error();
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return Error();
  }
  return Syntax(s);
}

// Scalars are rendered as text; a boolean becomes "1" or "0", not "true". Lists and maps cannot be
// converted.
Error ToString(const Node& n, std::string_view name, std::string* out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return Error();
    case Node::Kind::kString:
      *out = n.str;
      return Error();
    case Node::Kind::kInt:
      *out = std::to_string(n.i);
      return Error();
    case Node::Kind::kFloat:
      *out = json::FormatPlain(n.f);
      return Error();
    case Node::Kind::kBool:
      out->assign(1, n.b ? '1' : '0');
      return Error();
    default:
      return Unconvertible(name, "string", n);
  }
}

Error ToInt(const Node& n, std::string_view name, int64_t* out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return Error();
    case Node::Kind::kInt:
      *out = n.i;
      return Error();
    case Node::Kind::kBool:
      *out = n.b ? 1 : 0;
      return Error();
    case Node::Kind::kFloat: {
      // Fractions are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN gives 0, and
      // values at or beyond the int64 limits saturate, e.g. 1e30 gives INT64_MAX.
      double t = std::trunc(n.f);
      if (std::isnan(t)) {
        *out = 0;
      } else if (t >= 9223372036854775807.0) {
        *out = std::numeric_limits<int64_t>::max();
      } else if (t <= -9223372036854775808.0) {
        *out = std::numeric_limits<int64_t>::min();
      } else {
        *out = static_cast<int64_t>(t);
      }
      return Error();
    }
    case Node::Kind::kString:
      return FromText(n.str, name, "int", ParseInteger, out);
    default:
      return Unconvertible(name, "int64", n);
  }
}

Error ToBool(const Node& n, std::string_view name, bool* out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return Error();
    case Node::Kind::kBool:
      *out = n.b;
      return Error();
    case Node::Kind::kInt:
      *out = n.i != 0;
      return Error();
    // Any nonzero value is true, including NaN.
    case Node::Kind::kFloat:
      *out = n.f != 0;
      return Error();
    case Node::Kind::kString:
      return FromText(n.str, name, "bool", ParseBool, out);
    default:
      return Unconvertible(name, "bool", n);
  }
}

Error ToStringList(const Node& n, std::string_view name, std::optional<std::vector<std::string>>* out) {
  std::vector<std::string> list;
  switch (n.kind) {
    case Node::Kind::kNull:
      return Error();
    case Node::Kind::kString: {
      // Splits at every comma and keeps empty items: "a,,b" gives a, "", b; "a," gives a, ""; an
      // empty text gives an empty list, which is set and not the same as an unset list.
      std::string_view rest = n.str;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        list.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        if (rest.empty()) list.emplace_back();
      }
      break;
    }
    case Node::Kind::kList:
      // Each element must convert as a string, and its error names the index, e.g.
      // "Redis.Addrs[1]". The first failure rejects the whole list.
      for (size_t i = 0; i < n.list.size(); ++i) {
        std::string elem;
        std::string elem_name = format::Format("%s[%d]", name, static_cast<int64_t>(i));
        if (Error err = ToString(n.list[i], elem_name, &elem)) return err;
        list.push_back(std::move(elem));
      }
      break;
    case Node::Kind::kMap:
      // An empty map is accepted as an empty list.
      if (!n.map.empty()) return format::Errorf("'%s': source data must be an array or slice, got map", name);
      break;
    // A single int, float or bool becomes a list of one, named "[0]" in errors.
    default: {
      std::string elem;
      if (Error err = ToString(n, format::Format("%s[0]", name), &elem)) return err;
      list.push_back(std::move(elem));
    }
  }
  *out = std::move(list);
  return Error();
}

}  // namespace quillon::app::config
