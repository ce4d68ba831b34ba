// URL, query and form helpers: the escaping the platform client and the
// HTTP task use to build URLs and bodies, and the URL parts the transports
// need for redirects and error texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillon::http {

// Form encoding: key=value pairs joined by "&", keys in ascending byte order,
// space as "+", letters, digits and -_.~ kept, all other bytes %XX (upper-case).
std::string EncodeQuery(const std::map<std::string, std::string>& values);
// One form-encoded component (as EncodeQuery writes keys and values).
std::string QueryEscape(std::string_view s);
// Path escaping: letters, digits and -_.~$&+,/:;=@ kept, every other byte %XX.
std::string EscapePath(std::string_view path);

namespace internal {

// The part of a URL before "://", or "" when there is none.
std::string_view SchemeOf(std::string_view url);
// That part lower-cased.
std::string LowerScheme(std::string_view url);
// host[:port] of an absolute URL (user information left out), lower-cased,
// with the scheme's default port when none is written.
std::string AuthorityOf(std::string_view url);
// The URL with any password replaced by "***", for error texts.
std::string RedactUrl(std::string_view url);

}  // namespace internal
}  // namespace quillon::http
