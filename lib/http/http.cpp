#include "lib/http/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/common/ascii.h"

namespace quillon::http {
namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;

bool StartsWithFold(std::string_view s, size_t pos, std::string_view prefix) {
  return pos <= s.size() && s.size() - pos >= prefix.size() && EqualFoldAscii(s.substr(pos, prefix.size()), prefix);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The part of a URL before "://", or "" when there is none.
std::string_view SchemeOf(std::string_view url) {
  if (url.empty() || !((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z')) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!(IsAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  return {};
}

// host[:port] of an absolute URL (user information left out), lower-cased.
std::string AuthorityOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string out;
  for (char c : auth) out.push_back(LowerAscii(c));
  // Default ports make "host" and "host:80" the same place.
  std::string scheme;
  for (char c : SchemeOf(url)) scheme.push_back(LowerAscii(c));
  if (out.find(':') == std::string::npos || out.back() == ']') out += scheme == "https" ? ":443" : ":80";
  return out;
}

// The URL with any password replaced by "***", for error texts.
std::string RedactUrl(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  size_t start = p + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// "POST" -> "Post", as error texts name the operation.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) out.push_back(LowerAscii(method[i]));
  return out;
}

Error UrlError(std::string_view method, std::string_view url, std::string_view reason) {
  std::string msg = OpName(method);
  msg += " \"";
  msg += RedactUrl(url);
  msg += "\": ";
  msg += reason;
  return Error(std::move(msg));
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

struct Exchange {
  std::string body;
  HeaderList headers;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (interim or final) starts: keep only the last one's headers.
    ex->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return size * n;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerAscii(s[0]);
  return s;
}

// A short reason for a failed transfer.
std::string Reason(CURL* h, CURLcode code, const char* errbuf, std::string_view url, bool limit_reached,
                   std::chrono::nanoseconds limit) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      if (limit_reached) return "time limit of " + FormatDuration(limit) + " exceeded";
      return "connect timeout of 30s exceeded";
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) return LowerFirst(std::strerror(static_cast<int>(os_errno)));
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
  if (errbuf != nullptr && errbuf[0] != '\0') return LowerFirst(errbuf);
  return LowerFirst(curl_easy_strerror(code));
}

}  // namespace

void Init() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsAlnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr) {
      if (c != 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    AppendPercent(out, c);
  }
  return out;
}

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

Result<Response> Do(const Request& request) {
  Init();
  const std::string& method = request.method;
  std::string url = request.url;

  if (!IsToken(method)) return UrlError(method, url, "invalid method " + Quoted(method));
  // libcurl would guess a scheme for "example.com/x"; only http and https go out.
  std::string scheme;
  for (char c : SchemeOf(url)) scheme.push_back(LowerAscii(c));
  if (scheme != "http" && scheme != "https") {
    return UrlError(method, url, "unsupported protocol scheme " + Quoted(scheme));
  }
  if (url.compare(scheme.size(), 3, "://") != 0 || url.size() == scheme.size() + 3 ||
      std::strchr("/?#", url[scheme.size() + 3]) != nullptr) {
    return UrlError(method, url, "no Host in request URL");
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return UrlError(method, url, "invalid control character or space in URL");
  }

  // Canonical names; of entries with the same canonical name the last value wins,
  // at the place of the first.
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return UrlError(method, url, "invalid header field name " + Quoted(name));
    std::string key = CanonicalHeaderKey(name);
    if (!IsValidHeaderValue(value)) return UrlError(method, url, "invalid header field value for " + Quoted(key));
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
  auto find = [&headers](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : headers) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (find("User-Agent") == nullptr) headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (find("Accept") == nullptr) {
    const std::string* ct = find("Content-Type");
    if (ct != nullptr && (IsJSONType(*ct) || IsXMLType(*ct))) headers.emplace_back("Accept", *ct);
  }

  CurlPtr handle(curl_easy_init());
  if (!handle) return UrlError(method, url, "cannot create a transfer handle");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange exchange;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, so that the method change
  // and the scheme check apply to every hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory, this handle only
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

  const bool limited = request.timeout.count() > 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + request.timeout;
  const std::string initial_authority = AuthorityOf(url);

  std::string current_method = method;
  const std::string* body = request.body ? &*request.body : nullptr;
  static const std::string kEmpty;
  // POST, PUT and PATCH without a body still announce an empty one.
  if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) body = &kEmpty;
  bool drop_credentials = false;

  for (int hop = 0;; ++hop) {
    SlistPtr list;
    auto add = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [k, v] : headers) {
      if (drop_credentials && (k == "Authorization" || k == "Cookie" || k == "Cookie2" || k == "Www-Authenticate")) {
        continue;
      }
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    // Keep libcurl from adding headers of its own.
    if (find("Accept") == nullptr) add("Accept:");
    if (find("Content-Type") == nullptr) add("Content-Type:");
    add("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    if (current_method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, current_method.c_str());
    } else if (current_method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, current_method.c_str());
    }
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return UrlError(current_method, url, "time limit of " + FormatDuration(request.timeout) + " exceeded");
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    } else {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    }

    exchange.body.clear();
    exchange.headers.clear();
    errbuf[0] = '\0';
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      bool limit_reached = limited && std::chrono::steady_clock::now() >= deadline - std::chrono::milliseconds(5);
      return UrlError(current_method, url, Reason(h, code, errbuf, url, limit_reached, request.timeout));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr || location[0] == '\0') {
      Response response;
      response.status = static_cast<int>(status);
      response.headers = std::move(exchange.headers);
      response.body = std::move(exchange.body);
      return response;
    }
    std::string next(location);
    if (hop + 1 > kMaxRedirects) return UrlError(current_method, next, "stopped after 10 redirects");
    std::string next_scheme;
    for (char c : SchemeOf(next)) next_scheme.push_back(LowerAscii(c));
    if (next_scheme != "http" && next_scheme != "https") {
      return UrlError(current_method, next, "unsupported protocol scheme " + Quoted(next_scheme));
    }
    // 301/302/303 turn every method but GET and HEAD into a GET without body;
    // 307/308 repeat the request as it was.
    if (status != 307 && status != 308 && current_method != "GET" && current_method != "HEAD") {
      current_method = "GET";
      body = nullptr;
    } else if (status != 307 && status != 308) {
      body = nullptr;
    }
    // Credentials go only to the same host or its subdomains.
    std::string next_authority = AuthorityOf(next);
    if (next_authority != initial_authority &&
        !(next_authority.size() > initial_authority.size() &&
          next_authority.compare(next_authority.size() - initial_authority.size(), std::string::npos,
                                 initial_authority) == 0 &&
          next_authority[next_authority.size() - initial_authority.size() - 1] == '.')) {
      drop_credentials = true;
    }
    url = std::move(next);
  }
}

Result<Response> Do(const Context& /*ctx*/, const Request& request) { return Do(request); }

}  // namespace quillon::http
