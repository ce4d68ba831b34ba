// OAuth client-credentials tokens for gateway calls.
//
// An OAuthProvider obtains an access token from the authorization server
// (form-encoded client_id, client_secret, audience, grant_type), keeps it
// until shortly before it expires (kExpiryMargin; a token that lives no longer
// than twice that is used for half its life) and caches it per audience in a
// token file that only the owner may read (mode 0600). Invalidate() drops a
// token the gateway refused, so the next Token() fetches a fresh one.
//
// Fetches are single-flight: at most one runs at a time, on a thread of the
// provider, bounded by ZEEBE_AUTH_REQUEST_TIMEOUT and not by any caller. Every
// caller that needs a token meanwhile waits for that fetch, but only until
// its own context ends (deadline or stop), so a slow token endpoint never
// holds a call past its deadline. Callers that must not block take the
// answer as a callback instead (TokenOrWait) and bound their wait themselves. A failed fetch is answered from memory,
// without asking the server again, until a back-off delay has passed (100 ms
// doubling up to 5 s, with jitter; reset by a successful fetch), so an outage
// of the token endpoint does not become a request storm. Error texts carry
// at most kMaxTextBytes of the body.
// Thread-safe: one mutex guards the state; no lock is held across the fetch
// or the token file's reading and writing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// A token this close to its expiry is not sent any more.
inline constexpr std::chrono::seconds kExpiryMargin{10};

class OAuthProvider {
 public:
  // Checks the settings; gateway_address gives the default audience. Errors:
  // "could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount: ...",
  // "expected to find non-empty client id|client secret|audience",
  // "expected to find valid authz server URL '<url>': ...".
  static Result<std::unique_ptr<OAuthProvider>> New(OAuthOptions opts, const std::string& gateway_address);

  // Stops a fetch in flight and waits for its thread.
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  // A valid token: the one in memory, else the one in the token file, else a
  // new one. Waits for a fetch at most until ctx ends, then returns ctx's
  // error ("oauth2: cannot fetch token: context deadline exceeded").
  Result<OAuthToken> Token(const Context& ctx = Context());
  // What Token() would return, when that is known without waiting: the token
  // in memory, or the last fetch's error while its back-off lasts.
  std::optional<Result<OAuthToken>> TokenNow();
  // The same, or nullopt when a fetch must be waited for: it is started if
  // none is in flight, and then gets its outcome once, on the provider's
  // fetch thread, with no lock held. then must be quick and must not end
  // the provider (hand on what it holds rather than dropping it there).
  std::optional<Result<OAuthToken>> TokenOrWait(std::function<void(Result<OAuthToken>)> then);
  // Forgets access_token if it is still the current one.
  void Invalidate(const std::string& access_token);

  const std::string& audience() const { return audience_; }
  const std::string& cache_path() const { return cache_path_; }

 private:
  // One fetch (or the first read of the token file) and its outcome. Waiters
  // hold it by shared pointer: it outlives its place in the provider.
  struct Flight {
    bool done = false;  // guarded by the provider's mu_
    Result<OAuthToken> result{Error("no token yet")};
    // guarded by the provider's mu_: told the result when the flight lands.
    std::vector<std::function<void(Result<OAuthToken>)>> waiters;
  };

  OAuthProvider() = default;
  // Starts a flight on a new fetcher_; mu_ is held.
  Error StartFlight();
  // The answer that needs no flight (mu_ held).
  std::optional<Result<OAuthToken>> KnownLocked() const;
  // The flight's work, on fetcher_: the token file the first time, then the
  // endpoint; publishes the outcome under mu_.
  void RunFlight(const std::shared_ptr<Flight>& flight, bool read_cache, const std::stop_token& stop);
  // *lifetime_seconds: the token's expires_in, 0 when it gave none.
  Result<OAuthToken> Fetch(const Context& ctx, double* lifetime_seconds);
  bool LoadCached(OAuthToken* out);
  void StoreCached(const OAuthToken& token);

  std::string client_id_;
  std::string client_secret_;
  std::string audience_;
  std::string url_;
  std::chrono::milliseconds request_timeout_{kDefaultAuthRequestTimeoutMs};
  std::string cache_path_;

  std::mutex mu_;
  std::condition_variable_any flight_done_;  // a flight ended; waiters look at their Flight
  OAuthToken token_;                         // guarded by mu_; empty access_token: none
  // guarded by mu_: when token_ is no longer handed out.
  std::chrono::steady_clock::time_point refresh_at_{};
  bool cache_read_ = false;         // guarded by mu_
  std::shared_ptr<Flight> flight_;  // guarded by mu_; null: none in flight
  std::jthread fetcher_;            // guarded by mu_; runs the newest flight
  // guarded by mu_: the last fetch error, repeated until retry_at_.
  Error last_error_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
};

// The default token file: $HOME/.quillon/credentials.
std::string DefaultTokenCachePath();

}  // namespace quillon::zeebe
