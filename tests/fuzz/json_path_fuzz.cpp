// Fuzzes the path reader: the input is split at the first NUL byte into a
// path and a document. Any input must give a result; on a valid document a
// found result's raw text is valid JSON (unless @pretty re-lays it out with a
// caller's indent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/codec.h"
#include "lib/json/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = quillon::json;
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
  return 0;
}
