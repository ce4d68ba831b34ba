#include "lib/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>

#include "lib/common/ascii.h"
#include "lib/common/mask.h"
#include "lib/common/text.h"
#include "lib/http/internal/transfer.h"
#include "lib/http/url.h"

namespace quillon::http {
namespace {

using internal::AuthorityOf;
using internal::LowerScheme;
using internal::RedactUrl;

using internal::Abort;
using internal::CurlPtr;
using internal::Deadlines;
using internal::Exchange;
using internal::Failure;
using internal::HeaderLineList;
using internal::Hop;
using internal::Transfer;

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
// libcurl's receive buffer, allocated per transfer: its least size instead
// of 16 KiB (an exchange in flight then holds about 15 KiB instead of 20,
// most of it libcurl's own handle and connection). A large body takes more
// reads (64 MiB on loopback: about 0.25 s instead of 0.1 s).
constexpr long kReceiveBufferBytes = 1024;

bool StartsWithFold(std::string_view s, size_t pos, std::string_view prefix) {
  return pos <= s.size() && s.size() - pos >= prefix.size() && EqualFoldAscii(s.substr(pos, prefix.size()), prefix);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// True when s, from pos, matches ".*" (no line feed) followed by ";" or the end.
bool RestEndsOrSemicolon(std::string_view s, size_t pos) {
  for (size_t i = pos; i < s.size(); ++i) {
    if (s[i] == ';') return true;
    if (s[i] == '\n') return false;
  }
  return true;
}

// Unanchored, case-insensitive match of
// (application|text)/(<sub>|.*\+<sub>[|<sub>\-.*])(;|$)
bool MatchesMediaType(std::string_view s, std::string_view sub, bool allow_dash_suffix) {
  const std::string plus_sub = "+" + std::string(sub);
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j;
    if (StartsWithFold(s, i, "application/")) {
      j = i + 12;
    } else if (StartsWithFold(s, i, "text/")) {
      j = i + 5;
    } else {
      continue;
    }
    // <sub> directly, then ";" or the end.
    if (StartsWithFold(s, j, sub)) {
      size_t k = j + sub.size();
      if (k == s.size() || s[k] == ';') return true;
      if (allow_dash_suffix && s[k] == '-' && RestEndsOrSemicolon(s, k + 1)) return true;
    }
    // .*\+<sub>, then ";" or the end; "." does not match a line feed.
    for (size_t k = j; k < s.size() && s[k] != '\n'; ++k) {
      if (StartsWithFold(s, k, plus_sub)) {
        size_t e = k + plus_sub.size();
        if (e == s.size() || s[e] == ';') return true;
      }
    }
  }
  return false;
}

std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;  // written once, under g_init_once

// "POST" -> "Post", as error texts name the operation.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) out.push_back(LowerAscii(method[i]));
  return out;
}

// Parts of an error text, each cut so that a whole error text stays well
// under kMaxTextBytes however long the request's method or URL is.
constexpr size_t kMaxOpBytes = 256;
constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxReasonBytes = 1024;

// Each part is masked with ctx's masker before it is cut, so that a cut
// cannot leave part of a secret (an API key in the query) behind.
Error UrlError(const Context& ctx, std::string_view method, std::string_view url, std::string_view reason,
               std::string_view kind = {}) {
  std::string msg = MaskedCut(ctx, OpName(method), kMaxOpBytes);
  msg += " \"";
  msg += MaskedCut(ctx, RedactUrl(url), kMaxUrlBytes);
  msg += "\": ";
  msg += MaskedCut(ctx, reason, kMaxReasonBytes);
  return Error(std::move(msg), std::string(kind));
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// Headers that the transport writes itself; a caller's value is not sent.
bool IsTransportHeader(std::string_view canonical) {
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Trailer" ||
         canonical == "Host";
}

// A short reason for a failed transfer.
std::string Reason(CURL* h, CURLcode code, const char* errbuf, std::string_view url) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) return LowerFirstAscii(std::strerror(static_cast<int>(os_errno)));
      return "could not connect";
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string host = AuthorityOf(url);
      size_t colon = host.rfind(':');
      if (colon != std::string::npos) host.resize(colon);
      return "lookup " + host + ": no such host";
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy lookup failed";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme";
    case CURLE_GOT_NOTHING:
      return "empty reply from server";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response";
    default:
      break;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return LowerFirstAscii(errbuf);
  return LowerFirstAscii(curl_easy_strerror(code));
}

// The callbacks below are called from libcurl's C code: nothing may leave
// them as an exception. A failure is recorded in the exchange and the
// transfer is aborted by returning a short count (or non-zero for progress).

size_t OnBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->body_bytes += len;
  if (ex->discard) {
    if (ex->body.size() >= ex->keep) return len;
    try {
      ex->body.append(data, std::min(len, ex->keep - ex->body.size()));
    } catch (...) {
      ex->abort = Abort::kNoMemory;
      return 0;
    }
    return len;
  }
  if (ex->max_body > 0 && len > ex->max_body - ex->body.size()) {
    ex->abort = Abort::kBodyLimit;
    return 0;
  }
  try {
    ex->body.append(data, len);
  } catch (...) {
    ex->abort = Abort::kNoMemory;
    return 0;
  }
  return len;
}

void AddHeaderLine(Exchange* ex, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (interim or final) starts: keep only the last one's headers.
    ex->headers.clear();
    // "HTTP/1.1 404 Not Found": the reason phrase follows the second space.
    ex->reason.clear();
    if (size_t code = line.find(' '); code != std::string_view::npos) {
      if (size_t reason = line.find(' ', code + 1); reason != std::string_view::npos) {
        ex->reason = std::string(line.substr(reason + 1));
      }
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->header_bytes += len;
  if (ex->header_bytes > kMaxResponseHeaderBytes) {
    ex->abort = Abort::kHeaderLimit;
    return 0;
  }
  try {
    AddHeaderLine(ex, std::string_view(data, len));
  } catch (...) {
    ex->abort = Abort::kNoMemory;
    return 0;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->ctx->Cancelled()) {
    ex->abort = Abort::kCancelled;
    return 1;
  }
  return 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// The multi handle of this thread, kept for the thread's life: a new one for
// every request would cost its wake-up socket pair and set-up each time.
// Null when libcurl cannot make one (tried again on the next call).
CURLM* ThreadMulti() {
  thread_local MultiPtr multi;
  if (!multi) multi.reset(curl_multi_init());
  return multi.get();
}

// Sets transfer options and keeps the first failure: a request is never sent
// with a setting silently missing (an option this libcurl lacks, no memory).
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}

  template <typename T>
  OptionSetter& Set(CURLoption option, T value) {
    if (code_ == CURLE_OK) {
      code_ = curl_easy_setopt(h_, option, value);
      if (code_ != CURLE_OK) option_ = option;
    }
    return *this;
  }

  // "" when every option was set, else the reason.
  std::string Failure() const {
    if (code_ == CURLE_OK) return {};
    const curl_easyoption* info = curl_easy_option_by_id(option_);
    std::string name = info != nullptr ? std::string("CURLOPT_") + info->name : "option " + std::to_string(option_);
    return "cannot set " + name + ": " + LowerFirstAscii(curl_easy_strerror(code_));
  }

 private:
  CURL* h_;
  CURLcode code_ = CURLE_OK;
  CURLoption option_{};
};

// Runs one hop of t on the thread's multi handle, so that a stop of the
// context wakes the wait at once instead of at libcurl's next progress tick.
// A stopped ctx ends it with CURLE_ABORTED_BY_CALLBACK; multi_error is set
// when the multi interface itself failed.
CURLcode PerformHop(CURLM* multi, Transfer& t, std::string* multi_error) {
  const Context& ctx = t.ctx();
  CURL* easy = t.easy();
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    *multi_error = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};
  // Declared after detach: unregistered before the handle leaves the multi.
  std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (ctx.Cancelled()) {
      t.MarkCancelled();
      return CURLE_ABORTED_BY_CALLBACK;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      *multi_error = curl_multi_strerror(mc);
      return CURLE_FAILED_INIT;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    }
    if (running == 0) return CURLE_OK;
    // libcurl's own timers (connect, time limit) end the wait as needed.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      *multi_error = curl_multi_strerror(mc);
      return CURLE_FAILED_INIT;
    }
  }
}

// Validation: what can be checked before anything is sent (method, scheme,
// host, bytes of the URL).
Error Validate(const Context& ctx, const Request& request) {
  const std::string& method = request.method;
  const std::string& url = request.url;
  if (!IsToken(method)) return UrlError(ctx, method, url, "invalid method " + Quoted(method));
  // libcurl would guess a scheme for "example.com/x"; only http and https go out.
  std::string scheme = LowerScheme(url);
  if (scheme != "http" && scheme != "https") {
    return UrlError(ctx, method, url, "unsupported protocol scheme " + Quoted(scheme));
  }
  if (url.compare(scheme.size(), 3, "://") != 0 || url.size() == scheme.size() + 3 ||
      std::strchr("/?#", url[scheme.size() + 3]) != nullptr) {
    return UrlError(ctx, method, url, "no Host in request URL");
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return UrlError(ctx, method, url, "invalid control character or space in URL");
  }
  return Error();
}

const std::string* FindHeader(const HeaderList& headers, std::string_view key) {
  for (const auto& [k, v] : headers) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Header set-up: canonical names, checked names and values; of entries with
// the same canonical name the last value wins, at the place of the first.
// Then the defaults: User-Agent, and Accept from a JSON or XML Content-Type.
Result<HeaderList> OutgoingHeaders(const Context& ctx, const Request& request) {
  HeaderList headers;
  headers.reserve(request.headers.size() + 2);  // and the defaults
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return UrlError(ctx, request.method, request.url, "invalid header field name " + Quoted(name));
    std::string key = CanonicalHeaderKey(name);
    if (!IsValidHeaderValue(value)) {
      return UrlError(ctx, request.method, request.url, "invalid header field value for " + Quoted(key));
    }
    if (IsTransportHeader(key)) continue;
    bool replaced = false;
    for (auto& entry : headers) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) headers.emplace_back(std::move(key), value);
  }
  if (FindHeader(headers, "User-Agent") == nullptr) headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (FindHeader(headers, "Accept") == nullptr) {
    const std::string* ct = FindHeader(headers, "Content-Type");
    if (ct != nullptr && (IsJSONType(*ct) || IsXMLType(*ct))) headers.emplace_back("Accept", *ct);
  }
  return headers;
}

// key: canonical. extra: the request's credential_headers, in any case.
bool IsCredentialHeader(std::string_view key, const std::vector<std::string>& extra) {
  if (key == "Authorization" || key == "Cookie" || key == "Cookie2" || key == "Www-Authenticate") return true;
  return std::any_of(extra.begin(), extra.end(), [key](const std::string& name) { return EqualFoldAscii(name, key); });
}

// A list of header lines: each(line) calls line(a, b, c) once per line,
// whose text is a, b and c joined.
template <class Each>
HeaderLineList BuildLines(Each each) {
  size_t count = 0;
  size_t bytes = 0;
  each([&](std::string_view a, std::string_view b, std::string_view c) {
    ++count;
    bytes += a.size() + b.size() + c.size() + 1;
  });
  HeaderLineList list;
  list.nodes = std::make_unique<curl_slist[]>(count);
  list.text = std::make_unique<char[]>(bytes);
  char* out = list.text.get();
  size_t i = 0;
  each([&](std::string_view a, std::string_view b, std::string_view c) {
    list.nodes[i].data = out;
    list.nodes[i].next = i + 1 < count ? &list.nodes[i + 1] : nullptr;
    ++i;
    for (std::string_view part : {a, b, c}) {
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    *out++ = '\0';
  });
  return list;
}

// The header lines of the exchange: one per header (the first
// headers.size()), then the lines that keep libcurl from adding headers of
// its own.
HeaderLineList HeaderLines(const HeaderList& headers) {
  return BuildLines([&headers](auto line) {
    for (const auto& [k, v] : headers) line(k, v.empty() ? std::string_view(";") : std::string_view(": "), v);
    if (FindHeader(headers, "Accept") == nullptr) line("Accept:", "", "");
    if (FindHeader(headers, "Content-Type") == nullptr) line("Content-Type:", "", "");
    line("Expect:", "", "");
  });
}

// lines without the credential headers among the first header_lines (the
// hops after a redirect to another host).
HeaderLineList WithoutCredentials(const HeaderLineList& lines, size_t header_lines,
                                  const std::vector<std::string>& credential_headers) {
  return BuildLines([&](auto line) {
    size_t i = 0;
    for (const curl_slist* node = lines.head(); node != nullptr; node = node->next, ++i) {
      const std::string_view text(node->data);
      // Names are tokens: neither ':' nor ';' is part of one.
      if (i < header_lines && IsCredentialHeader(text.substr(0, text.find_first_of(":;")), credential_headers)) {
        continue;
      }
      line(text, "", "");
    }
  });
}

// Why a hop may not start (ctx stopped, a limit passed); an empty reason
// when it may. *timeout_ms is the time it has, 0 for no limit.
Failure TimeLeft(const Context& ctx, const Deadlines& limits, long* timeout_ms) {
  *timeout_ms = 0;
  if (ctx.Cancelled()) return {"context canceled", kCanceledKind};
  std::optional<SteadyClock::time_point> end = limits.Earliest();
  if (!end) return {};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - SteadyClock::now()).count();
  if (left <= 0) return limits.Passed();
  *timeout_ms = static_cast<long>(std::min<int64_t>(left, std::numeric_limits<long>::max()));
  return {};
}

// The options that change from hop to hop: URL, headers, method, body, time.
std::string SetHop(CURL* h, const Hop& hop, curl_slist* header_lines, long timeout_ms) {
  OptionSetter set(h);
  set.Set(CURLOPT_URL, hop.url.c_str())
      .Set(CURLOPT_HTTPHEADER, header_lines)
      .Set(CURLOPT_NOBODY, 0L)
      .Set(CURLOPT_HTTPGET, 1L)
      .Set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (hop.method == "HEAD") {
    set.Set(CURLOPT_NOBODY, 1L);
  } else if (hop.body != nullptr) {
    set.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()))
        .Set(CURLOPT_POSTFIELDS, hop.body->data())
        .Set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method != "GET") {
    set.Set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  set.Set(CURLOPT_TIMEOUT_MS, timeout_ms);
  return set.Failure();
}

std::string LimitText(std::string_view what, size_t limit) {
  return std::string(what) + " of " + std::to_string(limit) + " bytes";
}

// Why a hop's transfer failed.
Failure TransferFailure(CURL* h, const char* errbuf, const Exchange& ex, CURLcode code, const std::string& multi_error,
                        const Hop& hop, const Deadlines& limits) {
  switch (ex.abort) {
    case Abort::kBodyLimit:
      return {"response body exceeds the " + LimitText("limit", ex.max_body), {}};
    case Abort::kHeaderLimit:
      return {"response headers exceed the " + LimitText("limit", kMaxResponseHeaderBytes), {}};
    case Abort::kNoMemory:
      return {"out of memory while reading the response", {}};
    case Abort::kCancelled:
      return {"context canceled", kCanceledKind};
    case Abort::kNone:
      break;
  }
  if (!multi_error.empty()) return {LowerFirstAscii(multi_error), {}};
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return {"response body exceeds the " + LimitText("limit", ex.max_body), {}};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    std::optional<SteadyClock::time_point> end = limits.Earliest();
    if (end && SteadyClock::now() >= *end - std::chrono::milliseconds(5)) return limits.Passed();
    return {"connect timeout of 30s exceeded", {}};
  }
  return {Reason(h, code, errbuf, hop.url), {}};
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirect policy: turns hop into the request that follows a redirect to
// next, or fails. At most kMaxRedirects, to http and https only; 301/302/303
// turn every method but HEAD into a GET without body, 307/308 repeat the
// request as it was; credentials go only to the first host and its
// subdomains.
Error FollowRedirect(const Context& ctx, Hop& hop, long status, std::string next, const std::string& first_authority,
                     int redirects) {
  if (redirects >= kMaxRedirects) {
    return UrlError(ctx, hop.method, next, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  std::string next_scheme = LowerScheme(next);
  if (next_scheme != "http" && next_scheme != "https") {
    return UrlError(ctx, hop.method, next, "unsupported protocol scheme " + Quoted(next_scheme));
  }
  if (status != 307 && status != 308) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body = nullptr;
  }
  std::string next_authority = AuthorityOf(next);
  bool same_or_sub =
      next_authority == first_authority || (next_authority.size() > first_authority.size() &&
                                            next_authority.compare(next_authority.size() - first_authority.size(),
                                                                   std::string::npos, first_authority) == 0 &&
                                            next_authority[next_authority.size() - first_authority.size() - 1] == '.');
  if (!same_or_sub) hop.drop_credentials = true;
  hop.url = std::move(next);
  return Error();
}

}  // namespace

void Init() {
  std::call_once(g_init_once, [] { g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Response::Header(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperAscii(c) : LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool IsJSONType(std::string_view content_type) { return MatchesMediaType(content_type, "json", true); }
bool IsXMLType(std::string_view content_type) { return MatchesMediaType(content_type, "xml", false); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    out += std::to_string(mins % 60) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += fraction(secs_ns, 1000000000) + "s";
  return out;
}

Result<Response> Do(const Request& request) { return Do(Context(), request); }

Result<Response> Do(const Context& ctx, const Request& request) {
  Result<std::unique_ptr<Transfer>> opened = Transfer::Open(ctx, request);
  if (!opened.ok()) return opened.error();
  Transfer& transfer = **opened;
  CURLM* multi = ThreadMulti();
  for (;;) {
    if (Error err = transfer.PrepareHop()) return err;
    std::string multi_error;
    if (multi == nullptr) multi_error = "cannot create a transfer handle";
    CURLcode code = multi != nullptr ? PerformHop(multi, transfer, &multi_error) : CURLE_FAILED_INIT;
    if (std::optional<Result<Response>> result = transfer.FinishHop(code, multi_error)) return std::move(*result);
  }
}

namespace internal {

Failure Deadlines::Passed() const {
  if (ctx && (!own || *ctx <= *own)) return {"context deadline exceeded", kDeadlineExceededKind};
  return {"time limit of " + FormatDuration(timeout) + " exceeded", {}};
}

Result<std::unique_ptr<Transfer>> Transfer::Open(const Context& ctx, const Request& request) {
  Init();
  if (g_init_code != CURLE_OK) {
    return UrlError(ctx, request.method, request.url,
                    "libcurl initialisation failed: " + LowerFirstAscii(curl_easy_strerror(g_init_code)));
  }
  if (Error err = Validate(ctx, request)) return err;
  Result<HeaderList> headers = OutgoingHeaders(ctx, request);
  if (!headers.ok()) return headers.error();

  auto t = std::unique_ptr<Transfer>(new Transfer());
  t->lines_ = HeaderLines(*headers);
  t->header_lines_ = headers->size();
  t->limits_.timeout = request.timeout;
  if (request.timeout.count() > 0) t->limits_.own = SteadyClock::now() + request.timeout;
  t->limits_.ctx = ctx.Deadline();
  t->hop_ = Hop{request.method, request.url, request.body ? &*request.body : nullptr, false};
  static const std::string kEmpty;
  // POST, PUT and PATCH without a body still announce an empty one.
  if (t->hop_.body == nullptr && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
    t->hop_.body = &kEmpty;
  }
  t->first_authority_ = AuthorityOf(request.url);
  t->credential_headers_ = &request.credential_headers;

  t->easy_.reset(curl_easy_init());
  if (!t->easy_) return UrlError(ctx, request.method, request.url, "cannot create a transfer handle");
  t->exchange_.ctx = &ctx;
  t->exchange_.max_body = request.max_body;
  t->exchange_.discard = request.discard_body;
  t->exchange_.keep = request.keep_body_prefix;
  OptionSetter set(t->easy_.get());
  set.Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_ERRORBUFFER, t->errbuf_)
      .Set(CURLOPT_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      // Redirects are followed here, not by libcurl, so that the method
      // change and the scheme check apply to every hop.
      .Set(CURLOPT_FOLLOWLOCATION, 0L)
      .Set(CURLOPT_FORBID_REUSE, 1L)
      .Set(CURLOPT_FRESH_CONNECT, 1L)
      // Every request resolves its host anew, although the multi handle lives on.
      .Set(CURLOPT_DNS_CACHE_TIMEOUT, 0L)
      .Set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)
      .Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes)
      .Set(CURLOPT_TCP_KEEPALIVE, 1L)
      .Set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)
      .Set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)
      .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .Set(CURLOPT_COOKIEFILE, "")  // cookie engine on, in memory, this handle only
      .Set(CURLOPT_WRITEFUNCTION, &OnBody)
      .Set(CURLOPT_WRITEDATA, &t->exchange_)
      .Set(CURLOPT_HEADERFUNCTION, &OnHeader)
      .Set(CURLOPT_HEADERDATA, &t->exchange_)
      .Set(CURLOPT_NOPROGRESS, 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, &OnProgress)
      .Set(CURLOPT_XFERINFODATA, &t->exchange_);
  // A declared length over the limit fails before the body is read.
  if (request.max_body > 0 && !request.discard_body) {
    set.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  if (std::string failure = set.Failure(); !failure.empty()) return UrlError(ctx, request.method, request.url, failure);
  return t;
}

Result<std::unique_ptr<Transfer>> Transfer::Open(const Context& ctx, Request&& request) {
  Result<std::unique_ptr<Transfer>> opened = Open(ctx, static_cast<const Request&>(request));
  if (!opened.ok()) return opened;
  Transfer& t = **opened;
  if (request.body.has_value() && t.hop_.body == &*request.body) {
    t.own_body_ = std::move(request.body);
    t.hop_.body = &*t.own_body_;
  }
  t.own_credential_headers_ = std::move(request.credential_headers);
  t.credential_headers_ = &t.own_credential_headers_;
  return opened;
}

Error Transfer::PrepareHop() {
  exchange_.Reset();
  errbuf_[0] = '\0';
  long timeout_ms = 0;
  if (Failure stop = TimeLeft(*exchange_.ctx, limits_, &timeout_ms); !stop.reason.empty()) {
    return Fail(stop.reason, stop.kind);
  }
  HeaderLineList dropped;
  if (hop_.drop_credentials) dropped = WithoutCredentials(lines_, header_lines_, *credential_headers_);
  // A new list replaces the old one only after the handle points at it.
  if (std::string failure =
          SetHop(easy_.get(), hop_, hop_.drop_credentials ? dropped.head() : lines_.head(), timeout_ms);
      !failure.empty()) {
    return Fail(failure);
  }
  if (hop_.drop_credentials) dropped_lines_ = std::move(dropped);
  return Error();
}

std::optional<Result<Response>> Transfer::FinishHop(CURLcode code, const std::string& multi_error) {
  if (code != CURLE_OK) {
    Failure failure = TransferFailure(easy_.get(), errbuf_, exchange_, code, multi_error, hop_, limits_);
    return Fail(failure.reason, failure.kind);
  }
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (IsRedirect(status)) curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr || location[0] == '\0') {
    Response response;
    response.status = static_cast<int>(status);
    response.reason = std::move(exchange_.reason);
    response.headers = std::move(exchange_.headers);
    response.body = std::move(exchange_.body);
    response.body_size = exchange_.body_bytes;
    return response;
  }
  if (Error err = FollowRedirect(*exchange_.ctx, hop_, status, location, first_authority_, redirects_++)) return err;
  return std::nullopt;
}

Error Transfer::Fail(std::string_view reason, std::string_view kind) const {
  return UrlError(*exchange_.ctx, hop_.method, hop_.url, reason, kind);
}

Error RequestError(const Context& ctx, const Request& request, std::string_view reason, std::string_view kind) {
  return UrlError(ctx, request.method, request.url, reason, kind);
}

}  // namespace internal

}  // namespace quillon::http
