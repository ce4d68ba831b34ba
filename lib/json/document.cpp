#include "lib/json/document.h"

#include <algorithm>
#include <utility>

#include "lib/json/codec.h"
#include "lib/json/json.h"

namespace quillon::json {
namespace {

// Collects the size of a merge instead of its text.
struct SizeOut {
  size_t n = 0;
  void Existing(std::string_view member) { n += member.size(); }
  Error Added(const std::string& name, const Value& v) {
    Result<size_t> size = EncodedSize(v);
    if (!size.ok()) return size.error();
    n += EncodedStringSize(name) + 1 + *size;
    return Error();
  }
  void Raw(char) { ++n; }
};

struct TextOut {
  std::string text;
  void Existing(std::string_view member) { text.append(member); }
  Error Added(const std::string& name, const Value& v) {
    AppendString(text, name);
    text.push_back(':');
    return AppendValue(text, v);
  }
  void Raw(char c) { text.push_back(c); }
};

}  // namespace

Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  doc.text_.reserve(text.size() + 2);
  if (internal::CompactObject(text, &doc.text_, &doc.members_)) return doc;
  // Not an object, or not in a form the one pass takes: the tree decides.
  Object members;
  if (Error err = Unmarshal(text, &members)) return err;
  return Make(members);
}

Result<Document> Document::Make(const Object& members) {
  Document doc;
  doc.members_.reserve(members.size());
  std::string& text = doc.text_;
  // The object's encoding written here member by member, as AppendValue
  // writes it, to note where each member lies.
  text.push_back('{');
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text.push_back(',');
    internal::CompactMember m;
    m.name = name;
    m.begin = text.size();
    AppendString(text, name);
    text.push_back(':');
    m.value = text.size();
    if (Error err = AppendValue(text, value)) return err;
    m.end = text.size();
    doc.members_.push_back(std::move(m));
  }
  text.push_back('}');
  return doc;
}

size_t Document::ValueAt(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const internal::CompactMember& m, std::string_view n) { return m.name < n; });
  return it != members_.end() && it->name == name ? it->value : std::string_view::npos;
}

// Walks the document's members and set's together in the order of their
// names (the order of Object, which Marshal follows); a name in both takes
// set's value.
template <class Out>
Error Document::Merge(const Object& set, Out& out) const {
  auto mine = members_.begin();
  auto added = set.begin();
  bool first = true;
  out.Raw('{');
  while (mine != members_.end() || added != set.end()) {
    if (!first) out.Raw(',');
    first = false;
    if (added == set.end() || (mine != members_.end() && mine->name < added->first)) {
      out.Existing(std::string_view(text_).substr(mine->begin, mine->end - mine->begin));
      ++mine;
      continue;
    }
    if (mine != members_.end() && mine->name == added->first) ++mine;
    if (Error err = out.Added(added->first, added->second)) return err;
    ++added;
  }
  out.Raw('}');
  return Error();
}

Result<std::string> Document::With(const Object& set) const {
  if (set.empty()) return text_;
  TextOut out;
  out.text.reserve(text_.size() + 64);
  if (Error err = Merge(set, out)) return err;
  return std::move(out.text);
}

Result<size_t> Document::SizeWith(const Object& set) const {
  if (set.empty()) return text_.size();
  SizeOut out;
  if (Error err = Merge(set, out)) return err;
  return out.n;
}

}  // namespace quillon::json
