// Fuzzes the HTTP task's configuration decoding: the input is the resolved
// `config` as JSON text, read as the request (with its body members json,
// form, template), as the response members (successStatus, storeResponse,
// result, errors) and applied to a fixed response. Whatever decodes must give
// a request that holds the task's rules; nothing may crash or hang on any
// document.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/bll/b_body.h"
#include "internal/app/bll/b_httprequest.h"
#include "internal/app/bll/b_members.h"
#include "internal/app/bll/b_response.h"
#include "internal/app/bll/b_result.h"
#include "lib/common/context.h"
#include "lib/flow/retry.h"
#include "lib/http/http.h"
#include "lib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quillon::json::Value config;
  if (quillon::json::Unmarshal(input, &config)) return 0;
  quillon::Result<quillon::http::Request> req = quillon::bll::NewHttpRequest(config);
  if (!req.ok()) {
    if (req.error().message().rfind("转换格式错误: ", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string& m = req->method;
  const bool carries = m != "GET" && m != "HEAD" && m != "OPTIONS";
  // A body exactly for the methods that carry one, never kept on the way back,
  // and a time limit that did not overflow.
  if (m.empty() || carries != req->body.has_value() || !req->discard_body || req->timeout.count() < 0) {
    __builtin_trap();
  }
  for (const auto& [name, value] : req->headers) {
    (void)quillon::http::CanonicalHeaderKey(name);
    (void)quillon::http::IsValidHeaderValue(value);
  }
  // The response members: an error names its member; a rule answers for
  // every status; a back-off is never negative.
  quillon::Result<quillon::bll::ResponseHandling> handling = quillon::bll::DecodeResponseHandling(config);
  if (!handling.ok()) {
    const std::string& e = handling.error().message();
    if (e.rfind("successStatus", 0) != 0 && e.rfind("storeResponse", 0) != 0) __builtin_trap();
  } else if (handling->success) {
    for (int status = 0; status < 700; ++status) (void)handling->success->Allows(status);
  }
  // result and errors: an error names its member; the rules and paths run
  // against a response without crashing, and a thrown error has a code.
  quillon::Result<quillon::bll::ResponseMembers> members = quillon::bll::DecodeResponseMembers(config, nullptr);
  if (!members.ok()) {
    const std::string& e = members.error().message();
    if (e.rfind("result", 0) != 0 && e.rfind("errors", 0) != 0) __builtin_trap();
  } else if (handling.ok()) {
    quillon::http::Response resp;
    resp.status = 404;
    resp.headers.emplace_back("Content-Type", "application/json");
    resp.body = R"({"error":"CARD_DECLINED","orderId":"o-17","items":[{"sku":"a"},{"sku":"b"}],"n":null})";
    resp.body_size = resp.body.size();
    quillon::flow::TaskResult out;
    quillon::Result<bool> thrown = quillon::bll::ThrowOnError(quillon::Context(), *members, 1 << 20, resp, &out);
    if (thrown.ok() && *thrown && (!out.thrown || out.thrown->code.empty())) __builtin_trap();
    if (thrown.ok() && !*thrown) (void)quillon::bll::MapResponse(quillon::Context(), *handling, *members, resp, &out);
  }
  (void)quillon::bll::UnknownMembers(config);
  quillon::Result<std::chrono::milliseconds> backoff = quillon::flow::RetryBackoff(config);
  if (backoff.ok() && backoff->count() < 0) __builtin_trap();
  if (!backoff.ok() && backoff.error().message().rfind("retryBackoff", 0) != 0) __builtin_trap();
  return 0;
}
