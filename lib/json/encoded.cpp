#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/codec.h"

namespace quillon::json {
namespace {

// Deeper documents are compacted through their tree (Reader::ReadValue needs
// no stack), so that the recursion below stays small.
constexpr int kMaxCompactDepth = 200;

// Why compacting stopped: not JSON, or a document to compact through its tree.
enum class Stop { kNone, kSyntax, kUseTree };

struct Member {
  std::string key;
  size_t begin, end;  // its value's text in the object's buffer
};

// Writes the compact text of the next value of r to out, as Marshal would
// write the value Reader::ReadValue reads: object members in byte order of
// their names, the last of a repeated name winning.
Stop CompactValue(Reader& r, std::string& out, int depth) {
  if (depth > kMaxCompactDepth) return Stop::kUseTree;
  const char c = r.Peek();
  if (c == '[') {
    if (!r.ReadArrayStart()) return Stop::kSyntax;
    out.push_back('[');
    bool first = true;
    for (size_t n = 0; r.NextElement(&first); ++n) {
      if (n > 0) out.push_back(',');
      if (Stop s = CompactValue(r, out, depth + 1); s != Stop::kNone) return s;
    }
    if (r.failed()) return Stop::kSyntax;
    out.push_back(']');
    return Stop::kNone;
  }
  if (c == '{') {
    if (!r.ReadObjectStart()) return Stop::kSyntax;
    // The members' values are written to a buffer of their own, then copied
    // out in the order of their names.
    std::string values;
    std::vector<Member> members;
    bool first = true;
    std::string key;
    while (r.NextMember(&first, &key)) {
      const size_t begin = values.size();
      if (Stop s = CompactValue(r, values, depth + 1); s != Stop::kNone) return s;
      members.push_back(Member{std::move(key), begin, values.size()});
      key.clear();
    }
    if (r.failed()) return Stop::kSyntax;
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    out.push_back('{');
    bool written = false;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // a later one wins
      if (written) out.push_back(',');
      written = true;
      AppendString(out, members[i].key);
      out.push_back(':');
      out.append(values, members[i].begin, members[i].end - members[i].begin);
    }
    out.push_back('}');
    return Stop::kNone;
  }
  Value scalar;
  if (!r.ReadValue(&scalar)) return Stop::kSyntax;
  // (A number the reader accepts is finite; should one not be, the tree says why.)
  return AppendValue(out, scalar) ? Stop::kUseTree : Stop::kNone;
}

}  // namespace

Result<Value> Compacted(std::string_view text) {
  Reader r(text);
  std::string out;
  Stop stop = CompactValue(r, out, 0);
  if (stop == Stop::kNone && !r.AtEnd()) {
    r.ReportError("Unmarshal", "there are bytes left after unmarshal");
    stop = Stop::kSyntax;
  }
  if (stop == Stop::kSyntax) return r.error();
  if (stop == Stop::kUseTree) {
    Reader whole(text);
    Value tree;
    if (whole.ReadValue(&tree) && !whole.AtEnd()) {
      whole.ReportError("Unmarshal", "there are bytes left after unmarshal");
    }
    if (whole.failed()) return whole.error();
    out.clear();
    if (Error err = AppendValue(out, tree)) return err;
  }
  return Value(Encoded{std::move(out)});
}

}  // namespace quillon::json
