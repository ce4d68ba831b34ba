/*
 * Marshal writes a Value's compact text through AppendValue, Unmarshal reads one value with a
 * Reader, and MarshalIndent checks prefix and indent, marshals compactly, then indents by the
 * indent's length.
 */
#include "lib/json/json.h"

#include <cctype>

namespace quillon::json {

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (Error err = AppendValue(out, v)) return err;
  return out;
}

Error Unmarshal(std::string_view data, Value* out) {
  Reader r(data);
  Value v;
  // Trailing bytes are checked only after a successful read, so the first error stays the reported
  // one.
  if (r.ReadValue(&v) && !r.AtEnd()) r.ReportError("Unmarshal", "there are bytes left after unmarshal");
  if (r.failed()) return r.error();
  *out = std::move(v);
  return Error();
}

namespace detail {

Error CheckIndent(std::string_view prefix, std::string_view indent) {
  if (!prefix.empty()) return Error("prefix is not supported");
  for (char c : indent) {
    if (c != ' ') return Error("indent can only be space");
  }
  return Error();
}

}  // namespace detail

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  if (Error err = detail::CheckIndent(prefix, indent)) return err;
  Result<std::string> compact = Marshal(v);
  if (!compact) return compact.error();
  return IndentCompact(*compact, indent.size());
}

}  // namespace quillon::json
