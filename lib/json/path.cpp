#include "lib/json/path.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "lib/json/codec.h"
#include "lib/json/internal/indent.h"
#include "lib/json/internal/scan.h"
#include "lib/json/internal/utf8.h"
#include "lib/json/json.h"

namespace quillon::json {
namespace {

// Bound on path recursion (nested gathering, conditions, multipaths).
constexpr int kMaxPathDepth = 64;
// Bound on the lenient value conversion of malformed text.
constexpr int kMaxLenientDepth = 1000;

// The bound of the bounded lookup running on this thread. Every text built
// on the way (gathered arrays, multipaths, modifier output) is checked before
// it grows past the bound, so a path that doubles its value at each step
// stops at the bound instead of after memory runs out.
struct Bound {
  size_t limit = std::numeric_limits<size_t>::max();
  bool exceeded = false;
};
thread_local Bound tl_bound;

// True when a text of n bytes may be built; otherwise records the overrun.
bool Fits(size_t n) {
  if (n <= tl_bound.limit) return true;
  tl_bound.exceeded = true;
  return false;
}

// The context of the lookup running on this thread. Some paths cost far more
// than the document's size (a wildcard against long names, a multipath or a
// chain of modifiers over a large value), so the work done is counted (bytes
// scanned, pattern steps) and the context is looked at every kCheckEvery
// units: a lookup ends soon after its job is stopped or its deadline passes,
// for the price of a clock read per 64 Ki units.
struct Halt {
  const Context* ctx = nullptr;
  uint64_t work = 0;
  bool stopped = false;
};
thread_local Halt tl_halt;
constexpr uint64_t kCheckEvery = uint64_t{1} << 16;

// Counts n units of work; true once the lookup is to stop.
bool Spend(size_t n) {
  Halt& h = tl_halt;
  h.work += n;
  if (h.work >= kCheckEvery) {
    h.work = 0;
    if (h.ctx != nullptr && h.ctx->Done()) h.stopped = true;
  }
  return h.stopped;
}

// The lookup is over its bound or stopped: everything unwinds.
bool Halted() { return tl_bound.exceeded || tl_halt.stopped; }

using internal::AppendUtf8;
using internal::IsDigit;
using internal::IsSpace;
using internal::ReadUnicodeEscape;
using internal::SimpleEscape;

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
size_t StringEnd(std::string_view d, size_t i) { return internal::SkipString(d, i); }

// The end of the value starting at i (d[i] is not white space). Malformed
// text ends at the next delimiter or at the end; at least one byte is taken.
size_t ValueEnd(std::string_view d, size_t i) {
  const size_t n = d.size();
  if (i >= n) return n;
  char c = d[i];
  if (c == '"') return StringEnd(d, i);
  if (c == '{' || c == '[') return internal::SkipContainer(d, i);
  size_t j = i + 1;
  while (j < n && d[j] != ',' && d[j] != '}' && d[j] != ']' && !IsSpace(d[j])) ++j;
  return j;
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
    if (char plain = SimpleEscape(e)) {
      out.push_back(plain);
      continue;
    }
    switch (e) {
      case 'u': {
        int32_t cp = ReadUnicodeEscape(s.data(), s.size(), &i);
        if (cp < 0) {
          out.append("\\u");
          break;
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
    // The closing quote counts unless an odd run of backslashes escapes it.
    size_t j = tok.size() - 1;
    size_t bs = 0;
    while (j - bs > 1 && tok[j - 1 - bs] == '\\') ++bs;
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

// Sets the kind and the decoded forms of r for a value token (no white
// space around it); false when tok is not a JSON value.
bool DecodeToken(std::string_view tok, LookupResult& r) {
  if (tok.empty()) return false;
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
      return false;
  }
  return true;
}

// The result for a value token (leading white space allowed).
LookupResult MakeResult(std::string_view tok) {
  LookupResult r;
  tok = Trim(tok);
  if (DecodeToken(tok, r)) r.raw.assign(tok);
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
// returns true to stop. Malformed text ends the walk. With kLazy, value runs
// from the value's start to the end of d: the value's end is found only when
// the walk goes on, so descending into a member never scans it twice.
template <bool kLazy = false, class F>
void ForEachMember(std::string_view d, size_t i, F&& fn) {
  const size_t n = d.size();
  ++i;
  for (size_t from = i;; from = i) {
    i = SkipWs(d, i);
    if (i >= n || d[i] != '"') return;
    size_t kend = StringEnd(d, i);
    std::string_view key = d.substr(i + 1, kend > i + 1 ? kend - i - 2 : 0);
    if (kend >= n && (kend - i < 2 || d[kend - 1] != '"')) return;
    i = SkipWs(d, kend);
    if (i >= n || d[i] != ':') return;
    i = SkipWs(d, i + 1);
    if (i >= n) return;
    size_t vend;
    if constexpr (kLazy) {
      if (fn(key, d.substr(i))) return;
      vend = ValueEnd(d, i);
    } else {
      vend = ValueEnd(d, i);
      if (fn(key, d.substr(i, vend - i))) return;
    }
    if (Spend(vend - from)) return;
    i = SkipWs(d, vend);
    if (i >= n || d[i] != ',') return;
    ++i;
  }
}

// Iterates the elements of the array at d[i] == '['; kLazy as above.
template <bool kLazy = false, class F>
void ForEachElement(std::string_view d, size_t i, F&& fn) {
  const size_t n = d.size();
  ++i;
  for (size_t from = i;; from = i) {
    i = SkipWs(d, i);
    if (i >= n || d[i] == ']') return;
    size_t vend;
    if constexpr (kLazy) {
      if (fn(d.substr(i))) return;
      vend = ValueEnd(d, i);
    } else {
      vend = ValueEnd(d, i);
      if (fn(d.substr(i, vend - i))) return;
    }
    if (Spend(vend - from)) return;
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
  // Steps are counted here and handed on in batches: the loop stays tight.
  size_t steps = 0;
  while (s < name.size()) {
    if (++steps == 4096) {
      steps = 0;
      if (Spend(4096)) return false;
    }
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
    star_s += RuneLen(static_cast<unsigned char>(name[star_s]));
    if (star_s > name.size()) star_s = name.size();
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

// Index of the first `target` at s[from..] outside quotes and brackets, or
// npos.
size_t FindTopLevel(std::string_view s, char target, size_t from = 0) {
  size_t depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (depth == 0 && c == target) return i;
    if (c == '"') {
      i = StringEnd(s, i) - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Index of the bracket closing the one at s[open], or npos.
size_t MatchingClose(std::string_view s, size_t open) {
  size_t depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      i = StringEnd(s, i) - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

LookupResult Walk(std::string_view json, std::string_view path, int depth, bool fresh);

// *out runs from the member's value to the end of json.
bool FindMember(std::string_view json, size_t start, const Component& c, std::string_view* out) {
  bool hit = false;
  ForEachMember<true>(json, start, [&](std::string_view key, std::string_view value) {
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
      *out = value;
      hit = true;
    }
    return match;
  });
  return hit;
}

bool FindIndex(std::string_view json, size_t start, const Component& c, std::string_view* out) {
  if (c.name.empty() || c.wild) return false;
  size_t index = 0;
  for (char x : c.name) {
    if (!IsDigit(x)) return false;
    if (index > (std::numeric_limits<size_t>::max() - 9) / 10) return false;
    index = index * 10 + static_cast<size_t>(x - '0');
  }
  bool hit = false;
  size_t k = 0;
  ForEachElement<true>(json, start, [&](std::string_view elem) {
    if (k++ == index) {
      *out = elem;
      hit = true;
      return true;
    }
    return false;
  });
  return hit;
}

LookupResult JSONResult(std::string raw) {
  LookupResult r;
  r.kind = Kind::kJSON;
  r.raw = std::move(raw);
  return r;
}

// Applies rest to each element and gathers what is found into an array. A
// top-level "|" in rest ends the per-element part; what follows it applies
// to the gathered array.
LookupResult Gather(const std::vector<std::string_view>& elems, std::string_view rest, int depth) {
  size_t pipe = FindTopLevel(rest, '|');
  std::string_view per = pipe == std::string_view::npos ? rest : rest.substr(0, pipe);
  std::string out = "[";
  for (std::string_view elem : elems) {
    LookupResult r = Walk(elem, per, depth + 1, false);
    if (Halted()) return {};
    if (!r.Found()) continue;
    if (!Fits(out.size() + r.raw.size() + 2)) return {};
    if (out.size() > 1) out.push_back(',');
    out.append(r.raw);
  }
  out.push_back(']');
  if (pipe == std::string_view::npos) return JSONResult(std::move(out));
  return Walk(out, rest.substr(pipe + 1), depth + 1, true);
}

std::vector<std::string_view> Elements(std::string_view json, size_t start) {
  std::vector<std::string_view> out;
  ForEachElement(json, start, [&](std::string_view e) {
    out.push_back(e);
    return false;
  });
  return out;
}

// ---- conditions ----

struct Condition {
  std::string_view path;  // empty: the element itself
  std::string_view op;    // empty: the path only has to exist
  LookupResult value;     // the literal to compare with
};

bool ParseCondition(std::string_view cond, Condition* out) {
  size_t depth = 0;
  size_t i = 0;
  for (; i < cond.size(); ++i) {
    char c = cond[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      i = StringEnd(cond, i) - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      continue;
    }
    if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == '=' || c == '<' || c == '>' || c == '%') break;
    if (c == '!' && i + 1 < cond.size() && (cond[i + 1] == '=' || cond[i + 1] == '%')) break;
  }
  out->path = Trim(cond.substr(0, i));
  if (i >= cond.size()) {
    out->op = {};
    return !out->path.empty();
  }
  size_t len = 1;
  if (i + 1 < cond.size() && cond[i + 1] == '=' && cond[i] != '%') len = 2;
  if (cond[i] == '!') len = 2;
  out->op = cond.substr(i, len);
  std::string_view lit = Trim(cond.substr(i + len));
  LookupResult& v = out->value;
  if (!lit.empty() && lit[0] == '"') {
    v.kind = Kind::kString;
    v.str = Unescape(StringInner(lit.substr(0, StringEnd(lit, 0))));
  } else if (lit == "true") {
    v.kind = Kind::kTrue;
  } else if (lit == "false") {
    v.kind = Kind::kFalse;
  } else if (lit == "null") {
    v.kind = Kind::kNull;
    v.raw = "null";
  } else {
    double d = 0;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (!lit.empty() && ec == std::errc() && p == lit.data() + lit.size()) {
      v.kind = Kind::kNumber;
      v.num = d;
    } else {
      v.kind = Kind::kString;
      v.str.assign(lit);
    }
  }
  return true;
}

bool Matches(std::string_view elem, const Condition& c, int depth) {
  LookupResult t = c.path.empty() ? MakeResult(elem) : Walk(elem, c.path, depth + 1, true);
  if (!t.Found()) return false;
  if (c.op.empty()) return true;
  const LookupResult& v = c.value;
  bool strings = t.kind == Kind::kString && v.kind == Kind::kString;
  bool numbers = t.kind == Kind::kNumber && v.kind == Kind::kNumber;
  bool equal = false;
  if (strings) {
    equal = t.str == v.str;
  } else if (numbers) {
    equal = t.num == v.num;
  } else if (t.kind == v.kind && v.kind != Kind::kString && v.kind != Kind::kNumber && v.kind != Kind::kJSON) {
    equal = true;  // true, false, null
  }
  std::string_view op = c.op;
  if (op == "=" || op == "==") return equal;
  if (op == "!=") return !equal;
  if (op == "%") return strings && WildMatch(v.str, t.str);
  if (op == "!%") return strings && !WildMatch(v.str, t.str);
  int cmp = 0;
  if (strings) {
    cmp = t.str.compare(v.str);
  } else if (numbers) {
    cmp = t.num < v.num ? -1 : t.num > v.num ? 1 : 0;
    if (std::isnan(t.num) || std::isnan(v.num)) return false;
  } else {
    return false;
  }
  if (op == "<") return cmp < 0;
  if (op == "<=") return cmp <= 0;
  if (op == ">") return cmp > 0;
  if (op == ">=") return cmp >= 0;
  return false;
}

// path starts with "#" and json[start] == '['.
LookupResult ArrayHash(std::string_view json, size_t start, std::string_view path, int depth) {
  if (path.size() == 1 || path[1] == '|') {
    size_t count = 0;
    ForEachElement(json, start, [&](std::string_view) {
      ++count;
      return false;
    });
    LookupResult n = NumberResult(count);
    if (path.size() == 1) return n;
    return Walk(n.raw, path.substr(2), depth + 1, true);
  }
  if (path[1] == '.') return Gather(Elements(json, start), path.substr(2), depth);
  if (path[1] != '(' && path[1] != '[') return {};
  size_t close = MatchingClose(path, 1);
  if (close == std::string_view::npos || path[close] != (path[1] == '(' ? ')' : ']')) return {};
  Condition cond;
  if (!ParseCondition(path.substr(2, close - 2), &cond)) return {};
  size_t k = close + 1;
  bool all = k < path.size() && path[k] == '#';
  if (all) ++k;
  char sep = 0;
  std::string_view rest;
  if (k < path.size()) {
    sep = path[k];
    if (sep != '.' && sep != '|') return {};
    rest = path.substr(k + 1);
  }
  if (!all) {
    std::string_view hit;
    bool found = false;
    ForEachElement(json, start, [&](std::string_view e) {
      found = Matches(e, cond, depth);
      if (found) hit = e;
      return found;
    });
    if (!found) return {};
    if (!sep) return MakeResult(hit);
    return Walk(hit, rest, depth + 1, sep == '|');
  }
  std::vector<std::string_view> hits;
  ForEachElement(json, start, [&](std::string_view e) {
    if (Matches(e, cond, depth)) hits.push_back(e);
    return false;
  });
  if (sep == '.') return Gather(hits, rest, depth);
  std::string out = "[";
  for (std::string_view e : hits) {
    if (!Fits(out.size() + e.size() + 2)) return {};
    if (out.size() > 1) out.push_back(',');
    out.append(e);
  }
  out.push_back(']');
  if (!sep) return JSONResult(std::move(out));
  return Walk(out, rest, depth + 1, true);
}

// ---- multipaths ----

// The name a multipath object gives a path's result: its last component.
std::string LastComponentName(std::string_view path) {
  Component c = ParseComponent(path);
  while (c.sep && !c.rest.empty()) c = ParseComponent(c.rest);
  return c.name;
}

// Runs one item of a multipath with the room left in the bound: an item
// that cannot fit stops the lookup before it is built whole.
LookupResult WalkItem(std::string_view json, std::string_view item, int depth, size_t used) {
  const Bound outer = tl_bound;
  if (outer.limit == std::numeric_limits<size_t>::max()) return Walk(json, item, depth, true);
  tl_bound.limit = used < outer.limit ? outer.limit - used : 0;
  LookupResult r = Walk(json, item, depth, true);
  tl_bound.limit = outer.limit;
  return r;
}

// The value a multipath at the start of path builds; *after is the rest of
// the path behind it. nullopt: malformed, or over the bound.
std::optional<std::string> MultiPath(std::string_view json, std::string_view path, int depth, std::string_view* after) {
  char open = path[0];
  size_t close = MatchingClose(path, 0);
  if (close == std::string_view::npos || path[close] != (open == '[' ? ']' : '}')) return std::nullopt;
  std::string_view inner = path.substr(1, close - 1);
  // The found parts are kept (moved, not copied) and joined once at the end,
  // so a value is never held in a part and a growing copy at the same time.
  struct Part {
    std::string key;  // encoded name and ':' (objects only)
    std::string raw;
  };
  std::vector<Part> parts;
  size_t total = 2;  // the brackets
  size_t pos = 0;
  while (pos <= inner.size()) {
    size_t comma = FindTopLevel(inner, ',', pos);
    if (comma == std::string_view::npos) comma = inner.size();
    std::string_view item = Trim(inner.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    std::string key;
    if (open == '{') {
      std::string name;
      if (item[0] == '"') {
        size_t kend = StringEnd(item, 0);
        name = Unescape(StringInner(item.substr(0, kend)));
        std::string_view rest = Trim(item.substr(kend));
        if (rest.empty() || rest[0] != ':') continue;
        item = Trim(rest.substr(1));
        if (item.empty()) continue;
      } else {
        name = LastComponentName(item);
      }
      AppendString(key, name);
      key.push_back(':');
    }
    const size_t extra = key.size() + (parts.empty() ? 0 : 1);
    LookupResult r = WalkItem(json, item, depth + 1, total + extra);
    if (Halted()) return std::nullopt;
    if (!r.Found()) continue;
    if (!Fits(total + extra + r.raw.size())) return std::nullopt;
    total += extra + r.raw.size();
    parts.push_back(Part{std::move(key), std::move(r.raw)});
  }
  std::string out;
  out.reserve(total);
  out.push_back(open);
  for (Part& part : parts) {
    if (out.size() > 1) out.push_back(',');
    out.append(part.key);
    out.append(part.raw);
    std::string().swap(part.raw);  // give the memory back as the join goes
  }
  out.push_back(open == '[' ? ']' : '}');
  *after = path.substr(close + 1);
  return out;
}

// ---- modifiers ----

struct Modifier {
  std::string_view name;
  std::string_view arg;
  char sep = 0;
  std::string_view rest;
};

bool ParseModifier(std::string_view path, Modifier* m) {
  size_t i = 1;
  while (i < path.size() && path[i] != ':' && path[i] != '.' && path[i] != '|') ++i;
  m->name = path.substr(1, i - 1);
  static constexpr std::string_view kNames[] = {"this", "reverse", "ugly", "pretty", "valid", "flatten", "join"};
  bool known = false;
  for (std::string_view n : kNames) known = known || n == m->name;
  if (!known) return false;
  if (i < path.size() && path[i] == ':') {
    size_t j = i + 1;
    size_t end;
    if (j < path.size() && (path[j] == '{' || path[j] == '[' || path[j] == '"')) {
      end = ValueEnd(path, j);
    } else {
      end = j;
      while (end < path.size() && path[end] != '.' && path[end] != '|') ++end;
    }
    m->arg = path.substr(j, end - j);
    i = end;
  }
  if (i < path.size()) {
    if (path[i] != '.' && path[i] != '|') return false;
    m->sep = path[i];
    m->rest = path.substr(i + 1);
  }
  return true;
}

// The text without white space outside strings.
std::string Ugly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = StringEnd(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else {
      if (!IsSpace(c)) out.push_back(c);
      ++i;
    }
  }
  return out;
}

// An upper bound of the indented size of compact text: every line break
// comes with the prefix and at most the deepest indentation.
size_t PrettyBound(std::string_view compact, size_t prefix, size_t indent) {
  size_t breaks = 1;
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '"') {
      i = StringEnd(compact, i) - 1;
    } else if (c == '{' || c == '[') {
      ++breaks;
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      ++breaks;
      if (depth > 0) --depth;
    } else if (c == ',' || c == ':') {
      ++breaks;
    }
  }
  return compact.size() + breaks * (2 + prefix + indent * deepest);
}

// Sorts object members by name, at every level (compact input).
std::string SortKeys(std::string_view s, int depth) {
  s = Trim(s);
  if (s.empty() || depth > kMaxLenientDepth || (s[0] != '{' && s[0] != '[')) return std::string(s);
  std::string out(1, s[0]);
  if (s[0] == '[') {
    ForEachElement(s, 0, [&](std::string_view e) {
      if (out.size() > 1) out.push_back(',');
      out.append(SortKeys(e, depth + 1));
      return false;
    });
    out.push_back(']');
    return out;
  }
  struct Member {
    std::string name;
    std::string_view key;
    std::string_view value;
  };
  std::vector<Member> members;
  ForEachMember(s, 0, [&](std::string_view key, std::string_view value) {
    members.push_back({Unescape(key), key, value});
    return false;
  });
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  for (const Member& m : members) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(m.key);
    out.append("\":");
    out.append(SortKeys(m.value, depth + 1));
  }
  out.push_back('}');
  return out;
}

void FlattenInto(std::string& out, std::string_view arr, bool deep, int depth) {
  ForEachElement(arr, 0, [&](std::string_view e) {
    e = Trim(e);
    if (!e.empty() && e[0] == '[' && depth <= kMaxLenientDepth) {
      if (deep) {
        FlattenInto(out, e, deep, depth + 1);
      } else {
        ForEachElement(e, 0, [&](std::string_view inner) {
          if (out.size() > 1) out.push_back(',');
          out.append(inner);
          return false;
        });
      }
      return false;
    }
    if (out.size() > 1) out.push_back(',');
    out.append(e);
    return false;
  });
}

// Members as compact object text: {"key":value,...} (keys as written).
template <class It>
std::string ObjectText(It first, It last) {
  std::string out = "{";
  for (It it = first; it != last; ++it) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(it->first);
    out.append("\":");
    out.append(it->second);
  }
  out.push_back('}');
  return out;
}

// True when the modifier's argument sets the option to true.
bool OptionSet(std::string_view arg, std::string_view option) {
  return !arg.empty() && Lookup(arg, option).kind == Kind::kTrue;
}

std::optional<std::string> PrettyModifier(std::string_view json, std::string_view arg) {
  std::string indent = "  ";
  std::string prefix;
  if (!arg.empty()) {
    if (LookupResult r = Lookup(arg, "indent"); r.kind == Kind::kString) indent = r.str;
    if (LookupResult r = Lookup(arg, "prefix"); r.kind == Kind::kString) prefix = r.str;
  }
  std::string compact = Ugly(json);
  if (OptionSet(arg, "sortKeys")) compact = SortKeys(compact, 0);
  if (!Fits(PrettyBound(compact, prefix.size(), indent.size()))) return std::nullopt;
  return internal::Indent(compact, prefix, indent);
}

std::string ReverseModifier(std::string_view json) {
  if (json[0] == '[') {
    std::vector<std::string_view> elems = Elements(json, 0);
    std::string out = "[";
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
      if (out.size() > 1) out.push_back(',');
      out.append(*it);
    }
    out.push_back(']');
    return out;
  }
  if (json[0] == '{') {
    std::vector<std::pair<std::string_view, std::string_view>> members;
    ForEachMember(json, 0, [&](std::string_view k, std::string_view v) {
      members.emplace_back(k, v);
      return false;
    });
    return ObjectText(members.rbegin(), members.rend());
  }
  return std::string(json);
}

std::string FlattenModifier(std::string_view json, std::string_view arg) {
  if (json[0] != '[') return std::string(json);
  std::string out = "[";
  FlattenInto(out, json, OptionSet(arg, "deep"), 0);
  out.push_back(']');
  return out;
}

// The objects of an array merged into one.
std::string JoinModifier(std::string_view json, std::string_view arg) {
  if (json[0] != '[') return std::string(json);
  bool preserve = OptionSet(arg, "preserve");
  // Member names in order of first appearance; later values win.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::map<std::string, size_t> index;
  ForEachElement(json, 0, [&](std::string_view e) {
    e = Trim(e);
    if (e.empty() || e[0] != '{') return false;
    ForEachMember(e, 0, [&](std::string_view k, std::string_view v) {
      if (preserve) {
        members.emplace_back(k, v);
        return false;
      }
      auto [it, inserted] = index.try_emplace(Unescape(k), members.size());
      if (inserted) {
        members.emplace_back(k, v);
      } else {
        members[it->second].second = v;
      }
      return false;
    });
    return false;
  });
  return ObjectText(members.begin(), members.end());
}

std::optional<std::string> ApplyModifier(std::string_view json, const Modifier& m) {
  size_t b = SkipWs(json, 0);
  if (b >= json.size()) return std::nullopt;
  json = json.substr(b, ValueEnd(json, b) - b);
  std::string_view name = m.name;
  // These copy the value as it is: check the bound before the copy.
  if ((name == "this" || name == "valid") && !Fits(json.size())) return std::nullopt;
  // Each modifier reads the whole value (and builds one about as large).
  if (Spend(json.size())) return std::nullopt;
  if (name == "this") return std::string(json);
  if (name == "valid") {
    if (!Valid(json)) return std::nullopt;
    return std::string(json);
  }
  if (name == "ugly") return Ugly(json);
  if (name == "pretty") return PrettyModifier(json, m.arg);
  if (name == "reverse") return ReverseModifier(json);
  if (name == "flatten") return FlattenModifier(json, m.arg);
  if (name == "join") return JoinModifier(json, m.arg);
  return std::nullopt;
}

LookupResult Walk(std::string_view json, std::string_view path, int depth, bool fresh) {
  if (depth > kMaxPathDepth || Halted()) return {};
  // Texts made by modifiers along a plain chain of components.
  std::deque<std::string> made;
  for (;;) {
    if (fresh && !path.empty() && (path[0] == '[' || path[0] == '{')) {
      std::string_view after;
      std::optional<std::string> built = MultiPath(json, path, depth, &after);
      if (!built) return {};
      if (after.empty()) return JSONResult(std::move(*built));
      if (after[0] != '.' && after[0] != '|') return {};
      if (++depth > kMaxPathDepth) return {};
      // Continue on the built value here rather than recursing, so that a
      // chain of multipaths keeps only its newest value.
      made.push_back(std::move(*built));
      json = made.back();
      while (made.size() > 1) made.pop_front();
      path = after.substr(1);
      fresh = after[0] == '|';
      continue;
    }
    if (!path.empty() && path[0] == '@') {
      Modifier m;
      if (ParseModifier(path, &m)) {
        std::optional<std::string> out = ApplyModifier(json, m);
        if (!out || Halted() || !Fits(out->size())) return {};
        if (!m.sep) {
          // A built object or array becomes the result without a copy.
          std::string_view t = Trim(*out);
          if (!t.empty() && (t[0] == '{' || t[0] == '[') && t.size() == out->size()) {
            LookupResult r;
            r.kind = Kind::kJSON;
            r.raw = std::move(*out);
            return r;
          }
          return MakeResult(*out);
        }
        made.push_back(std::move(*out));
        json = made.back();
        // Only the newest text is still looked at; a chain of modifiers
        // must not keep a copy per step.
        while (made.size() > 1) made.pop_front();
        path = m.rest;
        fresh = m.sep == '|';
        continue;
      }
    }
    size_t i = SkipWs(json, 0);
    if (i >= json.size()) return {};
    std::string_view value;
    Component c;
    if (json[i] == '{') {
      c = ParseComponent(path);
      if (!FindMember(json, i, c, &value)) return {};
    } else if (json[i] == '[') {
      if (!path.empty() && path[0] == '#') return ArrayHash(json, i, path, depth);
      c = ParseComponent(path);
      if (!FindIndex(json, i, c, &value)) return {};
    } else {
      return {};
    }
    if (!c.sep) return MakeResult(value.substr(0, ValueEnd(value, 0)));
    json = value;
    path = c.rest;
    fresh = c.sep == '|';
  }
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
  if (path.size() >= 2 && path[0] == '.' && path[1] == '.') {
    // One JSON value per line: look the rest up in the array of them.
    std::string lines = "[";
    size_t i = SkipWs(document, 0);
    while (i < document.size()) {
      size_t end = ValueEnd(document, i);
      if (!Fits(lines.size() + (end - i) + 2) || Spend(end - i)) return {};
      if (lines.size() > 1) lines.push_back(',');
      lines.append(document.substr(i, end - i));
      i = SkipWs(document, end);
    }
    lines.push_back(']');
    std::string_view rest = path.substr(2);
    if (rest.empty()) return MakeResult(lines);
    return Walk(lines, rest, 0, true);
  }
  return Walk(document, path, 0, true);
}

namespace {

// A lookup (done by lookup()) within max_bytes and, when ctx is given, ctx;
// else within the enclosing lookup's context, if any.
template <class F>
LookupResult LookupWithin(size_t max_bytes, const Context* ctx, F&& lookup) {
  // Restores the enclosing bound and context however the lookup ends; the
  // work count goes on, so that many small lookups are checked too.
  struct Scope {
    Bound saved_bound = tl_bound;
    const Context* saved_ctx = tl_halt.ctx;
    bool saved_stopped = tl_halt.stopped;
    ~Scope() {
      tl_bound = saved_bound;
      tl_halt.ctx = saved_ctx;
      tl_halt.stopped = saved_stopped;
    }
  } scope;
  tl_bound = Bound{std::min(max_bytes, scope.saved_bound.limit), false};
  if (ctx != nullptr) {
    tl_halt.ctx = ctx;
    tl_halt.stopped = ctx->Done();
  }
  LookupResult r = tl_halt.stopped ? LookupResult{} : lookup();
  if (tl_halt.stopped) {
    LookupResult stopped;
    stopped.stopped = true;
    return stopped;
  }
  if (tl_bound.exceeded || r.raw.size() > max_bytes || r.str.size() > max_bytes) {
    LookupResult too_large;
    too_large.too_large = true;
    return too_large;
  }
  return r;
}

// Lookup(doc.text(), path) with the first step taken through the index: a
// plain first component finds the member Walk would find (the text holds each
// name once), and the rest goes on from its value exactly as Walk goes on.
LookupResult LookupIndexed(const Document& doc, std::string_view path) {
  const std::string_view text = doc.text();
  if (path.empty() || path[0] == '[' || path[0] == '{' || path[0] == '@' ||
      (path.size() >= 2 && path[0] == '.' && path[1] == '.')) {
    return Lookup(text, path);
  }
  const Component c = ParseComponent(path);
  if (c.wild) return Lookup(text, path);
  const size_t at = doc.ValueAt(c.name);
  if (at == std::string_view::npos) return {};
  const std::string_view value = text.substr(at);
  if (!c.sep) return MakeResult(value.substr(0, ValueEnd(value, 0)));
  return Walk(value, c.rest, 0, c.sep == '|');
}

// How a walk of a decoded tree ended.
enum class TreeWalk { kFound, kNotFound, kText };

// True when path holds only member names and indexes (see path.h); a
// component starting with '#' is judged where it meets an array.
bool PlainPath(std::string_view path) {
  if (path.empty() || path[0] == '[' || path[0] == '{') return false;
  if (path.size() >= 2 && path[0] == '.' && path[1] == '.') return false;
  bool component_start = true;
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '|') return false;
    if (component_start && c == '@') return false;
    component_start = c == '.';
  }
  return true;
}

// Follows a plain path through tree as Walk follows it through the tree's
// text: a name selects the member of that name (the text has each name once),
// digits the element of that index, anything on a scalar nothing. kText: the
// path needs the text (a count or a query on an array, or a value kept
// encoded).
TreeWalk WalkTree(const Value& tree, std::string_view path, const Value** found) {
  const Value* v = &tree;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (const Object* members = v->if_object()) {
      auto it = members->find(name);
      if (it == members->end()) return TreeWalk::kNotFound;
      v = &it->second;
    } else if (const Array* elements = v->if_array()) {
      if (!name.empty() && name[0] == '#') return TreeWalk::kText;
      if (name.empty()) return TreeWalk::kNotFound;
      size_t index = 0;
      for (char x : name) {
        if (!IsDigit(x) || index > (std::numeric_limits<size_t>::max() - 9) / 10) return TreeWalk::kNotFound;
        index = index * 10 + static_cast<size_t>(x - '0');
      }
      if (index >= elements->size()) return TreeWalk::kNotFound;
      v = &(*elements)[index];
    } else if (v->is_encoded()) {
      return TreeWalk::kText;
    } else {
      return TreeWalk::kNotFound;
    }
    if (dot == std::string_view::npos) {
      *found = v;
      return TreeWalk::kFound;
    }
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

LookupResult LookupDecoded(const Value& tree, std::string_view text, std::string_view path, size_t max_bytes,
                           const Context& ctx) {
  const Value* found = nullptr;
  const TreeWalk walk = PlainPath(path) ? WalkTree(tree, path, &found) : TreeWalk::kText;
  if (walk == TreeWalk::kText) {
    if (!text.empty()) return Lookup(text, path, max_bytes, ctx);
    Result<std::string> made = Marshal(tree);
    return made.ok() ? Lookup(*made, path, max_bytes, ctx) : LookupResult{};
  }
  return LookupWithin(max_bytes, &ctx, [&] {
    LookupResult r;
    if (walk == TreeWalk::kNotFound) return r;
    // The tree's text is its members' texts put together, so this is the
    // very text the scan would have found.
    std::string raw;
    if (AppendValue(raw, *found) || !DecodeToken(raw, r)) return LookupResult{};
    r.raw = std::move(raw);
    return r;
  });
}

LookupResult Lookup(const Document& doc, std::string_view path, size_t max_bytes, const Context& ctx) {
  return LookupWithin(max_bytes, &ctx, [&] { return LookupIndexed(doc, path); });
}

LookupResult Lookup(std::string_view document, std::string_view path, size_t max_bytes) {
  return LookupWithin(max_bytes, nullptr, [&] { return Lookup(document, path); });
}

LookupResult Lookup(std::string_view document, std::string_view path, size_t max_bytes, const Context& ctx) {
  return LookupWithin(max_bytes, &ctx, [&] { return Lookup(document, path); });
}

}  // namespace quillon::json
