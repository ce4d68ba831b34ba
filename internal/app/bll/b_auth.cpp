#include "internal/app/bll/b_auth.h"

#include <cstdlib>
#include <utility>

#include "lib/common/ascii.h"
#include "lib/common/mask.h"
#include "lib/common/text.h"
#include "lib/flow/secrets.h"
#include "lib/json/json.h"

namespace quillon::bll {
namespace {

// Most of an error response of the token endpoint kept in the message.
constexpr size_t kMaxTokenErrorBody = 1024;
// Past this many keys, entries without a usable token are dropped.
constexpr size_t kMaxCacheEntries = 1024;

// The member name (exact match first, then without regard to case), or null.
const json::Value* Member(const json::Object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->second;
  for (const auto& [key, value] : obj) {
    if (EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

struct Reader {
  const json::Object& obj;
  Error err;

  // A required text member; the first problem is kept.
  std::string Text(std::string_view name, bool required = true) {
    const json::Value* v = Member(obj, name);
    if (v == nullptr || v->is_null()) {
      if (required && !err) err = Error("auth." + std::string(name) + ": missing");
      return std::string();
    }
    if (!v->is_string()) {
      if (!err) err = Error("auth." + std::string(name) + ": must be a string");
      return std::string();
    }
    return v->as_string();
  }
};

bool Usable(const OAuthToken& t) {
  return !t.access_token.empty() && (!t.expires || std::chrono::steady_clock::now() + kTokenExpiryMargin < *t.expires);
}

// The client secret is part of the key: a model that knows only the client
// ID must not be handed a token that another model's secret obtained.
std::string CacheKey(const Auth& a) {
  // Lengths first, so that no two different tuples give the same key.
  std::string key;
  for (const std::string* part : {&a.token_url, &a.client_id, &a.client_secret, &a.scope, &a.audience}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

Result<OAuthToken> FetchToken(const Context& ctx, const Auth& auth) {
  std::map<std::string, std::string> form{
      {"grant_type", "client_credentials"}, {"client_id", auth.client_id}, {"client_secret", auth.client_secret}};
  if (!auth.scope.empty()) form.emplace("scope", auth.scope);
  if (!auth.audience.empty()) form.emplace("audience", auth.audience);
  http::Request req;
  req.method = "POST";
  req.url = auth.token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = http::EncodeQuery(form);
  req.timeout = kTokenRequestTimeout;
  req.max_body = kMaxTokenResponseBytes;
  Result<http::Response> resp = http::Do(ctx, req);
  if (!resp.ok()) return Wrap("获取令牌错误", resp.error());
  // Masked before they are cut: an endpoint may echo the client secret.
  const std::string where = "POST \"" + MaskedCut(ctx, auth.token_url, 1024) + "\"";
  if (resp->status < 200 || resp->status > 299) {
    return Error("获取令牌错误: " + where + ": status " + std::to_string(resp->status) + ": " +
                 MaskedCut(ctx, resp->body, kMaxTokenErrorBody));
  }
  json::Value v;
  if (json::Unmarshal(resp->body, &v) || !v.is_object()) {
    return Error("获取令牌错误: " + where + ": the response is not a JSON object");
  }
  const json::Value* access = v.Find("access_token");
  if (access == nullptr || !access->is_string() || access->as_string().empty()) {
    return Error("获取令牌错误: " + where + ": the response has no access_token");
  }
  OAuthToken t;
  t.access_token = access->as_string();
  if (const json::Value* type = v.Find("token_type"); type != nullptr && type->is_string()) {
    t.token_type = type->as_string();
  }
  if (t.token_type.empty() || EqualFoldAscii(t.token_type, "bearer")) t.token_type = "Bearer";
  if (const json::Value* exp = v.Find("expires_in"); exp != nullptr) {
    double secs = 0;
    if (exp->is_number()) secs = exp->as_number();
    if (exp->is_string()) secs = std::strtod(exp->as_string().c_str(), nullptr);
    // Up to a year; longer (or nonsense) reads as a year.
    constexpr double kMaxSeconds = 365.0 * 24 * 3600;
    if (secs > 0) {
      if (!(secs <= kMaxSeconds)) secs = kMaxSeconds;
      t.expires = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    }
  }
  return t;
}

bool HasHeader(const http::HeaderList& headers, std::string_view name) {
  const std::string canonical = http::CanonicalHeaderKey(name);
  for (const auto& [n, v] : headers) {
    if (http::CanonicalHeaderKey(n) == canonical) return true;
  }
  return false;
}

// Sets (or replaces) the Authorization header.
void SetAuthorization(http::HeaderList* headers, std::string value) {
  for (auto& [n, v] : *headers) {
    if (http::CanonicalHeaderKey(n) == "Authorization") {
      v = std::move(value);
      return;
    }
  }
  headers->emplace_back("Authorization", std::move(value));
}

// name=value appended to the URL's query, before any fragment.
std::string AppendQuery(const std::string& url, const std::string& name, const std::string& value) {
  std::string base = url;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  const auto question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size() && base.back() != '&') {
    base += '&';
  }
  return base + http::QueryEscape(name) + "=" + http::QueryEscape(value) + fragment;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void Remember(const Context& ctx, std::string_view value) {
  if (flow::JobSecrets* secrets = flow::SecretsOf(ctx); secrets != nullptr) secrets->Add(value);
}

}  // namespace

Result<Auth> ParseAuth(const json::Value& value, const Context& ctx) {
  Auth auth;
  if (value.is_null()) return auth;
  if (!value.is_object()) return Error("auth: must be an object");
  Reader r{value.as_object(), Error()};
  const std::string type = r.Text("type");
  if (r.err) return r.err;
  if (EqualFoldAscii(type, "basic")) {
    auth.type = Auth::Type::kBasic;
    auth.username = r.Text("username");
    auth.password = r.Text("password");
  } else if (EqualFoldAscii(type, "bearer")) {
    auth.type = Auth::Type::kBearer;
    auth.token = r.Text("token");
    if (!r.err && auth.token.empty()) r.err = Error("auth.token: empty");
  } else if (EqualFoldAscii(type, "apiKey")) {
    auth.type = Auth::Type::kApiKey;
    const std::string in = r.Text("in");
    auth.name = r.Text("name");
    auth.value = r.Text("value");
    if (!r.err && !EqualFoldAscii(in, "header") && !EqualFoldAscii(in, "query")) {
      r.err = Error("auth.in: must be \"header\" or \"query\", got \"" + MaskedCut(ctx, in, 256) + "\"");
    }
    auth.in_query = EqualFoldAscii(in, "query");
    if (!r.err && auth.name.empty()) r.err = Error("auth.name: empty");
    if (!r.err && !auth.in_query && !http::IsToken(auth.name)) {
      r.err = Error("auth.name: not a valid header name \"" + MaskedCut(ctx, auth.name, 256) + "\"");
    }
  } else if (EqualFoldAscii(type, "oauth2ClientCredentials")) {
    auth.type = Auth::Type::kOAuth2;
    auth.token_url = r.Text("tokenUrl");
    auth.client_id = r.Text("clientId");
    auth.client_secret = r.Text("clientSecret");
    auth.scope = r.Text("scope", false);
    auth.audience = r.Text("audience", false);
    if (!r.err && auth.token_url.empty()) r.err = Error("auth.tokenUrl: empty");
  } else {
    return Error("auth.type: unknown type \"" + MaskedCut(ctx, type, 256) +
                 "\" (basic, bearer, apiKey or oauth2ClientCredentials)");
  }
  if (r.err) return r.err;
  return auth;
}

Result<OAuthToken> OAuthTokenCache::Token(const Context& ctx, const Auth& auth) {
  const std::string key = CacheKey(auth);
  std::unique_lock<std::mutex> lock(mu_);
  if (entries_.size() >= kMaxCacheEntries && entries_.find(key) == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = (!it->second.fetching && !Usable(it->second.token)) ? entries_.erase(it) : std::next(it);
    }
  }
  Entry& e = entries_[key];  // map nodes stay where they are
  for (;;) {
    if (Usable(e.token)) return e.token;
    if (!e.fetching) break;
    // Another job is fetching this token: wait for it, within ctx.
    const uint64_t generation = e.generation;
    auto flight_done = [&] { return e.generation != generation; };
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, ctx.StopToken(), *deadline, flight_done);
    } else {
      cv_.wait(lock, ctx.StopToken(), flight_done);
    }
    if (Error err = ctx.Err()) return Wrap("获取令牌错误", err);
    if (Usable(e.token)) return e.token;
    if (e.last_error) return e.last_error;
    // The fetcher was stopped without an answer: fetch here.
  }
  e.fetching = true;
  ++fetches_;
  lock.unlock();
  Result<OAuthToken> fresh = FetchToken(ctx, auth);
  lock.lock();
  e.fetching = false;
  ++e.generation;
  e.last_error = Error();
  if (fresh.ok()) {
    e.token = *fresh;
  } else if (!ctx.Done()) {
    // A fetch that ctx ended says nothing about the server; the waiters try themselves.
    e.last_error = fresh.error();
  }
  cv_.notify_all();
  return fresh;
}

void OAuthTokenCache::Invalidate(const Auth& auth, const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(CacheKey(auth));
  if (it != entries_.end() && it->second.token.access_token == access_token) it->second.token = OAuthToken{};
}

uint64_t OAuthTokenCache::Fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

OAuthTokenCache& SharedTokenCache() {
  static OAuthTokenCache* cache = new OAuthTokenCache();  // never destroyed: jobs may outlive static destructors
  return *cache;
}

Error Authorizer::Apply(http::Request* req) {
  switch (auth_.type) {
    case Auth::Type::kNone:
      return Error();
    case Auth::Type::kBasic: {
      Remember(ctx_, auth_.password);
      // An error page may echo the header's value.
      const std::string credentials = Base64(auth_.username + ":" + auth_.password);
      Remember(ctx_, credentials);
      if (!HasHeader(req->headers, "Authorization")) SetAuthorization(&req->headers, "Basic " + credentials);
      return Error();
    }
    case Auth::Type::kBearer:
      Remember(ctx_, auth_.token);
      if (!HasHeader(req->headers, "Authorization")) SetAuthorization(&req->headers, "Bearer " + auth_.token);
      return Error();
    case Auth::Type::kApiKey:
      Remember(ctx_, auth_.value);
      if (auth_.in_query) {
        req->url = AppendQuery(req->url, auth_.name, auth_.value);
        return Error();
      }
      if (!HasHeader(req->headers, auth_.name)) req->headers.emplace_back(auth_.name, auth_.value);
      // Whichever value it has, the header stays with the endpoint's host.
      req->credential_headers.push_back(auth_.name);
      return Error();
    case Auth::Type::kOAuth2: {
      Remember(ctx_, auth_.client_secret);
      if (HasHeader(req->headers, "Authorization")) return Error();
      Result<OAuthToken> token = cache_.Token(ctx_, auth_);
      if (!token.ok()) return token.error();
      Remember(ctx_, token->access_token);
      sent_token_ = token->access_token;
      SetAuthorization(&req->headers, token->Header());
      return Error();
    }
  }
  return Error();
}

Result<http::Response> Authorizer::Send(http::Request& req) {
  Result<http::Response> resp = http::Do(ctx_, req);
  if (!resp.ok() || resp->status != 401 || sent_token_.empty()) return resp;
  cache_.Invalidate(auth_, sent_token_);
  sent_token_.clear();
  Result<OAuthToken> token = cache_.Token(ctx_, auth_);
  if (!token.ok()) return resp;
  Remember(ctx_, token->access_token);
  SetAuthorization(&req.headers, token->Header());
  return http::Do(ctx_, req);
}

}  // namespace quillon::bll
