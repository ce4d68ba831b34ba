// Fuzzes the path reader: the input is split at the first NUL byte into a
// path and a document. Any input must give a result; on a valid document a
// found result's raw text is valid JSON (unless @pretty re-lays it out with a
// caller's indent). When the document is an object, the lookups that take a
// shorter way (through a json::Document's index, or down the decoded tree)
// must give exactly what scanning its text gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "lib/json/codec.h"
#include "lib/json/document.h"
#include "lib/json/json.h"
#include "lib/json/path.h"

namespace {

namespace json = quillon::json;

void Same(const json::LookupResult& a, const json::LookupResult& b) {
  const bool num = std::memcmp(&a.num, &b.num, sizeof a.num) == 0 || (std::isnan(a.num) && std::isnan(b.num));
  if (a.kind != b.kind || a.raw != b.raw || a.str != b.str || !num || a.too_large != b.too_large ||
      a.stopped != b.stopped) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  std::string_view path = input.substr(0, cut);
  std::string_view doc = input.substr(cut + 1);
  json::LookupResult r = json::Lookup(doc, path);
  (void)r.Text();
  (void)r.ToValue();
  if (r.Found() && json::Valid(doc) && path.find("@pretty") == std::string_view::npos &&
      path.find("@join") == std::string_view::npos) {
    if (!json::Valid(r.raw)) std::abort();
  }
  quillon::Result<json::Document> parsed = json::Document::Parse(doc);
  if (parsed.ok()) {
    json::Value tree;
    if (json::Unmarshal(parsed->text(), &tree)) std::abort();
    const quillon::Context ctx;
    for (size_t bound : {std::numeric_limits<size_t>::max(), size_t{16}}) {
      const json::LookupResult want = json::Lookup(parsed->text(), path, bound, ctx);
      Same(json::Lookup(*parsed, path, bound, ctx), want);
      Same(json::LookupDecoded(tree, parsed->text(), path, bound, ctx), want);
      Same(json::LookupDecoded(tree, "", path, bound, ctx), want);
    }
  }
  return 0;
}
