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
// kTokenExpiryMargin before they expire (without expires_in:
// until the endpoint refuses one). One fetch serves every job that wants the
// same token meanwhile. A 401 from the endpoint drops the token that was sent
// and the request is sent once more with a fresh one.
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"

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
// A cached token is not handed out this close to its expiry.
inline constexpr std::chrono::seconds kTokenExpiryMargin{5};

struct OAuthToken {
  std::string access_token;
  std::string token_type;  // "Bearer" when the server gave none
  std::optional<std::chrono::steady_clock::time_point> expires;

  std::string Header() const { return token_type + " " + access_token; }
};

// OAuth client-credentials tokens, cached per (token URL, client ID, client
// secret, scope, audience), single-flight per key.
class OAuthTokenCache {
 public:
  // A usable token: the cached one, the one a running fetch brings, or a new
  // one. A fetch that fails is the error of every job that waited for it.
  // Errors: "获取令牌错误: ...".
  Result<OAuthToken> Token(const Context& ctx, const Auth& auth);
  // Drops access_token if it is still the cached one for auth's key.
  void Invalidate(const Auth& auth, const std::string& access_token);
  // Token requests sent so far (for tests).
  uint64_t Fetches() const;

 private:
  struct Entry {
    OAuthToken token;         // empty access_token: none
    bool fetching = false;    // one caller is fetching
    uint64_t generation = 0;  // counts finished fetches
    Error last_error;         // of the last finished fetch, for its waiters
  };

  mutable std::mutex mu_;
  std::condition_variable_any cv_;        // a fetch finished
  std::map<std::string, Entry> entries_;  // guarded by mu_
  uint64_t fetches_ = 0;                  // guarded by mu_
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

 private:
  Context ctx_;
  Auth auth_;
  OAuthTokenCache& cache_;
  std::string sent_token_;  // the OAuth token on the request; empty: none
};

}  // namespace quillon::bll
