/*
 * Escapes URL parts and form values byte by byte into new strings, and picks apart absolute URLs
 * by plain text search: the scheme, a lower-cased host:port with a default port added, and a copy
 * with the password masked. Nothing here checks a URL as a whole; each function looks only for the
 * markers it needs ("://", "@", ":", "/?#"), so odd input gives a best-effort result rather than
 * an error.
 */
#include "lib/http/url.h"

#include <cstring>

#include "lib/common/ascii.h"

namespace quillon::http {
namespace {

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes c as "%" and two upper-case hex digits, high nibble first: 0x2F becomes "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // Form style: "a b&" comes out as "a+b%26".
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Keys come out in the map's ascending byte order; an empty map gives "", and an empty value still
// gives "key=".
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
      // strchr also matches its string's terminating NUL, so without this test a 0 byte would be
      // kept; instead it falls through and becomes "%00".
      if (c != 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    AppendPercent(out, c);
  }
  return out;
}

namespace internal {

// Only a leading ASCII letter starts a scheme; OR-ing 0x20 folds upper case into lower for the
// range test. The result is the text before the first ':' ("mailto:x" gives "mailto"), and "" when
// a byte other than a letter, digit or "+-." comes first or no ':' follows.
std::string_view SchemeOf(std::string_view url) {
  if (url.empty() || !((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z')) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!(IsAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  return {};
}

std::string LowerScheme(std::string_view url) {
  std::string scheme;
  for (char c : SchemeOf(url)) scheme.push_back(LowerAscii(c));
  return scheme;
}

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
  std::string scheme = LowerScheme(url);
  if (out.find(':') == std::string::npos || out.back() == ']') out += scheme == "https" ? ":443" : ":80";
  return out;
}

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

}  // namespace internal
}  // namespace quillon::http
