// OAuth client-credentials tokens for gateway calls.
//
// An OAuthProvider obtains an access token from the authorization server
// (form-encoded client_id, client_secret, audience, grant_type), keeps it
// until it expires and caches it per audience in a token file that only the
// owner may read (mode 0600). Invalidate() drops a token the gateway refused,
// so the next Token() fetches a fresh one.
// A failed fetch is answered from memory, without asking the server again,
// until a back-off delay has passed (100 ms doubling up to 5 s, with jitter;
// reset by a successful fetch), so an outage of the token endpoint does not
// become a request storm. Error texts carry at most kMaxTextBytes of the body.
// Thread-safe: one mutex guards the token, and at most one fetch runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/zeebe/client_options.h"

namespace quillon::zeebe {

struct OAuthToken {
  std::string access_token;
  std::string token_type;   // "Bearer" when the server gave none
  int64_t expiry_unix = 0;  // seconds; 0: unknown, kept until refused

  // The value of the authorization metadata: "<type> <token>".
  std::string Header() const { return token_type + " " + access_token; }
};

class OAuthProvider {
 public:
  // Checks the settings; gateway_address gives the default audience. Errors:
  // "could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount: ...",
  // "expected to find non-empty client id|client secret|audience",
  // "expected to find valid authz server URL '<url>': ...".
  static Result<std::unique_ptr<OAuthProvider>> New(OAuthOptions opts, const std::string& gateway_address);

  // A valid token: the one in memory, else the one in the token file, else a
  // new one, fetched within ctx.
  Result<OAuthToken> Token(const Context& ctx = Context());
  // Forgets access_token if it is still the current one.
  void Invalidate(const std::string& access_token);

  const std::string& audience() const { return audience_; }
  const std::string& cache_path() const { return cache_path_; }

 private:
  OAuthProvider() = default;
  Result<OAuthToken> Fetch(const Context& ctx);
  bool LoadCached(OAuthToken* out);
  void StoreCached(const OAuthToken& token);

  std::string client_id_;
  std::string client_secret_;
  std::string audience_;
  std::string url_;
  std::chrono::milliseconds request_timeout_{kDefaultAuthRequestTimeoutMs};
  std::string cache_path_;

  std::mutex mu_;
  OAuthToken token_;         // guarded by mu_; empty access_token: none
  bool cache_read_ = false;  // guarded by mu_
  // guarded by mu_: the last fetch error, repeated until retry_at_.
  Error last_error_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
};

// The default token file: $HOME/.quillon/credentials.
std::string DefaultTokenCachePath();

}  // namespace quillon::zeebe
