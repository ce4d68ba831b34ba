/*
 * Handles authentication for outgoing HTTP requests. ParseAuth reads a job's auth object into an
 * Auth, and Authorizer applies it to a request: basic, bearer and API-key credentials go in
 * directly, while OAuth2 client credentials go through a token. Tokens come from OAuthTokenCache,
 * keyed by every credential field. For each key only one fetch (a Flight) runs at a time. Callers
 * that arrive meanwhile wait on it, blocking on a condition variable or seated as loop-bound
 * AsyncWaiters, and Land hands the result to all of them. Entries sit in an LRU list capped by
 * count and bytes, and mu_ guards that state. A 401 on a sent token invalidates it and the request
 * is sent once more.
 */
#include "internal/app/bll/b_auth.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "lib/common/ascii.h"
#include "lib/common/base64.h"
#include "lib/common/mask.h"
#include "lib/common/text.h"
#include "lib/flow/secrets.h"
#include "lib/http/async.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/loop/await.h"

namespace quillon::bll {
namespace {

// Most of an error response of the token endpoint kept in the message.
constexpr size_t kMaxTokenErrorBody = 1024;

// The member name (exact match first, then without regard to case), or null.
const json::Value* Member(const json::Object& obj, std::string_view name) {
  // The exact lookup runs first, so with both "Type" and "type" present, asking for "type" gets
  // the exact key.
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
      // An absent or null optional member yields "" with no error. Only the first problem is kept,
      // and later reads still return values.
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

// The client secret is part of the key: a model that knows only the client
// ID must not be handed a token that another model's secret obtained.
std::string CacheKey(const Auth& a) {
  // Lengths first, so that no two different tuples give the same key.
  std::string key;
  // The length prefix keeps split points apart: ("a","bc") becomes "1:a2:bc" while ("ab","c")
  // becomes "2:ab1:c".
  for (const std::string* part : {&a.token_url, &a.client_id, &a.client_secret, &a.scope, &a.audience}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

}  // namespace

namespace {

http::Request TokenRequest(const Auth& auth) {
  std::map<std::string, std::string> form{
      {"grant_type", "client_credentials"}, {"client_id", auth.client_id}, {"client_secret", auth.client_secret}};
  // Scope and audience are sent only when they are non-empty.
  if (!auth.scope.empty()) form.emplace("scope", auth.scope);
  if (!auth.audience.empty()) form.emplace("audience", auth.audience);
  http::Request req;
  req.method = "POST";
  req.url = auth.token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = http::EncodeQuery(form);
  req.timeout = kTokenRequestTimeout;
  req.max_body = kMaxTokenResponseBytes;
  return req;
}

// The token endpoint's answer read as a token.
Result<OAuthToken> TokenFrom(const Context& ctx, const Auth& auth, const Result<http::Response>& resp) {
  // A transport failure is wrapped without the URL or status, since there is no response to
  // describe.
  if (!resp.ok()) return Wrap("获取令牌错误", resp.error());
  // Masked before they are cut: an endpoint may echo the client secret.
  const std::string where = "POST \"" + MaskedCut(ctx, auth.token_url, 1024) + "\"";
  // Any status outside 200–299 is an error. The masked body is cut to kMaxTokenErrorBody bytes.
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
  // A missing type, or "bearer" in any case, becomes "Bearer"; any other type is kept as the
  // server sent it.
  if (t.token_type.empty() || EqualFoldAscii(t.token_type, "bearer")) t.token_type = "Bearer";
  if (const json::Value* exp = v.Find("expires_in"); exp != nullptr) {
    double secs = 0;
    if (exp->is_number()) secs = exp->as_number();
    // strtod yields 0 for text it cannot read, and zero, negative or NaN lifetimes leave expires
    // unset. Such a token is reused until it is invalidated.
    if (exp->is_string()) secs = std::strtod(exp->as_string().c_str(), nullptr);
    // Up to a year; longer (or nonsense) reads as a year.
    constexpr double kMaxSeconds = 365.0 * 24 * 3600;
    if (secs > 0) {
      // Written as !(secs <= max) so that infinity is also capped to a year.
      if (!(secs <= kMaxSeconds)) secs = kMaxSeconds;
      t.expires = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    }
  }
  return t;
}

// A caller's wait for another's fetch ended by its own context.
Error WaitEnded(const Context& ctx) {
  // The wait may end before ctx reports an error, so a canceled-kind error stands in.
  return Wrap("获取令牌错误", ctx.Err() ? ctx.Err() : Error("context canceled", std::string(kCanceledKind)));
}

Error LoopStopped() { return Wrap("获取令牌错误", Error("event loop stopped", std::string(kCanceledKind))); }

}  // namespace

Result<OAuthToken> FetchToken(const Context& ctx, const Auth& auth) {
  return TokenFrom(ctx, auth, http::Do(ctx, TokenRequest(auth)));
}

void FetchTokenAsync(loop::Loop& loop, const Context& ctx, const Auth& auth, TokenDone done) {
  // ctx and auth are captured by value because the callback runs later on the loop.
  http::Start(loop, ctx, TokenRequest(auth),
              [ctx, auth, done = std::move(done)](Result<http::Response> resp) { done(TokenFrom(ctx, auth, resp)); });
}

namespace {

bool HasHeader(const http::HeaderList& headers, std::string_view name) {
  // Both sides are canonicalised, so "authorization" matches "Authorization".
  const std::string canonical = http::CanonicalHeaderKey(name);
  for (const auto& [n, v] : headers) {
    if (http::CanonicalHeaderKey(n) == canonical) return true;
  }
  return false;
}

// Sets (or replaces) the Authorization header.
void SetAuthorization(http::HeaderList* headers, std::string value) {
  for (auto& [n, v] : *headers) {
    // Only the first matching header is replaced.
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

void Remember(const Context& ctx, std::string_view value) {
  // Contexts that carry no job secrets record nothing.
  if (flow::JobSecrets* secrets = flow::SecretsOf(ctx); secrets != nullptr) secrets->Add(value);
}

}  // namespace

Result<Auth> ParseAuth(const json::Value& value, const Context& ctx) {
  Auth auth;
  // A null value means no authentication and gives a default Auth.
  if (value.is_null()) return auth;
  if (!value.is_object()) return Error("auth: must be an object");
  Reader r{value.as_object(), Error()};
  const std::string type = r.Text("type");
  // A missing or non-string type ends parsing before any type-specific member is read.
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
    // The placement check runs only if the reads succeeded. in_query is still set, but the result
    // is discarded on error.
    if (!r.err && !EqualFoldAscii(in, "header") && !EqualFoldAscii(in, "query")) {
      r.err = Error("auth.in: must be \"header\" or \"query\", got \"" + MaskedCut(ctx, in, 256) + "\"");
    }
    auth.in_query = EqualFoldAscii(in, "query");
    if (!r.err && auth.name.empty()) r.err = Error("auth.name: empty");
    // Header names must be HTTP tokens; query names are not checked because AppendQuery escapes
    // them.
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
    // clientId and clientSecret must be present strings but may be empty; only tokenUrl is refused
    // when it is empty.
    if (!r.err && auth.token_url.empty()) r.err = Error("auth.tokenUrl: empty");
  } else {
    return Error("auth.type: unknown type \"" + MaskedCut(ctx, type, 256) +
                 "\" (basic, bearer, apiKey or oauth2ClientCredentials)");
  }
  if (r.err) return r.err;
  return auth;
}

OAuthTokenCache::OAuthTokenCache(Options options)
    : fetch_(options.fetch ? std::move(options.fetch) : FetchToken),
      fetch_async_(options.fetch_async ? std::move(options.fetch_async) : FetchTokenAsync),
      now_(options.now ? std::move(options.now) : Clock::now) {}

bool OAuthTokenCache::Reusable(const Entry& e) const {
  // A token without reuse_until stays reusable until Invalidate clears it.
  return !e.token.access_token.empty() && (!e.reuse_until || now_() < *e.reuse_until);
}

std::shared_ptr<OAuthTokenCache::Entry> OAuthTokenCache::Use(const std::string& key) {
  if (auto it = index_.find(key); it != index_.end()) {
    // A hit moves to the front, so the back of lru_ is always the least recently used entry.
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  auto e = std::make_shared<Entry>();
  e->key = key;
  lru_.push_front(e);
  e->pos = lru_.begin();
  index_.emplace(e->key, e->pos);
  Count(*e);
  return e;
}

void OAuthTokenCache::Count(Entry& e) {
  bytes_ -= e.bytes;
  // The size charged is a fixed overhead plus the key, token and type lengths. bytes_ has the old
  // charge removed before the new one is added.
  e.bytes = kTokenCacheEntryOverhead + e.key.size() + e.token.access_token.size() + e.token.token_type.size();
  bytes_ += e.bytes;
}

void OAuthTokenCache::Erase(Entry& e) {
  bytes_ -= e.bytes;
  e.bytes = 0;
  index_.erase(e.key);
  lru_.erase(e.pos);  // may destroy e
}

// An entry with a flight or waiters is never erased: its fetcher and waiters
// Release it themselves when they are done.
void OAuthTokenCache::Release(Entry& e) {
  // Once nobody uses it, an entry is dropped if it holds no reusable token or is alone larger than
  // the byte cap. Then the totals are trimmed.
  if (e.flight == nullptr && e.waiters == 0 && (!Reusable(e) || e.bytes > kMaxTokenCacheBytes)) Erase(e);
  Trim();
}

void OAuthTokenCache::Trim() {
  auto it = lru_.end();
  // The walk goes from the least recently used end. In-use entries are stepped over, and the loop
  // stops at the front even if the caps are still exceeded.
  while ((lru_.size() > kMaxTokenCacheEntries || bytes_ > kMaxTokenCacheBytes) && it != lru_.begin()) {
    auto victim = std::prev(it);
    if ((*victim)->flight != nullptr || (*victim)->waiters > 0) {
      it = victim;  // in use: kept
      continue;
    }
    Erase(**victim);
  }
}

Result<OAuthToken> OAuthTokenCache::Token(const Context& ctx, const Auth& auth) {
  const std::string key = CacheKey(auth);
  std::unique_lock<std::mutex> lock(mu_);
  // Held, not borrowed from the map: whatever happens to the cache meanwhile,
  // a waiter's entry and flight stay where they are.
  std::shared_ptr<Entry> e;
  for (;;) {
    // This is a loop because an abandoned flight sends its waiters back to look again.
    e = Use(key);
    if (Reusable(*e)) return e->token;
    if (e->flight == nullptr) break;
    // Another job is fetching this token: wait for it, within ctx.
    std::shared_ptr<Flight> flight = e->flight;
    auto landed = [&] { return flight->done; };
    ++e->waiters;
    ++waiters_;
    const std::optional<Clock::time_point> deadline = ctx.Deadline();
    const bool ok =
        deadline ? cv_.wait_until(lock, ctx.StopToken(), *deadline, landed) : cv_.wait(lock, ctx.StopToken(), landed);
    // The counts drop before Release so that it sees whether anyone else still uses the entry.
    --e->waiters;
    --waiters_;
    if (!ok) {
      Release(*e);
      return WaitEnded(ctx);
    }
    if (!flight->abandoned) {
      Release(*e);
      // Its answer, even a token too short-lived to be handed out again.
      return flight->result;
    }
    // The fetcher was stopped without an answer: look again, maybe fetch here.
  }
  auto flight = std::make_shared<Flight>();
  e->flight = flight;
  ++fetches_;
  // The lock is not held during the fetch, so other keys and waiters proceed meanwhile.
  lock.unlock();

  // Whatever happens the flight must land, or its waiters would wait for ever.
  Result<OAuthToken> fresh = Error();
  // A throwing fetch is turned into an error, so the flight still lands.
  try {
    fresh = fetch_(ctx, auth);
  } catch (const std::exception& ex) {
    fresh = Error(std::string("获取令牌错误: ") + ex.what());
  }

  lock.lock();
  // A fetch that ctx ended says nothing about the server; the waiters try themselves.
  std::vector<Seated> seated = Land(*e, *flight, fresh, !fresh.ok() && ctx.Done());
  lock.unlock();
  // Notified after unlocking; each blocked waiter re-checks flight->done under the lock.
  cv_.notify_all();
  Resume(std::move(seated), *flight, auth);
  return fresh;
}

std::vector<OAuthTokenCache::Seated> OAuthTokenCache::Land(Entry& e, Flight& flight, const Result<OAuthToken>& fresh,
                                                           bool abandoned) {
  if (fresh.ok()) {
    e.token = *fresh;
    e.reuse_until.reset();
    if (fresh->expires) {
      // The margin, or half the lifetime when that is shorter.
      const Clock::duration lifetime = *fresh->expires - now_();
      e.reuse_until = *fresh->expires - std::min<Clock::duration>(kTokenExpiryMargin, lifetime / 2);
    }
    Count(e);
  }
  flight.done = true;
  flight.abandoned = abandoned;
  flight.result = fresh;
  // The waiters are moved out so that Resume can deliver to them after the lock is released.
  std::vector<Seated> seated = std::move(flight.waiters);
  flight.waiters.clear();
  for (auto& [w, seat] : seated) {
    // Counted seats are uncounted and cleared here, so a later Leave on them finds no flight and
    // changes nothing.
    if (seat->counted) {
      --e.waiters;
      --waiters_;
    }
    seat->flight.reset();
    seat->counted = false;
  }
  e.flight.reset();
  Release(e);
  return seated;
}

void OAuthTokenCache::Resume(std::vector<Seated> seated, const Flight& flight, const Auth& auth) {
  for (auto& [w, seat] : seated) {
    // Abandoned waiters are posted back to their own loop and join again, which may start a new
    // fetch there.
    if (!flight.abandoned) {
      // Its answer, even a token too short-lived to be handed out again.
      w->Deliver(flight.result);
      continue;
    }
    w->loop().Post([this, w = w, seat = seat, auth] {
      if (!w->finished()) Join(w, seat, auth);
    });
  }
}

void OAuthTokenCache::Token(loop::Loop& loop, const Context& ctx, const Auth& auth, TokenDone done) {
  // Calls from outside the loop are re-posted onto it. If the loop no longer accepts posts, the
  // caller gets LoopStopped at once.
  if (!loop.InLoop()) {
    auto call = [this, &loop, ctx, auth, done]() mutable { Token(loop, ctx, auth, std::move(done)); };
    if (!loop.Post(call)) done(LoopStopped());
    return;
  }
  auto seat = std::make_shared<Seat>();
  auto w = AsyncWaiter::Make(loop, ctx, [this, seat, done = std::move(done)](Result<OAuthToken> r) {
    // Leave removes the seat from any flight it still sits on, so a waiter that ends by its
    // context does not stay listed.
    Leave(*seat);
    done(std::move(r));
  });
  w->Arm(WaitEnded, LoopStopped);
  // A waiter already finished by Arm never joins.
  if (!w->finished()) Join(w, seat, auth);
}

void OAuthTokenCache::Join(const std::shared_ptr<AsyncWaiter>& w, const std::shared_ptr<Seat>& seat, const Auth& auth) {
  const std::string key = CacheKey(auth);
  std::unique_lock<std::mutex> lock(mu_);
  std::shared_ptr<Entry> e = Use(key);
  seat->entry = e;
  if (Reusable(*e)) {
    OAuthToken token = e->token;
    lock.unlock();
    w->Deliver(std::move(token));
    return;
  }
  if (e->flight != nullptr) {
    // Another job is fetching this token: wait for it, within the caller's context.
    seat->flight = e->flight;
    // Only waiters are counted, which keeps the entry from being trimmed while they wait.
    seat->counted = true;
    ++e->waiters;
    ++waiters_;
    e->flight->waiters.emplace_back(w, seat);
    return;
  }
  // Reached only when no flight is running, for example after an abandoned fetch; a caller whose
  // context has ended starts no new fetch.
  if (w->ctx().Done()) {
    // Asked again after an abandoned fetch, and given up meanwhile.
    Release(*e);
    lock.unlock();
    w->Finish(WaitEnded(w->ctx()));
    return;
  }
  auto flight = std::make_shared<Flight>();
  e->flight = flight;
  seat->flight = flight;
  // The fetching caller's own seat is on the flight but uncounted, so Land delivers to it like any
  // waiter.
  flight->waiters.emplace_back(w, seat);
  ++fetches_;
  lock.unlock();

  const Context ctx = w->ctx();
  // The flight must land however the fetch ends, or its waiters would wait for ever.
  auto land = [this, e, flight, ctx, auth](Result<OAuthToken> fresh) {
    std::unique_lock<std::mutex> relock(mu_);
    std::vector<Seated> seated = Land(*e, *flight, fresh, !fresh.ok() && ctx.Done());
    relock.unlock();
    cv_.notify_all();
    Resume(std::move(seated), *flight, auth);
  };
  try {
    fetch_async_(w->loop(), ctx, auth, land);
  } catch (const std::exception& ex) {
    // A synchronous throw from fetch_async_ still lands the flight, with an error.
    land(Error(std::string("获取令牌错误: ") + ex.what()));
  }
}

void OAuthTokenCache::Leave(Seat& seat) {
  std::lock_guard<std::mutex> lock(mu_);
  // No flight means the seat was already settled by Land.
  if (seat.flight == nullptr) return;
  auto& waiters = seat.flight->waiters;
  waiters.erase(
      std::remove_if(waiters.begin(), waiters.end(), [&](const Seated& s) { return s.second.get() == &seat; }),
      waiters.end());
  if (seat.counted) {
    --seat.entry->waiters;
    --waiters_;
  }
  seat.flight.reset();
  seat.counted = false;
  Release(*seat.entry);
}

void OAuthTokenCache::Invalidate(const Auth& auth, const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(CacheKey(auth));
  if (it == index_.end()) return;
  std::shared_ptr<Entry> e = *it->second;
  // Only the token that got the 401 is cleared; a newer token fetched meanwhile is kept.
  if (e->token.access_token != access_token) return;
  e->token = OAuthToken{};
  e->reuse_until.reset();
  Count(*e);
  Release(*e);
}

uint64_t OAuthTokenCache::Fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

size_t OAuthTokenCache::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

size_t OAuthTokenCache::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

size_t OAuthTokenCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

OAuthTokenCache& SharedTokenCache() {
  static OAuthTokenCache* cache = new OAuthTokenCache();  // never destroyed: jobs may outlive static destructors
  return *cache;
}

bool Authorizer::ApplyStatic(http::Request* req) {
  switch (auth_.type) {
    case Auth::Type::kNone:
      return false;
    case Auth::Type::kBasic: {
      Remember(ctx_, auth_.password);
      // An error page may echo the header's value.
      const std::string credentials = Base64(auth_.username + ":" + auth_.password);
      Remember(ctx_, credentials);
      // A caller-set Authorization header is left as it is, but the credentials are still
      // remembered for masking.
      if (!HasHeader(req->headers, "Authorization")) SetAuthorization(&req->headers, "Basic " + credentials);
      return false;
    }
    case Auth::Type::kBearer:
      Remember(ctx_, auth_.token);
      if (!HasHeader(req->headers, "Authorization")) SetAuthorization(&req->headers, "Bearer " + auth_.token);
      return false;
    case Auth::Type::kApiKey:
      Remember(ctx_, auth_.value);
      if (auth_.in_query) {
        req->url = AppendQuery(req->url, auth_.name, auth_.value);
        return false;
      }
      if (!HasHeader(req->headers, auth_.name)) req->headers.emplace_back(auth_.name, auth_.value);
      // Whichever value it has, the header stays with the endpoint's host.
      req->credential_headers.push_back(auth_.name);
      return false;
    case Auth::Type::kOAuth2:
      Remember(ctx_, auth_.client_secret);
      // True only for OAuth2 without a caller-set Authorization header, which tells Apply to fetch
      // a token.
      return !HasHeader(req->headers, "Authorization");
  }
  return false;
}

Error Authorizer::SetToken(http::Request* req, const Result<OAuthToken>& token) {
  if (!token.ok()) return token.error();
  Remember(ctx_, token->access_token);
  // Kept so that Refresh invalidates exactly the token this request carried.
  sent_token_ = token->access_token;
  SetAuthorization(&req->headers, token->Header());
  return Error();
}

bool Authorizer::Refresh(const Result<http::Response>& resp) {
  // A retry happens only on a 401 after this authorizer set a token. Clearing sent_token_ means a
  // second 401 is not retried again.
  if (!resp.ok() || resp->status != 401 || sent_token_.empty()) return false;
  cache_.Invalidate(auth_, sent_token_);
  sent_token_.clear();
  return true;
}

Error Authorizer::Apply(http::Request* req) {
  if (!ApplyStatic(req)) return Error();
  return SetToken(req, cache_.Token(ctx_, auth_));
}

Result<http::Response> Authorizer::Send(http::Request& req) {
  Result<http::Response> resp = http::Do(ctx_, req);
  if (!Refresh(resp)) return resp;
  Result<OAuthToken> token = cache_.Token(ctx_, auth_);
  // If no new token can be had, the original 401 response is returned.
  if (!token.ok()) return resp;
  (void)SetToken(&req, token);
  return http::Do(ctx_, req);
}

Task<Result<OAuthToken>> Authorizer::AwaitToken(loop::Loop& loop) {
  // Capturing by reference is fine because the callback completes before this coroutine resumes.
  co_return co_await loop::AwaitCallback<Result<OAuthToken>>(
      loop, [&](std::function<void(Result<OAuthToken>)> done) { cache_.Token(loop, ctx_, auth_, std::move(done)); });
}

Task<Error> Authorizer::ApplyAsync(loop::Loop& loop, http::Request* req) {
  if (!ApplyStatic(req)) co_return Error();
  co_return SetToken(req, co_await AwaitToken(loop));
}

Task<Result<http::Response>> Authorizer::SendAsync(loop::Loop& loop, http::Request& req) {
  // Without a token nothing is sent again: the request moves to the transfer.
  loop::CallbackAwaiter<Result<http::Response>> sending =
      sent_token_.empty() ? http::DoAsync(loop, ctx_, std::move(req)) : http::DoAsync(loop, ctx_, req);
  Result<http::Response> resp = co_await sending;
  if (!Refresh(resp)) co_return resp;
  Result<OAuthToken> token = co_await AwaitToken(loop);
  if (!token.ok()) co_return resp;
  (void)SetToken(&req, token);
  // The response of the second send is returned as it is.
  co_return co_await http::DoAsync(loop, ctx_, req);
}

}  // namespace quillon::bll
