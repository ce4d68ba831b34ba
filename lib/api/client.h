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
// A 401 answer drops the cached token (it may have been rotated in Redis
// before its ExpiresAt), reads it again from Redis and sends the request once
// more: the second answer counts (a failed re-read leaves the 401). The same
// holds for DriverConfig, FindFlowTaskById and the base token of
// FindProjectQuery.
//
// The caller's header map is changed by the call (project, default headers,
// Authorization): do not share one map between concurrent calls.
//
// Responses are bounded (kMaxResponseBytes) and error texts made from
// response bodies are cut (CutText), so a hostile platform can neither blow
// up memory nor flood logs and failure messages.
//
// Thread-safe: one client serves all threads; no lock is held across I/O
// (token lookups are single-flight per project, see FindToken). The client
// made by NewClient also answers the record lookups without blocking a
// thread (lib/api/async.h), on the same token cache and flights.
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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/api/config.h"
#include "lib/api/types.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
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

// A request URL: scheme, host[:port], path and an already encoded query.
// Path is unescaped and has no leading "/"; RawPath, when set, is the path as
// it goes on the wire (already escaped) and wins over Path.
struct Url {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;
  std::string RawPath{};
  // scheme://host/escaped-path[?query]
  std::string String() const;
};

// Status and error of the operations that also report the HTTP status.
struct StatusResult {
  int status = 0;
  Error err;
};

enum class Service { kCore, kEvent, kWarning, kDriver, kGateway, kFlow, kProject };

// The arguments of an operation called by name. Each path argument fills one
// "{}" of the operation's path pattern and is escaped as one path segment, so
// no value can change which operation is called. query and body are used by
// the operations that take them (an operation with a query needs one);
// archive by the warning operations.
struct Args {
  std::vector<std::string> path{};
  const Query* query = nullptr;
  const Body* body = nullptr;
  bool archive = false;
};

// What the query part of an operation's URL holds.
enum class QueryShape { kNone, kQuery, kArchive, kArchiveQuery };

// One operation of the route table: its method, service and path pattern,
// its query shape and whether it sends a body.
struct Route {
  std::string_view name;
  std::string_view method;
  Service service;
  std::string_view pattern;  // no leading "/"; each "{}" takes one path argument
  QueryShape query;
  bool body;
};

// The operations callable through Client::Call, sorted by name.
std::span<const Route> Routes();

// The record lookups that reference resolution needs, and nothing more. Each
// is the operation of the same name.
class Lookups {
 public:
  virtual ~Lookups() = default;
  virtual Error FindSystemVariableQuery(const Context& ctx, Headers& headers, const Query& query,
                                        json::Value* result) = 0;
  virtual Error FindNodeById(const Context& ctx, Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindModelById(const Context& ctx, Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindUserById(const Context& ctx, Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual Error FindDepartmentById(const Context& ctx, Headers& headers, const std::string& id,
                                   json::Value* result) = 0;
};

// The client's interface. Every call takes the caller's context: the token
// lookup and the HTTP exchange end when it is stopped or its deadline passes.
class Client : public Lookups {
 public:
  // The project's token, from the cache or from Redis; never changed once
  // handed out. One Redis lookup per project is in flight at a time: other
  // callers for that project wait for its result (or their own context);
  // callers for other projects and cached tokens never wait. A lookup is
  // limited to kTokenLookupTimeout.
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const Context& ctx, const std::string& project) = 0;

  // ---- generic operations (url built by the caller)
  virtual Error Get(const Context& ctx, const Url& url, Headers& headers, json::Value* result) = 0;
  virtual Error Post(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error Put(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error Patch(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual Error Delete(const Context& ctx, const Url& url, Headers& headers, json::Value* result) = 0;
  // The Resp variants return any response, whatever its status.
  virtual Result<http::Response> GetResp(const Context& ctx, const Url& url, Headers& headers, json::Value* result) = 0;
  virtual Result<http::Response> PostResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                          json::Value* result) = 0;
  virtual Result<http::Response> PutResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                         json::Value* result) = 0;
  virtual Result<http::Response> PatchResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                           json::Value* result) = 0;
  virtual Result<http::Response> DeleteResp(const Context& ctx, const Url& url, Headers& headers,
                                            json::Value* result) = 0;

  // ---- the operations of the route table, by name (see Routes()): status
  // 200-204 is success, anything else an error with the trimmed body (cut to
  // kMaxTextBytes) as its text. An unknown name or a wrong number of path
  // arguments fails before anything is looked up.
  virtual Error Call(const Context& ctx, std::string_view operation, Headers& headers, const Args& args,
                     json::Value* result) = 0;

  // ---- operations with their own rules
  // The driver's configuration as raw bytes (status 200 only).
  virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;
  // Uses the base token; timeout zero (or negative): no limit.
  virtual StatusResult FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::nanoseconds timeout,
                                        const Query& query, json::Value* result) = 0;
  virtual StatusResult FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                        json::Value* result) = 0;
};

// Bounds of the client: a platform response body or a stored token larger
// than kMaxResponseBytes fails the call; a token lookup in Redis gives up
// after kTokenLookupTimeout.
inline constexpr size_t kMaxResponseBytes = size_t{16} << 20;
inline constexpr std::chrono::seconds kTokenLookupTimeout{3};

// s as one URL path segment: letters, digits and -._~ kept, every other byte
// %XX (upper-case); the segments "." and ".." are written %2E and %2E%2E.
std::string EscapeSegment(std::string_view s);

// Extra knobs, mainly for tests.
struct ClientOptions {
  // Current Unix time in seconds; empty: the system clock.
  std::function<int64_t()> now;
  // Called by the caller that is about to read a project's token from Redis
  // (the one lookup in flight for it), outside any lock.
  std::function<void(const std::string& project)> before_lookup;
  // Monitoring, called outside any lock. A token was asked for and came from
  // "cache" (memory, also another caller's lookup in flight) or "redis".
  std::function<void(std::string_view source)> on_token_lookup{};
  // A platform request ended: its service ("core", "event", "warning",
  // "driver", "gateway", "flow", "project"; "other" for a path of no service)
  // and whether a 200-204 answer came back.
  std::function<void(std::string_view service, bool ok)> on_request{};
  // Threads that read tokens from Redis for the asynchronous lookups (see
  // lib/api/async.h), started at the first such read; 0 is taken as 1.
  size_t token_threads = 2;
};

// Applies the defaults (empty Schema: "http"; Timeout 0: 60 s; a negative
// Timeout is no limit) and never fails.
// cli is shared, not owned: whoever made it closes it.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options);

// The default endpoint of a service: its host name (environment override or
// default) and port 9000.
std::string DefaultEndpoint(Service service);
// The URL of a generic operation: cfg.Schema, cfg.Host or the service's
// default endpoint, path (escaped as a whole: "/" separates segments) and
// encoded query. cfg is taken as it is (no defaults).
Url MakeUrl(const Config& cfg, Service service, std::string path, std::string raw_query = {});

}  // namespace quillon::api
