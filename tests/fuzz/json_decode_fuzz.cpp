// Fuzzes the decoder: whatever decodes must encode, decode to an equal value
// and encode to the same text again; the typed decoder must not crash either.
// The one-pass forms must give exactly what the tree gives: Compacted and
// json::Document the text Marshal writes for the decoded value (or the
// decoder's error), CopyByJson from a tree the record its text gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/format/format.h"
#include "lib/json/document.h"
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
  quillon::Result<json::Value> compact = json::Compacted(input);
  Check(compact.ok() == !err);
  if (!err) Check(compact->as_encoded().text == *json::Marshal(v));
  json::Object members;
  quillon::Error members_err = json::Unmarshal(input, &members);
  quillon::Result<json::Document> doc = json::Document::Parse(input);
  Check(doc.ok() == !members_err);
  if (members_err) {
    Check(doc.error().message() == members_err.message());
  } else {
    Check(doc->text() == *json::Marshal(json::Value(std::move(members))));
  }

  Record r;
  if (!json::Unmarshal(input, &r)) Check(json::Marshal(r).ok());
  if (!err && !v.is_null()) {
    // The round trip CopyByJson stands for.
    Record via_tree;
    Record via_text;
    quillon::Error tree_err = json::CopyByJson(&via_tree, v);
    quillon::Error text_err = json::Unmarshal(*json::Marshal(v), &via_text);
    Check(tree_err.message() == (text_err ? "Unable to unmarshal into dst: " + text_err.message() : ""));
    Check(*json::Marshal(via_tree) == *json::Marshal(via_text));
  }
  return 0;
}
