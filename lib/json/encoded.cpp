#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/codec.h"
#include "lib/json/document.h"
#include "lib/json/internal/compact.h"
#include "lib/json/internal/scan.h"
#include "lib/json/internal/utf8.h"
#include "lib/json/json.h"

namespace quillon::json {
namespace internal {
namespace {

// Deeper values are left to the tree (Reader::ReadValue needs no stack), so
// that the recursion below stays small.
constexpr int kMaxCompactDepth = 200;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A number token the encoder writes as it is: an integer of up to 15 digits,
// or a plain decimal of up to 15 significant digits without trailing zeros
// whose magnitude is at least 1e-6. Such a decimal is the only one of so few
// digits that reads as its double, so it is the shortest text of that double
// too, and within [1e-6, 1e21) the encoder writes those digits plainly.
bool Canonical(std::string_view tok) {
  if (tok[0] == '-') tok.remove_prefix(1);
  const size_t dot = tok.find('.');
  if (tok.find_first_of("eE") != std::string_view::npos) return false;
  if (dot == std::string_view::npos) return tok.size() <= 15;
  const std::string_view whole = tok.substr(0, dot);
  const std::string_view fraction = tok.substr(dot + 1);
  if (fraction.back() == '0') return false;
  if (whole != "0") return whole.size() + fraction.size() <= 15;
  const size_t lead = fraction.find_first_not_of('0');
  return lead <= 5 && fraction.size() - lead <= 15;
}

// The end of the canonical value at text[i] (a value this file wrote).
size_t CompactValueEnd(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '"') return SkipString(text, i);
  if (c == '{' || c == '[') return SkipContainer(text, i);
  const size_t comma = text.find(',', i);
  return comma == std::string_view::npos ? text.size() : comma;
}

// Reads JSON text and writes it as Marshal writes the value Unmarshal reads
// from it, in one pass and without the tree. It takes only what the decoder
// takes; where it stops (malformed text, or nesting past its depth) the
// caller decodes the tree instead, which then says why or does the rest.
// Strings, numbers and literals that are already as the encoder writes them
// are copied as they are.
class Compactor {
 public:
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool WholeValue() { return WriteValue(0) && AtEnd(); }
  bool WholeObject(std::vector<CompactMember>* members) {
    SkipSpace();
    return i_ < in_.size() && in_[i_] == '{' && WriteObject(0, members) && AtEnd();
  }

 private:
  void SkipSpace() {
    while (i_ < in_.size() && IsSpace(in_[i_])) ++i_;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == in_.size();
  }

  bool WriteValue(int depth) {
    if (depth > kMaxCompactDepth) return false;
    SkipSpace();
    if (i_ >= in_.size()) return false;
    switch (in_[i_]) {
      case '{':
        return WriteObject(depth, nullptr);
      case '[':
        return WriteArray(depth);
      case '"': {
        const size_t start = i_;
        std::string_view text;
        bool verbatim = false;
        if (!ReadString(&text, &scratch_, &verbatim)) return false;
        if (verbatim) {
          out_.append(in_.substr(start, i_ - start));
        } else {
          AppendString(out_, text);
        }
        return true;
      }
      case 't':
        return CopyLiteral("true");
      case 'f':
        return CopyLiteral("false");
      case 'n':
        return CopyLiteral("null");
      default:
        return WriteNumber();
    }
  }

  // Members that arrive in order of their names (as an encoder that sorts
  // writes them) go straight to the output; from the first one out of order
  // on, the object's members are noted and sorted at its end, the last of a
  // repeated name winning. members, when given, gets the members as written.
  bool WriteObject(int depth, std::vector<CompactMember>* members) {
    ++i_;
    out_.push_back('{');
    const size_t body = out_.size();
    // This object's members, when noted, are stack_[base...] with their
    // names in names_ from names_base on: nested objects note theirs above
    // and take them off again before this one goes on.
    const size_t base = stack_.size();
    const size_t names_base = names_.size();
    bool noting = members != nullptr;
    bool sorted = true;
    SkipSpace();
    if (i_ < in_.size() && in_[i_] == '}') {
      ++i_;
      out_.push_back('}');
      if (members != nullptr) members->clear();
      return true;
    }
    std::string previous;
    for (;;) {
      SkipSpace();
      if (i_ >= in_.size() || in_[i_] != '"') return false;
      const size_t key_start = i_;
      std::string_view key;
      bool verbatim = false;
      if (!ReadString(&key, &key_scratch_, &verbatim)) return false;
      const size_t key_end = i_;
      SkipSpace();
      if (i_ >= in_.size() || in_[i_] != ':') return false;
      ++i_;
      if (sorted && out_.size() > body && !(std::string_view(previous) < key)) {
        sorted = false;
        if (!noting) NoteWritten(body);
        noting = true;
      }
      if (out_.size() > body) out_.push_back(',');
      const size_t begin = out_.size();
      if (verbatim) {
        out_.append(in_.substr(key_start, key_end - key_start));
      } else {
        AppendString(out_, key);
      }
      out_.push_back(':');
      const size_t at = stack_.size();
      if (noting) {
        stack_.push_back(Noted{names_.size(), key.size(), begin, out_.size(), 0});
        names_.append(key);
      }
      if (sorted) previous.assign(key);
      if (!WriteValue(depth + 1)) return false;
      if (noting) stack_[at].end = out_.size();
      SkipSpace();
      if (i_ >= in_.size()) return false;
      if (in_[i_] == ',') {
        ++i_;
        continue;
      }
      if (in_[i_] != '}') return false;
      ++i_;
      break;
    }
    if (!sorted) Sort(body, base);
    out_.push_back('}');
    if (members != nullptr) {
      members->clear();
      members->reserve(stack_.size() - base);
      for (size_t i = base; i < stack_.size(); ++i) {
        const Noted& m = stack_[i];
        members->push_back(CompactMember{std::string(Name(m)), m.begin, m.value, m.end});
      }
    }
    stack_.resize(base);
    names_.resize(names_base);
    return true;
  }

  bool WriteArray(int depth) {
    ++i_;
    out_.push_back('[');
    SkipSpace();
    if (i_ < in_.size() && in_[i_] == ']') {
      ++i_;
      out_.push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out_.push_back(',');
      if (!WriteValue(depth + 1)) return false;
      SkipSpace();
      if (i_ >= in_.size()) return false;
      if (in_[i_] == ',') {
        ++i_;
        continue;
      }
      if (in_[i_] != ']') return false;
      ++i_;
      out_.push_back(']');
      return true;
    }
  }

  // The string literal at in_[i_]: *text is its text. *verbatim when the
  // literal has no escape and nothing the encoder would escape: it is then
  // its own encoding, and *text lies in the input.
  bool ReadString(std::string_view* text, std::string* scratch, bool* verbatim) {
    const size_t start = i_ + 1;
    size_t j = start;
    for (;;) {
      j = SkipUnescapedBytes(in_.data(), in_.size(), j);
      if (j >= in_.size()) break;
      const auto c = static_cast<unsigned char>(in_[j]);
      if (c == '"') {
        *text = in_.substr(start, j - start);
        *verbatim = true;
        i_ = j + 1;
        return true;
      }
      if (c < 0x80) break;
      uint32_t cp = 0;
      const size_t len = DecodeUtf8(reinterpret_cast<const unsigned char*>(in_.data()) + j, in_.size() - j, &cp);
      if (len == 0 || cp == 0x2028 || cp == 0x2029) break;
      j += len;
    }
    Reader r(in_.substr(i_));
    if (!r.ReadString(scratch)) return false;
    i_ += r.pos();
    *text = *scratch;
    *verbatim = false;
    return true;
  }

  bool CopyLiteral(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    out_.append(word);
    i_ += word.size();
    return true;
  }

  // A number as the decoder reads it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool WriteNumber() {
    const size_t start = i_;
    size_t j = i_;
    const size_t n = in_.size();
    if (j < n && in_[j] == '-') ++j;
    if (j >= n || !Digit(in_[j])) return false;
    if (in_[j] == '0') {
      ++j;
    } else {
      while (j < n && Digit(in_[j])) ++j;
    }
    if (j < n && in_[j] == '.') {
      if (++j >= n || !Digit(in_[j])) return false;
      while (j < n && Digit(in_[j])) ++j;
    }
    if (j < n && (in_[j] == 'e' || in_[j] == 'E')) {
      ++j;
      if (j < n && (in_[j] == '+' || in_[j] == '-')) ++j;
      if (j >= n || !Digit(in_[j])) return false;
      while (j < n && Digit(in_[j])) ++j;
    }
    i_ = j;
    const std::string_view tok = in_.substr(start, j - start);
    if (Canonical(tok)) {
      out_.append(tok);
      return true;
    }
    Reader r(tok);
    double d = 0;
    if (!r.ReadDouble(&d)) return false;
    return !AppendNumber(out_, d);
  }

  // A member noted for sorting: its name (names_.substr(name, name_size))
  // and where its "name":value and its value lie in the output.
  struct Noted {
    size_t name, name_size;
    size_t begin, value, end;
  };

  std::string_view Name(const Noted& m) const { return std::string_view(names_).substr(m.name, m.name_size); }

  // Notes the members written so far from body on, read back from the output.
  void NoteWritten(size_t body) {
    const std::string_view text = out_;
    for (size_t i = body; i < text.size();) {
      const size_t key_end = SkipString(text, i);
      Reader key(text.substr(i, key_end - i));
      key.ReadString(&scratch_);
      Noted m{names_.size(), scratch_.size(), i, key_end + 1, 0};
      names_.append(scratch_);
      m.end = CompactValueEnd(text, m.value);
      i = m.end + 1;
      stack_.push_back(m);
    }
  }

  // Rewrites the members from body on (noted from stack_[base] on) in the
  // order of their names; of members of one name only the last stays.
  void Sort(size_t body, size_t base) {
    const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto by_name = [this](const Noted& a, const Noted& b) { return Name(a) < Name(b); };
    if (stack_.size() - base <= 16) {
      // Insertion sort: stable, and without the buffer stable_sort asks for.
      for (auto it = first + 1; it < stack_.end(); ++it) {
        const Noted m = *it;
        auto hole = it;
        for (; hole > first && by_name(m, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = m;
      }
    } else {
      std::stable_sort(first, stack_.end(), by_name);
    }
    sort_scratch_.assign(out_, body, std::string::npos);
    out_.resize(body);
    size_t kept = base;
    for (size_t i = base; i < stack_.size(); ++i) {
      if (i + 1 < stack_.size() && Name(stack_[i + 1]) == Name(stack_[i])) continue;
      Noted m = stack_[i];
      if (kept > base) out_.push_back(',');
      const size_t begin = out_.size();
      out_.append(sort_scratch_, m.begin - body, m.end - m.begin);
      m.value = begin + (m.value - m.begin);
      m.end = out_.size();
      m.begin = begin;
      stack_[kept++] = m;
    }
    stack_.resize(kept);
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string& out_;
  std::string scratch_;
  std::string key_scratch_;
  std::string sort_scratch_;
  std::vector<Noted> stack_;
  std::string names_;
};

}  // namespace

bool CompactObject(std::string_view text, std::string* out, std::vector<CompactMember>* members) {
  return Compactor(text, *out).WholeObject(members);
}

}  // namespace internal

Result<Value> Compacted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (internal::Compactor(text, out).WholeValue()) return Value(Encoded{std::move(out)});
  // Not JSON, or too deep for the one pass: the tree says which.
  Value tree;
  if (Error err = Unmarshal(text, &tree)) return err;
  out.clear();
  if (Error err = AppendValue(out, tree)) return err;
  return Value(Encoded{std::move(out)});
}

}  // namespace quillon::json
