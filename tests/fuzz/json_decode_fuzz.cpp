// Fuzzes the decoder: whatever decodes must encode, decode to an equal value
// and encode to the same text again; the typed decoder must not crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/format/format.h"
#include "lib/json/json.h"
#include "lib/json/printed.h"

namespace {

struct Inner {
  int32_t Timeout = 0;
  std::optional<bool> On;
  static auto JsonFields() {
    return std::make_tuple(quillon::json::Field("Timeout", "timeout", &Inner::Timeout),
                           quillon::json::Field("On", "on", &Inner::On, quillon::json::kOmitEmpty));
  }
};

struct Record {
  std::string Url;
  double Ratio = 0;
  uint16_t Port = 0;
  std::vector<Inner> List;
  std::map<std::string, std::string> Headers;
  quillon::json::Value Body;
  static auto JsonFields() {
    using quillon::json::Field;
    return std::make_tuple(Field("Url", "url", &Record::Url), Field("Ratio", "ratio", &Record::Ratio),
                           Field("Port", "port", &Record::Port), Field("List", "list", &Record::List),
                           Field("Headers", "headers", &Record::Headers), Field("Body", "body", &Record::Body));
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = quillon::json;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Value v;
  quillon::Error err = json::Unmarshal(input, &v);
  Check(json::Valid(input) == !err);
  if (!err) {
    quillon::Result<std::string> text = json::Marshal(v);
    Check(text.ok());
    json::Value again;
    Check(!json::Unmarshal(*text, &again));
    Check(again == v);
    Check(*json::Marshal(again) == *text);
    Check(json::MarshalIndent(v, "", "  ").ok());
    (void)json::Printed(v);
  }
  Record r;
  if (!json::Unmarshal(input, &r)) Check(json::Marshal(r).ok());
  return 0;
}
