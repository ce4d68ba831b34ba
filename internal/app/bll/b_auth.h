// Authentication of the HTTP task's request: the optional `auth` member of
// the task configuration.
//
//   {"type": "basic", "username": .., "password": ..}
//   {"type": "bearer", "token": ..}
//   {"type": "apiKey", "in": "header"|"query", "name": .., "value": ..}
//   {"type": "oauth2ClientCredentials", "tokenUrl": .., "clientId": ..,
//    "clientSecret": .., "scope": .., "audience": ..}   (scope, audience optional)
//
// Member names and the type and `in` values match without regard to case, as
// the rest of the configuration does. An Authorization header given in
// `headers` wins over basic, bearer and OAuth (no token is fetched then); for
// an API key in a header, a header of the same name wins. An API key in the
// query is appended to the URL's query.
//
// OAuth tokens are cached in the process per (token URL, client ID, scope,
// audience), and client secret, so that a configuration that names another's
// client ID without its secret never gets that client's token; until
// kTokenExpiryMargin before they expire, or for the first half of a shorter
// lifetime (without expires_in: until the endpoint refuses one). One fetch
// serves every job that wants the same token meanwhile, whatever its
// lifetime. The cache is bounded by keys and bytes, dropping the least
// recently used keys that no job is fetching or waiting for. A 401 from the
// endpoint drops the token that was sent and the request is sent once more
// with a fresh one.
//
// Every credential (and a fetched token, and the base64 of basic
// credentials) is added to the job's secrets, so that it is masked in the
// job's log lines and failure message. An API key sent in a header is a
// credential header of the request (http::Request::credential_headers): it
// is not sent after a redirect to another host.
//
// Thread-safe: Authorizer is per request; OAuthTokenCache locks itself and
// holds no lock across a token request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/common/task.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/loop/loop.h"
#include "lib/loop/waiter.h"

namespace quillon::bll {

struct Auth {
  enum class Type { kNone, kBasic, kBearer, kApiKey, kOAuth2 };
  Type type = Type::kNone;
  std::string username, password;    // basic
  std::string token;                 // bearer
  bool in_query = false;             // apiKey: query rather than header
  std::string name, value;           // apiKey
  std::string token_url, client_id;  // oauth2ClientCredentials
  std::string client_secret, scope, audience;
};

// Decodes the auth member; null (absent) is Type::kNone. Errors name the
// member: "auth.type: unknown type \"x\" ...", "auth.password: missing",
// "auth.token: must be a string"; values they quote are masked with ctx's
// masker.
Result<Auth> ParseAuth(const json::Value& value, const Context& ctx = Context());

// A token request is bounded by this time (and the job's deadline) and its
// response by kMaxTokenResponseBytes.
inline constexpr std::chrono::seconds kTokenRequestTimeout{10};
inline constexpr size_t kMaxTokenResponseBytes = size_t{1} << 20;
// A cached token is not handed out this close to its expiry; a token that
// lives less than twice as long is handed out for the first half of its
// lifetime.
inline constexpr std::chrono::seconds kTokenExpiryMargin{5};
// Bounds of the cache: keys, and bytes of keys, tokens and bookkeeping
// (kTokenCacheEntryOverhead per key). Past either the least recently used
// keys are dropped, never one with a fetch in flight or callers waiting for
// it; those (at most one per caller) may take the cache over its bounds until
// they are done.
inline constexpr size_t kMaxTokenCacheEntries = 1024;
inline constexpr size_t kMaxTokenCacheBytes = size_t{8} << 20;
inline constexpr size_t kTokenCacheEntryOverhead = 256;

struct OAuthToken {
  std::string access_token;
  std::string token_type;  // "Bearer" when the server gave none
  std::optional<std::chrono::steady_clock::time_point> expires;

  std::string Header() const { return token_type + " " + access_token; }
};

// Asks the token endpoint auth names for a token: the cache's fetcher.
// Errors: "获取令牌错误: ...".
Result<OAuthToken> FetchToken(const Context& ctx, const Auth& auth);

using TokenDone = std::function<void(Result<OAuthToken>)>;
// The same request through http::Start on loop, with the same answers;
// done runs on the loop's thread.
void FetchTokenAsync(loop::Loop& loop, const Context& ctx, const Auth& auth, TokenDone done);

// OAuth client-credentials tokens, cached per (token URL, client ID, client
// secret, scope, audience), single-flight per key.
class OAuthTokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // Gets a token; empty: FetchToken.
    std::function<Result<OAuthToken>(const Context&, const Auth&)> fetch;
    // The time tokens are judged by; empty: Clock::now.
    std::function<Clock::time_point()> now;
    // Gets a token for the asynchronous form, calling done once from any
    // thread; empty: FetchTokenAsync.
    std::function<void(loop::Loop&, const Context&, const Auth&, TokenDone)> fetch_async{};
  };

  OAuthTokenCache() : OAuthTokenCache(Options{}) {}
  explicit OAuthTokenCache(Options options);

  // A usable token: the cached one, the one a running fetch brings (also
  // one too short-lived to be cached), or a new one. A fetch that fails is
  // the error of every job that waited for it. Errors: "获取令牌错误: ...".
  Result<OAuthToken> Token(const Context& ctx, const Auth& auth);
  // The same without a blocked thread, on the same entries and flights:
  // done runs once on loop's thread (never inside the call), also when ctx
  // ends first ("获取令牌错误: context canceled", at once; the fetch goes on
  // for the others) or the loop stops ("获取令牌错误: event loop stopped").
  // The fetch a caller starts runs on its loop within its context, as the
  // blocking form's does. The cache must outlive the calls.
  void Token(loop::Loop& loop, const Context& ctx, const Auth& auth, TokenDone done);
  // Drops access_token if it is still the cached one for auth's key.
  void Invalidate(const Auth& auth, const std::string& access_token);
  // Token requests sent so far (for tests).
  uint64_t Fetches() const;
  // Callers waiting for another's fetch now (for tests).
  size_t Waiters() const;
  // Keys held now and their bytes as counted against the bounds (for tests).
  size_t Entries() const;
  size_t Bytes() const;

 private:
  struct Entry;
  struct Flight;
  using AsyncWaiter = loop::Waiter<Result<OAuthToken>>;
  // Where an asynchronous caller waits; guarded by mu_.
  struct Seat {
    std::shared_ptr<Entry> entry;
    std::shared_ptr<Flight> flight;  // the flight it waits for, if any
    bool counted = false;            // in Entry::waiters (not the fetcher)
  };
  using Seated = std::pair<std::shared_ptr<AsyncWaiter>, std::shared_ptr<Seat>>;
  // The one fetch of a key; the callers that wait for it share its result.
  struct Flight {
    bool done = false;
    // The fetcher's own context ended it: no answer, the waiters ask again.
    bool abandoned = false;
    Result<OAuthToken> result = Error();
    std::vector<Seated> waiters;  // the asynchronous callers, fetcher included
  };
  using Lru = std::list<std::shared_ptr<Entry>>;  // most recently used first
  struct Entry {
    std::string key;
    OAuthToken token;                              // empty access_token: none
    std::optional<Clock::time_point> reuse_until;  // handed out until then; none: until refused
    std::shared_ptr<Flight> flight;                // the fetch in flight, if any
    size_t waiters = 0;                            // callers waiting for flight
    size_t bytes = 0;                              // its share of bytes_
    Lru::iterator pos;                             // in lru_
  };

  // With mu_ held, all of them.
  bool Reusable(const Entry& e) const;
  // The key's entry, added if need be, now the most recently used.
  std::shared_ptr<Entry> Use(const std::string& key);
  void Count(Entry& e);
  void Erase(Entry& e);
  // Drops e once nobody needs it and it holds nothing worth keeping, then
  // brings the cache within its bounds.
  void Release(Entry& e);
  void Trim();
  // Ends e's flight with fresh (caching a good token) and hands back its
  // asynchronous callers.
  std::vector<Seated> Land(Entry& e, Flight& flight, const Result<OAuthToken>& fresh, bool abandoned);

  // Without mu_: the landed flight's answer to its asynchronous callers (who
  // ask again when it was abandoned).
  void Resume(std::vector<Seated> waiters, const Flight& flight, const Auth& auth);
  // Loop thread: the caller takes the cached token, joins the key's flight or
  // starts one.
  void Join(const std::shared_ptr<AsyncWaiter>& w, const std::shared_ptr<Seat>& seat, const Auth& auth);
  // An asynchronous caller leaves its flight (its answer came or it gave up).
  void Leave(Seat& seat);

  const std::function<Result<OAuthToken>(const Context&, const Auth&)> fetch_;
  const std::function<void(loop::Loop&, const Context&, const Auth&, TokenDone)> fetch_async_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;                             // a flight landed
  Lru lru_;                                                    // guarded by mu_
  std::unordered_map<std::string_view, Lru::iterator> index_;  // by Entry::key; guarded by mu_
  size_t bytes_ = 0;                                           // guarded by mu_
  uint64_t fetches_ = 0;                                       // guarded by mu_
  size_t waiters_ = 0;                                         // guarded by mu_
};

// The process-wide cache the HTTP task uses.
OAuthTokenCache& SharedTokenCache();

// Applies one task's auth to its request and sends it.
class Authorizer {
 public:
  Authorizer(Context ctx, Auth auth, OAuthTokenCache& cache = SharedTokenCache())
      : ctx_(std::move(ctx)), auth_(std::move(auth)), cache_(cache) {}

  // Sets the credentials on req (fetching an OAuth token when needed).
  Error Apply(http::Request* req);
  // Sends req; after a 401 to an OAuth token, fetches a new one and sends
  // once more (a failed refresh leaves the 401 as the answer).
  Result<http::Response> Send(http::Request& req);

  // The same on the job's loop: the token is awaited and the request sent
  // through http::DoAsync; both resume on loop's thread. SendAsync may move
  // req away when it cannot need it again.
  Task<Error> ApplyAsync(loop::Loop& loop, http::Request* req);
  Task<Result<http::Response>> SendAsync(loop::Loop& loop, http::Request& req);
  // False when no OAuth token is on the request: SendAsync then only sends
  // req once, and a caller may send it with http::DoAsync itself (the
  // authorizer is no longer needed).
  bool MaySendAgain() const { return !sent_token_.empty(); }

 private:
  // Applies everything but an OAuth token; true when one is still wanted.
  bool ApplyStatic(http::Request* req);
  Error SetToken(http::Request* req, const Result<OAuthToken>& token);
  // After resp, the token to drop and fetch again; false: resp is the answer.
  bool Refresh(const Result<http::Response>& resp);
  Task<Result<OAuthToken>> AwaitToken(loop::Loop& loop);

  Context ctx_;
  Auth auth_;
  OAuthTokenCache& cache_;
  std::string sent_token_;  // the OAuth token on the request; empty: none
};

}  // namespace quillon::bll
