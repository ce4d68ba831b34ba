#include "internal/app/bll/b_response.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/app/bll/b_body.h"
#include "lib/common/mask.h"
#include "lib/common/text.h"
#include "lib/flow/retry.h"
#include "lib/json/json.h"

namespace quillon::bll {
namespace {

constexpr size_t kShownBytes = 256;

}  // namespace

Result<ResponseHandling> DecodeResponseHandling(const json::Value& data) {
  ResponseHandling out;
  if (const json::Value* rule = flow::ConfigMember(data, "successStatus"); rule != nullptr && !rule->is_null()) {
    if (!rule->is_string()) {
      return Error(std::string("successStatus must be a text such as \"2xx\" or \"200-299,304\", got ") +
                   json::KindName(*rule));
    }
    Result<StatusRule> parsed = StatusRule::Parse(rule->as_string());
    if (!parsed.ok()) return parsed.error();
    out.success = std::move(parsed).value();
    out.success_text = rule->as_string();
  }
  if (const json::Value* store = flow::ConfigMember(data, "storeResponse"); store != nullptr && !store->is_null()) {
    if (!store->is_bool())
      return Error(std::string("storeResponse must be true or false, got ") + json::KindName(*store));
    out.store = store->as_bool();
  }
  return out;
}

void SetBodyHandling(const ResponseHandling& handling, size_t max_body, http::Request* req) {
  if (handling.store) {
    req->discard_body = false;
    req->max_body = max_body;
  } else if (handling.success) {
    req->discard_body = true;
    // A few bytes more than quoted, so that the cut can find a character boundary.
    req->keep_body_prefix = kStatusBodyExcerpt + 4;
  }
}

Error HandleResponse(const Context& ctx, const ResponseHandling& handling, http::Response& response,
                     std::optional<json::Object>* result) {
  if (handling.success && !handling.success->Allows(response.status)) {
    // The rule and the reason are cut so that the body's start stays in the
    // message; each is masked first (a 401 page may echo the credentials).
    std::string reason = response.reason.empty() ? std::string(StatusText(response.status)) : response.reason;
    std::string message = "status " + std::to_string(response.status);
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) on "literal" + temporary.
    if (!reason.empty()) message.append(" ").append(MaskedCut(ctx, reason, kShownBytes));
    message.append(" is outside successStatus \"")
        .append(MaskedCut(ctx, handling.success_text, kShownBytes))
        .append("\"");
    const size_t size = std::max(response.body_size, response.body.size());
    if (size > 0) message.append(", body: ").append(MaskedCutOf(ctx, response.body, size, kStatusBodyExcerpt));
    return Error(message);
  }
  if (handling.store && result != nullptr) *result = StoredResponse(response);
  return Error();
}

json::Object StoredResponse(http::Response& response) {
  json::Object headers;
  for (auto& [name, value] : response.headers) {
    auto [it, added] = headers.try_emplace(name, value);
    if (!added) it->second.as_string() += ", " + value;
  }
  // A JSON body stays encoded: its tree would take many times its size.
  json::Value body;
  bool encoded = false;
  if (!response.body.empty() && http::IsJSONType(response.Header("Content-Type"))) {
    if (Result<json::Value> compact = json::Compacted(response.body); compact.ok()) {
      body = std::move(compact).value();
      encoded = true;
      std::string().swap(response.body);
    }
  }
  if (!encoded) body = StoredBody(response.Header("Content-Type"), std::move(response.body));
  json::Object out;
  out.emplace("status", json::Value(response.status));
  out.emplace("headers", json::Value(std::move(headers)));
  out.emplace("body", std::move(body));
  return out;
}

}  // namespace quillon::bll
