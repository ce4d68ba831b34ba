/*
 * Client for the platform's HTTP services, with per-project auth tokens read from a Redis hash.
 * Operations are looked up by name in a sorted route table that gives method, service, path
 * pattern, query shape and whether a body goes. Blocking calls run Exchange, then FindToken, then
 * Send. Asynchronous calls run CallAsync, BeginAsync, TokenAsync and SendAsync, with answers
 * posted to the caller's loop. Both forms share one token cache and one Redis read per project in
 * flight, and both send once more after a first 401. Hooks report where each token came from and
 * whether each request succeeded.
 */
#include "lib/api/client.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/api/async.h"
#include "lib/common/text.h"
#include "lib/errors/errors.h"
#include "lib/format/format.h"
#include "lib/http/async.h"
#include "lib/http/url.h"
#include "lib/loop/waiter.h"

namespace quillon::api {
namespace {

// ProjectOf inserts this header with kDefaultProject when the caller left it out, so every
// exchange has a project to look a token up for.
constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
// ReadToken runs HGET kTokenHash <project>; kBaseToken is the field FindProjectQuery reads in
// place of the caller's project.
constexpr std::string_view kTokenHash = "authToken";
constexpr std::string_view kBaseToken = "baseToken";
constexpr std::string_view kUnsupportedBody = "unsupported 'Body' type/value";
// kServices and endpoints_ are indexed by a Service's numeric value, so this count and the table's
// order have to follow the Service enum.
constexpr int kServiceCount = 7;

struct ServiceInfo {
  const char* env;
  const char* host;
};
// A service's host is its environment variable when that is set and non-empty, else the name given
// here; DefaultEndpoint appends port 9000.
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
  // Bytes past the end read as 0, so a multi-byte space cut off by the end of s never matches.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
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
  // A candidate counts only when the sequence starting len bytes back is exactly len bytes long,
  // so it ends at end-1. For "ab\xC2\xA0" with end 4, len 1 (index 3, byte 0xA0) gives 0, and len
  // 2 (index 2) gives 2, so two bytes are trimmed.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t n = SpaceAt(s, end - len);
    if (n == len) return len;
  }
  return 0;
}

// Trims the front first, then the back; the back loop stops at b, so a string of spaces only gives
// an empty result.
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

// The query's JSON text under the single key "query".
std::string QueryParam(const Query& q) { return http::EncodeQuery({{"query", q.text()}}); }

const char* Flag(bool b) { return b ? "true" : "false"; }

// Unix seconds. This is the default clock for token expiry checks when ClientOptions gives no now.
int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Seconds as the HTTP client's limit; zero is no limit. Negative values are
// no limit before anything is multiplied (a large one would overflow), and so
// is anything beyond about 290 years.
std::chrono::nanoseconds Seconds(int64_t s) {
  // 9e9 seconds times 1e9 is 9e18 ns, just under the int64 maximum of about 9.22e18, so the
  // conversion below cannot overflow.
  constexpr int64_t kMax = int64_t{9000000000};
  if (s <= 0 || s > kMax) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(s);
}

}  // namespace

// ---------------------------------------------------------------- values

void Query::Set(Result<std::string> r) {
  // Keeps either the marshalled text or the error. The error is reported later, by Prepare or
  // FindProjectQuery, before any token lookup or request.
  if (r.ok()) {
    text_ = std::move(r.value());
  } else {
    err_ = r.error();
  }
}
Query::Query(const QueryOption& q) { Set(json::Marshal(q)); }
Query::Query(const json::Value& v) { Set(json::Marshal(v)); }

// A null C string becomes the empty text.
Body::Body(const char* text) : kind_(Kind::kText), data_(text == nullptr ? "" : text) {}
Body::Body(std::string text) : kind_(Kind::kText), data_(std::move(text)) {}
// null leaves the Body as default-constructed. A string is sent as its raw text, not as quoted
// JSON. Arrays and objects are marshalled. Numbers and booleans become kUnsupported, which
// BuildRequest refuses.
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
// A marshal failure still marks the body as JSON; the kept error is what BuildRequest returns for
// it.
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
  const std::string& path = RawPath.empty() ? Path : RawPath;
  if (path.empty() || path.front() != '/') out += "/";
  out += RawPath.empty() ? http::EscapePath(Path) : RawPath;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string DefaultEndpoint(Service service) {
  const ServiceInfo& info = kServices[static_cast<size_t>(service)];
  // The environment is read at each call; ClientImpl reads it once, in its constructor, into
  // endpoints_.
  const char* env = std::getenv(info.env);
  std::string host = (env != nullptr && env[0] != '\0') ? env : info.host;
  return host + ":9000";
}

Url MakeUrl(const Config& cfg, Service service, std::string path, std::string raw_query) {
  // A non-empty cfg.Host overrides every service's endpoint.
  return Url{cfg.Schema, cfg.Host.empty() ? DefaultEndpoint(service) : cfg.Host, std::move(path), std::move(raw_query)};
}

// ---------------------------------------------------------------- routes

namespace {

// Short names so that each route row fits on one line.
constexpr QueryShape kNoQuery = QueryShape::kNone;
constexpr QueryShape kQuery = QueryShape::kQuery;
constexpr QueryShape kArchive = QueryShape::kArchive;
constexpr QueryShape kArchiveQuery = QueryShape::kArchiveQuery;

// One line per operation, sorted by name (Routes() promises the order).
constexpr Route kRoutes[] = {
    {"ChangeCommand", "POST", kDriver, "driver/driver/{}/command", kNoQuery, true},
    {"DelEventById", "DELETE", kEvent, "event/event/{}", kNoQuery, false},
    {"DelExtAll", "DELETE", kCore, "core/ext/{}", kNoQuery, false},
    {"DelExtById", "DELETE", kCore, "core/ext/{}/{}", kNoQuery, false},
    {"DelFlowById", "DELETE", kFlow, "flow/flow/{}", kNoQuery, false},
    {"DelFlowTaskById", "DELETE", kFlow, "flow/flowTask/{}", kNoQuery, false},
    {"DelGatewayById", "DELETE", kGateway, "gateway/gateway/{}", kNoQuery, false},
    {"DelHandlerById", "DELETE", kEvent, "event/eventHandler/{}", kNoQuery, false},
    {"DelLogById", "DELETE", kCore, "core/log/{}", kNoQuery, false},
    {"DelManyExt", "DELETE", kCore, "core/ext/many/{}", kQuery, false},
    {"DelModelById", "DELETE", kCore, "core/model/{}", kNoQuery, false},
    {"DelNodeById", "DELETE", kCore, "core/node/{}", kNoQuery, false},
    {"DelSettingById", "DELETE", kCore, "core/setting/{}", kNoQuery, false},
    {"DelSystemVariableById", "DELETE", kCore, "core/systemVariable/{}", kNoQuery, false},
    {"DelTableById", "DELETE", kCore, "core/table/{}", kNoQuery, false},
    {"DelUserById", "DELETE", kCore, "core/user/{}", kNoQuery, false},
    {"DelWarnById", "DELETE", kWarning, "warning/warning/{}", kArchive, false},
    {"FindDepartmentById", "GET", kCore, "core/department/{}", kNoQuery, false},
    {"FindEventById", "GET", kEvent, "event/event/{}", kNoQuery, false},
    {"FindEventQuery", "GET", kEvent, "event/event", kQuery, false},
    {"FindExtById", "GET", kCore, "core/ext/{}/{}", kNoQuery, false},
    {"FindExtQuery", "GET", kCore, "core/ext/{}", kQuery, false},
    {"FindFlowById", "GET", kFlow, "flow/flow/{}", kNoQuery, false},
    {"FindFlowQuery", "GET", kFlow, "flow/flow", kQuery, false},
    {"FindFlowTaskQuery", "GET", kFlow, "flow/flowTask", kQuery, false},
    {"FindGatewayById", "GET", kGateway, "gateway/gateway/{}", kNoQuery, false},
    {"FindGatewayByType", "GET", kGateway, "gateway/gateway/type/{}", kNoQuery, false},
    {"FindGatewayQuery", "GET", kGateway, "gateway/gateway", kQuery, false},
    {"FindHandlerById", "GET", kEvent, "event/eventHandler/{}", kNoQuery, false},
    {"FindHandlerQuery", "GET", kEvent, "event/eventHandler", kQuery, false},
    {"FindLogById", "GET", kCore, "core/log/{}", kNoQuery, false},
    {"FindLogQuery", "GET", kCore, "core/log", kQuery, false},
    {"FindModelById", "GET", kCore, "core/model/{}", kNoQuery, false},
    {"FindModelQuery", "GET", kCore, "core/model", kQuery, false},
    {"FindNodeById", "GET", kCore, "core/node/_id/{}", kNoQuery, false},
    {"FindNodeQuery", "GET", kCore, "core/node", kQuery, false},
    {"FindSettingById", "GET", kCore, "core/setting/{}", kNoQuery, false},
    {"FindSettingQuery", "GET", kCore, "core/setting", kQuery, false},
    {"FindSystemVariableById", "GET", kCore, "core/systemVariable/{}", kNoQuery, false},
    {"FindSystemVariableQuery", "GET", kCore, "core/systemVariable", kQuery, false},
    {"FindTableById", "GET", kCore, "core/table/{}", kNoQuery, false},
    {"FindTableQuery", "GET", kCore, "core/table", kQuery, false},
    {"FindTagsById", "GET", kCore, "core/node/tag/{}", kNoQuery, false},
    {"FindUserById", "GET", kCore, "core/user/{}", kNoQuery, false},
    {"FindUserQuery", "GET", kCore, "core/user", kQuery, false},
    {"FindWarnById", "GET", kWarning, "warning/warning/{}", kArchive, false},
    {"FindWarnQuery", "GET", kWarning, "warning/warning", kArchiveQuery, false},
    {"GetLatest", "GET", kCore, "core/data/latest", kQuery, false},
    {"GetQuery", "GET", kCore, "core/data/query", kQuery, false},
    {"PostLatest", "POST", kCore, "core/data/latest", kNoQuery, true},
    {"PostQuery", "POST", kCore, "core/data/query", kNoQuery, true},
    {"ReplaceEventById", "PUT", kEvent, "event/event/{}", kNoQuery, true},
    {"ReplaceExtById", "PUT", kCore, "core/ext/{}/{}", kNoQuery, true},
    {"ReplaceFlowById", "PUT", kFlow, "flow/flow/{}", kNoQuery, true},
    {"ReplaceFlowTaskById", "PUT", kFlow, "flow/flowTask/{}", kNoQuery, true},
    {"ReplaceGatewayById", "PUT", kGateway, "gateway/gateway/{}", kNoQuery, true},
    {"ReplaceHandlerById", "PUT", kEvent, "event/eventHandler/{}", kNoQuery, true},
    {"ReplaceLogById", "PUT", kCore, "core/log/{}", kNoQuery, true},
    {"ReplaceModelById", "PUT", kCore, "core/model/{}", kNoQuery, true},
    {"ReplaceNodeById", "PUT", kCore, "core/node/{}", kNoQuery, true},
    {"ReplaceSettingById", "PUT", kCore, "core/setting/{}", kNoQuery, true},
    {"ReplaceSystemVariableById", "PUT", kCore, "core/systemVariable/{}", kNoQuery, true},
    {"ReplaceTableById", "PUT", kCore, "core/table/{}", kNoQuery, true},
    {"ReplaceUserById", "PUT", kCore, "core/user/{}", kNoQuery, true},
    {"ReplaceWarnById", "PUT", kWarning, "warning/warning/{}", kArchive, true},
    {"SaveEvent", "POST", kEvent, "event/event", kNoQuery, true},
    {"SaveExt", "POST", kCore, "core/ext/{}", kNoQuery, true},
    {"SaveFlow", "POST", kFlow, "flow/flow", kNoQuery, true},
    {"SaveFlowTask", "POST", kFlow, "flow/flowTask", kNoQuery, true},
    {"SaveGateway", "POST", kGateway, "gateway/gateway", kNoQuery, true},
    {"SaveHandler", "POST", kEvent, "event/eventHandler", kNoQuery, true},
    {"SaveLog", "POST", kCore, "core/log", kNoQuery, true},
    {"SaveManyExt", "POST", kCore, "core/ext/{}/many", kNoQuery, true},
    {"SaveModel", "POST", kCore, "core/model", kNoQuery, true},
    {"SaveNode", "POST", kCore, "core/node", kNoQuery, true},
    {"SaveSetting", "POST", kCore, "core/setting", kNoQuery, true},
    {"SaveSystemVariable", "POST", kCore, "core/systemVariable", kNoQuery, true},
    {"SaveTable", "POST", kCore, "core/table", kNoQuery, true},
    {"SaveUser", "POST", kCore, "core/user", kNoQuery, true},
    {"SaveWarn", "POST", kWarning, "warning/warning", kArchive, true},
    {"UpdateEventById", "PATCH", kEvent, "event/event/{}", kNoQuery, true},
    {"UpdateExtById", "PATCH", kCore, "core/ext/{}/{}", kNoQuery, true},
    {"UpdateFlowById", "PATCH", kFlow, "flow/flow/{}", kNoQuery, true},
    {"UpdateFlowTaskById", "PATCH", kFlow, "flow/flowTask/{}", kNoQuery, true},
    {"UpdateGatewayById", "PATCH", kGateway, "gateway/gateway/{}", kNoQuery, true},
    {"UpdateHandlerById", "PATCH", kEvent, "event/eventHandler/{}", kNoQuery, true},
    {"UpdateLogById", "PATCH", kCore, "core/log/{}", kNoQuery, true},
    {"UpdateManyExt", "PATCH", kCore, "core/ext/many/{}", kQuery, true},
    {"UpdateModelById", "PATCH", kCore, "core/model/{}", kNoQuery, true},
    {"UpdateNodeById", "PATCH", kCore, "core/node/{}", kNoQuery, true},
    {"UpdateSettingById", "PATCH", kCore, "core/setting/{}", kNoQuery, true},
    {"UpdateSystemVariableById", "PATCH", kCore, "core/systemVariable/{}", kNoQuery, true},
    {"UpdateTableById", "PATCH", kCore, "core/table/{}", kNoQuery, true},
    {"UpdateUserById", "PATCH", kCore, "core/user/{}", kNoQuery, true},
    {"UpdateWarnById", "PATCH", kWarning, "warning/warning/{}", kArchive, true},
};

// The comparison is strict, so a duplicate name fails the static_assert too. FindRoute's binary
// search depends on this order.
constexpr bool SortedByName() {
  for (size_t i = 1; i < std::size(kRoutes); ++i) {
    if (!(kRoutes[i - 1].name < kRoutes[i].name)) return false;
  }
  return true;
}
static_assert(SortedByName(), "the route table must stay sorted by name");

// Binary search over the sorted table; nullptr for a name not in it.
const Route* FindRoute(std::string_view name) {
  auto it = std::lower_bound(std::begin(kRoutes), std::end(kRoutes), name,
                             [](const Route& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kRoutes) || it->name != name) return nullptr;
  return &*it;
}

// Counts non-overlapping "{}" pairs. core/ext/{}/{} has 2, and Prepare compares that with the
// number of path arguments.
size_t Placeholders(std::string_view pattern) {
  size_t n = 0;
  for (size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++n;
  return n;
}

// The pattern with each "{}" replaced by the next argument; escape says how.
template <class Escape>
std::string Fill(std::string_view pattern, const std::vector<std::string>& args, Escape escape) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // args must hold at least as many entries as the pattern has placeholders. Prepare checks this
    // for the route table; the direct callers of At pass fixed lists.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += escape(args[next++]);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

// In the name order that the static_assert guarantees.
std::span<const Route> Routes() { return kRoutes; }

// Everything but letters, digits and -._~ is percent-encoded, so a '/' or '?' in an id stays
// inside its segment. "." and ".." alone are encoded in full so they cannot act as dot segments.
// "a/b c" becomes "a%2Fb%20c".
std::string EscapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble, in upper-case hex; '/' (0x2F) gives %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- client

namespace {

// The service of a path, by its first segment (each service's paths start
// with its own), for monitoring.
std::string_view ServiceOf(std::string_view path) {
  // Route paths have no leading slash, so the first segment is the service prefix; a path that
  // starts with '/' has an empty first segment and counts as "other". flow/flowTask/3 gives
  // "flow", and spm/project gives "project".
  const std::string_view first = path.substr(0, path.find('/'));
  for (std::string_view known : {"core", "event", "warning", "driver", "gateway", "flow"}) {
    if (first == known) return known;
  }
  return first == "spm" ? "project" : "other";
}

using TokenResult = Result<std::shared_ptr<const AuthToken>>;

// The errors of a token lookup that ended without an answer from Redis.
Error WaitError(const Context& ctx) {
  // Keep the context's kind, so that callers can tell a stop from a failure.
  Error why = ctx.Err() ? ctx.Err() : Error("context canceled", std::string(kCanceledKind));
  // The message is the token-lookup prefix followed by the reason; a context with no error of its
  // own falls back to a canceled error.
  return Error(format::Format("token查询错误: %s", why.message()), why.kind());
}
Error LoopStoppedError() {
  return Error(format::Format("token查询错误: %s", "event loop stopped"), std::string(kCanceledKind));
}
// Also of the canceled kind: the client going away is a stop, not a failure of the lookup.
Error ClientClosedError() { return Error("api: client closed", std::string(kCanceledKind)); }

// An asynchronous caller waiting for a project's token.
using TokenWaiter = loop::Waiter<TokenResult>;

// One Redis lookup of a project's token in flight; the callers that want the
// same token wait for it: blocking callers on the client's condition
// variable, asynchronous ones as waiters resumed on their own loops.
struct Flight {
  // Set under mu_ by Land. Blocking waiters sleep on landed_ until it is true.
  bool done = false;
  // The leader's own context ended the lookup: its result says nothing about
  // the token, so a waiter asks again.
  bool abandoned = false;
  // Read only after done is set, and only when abandoned is false.
  TokenResult result = Error();
  std::vector<std::shared_ptr<TokenWaiter>> waiters;
  // The asynchronous caller that started the read (counted as a Redis
  // lookup, not again as a cached one); only compared, never followed.
  const TokenWaiter* leader = nullptr;
};

// The few threads that read tokens from Redis for the asynchronous callers,
// so that no loop blocks on Redis. Started at the first read.
class ReadPool {
 public:
  // At least one thread, even when token_threads is 0.
  explicit ReadPool(size_t threads) : size_(std::max<size_t>(threads, 1)) {}
  ~ReadPool() { Stop(); }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // After Stop, a task runs at once on the caller's thread, so a read submitted during teardown
  // still lands its flight. Threads start on the first Submit, so a client only used in the
  // blocking form starts none. Thread creation can throw here, and Attach catches it.
  void Submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) {
      lock.unlock();
      fn();
      return;
    }
    if (threads_.empty()) {
      for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
    }
    queue_.push_back(std::move(fn));
    lock.unlock();
    ready_.notify_one();
  }

  // Runs what is queued, then joins the threads.
  void Stop() {
    // The threads are swapped out under the lock and joined without it, so Run can take the lock
    // to drain the queue. A second Stop (the destructor's) finds none to join.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Run() {
    // 13 characters, within the 15-character limit Linux puts on thread names.
    pthread_setname_np(pthread_self(), "quillon-token");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Wakes for work or for stop. A thread returns only when the queue is empty, so tasks
        // queued before Stop still run.
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the other threads keep taking work while this one blocks on
      // Redis.
      fn();
    }
  }

  const size_t size_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

// The state of one asynchronous operation, touched on its loop's thread only.
struct AsyncExchange {
  // The caller's loop; every step and the answer run there.
  loop::Loop* loop;
  Context ctx;
  std::string method;
  Url url;
  Headers headers;
  LookupDone done;
  std::string project;
  json::Value value;
  bool decoded = false;  // value came from a JSON body
  std::shared_ptr<const AuthToken> token;
  // Set after the first 401, so a second 401 is answered rather than retried.
  bool sent_again = false;
};

// The operation's answer, posted to its loop (never run inside the call
// that started it); inline only when the loop takes no more work.
void Answer(const std::shared_ptr<AsyncExchange>& x, Error err) {
  // done is moved out before it is called, so it runs at most once for this exchange.
  auto call = [x, err = std::move(err)]() mutable {
    LookupDone done = std::move(x->done);
    done(LookupAnswer{std::move(err), std::move(x->value), std::move(x->headers), x->decoded});
  };
  // Held through a shared_ptr so that, when Post refuses the closure, the same call is still here
  // to run on this thread.
  auto shared = std::make_shared<decltype(call)>(std::move(call));
  if (!x->loop->Post([shared] { (*shared)(); })) (*shared)();
}

// Implements both the blocking Client and AsyncLookups. Posted callbacks hold weak_ptrs from
// enable_shared_from_this and answer with the closed error once the client is gone.
class ClientImpl final : public Client, public AsyncLookups, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options)
      : cli_(std::move(cli)),
        headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
        cfg_(std::move(cfg)),
        now_(options.now ? std::move(options.now) : std::function<int64_t()>(SystemNow)),
        before_lookup_(std::move(options.before_lookup)),
        on_token_lookup_(std::move(options.on_token_lookup)),
        on_request_(std::move(options.on_request)),
        pool_(options.token_threads) {
    // Endpoints come from the environment once, when the client is made.
    for (int i = 0; i < kServiceCount; ++i) endpoints_[i] = DefaultEndpoint(static_cast<Service>(i));
    // life_ is a root context that close_ cancels in the destructor; the pool's reads run under
    // it.
    auto [life, close] = WithCancel(Context());
    life_ = std::move(life);
    close_ = std::move(close);
  }

  // Reads in flight are cut short; their waiters get the error on their loops.
  ~ClientImpl() override {
    // Cancel first, so reads in flight return soon, then join the pool. This happens in the body,
    // while every member a read touches is still alive; their Land calls still post errors to the
    // waiters.
    close_();
    pool_.Stop();
  }

  // ---- token

  Result<std::shared_ptr<const AuthToken>> FindToken(const Context& ctx, const std::string& project) override {
    // Three cases, in this order: a good cached token answers; an existing flight for the project
    // is waited on; otherwise this caller becomes the leader and reads Redis itself.
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (std::shared_ptr<const AuthToken> token = CachedLocked(project)) {
        lock.unlock();
        if (on_token_lookup_) on_token_lookup_("cache");
        return token;
      }
      auto flying = flights_.find(project);
      if (flying == flights_.end()) break;
      std::shared_ptr<Flight> flight = flying->second;
      auto landed = [&] { return flight->done; };
      std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
      // The wait releases mu_ and returns false when ctx's stop is requested or its deadline
      // passes before the flight is done.
      bool ok = deadline ? landed_.wait_until(lock, ctx.StopToken(), *deadline, landed)
                         : landed_.wait(lock, ctx.StopToken(), landed);
      // Still under the lock; the unique_lock releases it on return.
      if (!ok) return WaitError(ctx);
      // A shared answer is counted as "cache" even when it is an error such as a nil reply. An
      // abandoned flight loops back, and this caller may then lead a new read.
      if (!flight->abandoned) {
        TokenResult shared = flight->result;
        lock.unlock();
        if (on_token_lookup_) on_token_lookup_("cache");
        return shared;
      }
      // The leader gave up for its own reasons: look again (maybe as leader).
    }
    // From here on, later callers for this project wait on this flight instead of reading Redis
    // again.
    auto flight = std::make_shared<Flight>();
    flights_[project] = flight;
    lock.unlock();
    if (on_token_lookup_) on_token_lookup_("redis");
    TokenResult result = GuardedRead(ctx, project);
    // abandoned only when the read failed and ctx is done, because the failure then came from this
    // caller's context. A nil reply, or any error while ctx is live, is shared with every waiter.
    Land(project, flight, result, !result.ok() && ctx.Done());
    return result;
  }

  // ---- the asynchronous lookups

  void FindSystemVariableQuery(loop::Loop& loop, const Context& ctx, Headers headers, Query query,
                               LookupDone done) override {
    // &query points at this frame's copy. Prepare reads it inside CallAsync, before this returns.
    CallAsync(loop, ctx, "FindSystemVariableQuery", std::move(headers), Args{.query = &query}, std::move(done));
  }
  void FindNodeById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id, LookupDone done) override {
    CallAsync(loop, ctx, "FindNodeById", std::move(headers), Args{.path = {std::move(id)}}, std::move(done));
  }
  void FindModelById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id, LookupDone done) override {
    CallAsync(loop, ctx, "FindModelById", std::move(headers), Args{.path = {std::move(id)}}, std::move(done));
  }
  void FindUserById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id, LookupDone done) override {
    CallAsync(loop, ctx, "FindUserById", std::move(headers), Args{.path = {std::move(id)}}, std::move(done));
  }
  void FindDepartmentById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id,
                          LookupDone done) override {
    CallAsync(loop, ctx, "FindDepartmentById", std::move(headers), Args{.path = {std::move(id)}}, std::move(done));
  }

  // ---- generic operations

  Error Get(const Context& ctx, const Url& url, Headers& headers, json::Value* result) override {
    // Judged turns anything outside 200-204 into an error. The *Resp forms return the raw response
    // and leave the status to the caller.
    return Judged(Exchange(ctx, "GET", url, headers, nullptr, result));
  }
  Result<http::Response> GetResp(const Context& ctx, const Url& url, Headers& headers, json::Value* result) override {
    return Exchange(ctx, "GET", url, headers, nullptr, result);
  }
  Error Post(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange(ctx, "POST", url, headers, &data, result));
  }
  Result<http::Response> PostResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                  json::Value* result) override {
    return Exchange(ctx, "POST", url, headers, &data, result);
  }
  Error Put(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange(ctx, "PUT", url, headers, &data, result));
  }
  Result<http::Response> PutResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                 json::Value* result) override {
    return Exchange(ctx, "PUT", url, headers, &data, result);
  }
  Error Patch(const Context& ctx, const Url& url, Headers& headers, const Body& data, json::Value* result) override {
    return Judged(Exchange(ctx, "PATCH", url, headers, &data, result));
  }
  Result<http::Response> PatchResp(const Context& ctx, const Url& url, Headers& headers, const Body& data,
                                   json::Value* result) override {
    return Exchange(ctx, "PATCH", url, headers, &data, result);
  }
  Error Delete(const Context& ctx, const Url& url, Headers& headers, json::Value* result) override {
    return Judged(Exchange(ctx, "DELETE", url, headers, nullptr, result));
  }
  Result<http::Response> DeleteResp(const Context& ctx, const Url& url, Headers& headers,
                                    json::Value* result) override {
    return Exchange(ctx, "DELETE", url, headers, nullptr, result);
  }

  // ---- the route table

  Error Call(const Context& ctx, std::string_view operation, Headers& headers, const Args& args,
             json::Value* result) override {
    auto call = Prepare(operation, args);
    if (!call.ok()) return call.error();
    // call->body points into args or at a static, and both outlive this call.
    return Judged(Exchange(ctx, call->route->method, call->url, headers, call->body, result));
  }

  // Blocking forms of the asynchronous lookups, through the same route table.
  Error FindSystemVariableQuery(const Context& ctx, Headers& h, const Query& q, json::Value* r) override {
    return Call(ctx, "FindSystemVariableQuery", h, Args{.query = &q}, r);
  }
  Error FindNodeById(const Context& ctx, Headers& h, const std::string& id, json::Value* r) override {
    return Call(ctx, "FindNodeById", h, Args{.path = {id}}, r);
  }
  Error FindModelById(const Context& ctx, Headers& h, const std::string& id, json::Value* r) override {
    return Call(ctx, "FindModelById", h, Args{.path = {id}}, r);
  }
  Error FindUserById(const Context& ctx, Headers& h, const std::string& id, json::Value* r) override {
    return Call(ctx, "FindUserById", h, Args{.path = {id}}, r);
  }
  Error FindDepartmentById(const Context& ctx, Headers& h, const std::string& id, json::Value* r) override {
    return Call(ctx, "FindDepartmentById", h, Args{.path = {id}}, r);
  }

  // ---- operations with their own status rules

  Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                   const std::string& serviceId) override {
    // The token is looked up before the defaults are written, so ProjectOf sees only the caller's
    // headers.
    const std::string project = ProjectOf(headers);
    auto token = FindToken(ctx, project);
    if (!token.ok()) return token.error();
    // Unlike the generic operations the defaults win over the caller here.
    for (const auto& [k, v] : headers_) headers[k] = v;
    Url url = At(kDriver, "driver/driver/{}/{}/config", {driverId, serviceId});
    auto send = [&](const AuthToken& t) {
      SetAuthorization(headers, t);
      // No result pointer: the body comes back as raw text and is never decoded.
      return Send(ctx, "GET", url, headers, nullptr, nullptr, Seconds(cfg_.Timeout));
    };
    auto resp = AgainIfUnauthorized(ctx, project, *token, send(**token), send);
    if (!resp.ok()) return resp.error();
    // Only 200 is success here, not Judged's 200-204. Other statuses give an error carrying the
    // status and the trimmed, cut body.
    if (resp->status == 200) return std::move(resp->body);
    return format::Errorf("请求状态:%d,响应:%s", resp->status, CutText(TrimSpace(resp->body)));
  }

  StatusResult FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::nanoseconds timeout,
                                const Query& query, json::Value* result) override {
    // 400 for an unencodable query or a failed token lookup other than nil; 500 for a failed
    // exchange; otherwise the response's own status.
    if (query.error()) return {400, query.error()};
    Url url = At(kProject, "spm/project", {}, QueryParam(query));
    // Always the kBaseToken entry, whatever project the caller names. The caller's headers get no
    // project header and no defaults, only Authorization, and the timeout is the caller's, not
    // cfg_'s.
    const std::string project(kBaseToken);
    auto token = FindToken(ctx, project);
    if (!token.ok()) {
      if (redisdb::IsNil(token.error())) return {200, Error()};  // no base token: nothing to ask
      return {400, token.error()};
    }
    auto send = [&](const AuthToken& t) {
      SetAuthorization(headers, t);
      return Send(ctx, "GET", url, headers, nullptr, result, timeout);
    };
    auto resp = AgainIfUnauthorized(ctx, project, *token, send(**token), send);
    if (!resp.ok()) return {500, resp.error()};
    if (resp->status == 200) return {200, Error()};
    return {resp->status, ErrorFromBody(resp->body)};
  }

  StatusResult FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                json::Value* result) override {
    // A failed token lookup or transport error becomes 400. A 200-204 reply returns its own status
    // with no error.
    auto resp = Exchange(ctx, "GET", At(kFlow, "flow/flowTask/{}", {id}), headers, nullptr, result);
    if (!resp.ok()) return {400, resp.error()};
    if (resp->status >= 200 && resp->status <= 204) return {resp->status, Error()};
    return {resp->status, ErrorFromBody(resp->body)};
  }

 private:
  // Path is the pattern filled with the raw arguments, which ServiceOf reads; RawPath is filled
  // with escaped segments, and Url::String sends it. core/user/{} with "a b" gives Path
  // core/user/a b and RawPath core/user/a%20b.
  Url At(Service s, std::string_view pattern, const std::vector<std::string>& args, std::string raw_query = {}) const {
    Url url{cfg_.Schema, cfg_.Host.empty() ? endpoints_[static_cast<size_t>(s)] : cfg_.Host,
            Fill(pattern, args, [](const std::string& a) { return a; }), std::move(raw_query)};
    url.RawPath = Fill(pattern, args, EscapeSegment);
    return url;
  }
  Url At(Service s, const Route& route, const std::vector<std::string>& args, std::string raw_query) const {
    return At(s, route.pattern, args, std::move(raw_query));
  }

  // An operation of the route table with its arguments checked: its URL and body.
  struct Prepared {
    const Route* route;
    Url url;
    const Body* body;
  };
  Result<Prepared> Prepare(std::string_view operation, const Args& args) const {
    const Route* route = FindRoute(operation);
    if (route == nullptr) return format::Errorf("api: unknown operation %q", operation);
    // FindExtById (core/ext/{}/{}) given one path argument fails here: takes 2 path arguments, not
    // 1.
    if (size_t want = Placeholders(route->pattern); args.path.size() != want) {
      return format::Errorf("api: %s takes %d path arguments, not %d", route->name, want, args.path.size());
    }
    std::string raw_query;
    // Archive routes always carry archive=true or archive=false, with or without a query.
    const bool archive = route->query == kArchive || route->query == kArchiveQuery;
    if (route->query == kQuery || route->query == kArchiveQuery) {
      if (args.query == nullptr) return format::Errorf("api: %s needs a query", route->name);
      // An unencodable query fails before any token lookup.
      if (args.query->error()) return args.query->error();
      // For kArchiveQuery, both the query JSON and the archive flag go into one encoded query
      // string.
      std::map<std::string, std::string> params{{"query", args.query->text()}};
      if (archive) params.emplace("archive", Flag(args.archive));
      raw_query = http::EncodeQuery(params);
    } else if (archive) {
      raw_query = http::EncodeQuery({{"archive", Flag(args.archive)}});
    }
    // Static, so the pointer in Prepared stays valid after this returns; a body route called
    // without a body sends an empty one.
    static const Body kNoBody;
    // nullptr for a route without a body, and BuildRequest then sends none.
    const Body* body = route->body ? (args.body != nullptr ? args.body : &kNoBody) : nullptr;
    return Prepared{route, At(route->service, *route, args.path, std::move(raw_query)), body};
  }

  // ---- the token cache, shared by both forms

  // The cached token of project while it is good: used until 5 seconds
  // before it expires (written so that no value overflows).
  std::shared_ptr<const AuthToken> CachedLocked(const std::string& project) {
    auto cached = tokens_.find(project);
    // With now at 1000, a token with ExpiresAt 1005 is used and one with 1004 is not.
    if (cached != tokens_.end() && cached->second->ExpiresAt >= now_() + 5) return cached->second;
    return nullptr;
  }

  // The leader's read; whatever happens the flight must land, or its waiters
  // would wait for ever.
  TokenResult GuardedRead(const Context& ctx, const std::string& project) {
    // Exceptions from Redis, decoding or the before_lookup hook become an error result, so Land
    // always follows.
    try {
      return ReadToken(ctx, project);
    } catch (const std::exception& e) {
      return format::Errorf("token查询错误: %s", e.what());
    }
  }

  // Ends a flight: caches a good token, wakes the blocking waiters and posts
  // the answer to the asynchronous ones (who ask again when the leader gave
  // up for its own reasons).
  void Land(const std::string& project, const std::shared_ptr<Flight>& flight, const TokenResult& result,
            bool abandoned) {
    std::vector<std::shared_ptr<TokenWaiter>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only successes are cached. A nil or error result goes to the current waiters, and the next
      // caller reads Redis again.
      if (result.ok()) tokens_[project] = *result;
      flight->result = result;
      flight->abandoned = abandoned;
      flight->done = true;
      // Erased before anyone wakes, so a waiter that loops finds no flight and may lead a new one.
      flights_.erase(project);
      waiters.swap(flight->waiters);
    }
    // Notified outside the lock. Each blocking waiter checks its own flight's done flag, so
    // waiters of other projects sleep again.
    landed_.notify_all();
    for (const auto& w : waiters) {
      if (abandoned) {
        // The waiter goes back into Attach on its own loop, where it takes a cached token, joins a
        // flight or leads a fresh read; if the client is gone it gets the closed error.
        w->loop().Post([w, project, weak = weak_from_this()] {
          if (w->finished()) return;
          if (auto self = weak.lock()) {
            self->Attach(w, project);
          } else {
            w->Finish(ClientClosedError());
          }
        });
        continue;
      }
      // Counted on the waiter's loop, when it takes the token: one that has
      // given up meanwhile got no token, as in the blocking form.
      const bool count = w.get() != flight->leader;
      w->loop().Post([w, result, count, weak = weak_from_this()] {
        // A waiter that already finished, because its context ended or its loop stopped, is
        // skipped and not counted.
        if (w->finished()) return;
        if (auto self = weak.lock(); count && self && self->on_token_lookup_) self->on_token_lookup_("cache");
        w->Finish(result);
      });
    }
  }

  // Loop thread: the token of project for an asynchronous caller, done on
  // the loop. Cached tokens answer at once; otherwise the caller joins the
  // project's flight or leads a new one read on the pool.
  void TokenAsync(loop::Loop& loop, const Context& ctx, const std::string& project,
                  std::function<void(TokenResult)> done) {
    // Arm hands the waiter its errors for an ended context and for a stopped loop. It can finish
    // at once, for example when ctx is already done, hence the check.
    auto w = TokenWaiter::Make(loop, ctx, std::move(done));
    w->Arm(WaitError, LoopStoppedError);
    if (!w->finished()) Attach(w, project);
  }

  // Runs on w's loop thread. Under mu_ it picks one of four paths: a cached token; joining a
  // flight; giving up when ctx is already done, so no read starts for a caller that cannot use it;
  // or leading a new flight.
  void Attach(const std::shared_ptr<TokenWaiter>& w, const std::string& project) {
    std::shared_ptr<const AuthToken> cached;
    std::shared_ptr<Flight> lead;
    bool gave_up = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cached = CachedLocked(project);
      if (!cached) {
        auto flying = flights_.find(project);
        if (flying != flights_.end()) {
          flying->second->waiters.push_back(w);
        } else if (w->ctx().Done()) {
          gave_up = true;
        } else {
          lead = std::make_shared<Flight>();
          lead->waiters.push_back(w);
          lead->leader = w.get();
          flights_[project] = lead;
        }
      }
    }
    if (cached) {
      if (on_token_lookup_) on_token_lookup_("cache");
      w->Finish(std::move(cached));
      return;
    }
    if (gave_up) {
      w->Finish(WaitError(w->ctx()));
      return;
    }
    // Joined an existing flight; Land will post the answer.
    if (!lead) return;
    if (on_token_lookup_) on_token_lookup_("redis");
    // The read goes on for the other waiters when this one gives up; it ends
    // within kTokenLookupTimeout or when the client goes.
    try {
      // The read runs under life_, not the leader's context, so the leader giving up does not cut
      // it short for the others; abandoned is therefore false. `this` is captured raw because the
      // destructor stops the pool before any member goes.
      pool_.Submit([this, project, lead] { Land(project, lead, GuardedRead(life_, project), false); });
    } catch (const std::exception& e) {
      // No thread to read on (the process's thread limit): the flight lands
      // now, or every later caller of the project would join it for ever.
      Land(project, lead, format::Errorf("token查询错误: %s", e.what()), false);
    }
  }

  // ---- the asynchronous exchange

  void CallAsync(loop::Loop& loop, const Context& ctx, std::string_view operation, Headers headers, const Args& args,
                 LookupDone done) {
    // Prepare runs before anything is posted, so args and query are read while the caller's values
    // are alive.
    auto call = Prepare(operation, args);
    auto x = std::make_shared<AsyncExchange>(AsyncExchange{.loop = &loop,
                                                           .ctx = ctx,
                                                           .method = {},
                                                           .url = {},
                                                           .headers = std::move(headers),
                                                           .done = std::move(done),
                                                           .project = {},
                                                           .value = {},
                                                           .token = nullptr});
    // Even an argument error is posted through Answer, never run inside this call.
    if (!call.ok()) return Answer(x, call.error());
    x->method = std::string(call->route->method);
    x->url = std::move(call->url);
    auto begin = [x, weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return Answer(x, ClientClosedError());
      self->BeginAsync(x);
    };
    // On the loop's thread BeginAsync starts directly. Elsewhere it is posted, and if the loop
    // refuses, the loop-stopped error is answered on this thread.
    if (loop.InLoop()) return begin();
    if (!loop.Post(begin)) Answer(x, LoopStoppedError());
  }

  // Loop thread: token, default headers (the caller's values win), then the exchange.
  void BeginAsync(const std::shared_ptr<AsyncExchange>& x) {
    // On the loop thread, so the exchange's own copy of the headers gets the default project if it
    // has none.
    x->project = ProjectOf(x->headers);
    TokenAsync(*x->loop, x->ctx, x->project, [x, weak = weak_from_this()](TokenResult token) {
      if (!token.ok()) return Answer(x, token.error());
      auto self = weak.lock();
      if (!self) return Answer(x, ClientClosedError());
      // Defaults are added after the token lookup, as in the blocking Exchange.
      self->AddDefaults(x->headers);
      self->SendAsync(x, *token);
    });
  }

  // Loop thread: one request with token; a first 401 reads the token again
  // and sends once more (see AgainIfUnauthorized).
  void SendAsync(const std::shared_ptr<AsyncExchange>& x, std::shared_ptr<const AuthToken> token) {
    x->token = std::move(token);
    SetAuthorization(x->headers, *x->token);
    // BuildRequest gets no body; all five asynchronous operations are GET routes without one.
    auto req = BuildRequest(x->method, x->url, x->headers, nullptr, Seconds(cfg_.Timeout));
    if (!req.ok()) return Answer(x, req.error());
    http::Start(*x->loop, x->ctx, std::move(*req), [x, weak = weak_from_this()](Result<http::Response> resp) {
      auto self = weak.lock();
      // Counted before decoding, so a reply that fails to decode still counts by its HTTP status.
      if (self) self->Count(x->url, resp);
      resp = Decoded(std::move(resp), &x->value, &x->decoded);
      // Answered when the client is gone, on a transport or decode error, on any status but 401,
      // and on a second 401.
      if (!self || !resp.ok() || resp->status != 401 || x->sent_again) return Answer(x, Judged(std::move(resp)));
      x->sent_again = true;
      // Only drops the cached token if it is still the one this request used.
      self->DropToken(x->project, x->token);
      // Kept so that the first 401 is the answer when no fresh token comes or the client goes, as
      // in AgainIfUnauthorized.
      auto refused = std::make_shared<Result<http::Response>>(std::move(resp));
      // May read Redis again or take a token another caller cached meanwhile.
      self->TokenAsync(*x->loop, x->ctx, x->project, [x, weak, refused](TokenResult fresh) {
        auto again = weak.lock();
        if (!fresh.ok() || !again) return Answer(x, Judged(std::move(*refused)));
        again->SendAsync(x, *fresh);
      });
    });
  }

  // The token from Redis, within kTokenLookupTimeout of ctx.
  Result<std::shared_ptr<const AuthToken>> ReadToken(const Context& ctx, const std::string& project) {
    // Without a Redis client every lookup fails with this error, and nothing is cached.
    if (!cli_) return format::Errorf("token查询错误: %s", "redis client is nil");
    if (before_lookup_) before_lookup_(project);
    // The lookup timeout applies on top of any deadline ctx already has.
    Context lookup = WithTimeout(ctx, kTokenLookupTimeout);
    redisdb::StringCmd cmd = cli_->HGet(lookup, kTokenHash, project);
    if (cmd.err) {
      // A nil reply (no such field) is returned unwrapped so that FindProjectQuery can recognise
      // it with IsNil.
      if (redisdb::IsNil(cmd.err)) return cmd.err;
      return format::Errorf("token查询错误: %s", CutText(cmd.err.message()));
    }
    // The size is checked against the response-body limit before parsing.
    if (cmd.val.size() > kMaxResponseBytes) {
      return format::Errorf("token查询错误: token of %d bytes exceeds the limit of %d bytes", cmd.val.size(),
                            kMaxResponseBytes);
    }
    auto token = std::make_shared<AuthToken>();
    // The fields the client uses afterwards are ExpiresAt, for the cache, and TokenType and
    // AccessToken, for the Authorization header.
    if (Error err = json::Unmarshal(cmd.val, token.get())) {
      return format::Errorf("token解析错误: %s", CutText(err.message()));
    }
    return std::shared_ptr<const AuthToken>(std::move(token));
  }

  // The project named by the caller; "default" is written into the headers when none is.
  static std::string ProjectOf(Headers& headers) {
    // try_emplace keeps a value the caller already set.
    auto [it, inserted] = headers.try_emplace(std::string(kProjectHeader), std::string(kDefaultProject));
    (void)inserted;
    return it->second;
  }
  static void SetAuthorization(Headers& headers, const AuthToken& token) {
    // TokenType "Bearer" with AccessToken "abc" gives "Bearer abc", replacing any Authorization
    // the caller set.
    headers["Authorization"] = token.TokenType + " " + token.AccessToken;
  }

  void AddDefaults(Headers& headers) const {
    // try_emplace: a header the caller already set keeps the caller's value.
    for (const auto& [k, v] : headers_) headers.try_emplace(k, v);
  }

  // Token, default headers (the caller's values win), Authorization, then the exchange.
  Result<http::Response> Exchange(const Context& ctx, std::string_view method, const Url& url, Headers& headers,
                                  const Body* data, json::Value* result) {
    // The project comes first, so the default project header is written before the other defaults.
    const std::string project = ProjectOf(headers);
    auto token = FindToken(ctx, project);
    if (!token.ok()) return token.error();
    AddDefaults(headers);
    auto send = [&](const AuthToken& t) {
      SetAuthorization(headers, t);
      return Send(ctx, method, url, headers, data, result, Seconds(cfg_.Timeout));
    };
    // send captures by reference and is used only within this call.
    return AgainIfUnauthorized(ctx, project, *token, send(**token), send);
  }

  // resp is the answer to a request sent with token. A 401 means the token
  // is no longer good (rotated before its ExpiresAt, say): it is dropped,
  // read again from Redis and the request sent once more with it; that
  // answer counts. A failed re-read leaves the 401.
  Result<http::Response> AgainIfUnauthorized(const Context& ctx, const std::string& project,
                                             const std::shared_ptr<const AuthToken>& token, Result<http::Response> resp,
                                             const std::function<Result<http::Response>(const AuthToken&)>& send) {
    // Transport errors and every status but 401 pass through unchanged.
    if (!resp.ok() || resp->status != 401) return resp;
    DropToken(project, token);
    auto fresh = FindToken(ctx, project);
    // If the re-read fails, even with a nil reply, the answer is the first 401, not the lookup
    // error.
    if (!fresh.ok()) return resp;
    // This second answer stands even when it is another 401.
    return send(**fresh);
  }

  // Drops token if it is still the one cached for project (another caller
  // may have read a new one meanwhile).
  void DropToken(const std::string& project, const std::shared_ptr<const AuthToken>& token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(project);
    // Compared by pointer, so a token someone else already refreshed is kept.
    if (it != tokens_.end() && it->second == token) tokens_.erase(it);
  }

  // A response body as an error text: trimmed and cut.
  static Error ErrorFromBody(std::string_view body) { return errors::New(CutText(TrimSpace(body))); }

  // 200-204: success; anything else: the trimmed body as the error text.
  static Error Judged(Result<http::Response> resp) {
    if (!resp.ok()) return resp.error();
    // Every status from 200 to 204 is success, including 204 with no body.
    if (resp->status >= 200 && resp->status <= 204) return Error();
    return ErrorFromBody(resp->body);
  }

  // The request of an exchange: the caller's headers and the body as its kind allows.
  static Result<http::Request> BuildRequest(std::string_view method, const Url& url, const Headers& headers,
                                            const Body* data, std::chrono::nanoseconds timeout) {
    http::Request req;
    req.method = std::string(method);
    req.url = url.String();
    req.timeout = timeout;
    req.max_body = kMaxResponseBytes;
    std::string content_type;
    // Every caller header is sent; Content-Type is noted to decide whether a JSON body may go.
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
          // A JSON body needs a JSON Content-Type. The defaults supply application/json unless the
          // caller set another type.
          if (!http::IsJSONType(content_type)) return Error(std::string(kUnsupportedBody));
          // A marshal error kept by the Body shows up here, before anything is sent.
          if (data->error()) return data->error();
          req.body = data->data();
          break;
        case Body::Kind::kUnsupported:
          return Error(std::string(kUnsupportedBody));
      }
    }
    return req;
  }

  void Count(const Url& url, const Result<http::Response>& resp) const {
    // Success means 200-204 only; a transport error counts as a failure.
    if (on_request_) on_request_(ServiceOf(url.Path), resp.ok() && resp->status >= 200 && resp->status <= 204);
  }

  // A 2xx (not 204) JSON response decoded into *result (*decoded set then).
  static Result<http::Response> Decoded(Result<http::Response> resp, json::Value* result, bool* decoded = nullptr) {
    if (!resp.ok()) return resp;
    // A 201 with application/json is decoded. A 204, or a text/plain 200, leaves *result as it
    // was.
    if (result != nullptr && resp->status >= 200 && resp->status <= 299 && resp->status != 204 &&
        http::IsJSONType(resp->Header("Content-Type"))) {
      // A body that fails to decode turns the whole response into an error, even with a 2xx
      // status.
      if (Error err = json::Unmarshal(resp->body, result)) return err;
      if (decoded != nullptr) *decoded = true;
    }
    return resp;
  }

  // One request on a connection of its own.
  Result<http::Response> Send(const Context& ctx, std::string_view method, const Url& url, const Headers& headers,
                              const Body* data, json::Value* result, std::chrono::nanoseconds timeout) {
    auto req = BuildRequest(method, url, headers, data, timeout);
    if (!req.ok()) return req.error();
    // Blocks this thread until the exchange ends; the result is counted before it is decoded.
    auto resp = http::Do(ctx, *req);
    Count(url, resp);
    return Decoded(std::move(resp), result);
  }

  std::shared_ptr<redisdb::Client> cli_;  // shared, closed by its owner
  const Headers headers_;                 // default headers; read only after construction
  const Config cfg_;
  // Unix seconds, compared with AuthToken::ExpiresAt.
  std::function<int64_t()> now_;
  std::function<void(const std::string&)> before_lookup_;
  std::function<void(std::string_view)> on_token_lookup_;
  std::function<void(std::string_view, bool)> on_request_;
  // Filled once in the constructor; At uses them when cfg_.Host is empty.
  std::array<std::string, kServiceCount> endpoints_;

  // Guards tokens_ and flights_ only: never held across Redis or HTTP.
  std::mutex mu_;
  // The _any form, so a wait can take the context's stop token.
  std::condition_variable_any landed_;                              // a flight has landed (done set)
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Flight>> flights_;          // guarded by mu_

  Context life_;  // stopped when the client goes: ends the pool's reads
  std::function<void()> close_;
  ReadPool pool_;  // last: stopped before the members its reads use
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), ClientOptions{});
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options) {
  // http and a 60-second timeout when unset. A negative Timeout stays as it is, and Seconds treats
  // it as no limit.
  if (cfg.Schema.empty()) cfg.Schema = "http";
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  return std::make_shared<ClientImpl>(std::move(cli), std::move(cfg), std::move(options));
}

std::shared_ptr<AsyncLookups> AsyncLookupsOf(const std::shared_ptr<Client>& client) {
  // nullptr for any Client that is not a ClientImpl; otherwise it shares ownership with client.
  return std::dynamic_pointer_cast<AsyncLookups>(client);
}

}  // namespace quillon::api
