// Platform API client: the authenticated REST client of the platform's
// services (core data, events, warnings, drivers, gateways, flows, projects).
//
// Every call finds the token of the project named by the caller's header
// "x-request-project" ("default" when absent) through FindToken (Redis hash
// "authToken", cached in memory until 5 seconds before it expires), adds the
// default headers and the Authorization header, sends one HTTP request on a
// connection of its own and judges the status: 200-204 is success, anything
// else an error made by errors::New whose text is the trimmed response body.
// A 2xx (not 204) JSON response is decoded into *result when result is given.
//
// The caller's header map is changed by the call (project, default headers,
// Authorization): do not share one map between concurrent calls.
//
// Thread-safe: one client serves all threads; its lock covers a whole token
// lookup (Redis round trip included), the HTTP exchange runs unlocked.
//
// Default endpoints (used when Config::Host is empty), port 9000:
//   core "core-service", event "event-service", warning "warning-service",
//   driver "driver-service", gateway "gateway-service", flow "flow-service",
//   project "spm-service";
// each host name can be replaced by an environment variable read when the
// client is created: QUILLON_API_CORE_HOST, QUILLON_API_EVENT_HOST,
// QUILLON_API_WARNING_HOST, QUILLON_API_DRIVER_HOST, QUILLON_API_GATEWAY_HOST,
// QUILLON_API_FLOW_HOST, QUILLON_API_PROJECT_HOST.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/api/types.h"
#include "lib/common/error.h"
#include "lib/config/api_config.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/value.h"
#include "lib/redisdb/client.h"

namespace quillon::api {

using Headers = std::map<std::string, std::string>;

// A record with JSON field bindings, other than QueryOption.
template <class T>
concept IsRecord = requires {
  T::JsonFields();
}
&&!std::is_same_v<T, QueryOption>;

// An encoded query: built from a QueryOption (field order, unset members left
// out), from a record or from any json::Value; holds the JSON text or the
// encoder's error.
class Query {
 public:
  Query(const QueryOption& q);  // NOLINT(google-explicit-constructor)
  Query(const json::Value& v);  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(IsRecord<T>) Query(const T& record) {  // NOLINT(google-explicit-constructor)
    Set(json::Marshal(record));
  }

  // The JSON text; empty when error() is set.
  const std::string& text() const { return text_; }
  const Error& error() const { return err_; }

 private:
  void Set(Result<std::string> r);
  std::string text_;
  Error err_;
};

// A request body: none, a text or bytes (sent unchanged), or a JSON-encodable
// value (a json::Value object or list, a QueryOption, any record). A JSON
// body is sent only under a JSON Content-Type; under any other type, and for
// a number or boolean, the call fails with "unsupported 'Body' type/value".
// A null json::Value is no body; a json::Value string is a text.
class Body {
 public:
  enum class Kind { kNone, kText, kBytes, kJson, kUnsupported };

  Body() = default;
  Body(const char* text);      // NOLINT(google-explicit-constructor)
  Body(std::string text);      // NOLINT(google-explicit-constructor)
  Body(const json::Value& v);  // NOLINT(google-explicit-constructor)
  Body(const QueryOption& q);  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(IsRecord<T>) Body(const T& record) {  // NOLINT(google-explicit-constructor)
    SetJson(json::Marshal(record));
  }
  static Body Bytes(std::string bytes);

  Kind kind() const { return kind_; }
  // Text, bytes or the JSON text.
  const std::string& data() const { return data_; }
  // The encoder's error of a JSON body.
  const Error& error() const { return err_; }

 private:
  void SetJson(Result<std::string> r);
  Kind kind_ = Kind::kNone;
  std::string data_;
  Error err_;
};

// A request URL: scheme, host[:port], path (unescaped, no leading "/") and an
// already encoded query.
struct Url {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;
  // scheme://host/escaped-path[?query]
  std::string String() const;
};

// Status and error of the operations that also report the HTTP status.
struct StatusResult {
  int status = 0;
  Error err;
};

enum class Service { kCore, kEvent, kWarning, kDriver, kGateway, kFlow, kProject };

// The client's interface; 109 operations in slot order.
class Client {
 public:
  virtual ~Client() = default;

  virtual Error ChangeCommand(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error DelEventById(Headers& headers, const std::string& id, json::Value* result) = 0;
  // tableName is put into the path in its printed form.
  virtual Error DelExtAll(Headers& headers, const json::Value& tableName, json::Value* result) = 0;
  virtual Error DelExtById(Headers& headers, const std::string& tableName, const std::string& id,
                           json::Value* result) = 0;
  virtual Error DelFlowById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelFlowTaskById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelGatewayById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelHandlerById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelLogById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelManyExt(Headers& headers, const std::string& tableName, const Query& query, json::Value* result) = 0;
  virtual Error DelModelById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelNodeById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelSettingById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelSystemVariableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelTableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelUserById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error DelWarnById(Headers& headers, const std::string& id, bool archive, json::Value* result) = 0;
  virtual Error Delete(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual Result<http::Response> DeleteResp(const Url& url, Headers& headers, json::Value* result) = 0;
  // The driver's configuration as raw bytes (status 200 only).
  virtual Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;
  virtual Error FindDepartmentById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindEventById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindEventQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindExtById(Headers& headers, const std::string& tableName, const std::string& id,
                            json::Value* result) = 0;
  virtual Error FindExtQuery(Headers& headers, const std::string& tableName, const Query& query,
                             json::Value* result) = 0;
  virtual Error FindFlowById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindFlowQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual StatusResult FindFlowTaskById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindFlowTaskQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindGatewayById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindGatewayByType(Headers& headers, const std::string& typeName, json::Value* result) = 0;
  virtual Error FindGatewayQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindHandlerById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindHandlerQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindLogById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindLogQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindModelById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindModelQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindNodeById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindNodeQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  // Uses the base token; timeout zero (or negative): no limit.
  virtual StatusResult FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                        json::Value* result) = 0;
  virtual Error FindSettingById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindSettingQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindSystemVariableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindSystemVariableQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindTableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindTableQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindTagsById(Headers& headers, const std::string& id, json::Value* result) = 0;
  // The project's token, from the cache or from Redis; never changed once handed out.
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;
  virtual Error FindUserById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindUserQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error FindWarnById(Headers& headers, const std::string& id, bool archive, json::Value* result) = 0;
  virtual Error FindWarnQuery(Headers& headers, bool archive, const Query& query, json::Value* result) = 0;
  virtual Error Get(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual Error GetLatest(Headers& headers, const Query& query, json::Value* result) = 0;
  virtual Error GetQuery(Headers& headers, const Query& query, json::Value* result) = 0;
  // The Resp variants return any response, whatever its status.
  virtual Result<http::Response> GetResp(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual Error Patch(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Result<http::Response> PatchResp(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error Post(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  // The query is the request body.
  virtual Error PostLatest(Headers& headers, const Body& query, json::Value* result) = 0;
  virtual Error PostQuery(Headers& headers, const Body& query, json::Value* result) = 0;
  virtual Result<http::Response> PostResp(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error Put(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Result<http::Response> PutResp(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceEventById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceExtById(Headers& headers, const std::string& tableName, const std::string& id, const Body& data,
                               json::Value* result) = 0;
  virtual Error ReplaceFlowById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceFlowTaskById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceGatewayById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceHandlerById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceLogById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceModelById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceNodeById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceSettingById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceSystemVariableById(Headers& headers, const std::string& id, const Body& data,
                                          json::Value* result) = 0;
  virtual Error ReplaceTableById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceUserById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error ReplaceWarnById(Headers& headers, const std::string& id, bool archive, const Body& data,
                                json::Value* result) = 0;
  virtual Error SaveEvent(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveExt(Headers& headers, const std::string& tableName, const Body& data, json::Value* result) = 0;
  virtual Error SaveFlow(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveFlowTask(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveGateway(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveHandler(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveLog(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveManyExt(Headers& headers, const std::string& tableName, const Body& data, json::Value* result) = 0;
  virtual Error SaveModel(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveNode(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveSetting(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveSystemVariable(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveTable(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveUser(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error SaveWarn(Headers& headers, const Body& data, bool archive, json::Value* result) = 0;
  virtual Error UpdateEventById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateExtById(Headers& headers, const std::string& tableName, const std::string& id, const Body& data,
                              json::Value* result) = 0;
  virtual Error UpdateFlowById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateFlowTaskById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateGatewayById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateHandlerById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateLogById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateManyExt(Headers& headers, const std::string& tableName, const Query& query, const Body& data,
                              json::Value* result) = 0;
  virtual Error UpdateModelById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateNodeById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateSettingById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateSystemVariableById(Headers& headers, const std::string& id, const Body& data,
                                         json::Value* result) = 0;
  virtual Error UpdateTableById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateUserById(Headers& headers, const std::string& id, const Body& data, json::Value* result) = 0;
  virtual Error UpdateWarnById(Headers& headers, const std::string& id, bool archive, const Body& data,
                               json::Value* result) = 0;
};

// Extra knobs, mainly for tests.
struct ClientOptions {
  // Current Unix time in seconds; empty: the system clock.
  std::function<int64_t()> now;
};

// Applies the defaults (empty Schema: "http"; Timeout 0: 60 s) and never fails.
// cli is shared, not owned: whoever made it closes it.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options);

// The default endpoint of a service: its host name (environment override or
// default) and port 9000.
std::string DefaultEndpoint(Service service);
// The URL of an operation: cfg.Schema, cfg.Host or the service's default
// endpoint, path and encoded query. cfg is taken as it is (no defaults).
Url MakeUrl(const Config& cfg, Service service, std::string path, std::string raw_query = {});

}  // namespace quillon::api
