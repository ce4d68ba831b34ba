// Fuzzes template expansion: the input is split at the first NUL byte into a
// configuration string and a variables text. A variables text that decodes is
// re-encoded as the pipeline would; anything else is used raw, so the path
// reader also sees broken documents. The platform is a fake that knows one
// node and one system variable and fails everything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/flow/template.h"
#include "lib/json/json.h"
#include "tests/flow/fake_api_client.h"

using quillon::Context;
using quillon::flow::testsupport::FakeApiClient;

namespace {

FakeApiClient& Api() {
  static FakeApiClient* api = [] {
    auto* a = new FakeApiClient();
    a->Respond("FindNodeById", "d17", R"({"id":"d17","name":"Pump 1","tags":["a","b"]})");
    a->Respond("FindSystemVariableQuery", R"({"filter":{"uid":"maxTemp"},"project":{"type":1,"uid":1,"value":1}})",
               R"([{"uid":"maxTemp","type":"n","value":80}])");
    return a;
  }();
  return *api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view tmpl = input.substr(0, cut);
  std::string variables = cut == std::string_view::npos ? std::string("{}") : std::string(input.substr(cut + 1));

  quillon::json::Value decoded;
  if (!quillon::json::Unmarshal(variables, &decoded)) {
    quillon::Result<std::string> doc = quillon::json::Marshal(decoded);
    if (doc.ok()) variables = *doc;
  }

  FakeApiClient& api = Api();
  api.ClearCalls();
  Context ctx;
  quillon::Result<quillon::json::Value> out = quillon::flow::TemplateVariableFlowBytes(ctx, api, tmpl, variables);
  if (out.ok()) (void)quillon::json::Marshal(*out);  // the result must encode, NaN aside
  // The scanner's matches lie inside the input and start with "${".
  for (const auto& m : quillon::flow::Reg.FindAll(tmpl)) {
    if (m.pos + m.len > tmpl.size() || tmpl.substr(m.pos, 2) != "${" || tmpl[m.pos + m.len - 1] != '}') {
      __builtin_trap();
    }
  }
  return 0;
}
