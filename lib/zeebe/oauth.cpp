/*
 * Obtains OAuth client-credentials tokens and hands them out from memory, from a per-audience
 * token file, or from a fresh fetch. Token, TokenNow and TokenOrWait first ask KnownLocked for an
 * answer that needs no fetch. Otherwise StartFlight launches a Flight on a new jthread. There
 * RunFlight reads the token file once, then calls Fetch, and publishes the outcome under mu_.
 * Blocking callers wait on flight_done_ for their own Flight, and TokenOrWait callbacks run after
 * the lock is released. A failed fetch sets a jittered back-off, during which the same error is
 * repeated without asking the server.
 */
#include "lib/zeebe/oauth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "lib/common/ascii.h"
#include "lib/common/text.h"
#include "lib/http/http.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/zeebe/internal/backoff.h"

namespace quillon::zeebe {
namespace {

// Seconds since the epoch that fit every sum made with them.
constexpr double kMaxSeconds = 1e15;

// A number of seconds from outside as int64, clamped to +-kMaxSeconds; NaN reads as 0.
int64_t ClampSeconds(double secs) {
  // secs != secs holds only for NaN, which the cast below could not convert.
  if (secs != secs) return 0;
  // Converting an out-of-range double to int64 is undefined, so the value is clamped first: 1e20
  // becomes 1e15.
  if (secs > kMaxSeconds) return static_cast<int64_t>(kMaxSeconds);
  if (secs < -kMaxSeconds) return -static_cast<int64_t>(kMaxSeconds);
  return static_cast<int64_t>(secs);
}

// A token response larger than this is not a token response.
constexpr size_t kMaxTokenResponseBytes = size_t{1} << 20;

// Wall-clock seconds, because expiries are stored in the token file as Unix time, which
// steady_clock cannot give.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Until when a token of the given lifetime, obtained at start, is handed
// out: up to kExpiryMargin before it expires, and a short-lived one for half
// its life, so that it is used rather than fetched again on every call.
SteadyTime RefreshAt(SteadyTime start, double lifetime_seconds) {
  const double margin = std::chrono::duration<double>(kExpiryMargin).count();
  // With the 10 s margin, a 3600 s token is used for 3590 s. A 15 s token, which is not above 20
  // s, is used for 7.5 s.
  const double use = lifetime_seconds > 2 * margin ? lifetime_seconds - margin : lifetime_seconds / 2;
  // Decades: for as long as the process runs (and no overflow of the time point).
  if (!(use < 1e9)) return SteadyTime::max();
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(use));
}

// The same for a token read back from the token file: only its expiry is known.
SteadyTime RefreshAtExpiry(int64_t expiry_unix) {
  // An expiry of 0 is unknown: the token is kept until the gateway refuses it.
  if (expiry_unix == 0) return SteadyTime::max();
  // The margin is counted here too: a token expiring 1000 s from now leaves 990 s.
  const int64_t left = expiry_unix - kExpiryMargin.count() - NowUnix();
  // An expired token, or one inside the margin, gives min, so RunFlight's now < refresh_at fails
  // and a fetch follows.
  if (left <= 0) return SteadyTime::min();
  // Over about 31 years counts as forever, which also keeps now() + seconds(left) from
  // overflowing.
  if (left > int64_t{1000000000}) return SteadyTime::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(left);
}

std::string NormaliseType(std::string type) {
  // "bearer" in any case, or an absent type, becomes "Bearer". Any other type is kept as given.
  if (type.empty() || EqualFoldAscii(type, "bearer")) return "Bearer";
  return type;
}

// Parses the URL with libcurl's URL API only to validate it, and accepts the http and https
// schemes alone. The unique_ptr frees the handle on every return.
Error CheckUrl(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return Error("out of memory");
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Error("missing scheme");
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return Error("unsupported scheme \"" + s + "\"");
  return Error();
}

// The token file: {"<audience>": {"access_token": .., "token_type": .., "expiry": <unix s>}}.
// A missing file reads as an empty object.
Error ReadCacheFile(const std::string& path, json::Value* out) {
  *out = json::Value(json::Object{});
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is not an error, and *out already holds the empty object. A parse
  // failure returns its error, while valid JSON that is not an object leaves the empty object.
  if (!in) return Error();
  std::stringstream ss;
  ss << in.rdbuf();
  json::Value v;
  if (Error err = json::Unmarshal(ss.str(), &v)) return err;
  if (v.is_object()) *out = std::move(v);
  return Error();
}

// Creates missing ancestors top-down, each with mode 0700, by recursing before its own mkdir. A
// path without a slash, or with one only at index 0, needs no directory. EEXIST is tolerated in
// case another process created it meanwhile.
Error MakeParentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return Error();
  const std::string dir = path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return Error();
  if (Error err = MakeParentDir(dir)) return err;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + dir + " failed");
  return Error();
}

// Writes the whole file anew with mode 0600: it holds secrets.
Error WriteCacheFile(const std::string& path, const std::string& text) {
  if (Error err = MakeParentDir(path)) return err;
  // Writes a temporary file named with the pid and renames it over the target. Readers then see
  // either the old file or the whole new one, and concurrent processes use different temporaries.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + tmp + " failed");
  // fchmod forces 0600 even when the temporary already existed, since open's mode applies only on
  // creation.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A failed or zero-byte write removes the temporary, so the old token file stays as it was.
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return Error("write " + tmp + " failed");
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Error("rename to " + path + " failed");
  }
  return Error();
}

}  // namespace

std::string DefaultTokenCachePath() {
  std::string home = ProcessEnv("HOME");
  // HOME wins. Without it, the password database gives the home directory. An empty result means
  // no token file, which LoadCached and StoreCached skip.
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return std::string();
  return home + "/.quillon/credentials";
}

Result<std::unique_ptr<OAuthProvider>> OAuthProvider::New(OAuthOptions opts, const std::string& gateway_address) {
  std::unique_ptr<OAuthProvider> p(new OAuthProvider());
  if (!opts.request_timeout.empty()) {
    auto ms = ParseUint(opts.request_timeout, 63);
    if (!ms.ok()) {
      return Wrap("could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount", ms.error());
    }
    // The HTTP client converts to nanoseconds: longer than a century is no limit.
    constexpr uint64_t kMaxMs = uint64_t{100} * 365 * 24 * 3600 * 1000;
    p->request_timeout_ =
        *ms > kMaxMs ? std::chrono::milliseconds(0) : std::chrono::milliseconds(static_cast<int64_t>(*ms));
  }
  if (opts.client_id.empty()) return Error("expected to find non-empty client id");
  if (opts.client_secret.empty()) return Error("expected to find non-empty client secret");
  // A missing audience is derived from the gateway address, and it is an error only if that also
  // yields nothing.
  if (opts.audience.empty()) opts.audience = AudienceFromAddress(gateway_address);
  if (opts.audience.empty()) return Error("expected to find non-empty audience");
  if (opts.authorization_server_url.empty()) opts.authorization_server_url = kDefaultAuthorizationServerUrl;
  if (Error err = CheckUrl(opts.authorization_server_url)) {
    return Wrap("expected to find valid authz server URL '" + opts.authorization_server_url + "'", err);
  }
  p->client_id_ = std::move(opts.client_id);
  p->client_secret_ = std::move(opts.client_secret);
  p->audience_ = std::move(opts.audience);
  p->url_ = std::move(opts.authorization_server_url);
  p->cache_path_ = opts.cache_path.empty() ? DefaultTokenCachePath() : std::move(opts.cache_path);
  return p;
}

OAuthProvider::~OAuthProvider() {
  // The thread is moved out under the lock but stopped and joined after the lock is released.
  // RunFlight takes mu_ to publish, so joining under the lock could deadlock.
  std::jthread fetcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fetcher = std::move(fetcher_);
  }
  // Ends a fetch in flight at once; the thread is joined as fetcher goes.
  fetcher.request_stop();
}

std::optional<Result<OAuthToken>> OAuthProvider::KnownLocked() const {
  const SteadyTime now = std::chrono::steady_clock::now();
  // An empty access_token means no token. A token is handed out only before refresh_at_.
  if (!token_.access_token.empty() && now < refresh_at_) return Result<OAuthToken>(token_);
  // While a flight runs, the old error is not repeated: callers wait for the new outcome instead.
  if (!flight_ && last_error_ && now < retry_at_) return Result<OAuthToken>(last_error_);
  return std::nullopt;
}

std::optional<Result<OAuthToken>> OAuthProvider::TokenNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return KnownLocked();
}

std::optional<Result<OAuthToken>> OAuthProvider::TokenOrWait(std::function<void(Result<OAuthToken>)> then) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto known = KnownLocked()) return known;
  // Single flight: a caller arriving during a fetch joins that flight's waiters rather than
  // starting another.
  if (!flight_) {
    if (Error err = StartFlight()) return Result<OAuthToken>(std::move(err));
  }
  flight_->waiters.push_back(std::move(then));
  return std::nullopt;
}

Result<OAuthToken> OAuthProvider::Token(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (auto known = KnownLocked()) return std::move(*known);
  if (!flight_) {
    if (Error err = StartFlight()) return err;
  }
  // The flight is held here, not looked up again: the provider forgets it
  // when it lands.
  const std::shared_ptr<Flight> flight = flight_;
  // The predicate checks this caller's own Flight. flight_ is reset on landing, and a newer flight
  // may already have started.
  const auto landed = [&flight] { return flight->done; };
  if (const auto deadline = ctx.Deadline()) {
    // condition_variable_any with a stop token also wakes when ctx is stopped. The wait ends at
    // the deadline, on stop, or when the flight lands.
    flight_done_.wait_until(lock, ctx.StopToken(), *deadline, landed);
  } else {
    flight_done_.wait(lock, ctx.StopToken(), landed);
  }
  // A flight that landed just as the deadline or stop came still wins over the context's error.
  if (flight->done) return flight->result;
  Error err = ctx.Err();
  // A stop that leaves no error on ctx is reported as canceled.
  if (!err) err = Error("context canceled", std::string(kCanceledKind));
  return Wrap("oauth2: cannot fetch token", err);
}

Error OAuthProvider::StartFlight() {
  auto flight = std::make_shared<Flight>();
  // Only the first flight reads the token file. Later ones go straight to the endpoint, because
  // Invalidate sets cache_read_ too.
  const bool read_cache = !cache_read_;
  // The thread of the last flight has published its result and is ending:
  // the new one joins it, so no caller waits for that.
  std::jthread previous = std::move(fetcher_);
  try {
    fetcher_ = std::jthread([this, flight, read_cache, previous = std::move(previous)](std::stop_token stop) mutable {
      if (previous.joinable()) previous.join();
      RunFlight(flight, read_cache, stop);
    });
  } catch (const std::system_error& e) {
    return Error(CutText(std::string("oauth2: cannot fetch token: cannot start a thread: ") + e.what()));
  }
  // The flags change only after the thread started, so a failed start leaves the state as it was
  // and the next call tries again.
  cache_read_ = true;
  flight_ = std::move(flight);
  return Error();
}

void OAuthProvider::RunFlight(const std::shared_ptr<Flight>& flight, bool read_cache, const std::stop_token& stop) {
  Result<OAuthToken> result{Error("no token")};
  SteadyTime refresh_at{};
  bool cached = false;
  if (read_cache) {
    OAuthToken t;
    if (LoadCached(&t)) {
      refresh_at = RefreshAtExpiry(t.expiry_unix);
      // A cached token counts only while it is outside the margin. Otherwise the flight fetches
      // anyway.
      cached = std::chrono::steady_clock::now() < refresh_at;
      if (cached) result = std::move(t);
    }
  }
  double lifetime = 0;
  if (!cached) {
    auto [ctx, cancel] = WithCancel(Context());
    // A stop request on the jthread, as the destructor makes, cancels the context passed to Fetch
    // and ends the HTTP request.
    std::stop_callback on_stop(stop, cancel);
    const SteadyTime start = std::chrono::steady_clock::now();
    result = Fetch(ctx, &lifetime);
    if (result.ok()) {
      // An expires_in of 0 or none keeps the token until it is refused.
      refresh_at = lifetime > 0 ? RefreshAt(start, lifetime) : SteadyTime::max();
      // Written before the flight lands, so that the next flight's write
      // never comes first.
      StoreCached(*result);
    }
  }

  std::unique_lock<std::mutex> lock(mu_);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (result.ok()) {
    token_ = *result;
    refresh_at_ = refresh_at;
    backoff_ = std::chrono::milliseconds(0);
    last_error_ = Error();
  } else if (!stop.stop_requested()) {
    // The back-off grows with each consecutive failure and is reset by the next success.
    backoff_ = internal::NextBackoff(backoff_);
    last_error_ = result.error();
    retry_at_ = now + internal::Jitter(backoff_);
  }
  flight->result = std::move(result);
  flight->done = true;
  // Waiters are taken and flight_ is reset under the lock but called after unlock, so a callback
  // may take mu_ again, for example through TokenNow.
  std::vector<std::function<void(Result<OAuthToken>)>> waiters = std::move(flight->waiters);
  flight_.reset();
  flight_done_.notify_all();
  lock.unlock();
  for (auto& then : waiters) then(flight->result);
}

void OAuthProvider::Invalidate(const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mu_);
  // The token is compared by value, so refusing an old token never drops a newer one fetched
  // since.
  if (token_.access_token == access_token) {
    token_ = OAuthToken{};
    cache_read_ = true;  // the file holds the same refused token
  }
}

Result<OAuthToken> OAuthProvider::Fetch(const Context& ctx, double* lifetime_seconds) {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = http::EncodeQuery({{"client_id", client_id_},
                                {"client_secret", client_secret_},
                                {"audience", audience_},
                                {"grant_type", "client_credentials"}});
  req.timeout = request_timeout_;
  req.max_body = kMaxTokenResponseBytes;
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) return Error(CutText("oauth2: cannot fetch token: " + resp.error().message()));
  if (resp->status < 200 || resp->status > 299) {
    return Error("oauth2: cannot fetch token: status " + std::to_string(resp->status) +
                 "\nResponse: " + CutText(resp->body));
  }
  json::Value v;
  if (Error err = json::Unmarshal(resp->body, &v)) return Wrap("oauth2: cannot parse token response", err);
  const json::Value* access = v.Find("access_token");
  // A missing, non-string or empty access_token fails the whole response.
  if (access == nullptr || !access->is_string() || access->as_string().empty()) {
    return Error("oauth2: server response missing access_token");
  }
  OAuthToken t;
  t.access_token = access->as_string();
  if (const json::Value* type = v.Find("token_type"); type != nullptr && type->is_string()) {
    t.token_type = type->as_string();
  }
  t.token_type = NormaliseType(t.token_type);
  // expires_in may be a number or a numeric string. A non-numeric string parses as 0 and, like any
  // non-positive value, leaves the expiry unknown and the lifetime at 0.
  if (const json::Value* exp = v.Find("expires_in"); exp != nullptr) {
    double secs = 0;
    if (exp->is_number()) secs = exp->as_number();
    if (exp->is_string()) secs = std::strtod(exp->as_string().c_str(), nullptr);
    if (secs > 0) {
      // Example: expires_in 3600 gives expiry now+3600 and a lifetime of 3600 s.
      t.expiry_unix = NowUnix() + ClampSeconds(secs);
      *lifetime_seconds = std::min(secs, kMaxSeconds);
    }
  }
  return t;
}

bool OAuthProvider::LoadCached(OAuthToken* out) {
  if (cache_path_.empty()) return false;
  json::Value file;
  // Any read or parse error means no cached token, and a fetch follows.
  if (ReadCacheFile(cache_path_, &file)) return false;
  const json::Value* entry = file.Find(audience_);
  if (entry == nullptr || !entry->is_object()) return false;
  const json::Value* access = entry->Find("access_token");
  const json::Value* type = entry->Find("token_type");
  const json::Value* expiry = entry->Find("expiry");
  if (access == nullptr || !access->is_string()) return false;
  out->access_token = access->as_string();
  out->token_type = NormaliseType(type != nullptr && type->is_string() ? type->as_string() : std::string());
  // A missing or non-numeric expiry reads as 0, unknown.
  out->expiry_unix = expiry != nullptr && expiry->is_number() ? ClampSeconds(expiry->as_number()) : 0;
  return true;
}

void OAuthProvider::StoreCached(const OAuthToken& token) {
  if (cache_path_.empty()) return;
  json::Value root;
  // An unreadable file is replaced.
  if (ReadCacheFile(cache_path_, &root)) root = json::Value(json::Object{});
  json::Object entry;
  entry["access_token"] = json::Value(token.access_token);
  entry["token_type"] = json::Value(token.token_type);
  entry["expiry"] = json::Value(token.expiry_unix);
  // Only this audience's entry is replaced, so tokens cached for other audiences survive the
  // rewrite.
  root.as_object()[audience_] = json::Value(std::move(entry));
  auto text = json::Marshal(root);
  if (!text.ok()) return;
  // A token that cannot be cached still works for this process.
  (void)WriteCacheFile(cache_path_, *text);
}

}  // namespace quillon::zeebe
