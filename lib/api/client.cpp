#include "lib/api/client.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/json/format.h"

namespace quillon::api {
namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
constexpr std::string_view kTokenHash = "authToken";
constexpr std::string_view kBaseToken = "baseToken";
constexpr std::string_view kUnsupportedBody = "unsupported 'Body' type/value";
constexpr int kServiceCount = 7;

struct ServiceInfo {
  const char* env;
  const char* host;
};
constexpr std::array<ServiceInfo, kServiceCount> kServices = {{
    {"QUILLON_API_CORE_HOST", "core-service"},
    {"QUILLON_API_EVENT_HOST", "event-service"},
    {"QUILLON_API_WARNING_HOST", "warning-service"},
    {"QUILLON_API_DRIVER_HOST", "driver-service"},
    {"QUILLON_API_GATEWAY_HOST", "gateway-service"},
    {"QUILLON_API_FLOW_HOST", "flow-service"},
    {"QUILLON_API_PROJECT_HOST", "spm-service"},
}};

constexpr Service kCore = Service::kCore;
constexpr Service kEvent = Service::kEvent;
constexpr Service kWarning = Service::kWarning;
constexpr Service kDriver = Service::kDriver;
constexpr Service kGateway = Service::kGateway;
constexpr Service kFlow = Service::kFlow;
constexpr Service kProject = Service::kProject;

// Length of the white-space character at s[i] (ASCII and the Unicode spaces), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Trailing-space test: the white-space character ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t n = SpaceAt(s, end - len);
    if (n == len) return len;
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string QueryParam(const Query& q) { return http::EncodeQuery({{"query", q.text()}}); }

const char* Flag(bool b) { return b ? "true" : "false"; }

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::chrono::nanoseconds Seconds(int64_t s) {
  // Beyond about 290 years nanoseconds overflow; such a limit is no limit.
  constexpr int64_t kMax = int64_t{9000000000};
  if (s > kMax) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(s);
}

}  // namespace

// ---------------------------------------------------------------- values

void Query::Set(Result<std::string> r) {
  if (r.ok()) {
    text_ = std::move(r.value());
  } else {
    err_ = r.error();
  }
}
Query::Query(const QueryOption& q) { Set(json::Marshal(q)); }
Query::Query(const json::Value& v) { Set(json::Marshal(v)); }

Body::Body(const char* text) : kind_(Kind::kText), data_(text == nullptr ? "" : text) {}
Body::Body(std::string text) : kind_(Kind::kText), data_(std::move(text)) {}
Body::Body(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      break;
    case json::Type::kString:
      kind_ = Kind::kText;
      data_ = v.as_string();
      break;
    case json::Type::kArray:
    case json::Type::kObject:
      SetJson(json::Marshal(v));
      break;
    default:
      kind_ = Kind::kUnsupported;
      break;
  }
}
Body::Body(const QueryOption& q) { SetJson(json::Marshal(q)); }
Body Body::Bytes(std::string bytes) {
  Body b;
  b.kind_ = Kind::kBytes;
  b.data_ = std::move(bytes);
  return b;
}
void Body::SetJson(Result<std::string> r) {
  kind_ = Kind::kJson;
  if (r.ok()) {
    data_ = std::move(r.value());
  } else {
    err_ = r.error();
  }
}

std::string Url::String() const {
  std::string out = Scheme + "://" + Host;
  if (Path.empty() || Path.front() != '/') out += "/";
  out += http::EscapePath(Path);
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string DefaultEndpoint(Service service) {
  const ServiceInfo& info = kServices[static_cast<size_t>(service)];
  const char* env = std::getenv(info.env);
  std::string host = (env != nullptr && env[0] != '\0') ? env : info.host;
  return host + ":9000";
}

Url MakeUrl(const Config& cfg, Service service, std::string path, std::string raw_query) {
  return Url{cfg.Schema, cfg.Host.empty() ? DefaultEndpoint(service) : cfg.Host, std::move(path), std::move(raw_query)};
}

// ---------------------------------------------------------------- client

namespace {

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options)
      : cli_(std::move(cli)),
        headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
        cfg_(std::move(cfg)),
        now_(options.now ? std::move(options.now) : std::function<int64_t()>(SystemNow)) {
    for (int i = 0; i < kServiceCount; ++i) endpoints_[i] = DefaultEndpoint(static_cast<Service>(i));
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // ---- token

  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(project);
    // Used until 5 seconds before it expires (written so that no value overflows).
    if (it != tokens_.end() && it->second->ExpiresAt >= now_() + 5) return it->second;
    if (!cli_) return json::Errorf("token查询错误: %s", "redis client is nil");
    redisdb::StringCmd cmd = cli_->HGet(Context(), kTokenHash, project);
    if (cmd.err) {
      if (redisdb::IsNil(cmd.err)) return cmd.err;
      return json::Errorf("token查询错误: %s", cmd.err);
    }
    auto token = std::make_shared<AuthToken>();
    if (Error err = json::Unmarshal(cmd.val, token.get())) return json::Errorf("token解析错误: %s", err);
    std::shared_ptr<const AuthToken> stored = std::move(token);
    tokens_[project] = stored;
    return stored;
  }

  // ---- generic operations

  Error Get(const Url& url, Headers& headers, json::Value* result) override {
    return Judged(Exchange("GET", url, headers, nullptr, result));
  }
  Result<http::Response> GetResp(const Url& url, Headers& headers, json::Value* result) override {
    return Exchange("GET", url, headers, nullptr, result);
  }
  Error Post(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange("POST", url, headers, &data, result));
  }
  Result<http::Response> PostResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Exchange("POST", url, headers, &data, result);
  }
  Error Put(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange("PUT", url, headers, &data, result));
  }
  Result<http::Response> PutResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Exchange("PUT", url, headers, &data, result);
  }
  Error Patch(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange("PATCH", url, headers, &data, result));
  }
  Result<http::Response> PatchResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Exchange("PATCH", url, headers, &data, result);
  }
  Error Delete(const Url& url, Headers& headers, json::Value* result) override {
    return Judged(Exchange("DELETE", url, headers, nullptr, result));
  }
  Result<http::Response> DeleteResp(const Url& url, Headers& headers, json::Value* result) override {
    return Exchange("DELETE", url, headers, nullptr, result);
  }

  // ---- operations with their own status rules

  Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                   const std::string& serviceId) override {
    auto token = FindToken(ProjectOf(headers));
    if (!token.ok()) return token.error();
    // Unlike the generic operations the defaults win over the caller here.
    for (const auto& [k, v] : headers_) headers[k] = v;
    SetAuthorization(headers, **token);
    auto resp = Send("GET", At(kDriver, "driver/driver/" + driverId + "/" + serviceId + "/config"), headers, nullptr,
                     nullptr, Seconds(cfg_.Timeout));
    if (!resp.ok()) return resp.error();
    if (resp->status == 200) return std::move(resp->body);
    return json::Errorf("请求状态:%d,响应:%s", resp->status, TrimSpace(resp->body));
  }

  StatusResult FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                json::Value* result) override {
    if (query.error()) return {400, query.error()};
    Url url = At(kProject, "spm/project", QueryParam(query));
    auto token = FindToken(std::string(kBaseToken));
    if (!token.ok()) {
      if (redisdb::IsNil(token.error())) return {200, Error()};  // no base token: nothing to ask
      return {400, token.error()};
    }
    SetAuthorization(headers, **token);
    auto resp = Send("GET", url, headers, nullptr, result, timeout);
    if (!resp.ok()) return {500, resp.error()};
    if (resp->status == 200) return {200, Error()};
    return {resp->status, errors::New(TrimSpace(resp->body))};
  }

  StatusResult FindFlowTaskById(Headers& headers, const std::string& id, json::Value* result) override {
    auto resp = Exchange("GET", At(kFlow, "flow/flowTask/" + id), headers, nullptr, result);
    if (!resp.ok()) return {400, resp.error()};
    if (resp->status >= 200 && resp->status <= 204) return {resp->status, Error()};
    return {resp->status, errors::New(TrimSpace(resp->body))};
  }

  // ---- the record family, in slot order

  Error ChangeCommand(Headers& h, const std::string& id, const Body& data, json::Value* r) override {
    return Post(At(kDriver, "driver/driver/" + id + "/command"), h, data, r);
  }
  Error DelEventById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kEvent, "event/event/" + id, r);
  }
  Error DelExtAll(Headers& h, const json::Value& tableName, json::Value* r) override {
    return Del(h, kCore, "core/ext/" + json::Printed(tableName), r);
  }
  Error DelExtById(Headers& h, const std::string& t, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/ext/" + t + "/" + id, r);
  }
  Error DelFlowById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kFlow, "flow/flow/" + id, r);
  }
  Error DelFlowTaskById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kFlow, "flow/flowTask/" + id, r);
  }
  Error DelGatewayById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kGateway, "gateway/gateway/" + id, r);
  }
  Error DelHandlerById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kEvent, "event/eventHandler/" + id, r);
  }
  Error DelLogById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/log/" + id, r);
  }
  Error DelManyExt(Headers& h, const std::string& t, const Query& q, json::Value* r) override {
    if (q.error()) return q.error();
    return Delete(At(kCore, "core/ext/many/" + t, QueryParam(q)), h, r);
  }
  Error DelModelById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/model/" + id, r);
  }
  Error DelNodeById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/node/" + id, r);
  }
  Error DelSettingById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/setting/" + id, r);
  }
  Error DelSystemVariableById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/systemVariable/" + id, r);
  }
  Error DelTableById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/table/" + id, r);
  }
  Error DelUserById(Headers& h, const std::string& id, json::Value* r) override {
    return Del(h, kCore, "core/user/" + id, r);
  }
  Error DelWarnById(Headers& h, const std::string& id, bool archive, json::Value* r) override {
    return Delete(At(kWarning, "warning/warning/" + id, Archive(archive)), h, r);
  }
  Error FindDepartmentById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/department/" + id, r);
  }
  Error FindEventById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kEvent, "event/event/" + id, r);
  }
  Error FindEventQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kEvent, "event/event", q, r);
  }
  Error FindExtById(Headers& h, const std::string& t, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/ext/" + t + "/" + id, r);
  }
  Error FindExtQuery(Headers& h, const std::string& t, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/ext/" + t, q, r);
  }
  Error FindFlowById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kFlow, "flow/flow/" + id, r);
  }
  Error FindFlowQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kFlow, "flow/flow", q, r);
  }
  Error FindFlowTaskQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kFlow, "flow/flowTask", q, r);
  }
  Error FindGatewayById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kGateway, "gateway/gateway/" + id, r);
  }
  Error FindGatewayByType(Headers& h, const std::string& typeName, json::Value* r) override {
    return ById(h, kGateway, "gateway/gateway/type/" + typeName, r);
  }
  Error FindGatewayQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kGateway, "gateway/gateway", q, r);
  }
  Error FindHandlerById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kEvent, "event/eventHandler/" + id, r);
  }
  Error FindHandlerQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kEvent, "event/eventHandler", q, r);
  }
  Error FindLogById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/log/" + id, r);
  }
  Error FindLogQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/log", q, r);
  }
  Error FindModelById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/model/" + id, r);
  }
  Error FindModelQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/model", q, r);
  }
  Error FindNodeById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/node/_id/" + id, r);
  }
  Error FindNodeQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/node", q, r);
  }
  Error FindSettingById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/setting/" + id, r);
  }
  Error FindSettingQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/setting", q, r);
  }
  Error FindSystemVariableById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/systemVariable/" + id, r);
  }
  Error FindSystemVariableQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/systemVariable", q, r);
  }
  Error FindTableById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/table/" + id, r);
  }
  Error FindTableQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/table", q, r);
  }
  Error FindTagsById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/node/tag/" + id, r);
  }
  Error FindUserById(Headers& h, const std::string& id, json::Value* r) override {
    return ById(h, kCore, "core/user/" + id, r);
  }
  Error FindUserQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/user", q, r);
  }
  Error FindWarnById(Headers& h, const std::string& id, bool archive, json::Value* r) override {
    return Get(At(kWarning, "warning/warning/" + id, Archive(archive)), h, r);
  }
  Error FindWarnQuery(Headers& h, bool archive, const Query& q, json::Value* r) override {
    if (q.error()) return q.error();
    return Get(At(kWarning, "warning/warning", http::EncodeQuery({{"archive", Flag(archive)}, {"query", q.text()}})), h,
               r);
  }
  Error GetLatest(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/data/latest", q, r);
  }
  Error GetQuery(Headers& h, const Query& q, json::Value* r) override {
    return ByQuery(h, kCore, "core/data/query", q, r);
  }
  Error PostLatest(Headers& h, const Body& q, json::Value* r) override {
    return Post(At(kCore, "core/data/latest"), h, q, r);
  }
  Error PostQuery(Headers& h, const Body& q, json::Value* r) override {
    return Post(At(kCore, "core/data/query"), h, q, r);
  }
  Error ReplaceEventById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kEvent, "event/event/" + id), h, d, r);
  }
  Error ReplaceExtById(Headers& h, const std::string& t, const std::string& id, const Body& d,
                       json::Value* r) override {
    return Put(At(kCore, "core/ext/" + t + "/" + id), h, d, r);
  }
  Error ReplaceFlowById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kFlow, "flow/flow/" + id), h, d, r);
  }
  Error ReplaceFlowTaskById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kFlow, "flow/flowTask/" + id), h, d, r);
  }
  Error ReplaceGatewayById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kGateway, "gateway/gateway/" + id), h, d, r);
  }
  Error ReplaceHandlerById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kEvent, "event/eventHandler/" + id), h, d, r);
  }
  Error ReplaceLogById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/log/" + id), h, d, r);
  }
  Error ReplaceModelById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/model/" + id), h, d, r);
  }
  Error ReplaceNodeById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/node/" + id), h, d, r);
  }
  Error ReplaceSettingById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/setting/" + id), h, d, r);
  }
  Error ReplaceSystemVariableById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/systemVariable/" + id), h, d, r);
  }
  Error ReplaceTableById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/table/" + id), h, d, r);
  }
  Error ReplaceUserById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Put(At(kCore, "core/user/" + id), h, d, r);
  }
  Error ReplaceWarnById(Headers& h, const std::string& id, bool archive, const Body& d, json::Value* r) override {
    return Put(At(kWarning, "warning/warning/" + id, Archive(archive)), h, d, r);
  }
  Error SaveEvent(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kEvent, "event/event"), h, d, r);
  }
  Error SaveExt(Headers& h, const std::string& t, const Body& d, json::Value* r) override {
    return Post(At(kCore, "core/ext/" + t), h, d, r);
  }
  Error SaveFlow(Headers& h, const Body& d, json::Value* r) override { return Post(At(kFlow, "flow/flow"), h, d, r); }
  Error SaveFlowTask(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kFlow, "flow/flowTask"), h, d, r);
  }
  Error SaveGateway(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kGateway, "gateway/gateway"), h, d, r);
  }
  Error SaveHandler(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kEvent, "event/eventHandler"), h, d, r);
  }
  Error SaveLog(Headers& h, const Body& d, json::Value* r) override { return Post(At(kCore, "core/log"), h, d, r); }
  Error SaveManyExt(Headers& h, const std::string& t, const Body& d, json::Value* r) override {
    return Post(At(kCore, "core/ext/" + t + "/many"), h, d, r);
  }
  Error SaveModel(Headers& h, const Body& d, json::Value* r) override { return Post(At(kCore, "core/model"), h, d, r); }
  Error SaveNode(Headers& h, const Body& d, json::Value* r) override { return Post(At(kCore, "core/node"), h, d, r); }
  Error SaveSetting(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kCore, "core/setting"), h, d, r);
  }
  Error SaveSystemVariable(Headers& h, const Body& d, json::Value* r) override {
    return Post(At(kCore, "core/systemVariable"), h, d, r);
  }
  Error SaveTable(Headers& h, const Body& d, json::Value* r) override { return Post(At(kCore, "core/table"), h, d, r); }
  Error SaveUser(Headers& h, const Body& d, json::Value* r) override { return Post(At(kCore, "core/user"), h, d, r); }
  Error SaveWarn(Headers& h, const Body& d, bool archive, json::Value* r) override {
    return Post(At(kWarning, "warning/warning", Archive(archive)), h, d, r);
  }
  Error UpdateEventById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kEvent, "event/event/" + id), h, d, r);
  }
  Error UpdateExtById(Headers& h, const std::string& t, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/ext/" + t + "/" + id), h, d, r);
  }
  Error UpdateFlowById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kFlow, "flow/flow/" + id), h, d, r);
  }
  Error UpdateFlowTaskById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kFlow, "flow/flowTask/" + id), h, d, r);
  }
  Error UpdateGatewayById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kGateway, "gateway/gateway/" + id), h, d, r);
  }
  Error UpdateHandlerById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kEvent, "event/eventHandler/" + id), h, d, r);
  }
  Error UpdateLogById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/log/" + id), h, d, r);
  }
  Error UpdateManyExt(Headers& h, const std::string& t, const Query& q, const Body& d, json::Value* r) override {
    if (q.error()) return q.error();
    return Patch(At(kCore, "core/ext/many/" + t, QueryParam(q)), h, d, r);
  }
  Error UpdateModelById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/model/" + id), h, d, r);
  }
  Error UpdateNodeById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/node/" + id), h, d, r);
  }
  Error UpdateSettingById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/setting/" + id), h, d, r);
  }
  Error UpdateSystemVariableById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/systemVariable/" + id), h, d, r);
  }
  Error UpdateTableById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/table/" + id), h, d, r);
  }
  Error UpdateUserById(Headers& h, const std::string& id, const Body& d, json::Value* r) override {
    return Patch(At(kCore, "core/user/" + id), h, d, r);
  }
  Error UpdateWarnById(Headers& h, const std::string& id, bool archive, const Body& d, json::Value* r) override {
    return Patch(At(kWarning, "warning/warning/" + id, Archive(archive)), h, d, r);
  }

 private:
  Url At(Service s, std::string path, std::string raw_query = {}) const {
    return Url{cfg_.Schema, cfg_.Host.empty() ? endpoints_[static_cast<size_t>(s)] : cfg_.Host, std::move(path),
               std::move(raw_query)};
  }
  static std::string Archive(bool archive) { return http::EncodeQuery({{"archive", Flag(archive)}}); }

  Error ById(Headers& h, Service s, std::string path, json::Value* r) { return Get(At(s, std::move(path)), h, r); }
  Error Del(Headers& h, Service s, std::string path, json::Value* r) { return Delete(At(s, std::move(path)), h, r); }
  Error ByQuery(Headers& h, Service s, std::string path, const Query& q, json::Value* r) {
    // An unencodable query fails before any token lookup.
    if (q.error()) return q.error();
    return Get(At(s, std::move(path), QueryParam(q)), h, r);
  }

  // The project named by the caller; "default" is written into the headers when none is.
  static std::string ProjectOf(Headers& headers) {
    auto [it, inserted] = headers.try_emplace(std::string(kProjectHeader), std::string(kDefaultProject));
    (void)inserted;
    return it->second;
  }
  static void SetAuthorization(Headers& headers, const AuthToken& token) {
    headers["Authorization"] = token.TokenType + " " + token.AccessToken;
  }

  // Token, default headers (the caller's values win), Authorization, then the exchange.
  Result<http::Response> Exchange(const char* method, const Url& url, Headers& headers, const Body* data,
                                  json::Value* result) {
    auto token = FindToken(ProjectOf(headers));
    if (!token.ok()) return token.error();
    for (const auto& [k, v] : headers_) headers.try_emplace(k, v);
    SetAuthorization(headers, **token);
    return Send(method, url, headers, data, result, Seconds(cfg_.Timeout));
  }

  // 200-204: success; anything else: the trimmed body as the error text.
  static Error Judged(Result<http::Response> resp) {
    if (!resp.ok()) return resp.error();
    if (resp->status >= 200 && resp->status <= 204) return Error();
    return errors::New(TrimSpace(resp->body));
  }

  // One request on a connection of its own; a 2xx (not 204) JSON response is
  // decoded into *result.
  static Result<http::Response> Send(const char* method, const Url& url, const Headers& headers, const Body* data,
                                     json::Value* result, std::chrono::nanoseconds timeout) {
    http::Request req;
    req.method = method;
    req.url = url.String();
    req.timeout = timeout;
    std::string content_type;
    for (const auto& [k, v] : headers) {
      req.headers.emplace_back(k, v);
      // The transport keeps the last of several spellings; so does this.
      if (http::CanonicalHeaderKey(k) == "Content-Type") content_type = v;
    }
    if (data != nullptr) {
      switch (data->kind()) {
        case Body::Kind::kNone:
          break;
        case Body::Kind::kText:
        case Body::Kind::kBytes:
          req.body = data->data();
          break;
        case Body::Kind::kJson:
          if (!http::IsJSONType(content_type)) return Error(std::string(kUnsupportedBody));
          if (data->error()) return data->error();
          req.body = data->data();
          break;
        case Body::Kind::kUnsupported:
          return Error(std::string(kUnsupportedBody));
      }
    }
    auto resp = http::Do(req);
    if (!resp.ok()) return resp;
    if (result != nullptr && resp->status >= 200 && resp->status <= 299 && resp->status != 204 &&
        http::IsJSONType(resp->Header("Content-Type"))) {
      if (Error err = json::Unmarshal(resp->body, result)) return err;
    }
    return resp;
  }

  std::mutex mu_;
  std::shared_ptr<redisdb::Client> cli_;  // shared, closed by its owner
  const Headers headers_;                 // default headers; read only after construction
  const Config cfg_;
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  std::function<int64_t()> now_;
  std::array<std::string, kServiceCount> endpoints_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), ClientOptions{});
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(options));
}

}  // namespace quillon::api
