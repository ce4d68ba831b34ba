#include "lib/json/path.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "lib/json/codec.h"
#include "lib/json/json.h"

namespace quillon::json {
namespace {

// Bound on path recursion (nested conditions, multipaths, pipes).
constexpr int kMaxPathDepth = 64;
// Bound on the lenient value conversion of malformed text.
constexpr int kMaxLenientDepth = 1000;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipWs(std::string_view d, size_t i) {
  while (i < d.size() && IsSpace(d[i])) ++i;
  return i;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// i is at an opening quote; returns the index past the closing one (or the
// end of the text when it is missing).
size_t StringEnd(std::string_view d, size_t i) {
  ++i;
  while (i < d.size()) {
    char c = d[i];
    if (c == '"') return i + 1;
    i += c == '\\' ? 2 : 1;
  }
  return d.size();
}

// The end of the value starting at i (d[i] is not white space). Malformed
// text ends at the next delimiter or at the end; at least one byte is taken.
size_t ValueEnd(std::string_view d, size_t i) {
  const size_t n = d.size();
  if (i >= n) return n;
  char c = d[i];
  if (c == '"') return StringEnd(d, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < n) {
      char x = d[i];
      if (x == '"') {
        i = StringEnd(d, i);
        continue;
      }
      if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return n;
  }
  size_t j = i + 1;
  while (j < n && d[j] != ',' && d[j] != '}' && d[j] != ']' && !IsSpace(d[j])) ++j;
  return j;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Resolves the escapes of a string's inner text. Unknown escapes are kept.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int32_t cp = Hex4(s, i);
        if (cp < 0) {
          out.append("\\u");
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          int32_t low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? Hex4(s, i + 2) : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

// The inner text of a string token (without quotes, escapes kept).
std::string_view StringInner(std::string_view tok) {
  if (tok.size() >= 2 && tok.back() == '"') {
    // A closing quote preceded by an odd run of backslashes is escaped.
    size_t k = tok.size() - 1;
    size_t bs = 0;
    while (k > 1 && tok[k - 1 - bs] == '\\' && k - 1 - bs > 0) ++bs;
    if (bs % 2 == 0) return tok.substr(1, tok.size() - 2);
  }
  return tok.substr(1);
}

double ParseNumber(std::string_view tok) {
  double d = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (ec == std::errc::result_out_of_range) {
    bool neg = !tok.empty() && tok[0] == '-';
    bool tiny = tok.find("e-") != std::string_view::npos || tok.find("E-") != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return 0;
  return d;
}

// The result for a value token (leading white space allowed).
LookupResult MakeResult(std::string_view tok) {
  LookupResult r;
  tok = Trim(tok);
  if (tok.empty()) return r;
  char c = tok[0];
  switch (c) {
    case '"':
      r.kind = Kind::kString;
      r.str = Unescape(StringInner(tok));
      break;
    case 't':
      r.kind = Kind::kTrue;
      break;
    case 'f':
      r.kind = Kind::kFalse;
      break;
    case 'n':
      r.kind = Kind::kNull;
      break;
    case '{':
    case '[':
      r.kind = Kind::kJSON;
      break;
    default:
      if (c == '-' || IsDigit(c)) {
        r.kind = Kind::kNumber;
        r.num = ParseNumber(tok);
        break;
      }
      return r;  // not a JSON value
  }
  r.raw.assign(tok);
  return r;
}

LookupResult NumberResult(size_t n) {
  LookupResult r;
  r.kind = Kind::kNumber;
  r.raw = std::to_string(n);
  r.num = static_cast<double>(n);
  return r;
}

// Iterates the members of the object at d[i] == '{'. fn(key_inner, value)
// returns true to stop. Malformed text ends the walk.
template <class F>
void ForEachMember(std::string_view d, size_t i, F&& fn) {
  const size_t n = d.size();
  ++i;
  for (;;) {
    i = SkipWs(d, i);
    if (i >= n || d[i] != '"') return;
    size_t kend = StringEnd(d, i);
    std::string_view key = d.substr(i + 1, kend > i + 1 ? kend - i - 2 : 0);
    if (kend >= n && (kend - i < 2 || d[kend - 1] != '"')) return;
    i = SkipWs(d, kend);
    if (i >= n || d[i] != ':') return;
    i = SkipWs(d, i + 1);
    if (i >= n) return;
    size_t vend = ValueEnd(d, i);
    if (fn(key, d.substr(i, vend - i))) return;
    i = SkipWs(d, vend);
    if (i >= n || d[i] != ',') return;
    ++i;
  }
}

// Iterates the elements of the array at d[i] == '['.
template <class F>
void ForEachElement(std::string_view d, size_t i, F&& fn) {
  const size_t n = d.size();
  ++i;
  for (;;) {
    i = SkipWs(d, i);
    if (i >= n || d[i] == ']') return;
    size_t vend = ValueEnd(d, i);
    if (fn(d.substr(i, vend - i))) return;
    i = SkipWs(d, vend);
    if (i >= n || d[i] != ',') return;
    ++i;
  }
}

// Length of the UTF-8 sequence that starts with byte c (1 for invalid bytes).
size_t RuneLen(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Matches name against a pattern whose "*" and "?" are wildcards and whose
// "\x" is a literal x. "?" takes one UTF-8 character.
bool WildMatch(std::string_view pat, std::string_view name) {
  size_t p = 0, s = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (s < name.size()) {
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        star_p = ++p;
        star_s = s;
        continue;
      }
      if (c == '?') {
        size_t len = RuneLen(static_cast<unsigned char>(name[s]));
        if (s + len > name.size()) len = name.size() - s;
        s += len;
        ++p;
        continue;
      }
      if (c == '\\' && p + 1 < pat.size()) {
        if (pat[p + 1] == name[s]) {
          p += 2;
          ++s;
          continue;
        }
      } else if (c == name[s]) {
        ++p;
        ++s;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    size_t len = RuneLen(static_cast<unsigned char>(name[star_s]));
    star_s += len;
    if (star_s > name.size()) return false;
    s = star_s;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

struct Component {
  std::string name;          // escapes resolved
  std::string_view pattern;  // as written (for wildcards)
  bool wild = false;
  char sep = 0;  // '.', '|' or 0 at the end of the path
  std::string_view rest;
};

Component ParseComponent(std::string_view path) {
  Component c;
  size_t i = 0;
  for (; i < path.size(); ++i) {
    char x = path[i];
    if (x == '\\') {
      if (i + 1 < path.size()) c.name.push_back(path[++i]);
      continue;
    }
    if (x == '.' || x == '|') {
      c.sep = x;
      break;
    }
    if (x == '*' || x == '?') c.wild = true;
    c.name.push_back(x);
  }
  c.pattern = path.substr(0, i);
  if (c.sep) c.rest = path.substr(i + 1);
  return c;
}

class Walker {
 public:
  // Applies the path (at least one component) to the value text json.
  LookupResult Walk(std::string_view json, std::string_view path, int depth);

 private:
  LookupResult Next(std::string_view value, const Component& c, int depth) {
    if (!c.sep) return MakeResult(value);
    return Walk(value, c.rest, depth + 1);
  }
  LookupResult OnObject(std::string_view json, size_t start, std::string_view path, int depth);
  LookupResult OnArray(std::string_view json, size_t start, std::string_view path, int depth);
};

LookupResult Walker::Walk(std::string_view json, std::string_view path, int depth) {
  if (depth > kMaxPathDepth + static_cast<int>(path.size())) return {};
  size_t i = SkipWs(json, 0);
  if (i >= json.size()) return {};
  char c = json[i];
  if (c == '{') return OnObject(json, i, path, depth);
  if (c == '[') return OnArray(json, i, path, depth);
  return {};
}

LookupResult Walker::OnObject(std::string_view json, size_t start, std::string_view path, int depth) {
  Component c = ParseComponent(path);
  std::string_view found;
  bool hit = false;
  ForEachMember(json, start, [&](std::string_view key, std::string_view value) {
    bool match;
    bool escaped = key.find('\\') != std::string_view::npos;
    if (c.wild) {
      match = escaped ? WildMatch(c.pattern, Unescape(key)) : WildMatch(c.pattern, key);
    } else if (!escaped) {
      match = key == c.name;
    } else {
      match = Unescape(key) == c.name;
    }
    if (match) {
      found = value;
      hit = true;
    }
    return match;
  });
  if (!hit) return {};
  return Next(found, c, depth);
}

LookupResult Walker::OnArray(std::string_view json, size_t start, std::string_view path, int depth) {
  if (!path.empty() && path[0] == '#') {
    if (path.size() == 1 || path[1] == '|') {
      size_t count = 0;
      ForEachElement(json, start, [&](std::string_view) {
        ++count;
        return false;
      });
      if (path.size() == 1) return NumberResult(count);
      LookupResult n = NumberResult(count);
      return Walk(n.raw, path.substr(2), depth + 1);
    }
    if (path[1] == '.') {
      std::string_view rest = path.substr(2);
      std::string out = "[";
      bool first = true;
      ForEachElement(json, start, [&](std::string_view elem) {
        LookupResult r = Walk(elem, rest, depth + 1);
        if (r.Found()) {
          if (!first) out.push_back(',');
          first = false;
          out.append(r.raw);
        }
        return false;
      });
      out.push_back(']');
      LookupResult r;
      r.kind = Kind::kJSON;
      r.raw = std::move(out);
      return r;
    }
    return {};
  }
  Component c = ParseComponent(path);
  if (c.name.empty() || c.wild) return {};
  size_t index = 0;
  for (char x : c.name) {
    if (!IsDigit(x)) return {};
    if (index > (std::numeric_limits<size_t>::max() - 9) / 10) return {};
    index = index * 10 + static_cast<size_t>(x - '0');
  }
  std::string_view found;
  bool hit = false;
  size_t k = 0;
  ForEachElement(json, start, [&](std::string_view elem) {
    if (k++ == index) {
      found = elem;
      hit = true;
      return true;
    }
    return false;
  });
  if (!hit) return {};
  return Next(found, c, depth);
}

// Converts malformed JSON text leniently, as far as it can be read.
Value LenientValue(std::string_view text, int depth) {
  text = Trim(text);
  if (text.empty() || depth > kMaxLenientDepth) return Value();
  char c = text[0];
  if (c == '{') {
    Object obj;
    ForEachMember(text, 0, [&](std::string_view key, std::string_view value) {
      obj[Unescape(key)] = LenientValue(value, depth + 1);
      return false;
    });
    return Value(std::move(obj));
  }
  if (c == '[') {
    Array arr;
    ForEachElement(text, 0, [&](std::string_view elem) {
      arr.push_back(LenientValue(elem, depth + 1));
      return false;
    });
    return Value(std::move(arr));
  }
  return MakeResult(text).ToValue();
}

}  // namespace

std::string LookupResult::Text() const {
  switch (kind) {
    case Kind::kString:
      return str;
    case Kind::kNumber: {
      size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
      for (; i < raw.size(); ++i) {
        if (!IsDigit(raw[i])) return FormatPlain(num);
      }
      if (!raw.empty()) return raw;
      return FormatPlain(num);
    }
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kJSON:
      return raw;
    case Kind::kNull:
      return "";
  }
  return "";
}

Value LookupResult::ToValue() const {
  switch (kind) {
    case Kind::kString:
      return Value(str);
    case Kind::kNumber:
      return Value(num);
    case Kind::kTrue:
      return Value(true);
    case Kind::kFalse:
      return Value(false);
    case Kind::kJSON: {
      Value v;
      if (Unmarshal(raw, &v)) return LenientValue(raw, 0);
      return v;
    }
    case Kind::kNull:
      return Value();
  }
  return Value();
}

LookupResult Lookup(std::string_view document, std::string_view path) {
  if (path.empty()) return {};
  Walker w;
  return w.Walk(document, path, 0);
}

}  // namespace quillon::json
