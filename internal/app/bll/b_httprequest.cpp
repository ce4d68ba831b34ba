/*
 * Turns a resolved task configuration into one http::Request without sending anything.
 * NewHttpRequest decodes the configuration and prints the headers and params with the helpers
 * above. It appends the params to the URL's query, clamps the time limit and attaches the decoded
 * body only for methods that carry one. The request always starts out dropping the response body;
 * SetBodyHandling and SetMembersBodyHandling change that when the response is needed.
 */
#include "internal/app/bll/b_httprequest.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/bll/b_body.h"
#include "internal/app/model/entity/e_config.h"
#include "lib/format/format.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/json/printed.h"

namespace quillon::bll {
namespace {

constexpr int64_t kDefaultTimeoutSeconds = 30;
// Longer limits are no limit in practice; the cap keeps the conversion to
// nanoseconds from overflowing.
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 32;

// A later item with the same name overwrites an earlier one, and the map hands the params over
// sorted by name, not in configuration order.
std::map<std::string, std::string> PrintedMap(const std::vector<entity::NameValue>& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) out[item.Name] = json::Printed(item.Value);
  return out;
}

// Keyed by the canonical name, so that of "x-id" and "X-ID" the later element
// wins, as it does for two elements spelt alike.
std::map<std::string, std::string> PrintedHeaders(const std::vector<entity::NameValue>& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) out[http::CanonicalHeaderKey(item.Name)] = json::Printed(item.Value);
  return out;
}

// Appends the form-encoded params after the query the URL already has.
std::string WithQuery(const std::string& url, const std::map<std::string, std::string>& params) {
  // With no params the URL is returned untouched, even when it has no '?'.
  if (params.empty()) return url;
  std::string encoded = http::EncodeQuery(params);
  std::string base = url;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  // '?' is added when there is no query, '&' when the query already has text, and nothing when the
  // URL ends in a bare '?'.
  auto question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size()) {
    base += '&';
  }
  return base + encoded + fragment;
}

// Only these three exact upper-case names skip the body; any other method, including a lower-case
// one, gets it.
bool CarriesBody(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

Result<http::Request> NewHttpRequest(json::Value& data, json::Value* auth) {
  entity::HttpClientConfig cfg;
  if (Error err = json::CopyByJson(&cfg, data)) return Wrap("转换格式错误", err);
  // Auth is handed out before the body is decoded, so on a body error the caller's auth is already
  // set.
  if (auth != nullptr) *auth = std::move(cfg.Auth);
  Result<RequestBody> body = DecodeRequestBody(data);
  if (!body.ok()) return Wrap("转换格式错误", body.error());

  // A timeout of 0 means the 30-second default; a negative one is kept and becomes no limit below.
  int64_t timeout = cfg.Timeout == 0 ? kDefaultTimeoutSeconds : cfg.Timeout;
  std::map<std::string, std::string> headers = PrintedHeaders(cfg.Headers);
  std::map<std::string, std::string> params = PrintedMap(cfg.Params);

  http::Request req;
  req.method = cfg.Method.empty() ? "POST" : cfg.Method;
  req.url = WithQuery(cfg.Url, params);
  // A limit above 2^32 seconds counts as none, like a negative one.
  if (timeout > kMaxTimeoutSeconds) timeout = 0;
  req.timeout = timeout > 0 ? std::chrono::nanoseconds(std::chrono::seconds(timeout)) : std::chrono::nanoseconds(0);
  bool has_content_type = false;
  for (auto& [name, value] : headers) {
    // Names are already canonical, so only "Content-Type" is compared; an empty value does not
    // count, and the body's own type is then added beside it.
    if (!value.empty() && name == "Content-Type") has_content_type = true;
    req.headers.emplace_back(name, value);
  }
  if (CarriesBody(req.method)) {
    req.body = std::move(body->text);
    // The body's default type is added only without a non-empty configured Content-Type; methods
    // without a body get neither.
    if (!has_content_type) req.headers.emplace_back("Content-Type", std::string(body->content_type));
  }
  req.discard_body = true;
  return req;
}

}  // namespace quillon::bll
