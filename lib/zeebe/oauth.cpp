#include "lib/zeebe/oauth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/common/ascii.h"
#include "lib/common/text.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/zeebe/internal/backoff.h"

namespace quillon::zeebe {
namespace {

// A token this close to its expiry is not sent any more.
constexpr int64_t kExpiryMarginSeconds = 10;

// Seconds since the epoch that fit every sum made with them.
constexpr double kMaxSeconds = 1e15;

// A number of seconds from outside as int64, clamped to +-kMaxSeconds; NaN reads as 0.
int64_t ClampSeconds(double secs) {
  if (secs != secs) return 0;
  if (secs > kMaxSeconds) return static_cast<int64_t>(kMaxSeconds);
  if (secs < -kMaxSeconds) return -static_cast<int64_t>(kMaxSeconds);
  return static_cast<int64_t>(secs);
}

// A token response larger than this is not a token response.
constexpr size_t kMaxTokenResponseBytes = size_t{1} << 20;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Usable(const OAuthToken& t) {
  return !t.access_token.empty() && (t.expiry_unix == 0 || t.expiry_unix - kExpiryMarginSeconds > NowUnix());
}

std::string NormaliseType(std::string type) {
  if (type.empty() || EqualFoldAscii(type, "bearer")) return "Bearer";
  return type;
}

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
  if (!in) return Error();
  std::stringstream ss;
  ss << in.rdbuf();
  json::Value v;
  if (Error err = json::Unmarshal(ss.str(), &v)) return err;
  if (v.is_object()) *out = std::move(v);
  return Error();
}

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
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + tmp + " failed");
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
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

Result<OAuthToken> OAuthProvider::Token(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Usable(token_)) return token_;
  if (!cache_read_) {
    cache_read_ = true;
    OAuthToken cached;
    if (LoadCached(&cached) && Usable(cached)) {
      token_ = cached;
      return token_;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (last_error_ && now < retry_at_) return last_error_;
  auto fresh = Fetch(ctx);
  if (!fresh.ok()) {
    // A fetch that ctx ended says nothing about the server.
    if (ctx.Done()) return fresh.error();
    backoff_ = internal::NextBackoff(backoff_);
    last_error_ = fresh.error();
    retry_at_ = now + internal::Jitter(backoff_);
    return fresh.error();
  }
  backoff_ = std::chrono::milliseconds(0);
  last_error_ = Error();
  token_ = *fresh;
  StoreCached(token_);
  return token_;
}

void OAuthProvider::Invalidate(const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_.access_token == access_token) {
    token_ = OAuthToken{};
    cache_read_ = true;  // the file holds the same refused token
  }
}

Result<OAuthToken> OAuthProvider::Fetch(const Context& ctx) {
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
  if (access == nullptr || !access->is_string() || access->as_string().empty()) {
    return Error("oauth2: server response missing access_token");
  }
  OAuthToken t;
  t.access_token = access->as_string();
  if (const json::Value* type = v.Find("token_type"); type != nullptr && type->is_string()) {
    t.token_type = type->as_string();
  }
  t.token_type = NormaliseType(t.token_type);
  if (const json::Value* exp = v.Find("expires_in"); exp != nullptr) {
    double secs = 0;
    if (exp->is_number()) secs = exp->as_number();
    if (exp->is_string()) secs = std::strtod(exp->as_string().c_str(), nullptr);
    if (secs > 0) t.expiry_unix = NowUnix() + ClampSeconds(secs);
  }
  return t;
}

bool OAuthProvider::LoadCached(OAuthToken* out) {
  if (cache_path_.empty()) return false;
  json::Value file;
  if (ReadCacheFile(cache_path_, &file)) return false;
  const json::Value* entry = file.Find(audience_);
  if (entry == nullptr || !entry->is_object()) return false;
  const json::Value* access = entry->Find("access_token");
  const json::Value* type = entry->Find("token_type");
  const json::Value* expiry = entry->Find("expiry");
  if (access == nullptr || !access->is_string()) return false;
  out->access_token = access->as_string();
  out->token_type = NormaliseType(type != nullptr && type->is_string() ? type->as_string() : std::string());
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
  root.as_object()[audience_] = json::Value(std::move(entry));
  auto text = json::Marshal(root);
  if (!text.ok()) return;
  // A token that cannot be cached still works for this process.
  (void)WriteCacheFile(cache_path_, *text);
}

}  // namespace quillon::zeebe
