/*
 * Builds a Node tree, the same shape for every supported format, and implements the tree's own
 * operations. Parse dispatches on the format name. JSON, TOML and YAML are read by their libraries
 * and converted recursively under a Budget that stops at the first nesting or size limit;
 * properties, dotenv and INI are read line by line here. For JSON and TOML, a text scan refuses
 * over-deep nesting before the library parses anything. Every key enters the tree through
 * Node::Set, which lower-cases it and splits it at dots into nested maps, so "Log.Level" and
 * "level" under a [log] section reach the same node. ForEachLeaf then visits the non-map values by
 * their dotted paths.
 */
#include "internal/app/config/tree.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>
#include <utility>

#include "internal/app/config/convert.h"
#include "lib/common/ascii.h"
#include "lib/common/lines.h"
#include "lib/common/utf8.h"
#include "lib/format/format.h"
#include "lib/json/json.h"
#include "lib/json/printed.h"

namespace quillon::app::config {
namespace {

// Leading '\r' is not stripped, but Trim strips a trailing one so CRLF lines read cleanly.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\f')) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Callers pass 1-based line numbers.
Error LineError(size_t line, std::string_view reason) {
  return format::Errorf("line %d: %s", static_cast<int64_t>(line), reason);
}

// ---- limits ----

Error NestingError() { return format::Errorf("the configuration nests deeper than %d levels", kMaxNesting); }

// Sections a key forms once Node::Set splits it at ".".
int KeyParts(std::string_view key) { return 1 + static_cast<int>(std::count(key.begin(), key.end(), '.')); }

// A key's depth is its number of dot-separated parts, e.g. "a.b.c" counts 3.
Error CheckKeyDepth(std::string_view key, size_t line) {
  if (KeyParts(key) > kMaxNesting) return LineError(line, NestingError().message());
  return Error();
}

// The state of one tree conversion: the first limit hit stops it.
struct Budget {
  // Unlimited unless set; only the YAML path sets a count.
  size_t nodes_left = SIZE_MAX;
  // Once set, Child and Element keep returning -1, so the whole conversion unwinds.
  Error err;

  // The depth of a value stored under key in a map at depth, or -1 (and the
  // error set) when it is too deep.
  int Child(int depth, std::string_view key) {
    // Every dotted part becomes one map level in Set, so a key "a.b" under a map at depth 1 puts
    // its value at depth 3.
    const int d = depth + KeyParts(key);
    if (d > kMaxNesting) err = NestingError();
    return err ? -1 : d;
  }
  int Element(int depth) {
    if (depth + 1 > kMaxNesting) err = NestingError();
    return err ? -1 : depth + 1;
  }

  // The tree of a parsed list or map, whatever the parser: convert(value,
  // depth) builds each element or member value, key(entry.first) gives a
  // member's key text. A null node once a limit is hit.
  template <class Elements, class Convert>
  Node List(const Elements& elements, int depth, Convert convert) {
    // b.err is checked after each element because a nested conversion may have set it. A null node
    // is returned so no partial tree is used, and the caller reads b.err.
    Node n = Node::List();
    for (const auto& e : elements) {
      const int d = Element(depth);
      if (d < 0) return Node();
      n.list.push_back(convert(e, d));
      if (err) return Node();
    }
    return n;
  }
  template <class Entries, class Convert, class Key>
  Node Map(const Entries& entries, int depth, Convert convert, Key key) {
    // Members are stored through Set, so dotted keys nest; of two keys reaching the same node, the
    // later one wins, or the two are merged if both values are maps.
    Node n = Node::Map();
    for (const auto& e : entries) {
      const std::string_view k = key(e.first);
      const int d = Child(depth, k);
      if (d < 0) return Node();
      n.Set(k, convert(e.second, d));
      if (err) return Node();
    }
    return n;
  }
};

// ---- json ----

Node FromValue(const json::Value& v, int depth, Budget& b) {
  auto convert = [&b](const json::Value& e, int d) { return FromValue(e, d, b); };
  switch (v.type()) {
    case json::Type::kNull:
      return Node();
    case json::Type::kBool:
      return Node::Bool(v.as_bool());
    // Every JSON number becomes a float; ToInt truncates it later.
    case json::Type::kNumber:
      return Node::Float(v.as_number());
    case json::Type::kString:
      return Node::String(v.as_string());
    case json::Type::kArray:
      return b.List(v.as_array(), depth, convert);
    case json::Type::kObject:
      return b.Map(v.as_object(), depth, convert, [](const std::string& k) -> std::string_view { return k; });
    case json::Type::kEncoded: {
      json::Value decoded;
      // The embedded text is decoded again; if that fails, the value becomes null.
      if (json::Unmarshal(v.as_encoded().text, &decoded)) return Node();
      return FromValue(decoded, depth, b);
    }
  }
  return Node();
}

// Brackets nested deeper than the tree may be are refused before the decoder
// builds them.
Error ScanJSONNesting(std::string_view text) {
  // Skips string contents, including escaped quotes, so brackets inside strings are not counted.
  // The root object counts as depth 1 here but 0 in Budget, hence the limit of kMaxNesting + 1.
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting + 1) return NestingError();
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Error();
}

Error ParseJSON(std::string_view text, Node* out) {
  if (Error err = ScanJSONNesting(text)) return err;
  json::Value v;
  if (Error err = json::Unmarshal(text, &v)) return err;
  // Only an object can be the root.
  if (!v.is_object()) return Error("the document is not an object");
  Budget b;
  Node root = FromValue(v, 0, b);
  if (b.err) return b.err;
  *out = std::move(root);
  return Error();
}

// ---- toml ----

Node FromToml(const toml::node& v, int depth, Budget& b) {
  auto convert = [&b](const toml::node& e, int d) { return FromToml(e, d, b); };
  // TOML integers stay integers, unlike JSON numbers.
  if (const auto* t = v.as_table()) return b.Map(*t, depth, convert, [](const toml::key& k) { return k.str(); });
  if (const auto* a = v.as_array()) return b.List(*a, depth, convert);
  if (const auto* s = v.as_string()) return Node::String(s->get());
  if (const auto* i = v.as_integer()) return Node::Int(i->get());
  if (const auto* f = v.as_floating_point()) return Node::Float(f->get());
  if (const auto* b = v.as_boolean()) return Node::Bool(b->get());
  // Dates and times keep their written form.
  std::ostringstream os;
  if (const auto* d = v.as_date()) os << *d;
  if (const auto* t = v.as_time()) os << *t;
  if (const auto* dt = v.as_date_time()) os << *dt;
  return Node::String(os.str());
}

// The TOML parser builds (and frees) one nested table per dotted-key part by
// recursion, so a key of thousands of parts overflows the stack. This scan
// measures what the tree would become before the parser sees the text: the
// parts of the current table header, plus those of each key, plus the
// brackets a value is nested in. Quoted key parts are counted with their dots,
// since the tree splits them too.
class TomlScanner {
 public:
  explicit TomlScanner(std::string_view text) : t_(text) {}

  // Skips comments, and a newline outside any open bracket starts a new key. Inside a multi-line
  // array, newlines keep the value state.
  Error Scan() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        ++i_;
        if (stack_.empty()) StartKey();
      } else if (c == '"' || c == '\'') {
        const size_t dots = SkipString();
        // The comma expression adds the string's dots to the key first and then tests the depth;
        // dots inside a value string are not counted.
        if (in_key_ && (key_parts_ += static_cast<int>(dots), TooDeep())) return NestingError();
      } else if (in_key_) {
        if (Error err = KeyChar(c)) return err;
      } else {
        ValueChar(c);
        // A value's depth is the header parts plus the key parts plus the open brackets. Example:
        // a = [[1]] under [x] counts 1 + 1 + 2 = 4.
        if (static_cast<int>(stack_.size()) + header_parts_ + key_parts_ > kMaxNesting) return NestingError();
      }
    }
    return Error();
  }

 private:
  void StartKey() {
    in_key_ = true;
    at_line_start_ = true;
    key_parts_ = 1;
  }

  Error KeyChar(char c) {
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
      return Error();
    }
    // A header is recognised only at the start of a top-level line, not inside a value.
    if (c == '[' && at_line_start_ && stack_.empty()) {
      // A table header: its parts are the base of the keys that follow.
      ++i_;
      // Accepts "[[" for an array of tables.
      if (i_ < t_.size() && t_[i_] == '[') ++i_;
      // Counts the header's parts, quoted parts included: [a."x.y"] gives 1 + 1 + 1 = 3, since the
      // tree splits at the quoted dot too.
      int parts = 1;
      while (i_ < t_.size() && t_[i_] != ']' && t_[i_] != '\n') {
        if (t_[i_] == '"' || t_[i_] == '\'') {
          parts += static_cast<int>(SkipString());
          continue;
        }
        if (t_[i_] == '.') ++parts;
        ++i_;
      }
      header_parts_ = parts;
      if (header_parts_ > kMaxNesting) return NestingError();
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      return Error();
    }
    at_line_start_ = false;
    if (c == '.' && (++key_parts_, TooDeep())) return NestingError();
    if (c == '=') {
      in_key_ = false;
    } else if (c == '}' && !stack_.empty()) {
      stack_.pop_back();  // an empty inline table
      in_key_ = false;
    }
    ++i_;
    return Error();
  }

  void ValueChar(char c) {
    if (c == '[' || c == '{') {
      stack_.push_back(c);
      // Keys inside an inline table count from the parts of the key that owns it; the open '{' on
      // the stack adds the extra level.
      if (c == '{') {
        in_key_ = true;
        at_line_start_ = false;
        inline_base_ = key_parts_;
      }
    } else if ((c == ']' || c == '}') && !stack_.empty()) {
      stack_.pop_back();
    } else if (c == ',' && !stack_.empty() && stack_.back() == '{') {
      in_key_ = true;
      at_line_start_ = false;
      key_parts_ = inline_base_;
    }
    ++i_;
  }

  bool TooDeep() const { return header_parts_ + key_parts_ + static_cast<int>(stack_.size()) > kMaxNesting; }

  // Skips a basic or literal string, single- or multi-line, starting at i_;
  // returns the dots it held.
  size_t SkipString() {
    // A triple quote opens a multi-line string. Backslash escapes are skipped only in basic
    // (double-quoted) strings; literal strings have none.
    const char q = t_[i_];
    const bool multi = t_.substr(i_, 3) == std::string(3, q);
    i_ += multi ? 3 : 1;
    size_t dots = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (q == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == q && (!multi || t_.substr(i_, 3) == std::string(3, q))) {
        i_ += multi ? 3 : 1;
        return dots;
      }
      if (c == '\n' && !multi) return dots;  // unterminated: the parser reports it
      if (c == '.') ++dots;
      ++i_;
    }
    return dots;
  }

  std::string_view t_;
  size_t i_ = 0;
  bool in_key_ = true;
  bool at_line_start_ = true;
  int header_parts_ = 0;
  int key_parts_ = 1;
  int inline_base_ = 1;
  std::vector<char> stack_;  // open [ and { of the current value
};

Error ParseTOML(std::string_view text, Node* out) {
  // The scan runs first so that deep dotted keys never reach the recursive parser.
  if (Error err = TomlScanner(text).Scan()) return Error("toml: " + err.message());
  try {
    toml::table table = toml::parse(text);
    Budget b;
    Node root = FromToml(table, 0, b);
    if (b.err) return Error("toml: " + b.err.message());
    *out = std::move(root);
    return Error();
  } catch (const toml::parse_error& e) {
    // The reported line comes from the parse error's source position.
    return format::Errorf("toml: line %d: %s", static_cast<int64_t>(e.source().begin.line), e.description());
  } catch (const std::exception& e) {
    return Error(std::string("toml: ") + e.what());
  }
}

// ---- yaml ----

// [-+]? (.digits | digits[.digits*]) ([eE][-+]?digits)?
bool IsYamlFloat(std::string_view s) {
  // Accepts forms like "1.", ".5", "-2.5e+3" and "1e3"; rejects ".", "e3" and "1e".
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Resolves a plain (unquoted, untagged) scalar the way YAML readers do.
Node ResolvePlain(const std::string& s) {
  // Order matters: null and boolean words first, then infinities and NaN, then integers, then
  // floats; anything else stays the original text. "yes" and "on" therefore remain strings.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node();
  if (s == "true" || s == "True" || s == "TRUE") return Node::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::Bool(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Node::Float(HUGE_VAL);
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Node::Float(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Node::Float(std::nan(""));
  // Underscores are dropped before reading numbers, so "1_000" gives 1000; "0x1F" and "010" (8)
  // use ParseInteger's prefixes.
  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  int64_t i = 0;
  if (!plain.empty() && !ParseInteger(plain, &i)) return Node::Int(i);
  if (IsYamlFloat(plain)) return Node::Float(std::strtod(plain.c_str(), nullptr));
  return Node::String(s);
}

// Aliases share one node in the parsed document, so the document stays small
// while the tree built from it repeats every aliased node: the budget bounds
// the values built, the depth bounds a self-referencing alias too.
Node FromYaml(const YAML::Node& y, int depth, Budget& b) {
  // Checked before counting, so exactly kMaxYamlNodes values may be built. Aliased nodes count
  // again each time they are reached.
  if (b.nodes_left == 0) {
    b.err = format::Errorf("the document expands to more than %d values", static_cast<int64_t>(kMaxYamlNodes));
    return Node();
  }
  --b.nodes_left;
  auto convert = [&b](const YAML::Node& e, int d) { return FromYaml(e, d, b); };
  switch (y.Type()) {
    case YAML::NodeType::Map:
      return b.Map(y, depth, convert, [](const YAML::Node& k) -> std::string_view { return k.Scalar(); });
    case YAML::NodeType::Sequence:
      return b.List(y, depth, convert);
    case YAML::NodeType::Scalar: {
      const std::string& tag = y.Tag();
      // Scalars tagged "!" or !!str keep their text; all others are resolved like plain scalars.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::String(y.Scalar());
      return ResolvePlain(y.Scalar());
    }
    default:
      return Node();
  }
}

Error ParseYAML(std::string_view text, Node* out) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document gives an empty map rather than an error.
    if (doc.IsNull() || !doc.IsDefined()) {
      *out = Node::Map();
      return Error();
    }
    if (!doc.IsMap()) return Error("yaml: the document is not a mapping");
    Budget b;
    b.nodes_left = kMaxYamlNodes;
    Node root = FromYaml(doc, 0, b);
    if (b.err) return Error("yaml: " + b.err.message());
    *out = std::move(root);
    return Error();
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

// ---- properties ----

// Resolves the escapes of a properties key or value.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 == s.size()) {
      out.push_back(c);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        uint32_t cp = 0;
        for (size_t k = 0; k < 4 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])); ++k, ++i) {
          char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
          cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
    }
  }
  return out;
}

bool EndsWithContinuation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

Error ParseProperties(std::string_view text, Node* out) {
  *out = Node::Map();
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view first = TrimLeft(lines[i]);
    // Lines starting with # or ! are comments, but only when they start a logical line, not a
    // continuation.
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    std::string logical(first);
    // Each continuation drops its backslash and appends the next line without its leading
    // whitespace. At end of text, a dangling backslash is dropped.
    while (EndsWithContinuation(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      logical.append(TrimLeft(lines[++i]));
    }
    if (EndsWithContinuation(logical)) logical.pop_back();
    std::string_view l = logical;
    size_t k = 0;
    // The key ends at the first unescaped '=', ':' or whitespace; an escaped character is skipped
    // over with its backslash.
    while (k < l.size()) {
      char c = l[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++k;
    }
    // min is needed because the escape skip can move k past the end.
    std::string key = Unescape(l.substr(0, std::min(k, l.size())));
    if (Error err = CheckKeyDepth(key, i + 1)) return err;
    // "key value", "key=value" and "key : value" all work: whitespace, then at most one '=' or
    // ':', then whitespace is consumed.
    std::string_view rest = k < l.size() ? TrimLeft(l.substr(k)) : std::string_view();
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = TrimLeft(rest.substr(1));
    // Every value is stored as a string.
    out->Set(key, Node::String(Unescape(rest)));
  }
  return Error();
}

// ---- dotenv ----

Error ParseDotenv(std::string_view text, Node* out) {
  *out = Node::Map();
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = Trim(lines[i]);
    if (l.empty() || l.front() == '#') continue;
    // An optional "export " prefix is ignored.
    if (l.substr(0, 7) == "export ") l = TrimLeft(l.substr(7));
    // '=' is used when present; ':' is the separator only on lines without '='.
    size_t sep = l.find('=');
    if (sep == std::string_view::npos) sep = l.find(':');
    if (sep == std::string_view::npos) return LineError(i + 1, "key-value separator not found");
    std::string_view key = Trim(l.substr(0, sep));
    if (key.empty()) return LineError(i + 1, "empty key");
    if (Error err = CheckKeyDepth(key, i + 1)) return err;
    std::string_view raw = TrimLeft(l.substr(sep + 1));
    std::string value;
    // Double-quoted values turn \n, \r and \t into their characters and take any other escaped
    // character as written; single-quoted values are raw. Text after the closing quote is ignored.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char q = raw.front();
      size_t k = 1;
      bool closed = false;
      for (; k < raw.size(); ++k) {
        char c = raw[k];
        if (q == '"' && c == '\\' && k + 1 < raw.size()) {
          char e = raw[++k];
          value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
          continue;
        }
        if (c == q) {
          closed = true;
          break;
        }
        value.push_back(c);
      }
      if (!closed) return LineError(i + 1, "unterminated quoted value");
    } else {
      // An inline comment needs a space before '#', so "a#b" keeps its '#'.
      size_t hash = raw.find(" #");
      value = std::string(Trim(raw.substr(0, hash)));
    }
    out->Set(key, Node::String(std::move(value)));
  }
  return Error();
}

// ---- ini ----

Error ParseINI(std::string_view text, Node* out) {
  *out = Node::Map();
  std::string section;
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = Trim(lines[i]);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      size_t close = l.find(']');
      if (close == std::string_view::npos) return LineError(i + 1, "unclosed section");
      // Text after ']' is ignored, so "[log] x" names the section "log".
      section = std::string(Trim(l.substr(1, close - 1)));
      // Keys under [DEFAULT] go to the top level.
      if (section == "DEFAULT") section.clear();
      continue;
    }
    size_t sep = l.find_first_of("=:");
    if (sep == std::string_view::npos) return LineError(i + 1, "key-value delimiter not found");
    std::string_view key = Trim(l.substr(0, sep));
    if (key.empty()) return LineError(i + 1, "empty key");
    std::string_view raw = TrimLeft(l.substr(sep + 1));
    std::string value;
    // A value quoted with " or a backtick is taken up to the next matching quote, without escapes,
    // and only when that closing quote exists.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '`') && raw.find(raw.front(), 1) != raw.npos) {
      value = std::string(raw.substr(1, raw.find(raw.front(), 1) - 1));
    } else {
      size_t cut = raw.size();
      for (size_t k = 0; k < raw.size(); ++k) {
        // ';' or '#' starts a comment only at the start or after whitespace: "a;b" is kept whole,
        // while "a ;b" gives "a".
        if ((raw[k] == ';' || raw[k] == '#') && (k == 0 || raw[k - 1] == ' ' || raw[k - 1] == '\t')) {
          cut = k;
          break;
        }
      }
      value = std::string(Trim(raw.substr(0, cut)));
    }
    // A key in a section gets the section prefix, e.g. "level" in [log] becomes "log.level".
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (Error err = CheckKeyDepth(full, i + 1)) return err;
    out->Set(full, Node::String(std::move(value)));
  }
  return Error();
}

// Recurses into maps only, so lists, nulls and scalars are leaves, and an empty map yields no
// call.
void Leaves(Node* n, const std::string& path, const std::function<void(const std::string& path, Node* value)>& fn) {
  for (auto& [k, v] : n->map) {
    std::string p = path.empty() ? k : path + "." + k;
    if (v.kind == Node::Kind::kMap) {
      Leaves(&v, p, fn);
    } else {
      fn(p, &v);
    }
  }
}

}  // namespace

Node Node::String(std::string s) {
  Node n;
  n.kind = Kind::kString;
  n.str = std::move(s);
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind = Kind::kInt;
  n.i = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind = Kind::kFloat;
  n.f = v;
  return n;
}
Node Node::Bool(bool v) {
  Node n;
  n.kind = Kind::kBool;
  n.b = v;
  return n;
}
Node Node::Map() {
  Node n;
  n.kind = Kind::kMap;
  return n;
}
Node Node::List() {
  Node n;
  n.kind = Kind::kList;
  return n;
}

// Exact match; keys are stored lower-case, so callers must lower-case their key first.
const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// Walks the lower-cased key part by part, creating maps as needed. Set("Log.Level", 5) on an empty
// map gives {log: {level: 5}}.
void Node::Set(std::string_view key, Node value) {
  Node* at = this;
  std::string lower = ToLowerAscii(key);
  std::string_view rest = lower;
  for (;;) {
    // A non-map on the path is replaced by an empty map: after a=1, setting a.b=2 discards the 1.
    if (at->kind != Kind::kMap) *at = Node::Map();
    size_t dot = rest.find('.');
    std::string part(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      Node& slot = at->map[part];
      // A map set onto an existing map is merged key by key; any other value replaces the slot.
      if (slot.kind == Kind::kMap && value.kind == Kind::kMap) {
        for (auto& [k, v] : value.map) slot.Set(k, std::move(v));
      } else {
        slot = std::move(value);
      }
      return;
    }
    at = &at->map[part];
    rest.remove_prefix(dot + 1);
  }
}

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kInt:
      return "integer";
    case Node::Kind::kFloat:
      return "float";
    case Node::Kind::kBool:
      return "boolean";
    case Node::Kind::kMap:
      return "map";
    case Node::Kind::kList:
      return "list";
  }
  return "unknown";
}

// Lists print as [a b] and maps as map[k:v k:v]; strings print unquoted.
std::string PrintedNode(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "<nil>";
    case Node::Kind::kString:
      return n.str;
    case Node::Kind::kInt:
      return std::to_string(n.i);
    case Node::Kind::kFloat:
      return json::PrintedNumber(n.f);
    case Node::Kind::kBool:
      return n.b ? "true" : "false";
    case Node::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += PrintedNode(n.list[i]);
      }
      return out + "]";
    }
    case Node::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : n.map) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + PrintedNode(v);
      }
      return out + "]";
    }
  }
  return {};
}

// Matches Parse's dispatch. "hcl" is among the search extensions but not here, so a path ending in
// .hcl fails as an unsupported type.
bool SupportedFormat(std::string_view f) {
  return f == "json" || f == "toml" || f == "yaml" || f == "yml" || f == "properties" || f == "props" || f == "prop" ||
         f == "dotenv" || f == "env" || f == "ini";
}

Error Parse(std::string_view format, std::string_view text, Node* out) {
  if (format == "json") return ParseJSON(text, out);
  if (format == "toml") return ParseTOML(text, out);
  if (format == "yaml" || format == "yml") return ParseYAML(text, out);
  if (format == "properties" || format == "props" || format == "prop") return ParseProperties(text, out);
  if (format == "dotenv" || format == "env") return ParseDotenv(text, out);
  if (format == "ini") return ParseINI(text, out);
  return format::Errorf("Unsupported Config Type %q", format);
}

void ForEachLeaf(Node* root, const std::function<void(const std::string& path, Node* value)>& fn) {
  // Only a map root is visited; any other root gets no call.
  if (root->kind == Node::Kind::kMap) Leaves(root, "", fn);
}

}  // namespace quillon::app::config
