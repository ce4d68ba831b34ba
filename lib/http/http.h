// One-request HTTP client over libcurl.
//
// Do() sends one request on a connection of its own (nothing is shared or
// reused between calls) and reads the whole response. It speaks only http and
// https, also for redirect targets; it follows up to 10 redirects the way
// browsers do (301/302/303 turn a POST into a GET without body), sends
// credentials (Authorization, cookies, Request::credential_headers) only to
// the first host (and port) and its subdomains, and keeps cookies for that
// one exchange. Header names go out in canonical form; a
// request without User-Agent gets kUserAgent, and one without Accept whose
// Content-Type is a JSON or XML type gets that Content-Type as Accept.
// Invalid methods, header names and header values are rejected before
// anything is sent.
//
// The method is sent exactly as written, and a body is sent whenever the
// request has one (deciding which methods carry a body is the caller's job).
//
// A transport failure (nothing usable came back) is the error of the result;
// any HTTP status, 4xx and 5xx included, is a successful Response. Error
// texts are short and stable: `<Op> "<url>": <reason>`, where Op is the
// method with all but its first letter lower-cased ("Post").
//
// Bounds: the exchange ends when its context is stopped ("context
// canceled", at once: the wait is woken) or when the earlier of the request's
// timeout and the context's deadline passes ("context deadline exceeded" when
// the context's came first); the errors carry the kinds kCanceledKind and
// kDeadlineExceededKind. A body over Request::max_body and response headers
// over kMaxResponseHeaderBytes fail the request; a body may also be read and
// dropped. Error texts stay under kMaxTextBytes: a long method, URL or reason
// is cut with a marker, after the context's Masker (lib/common/mask.h) has
// masked it.
//
// Thread-safe: every call has its own handle; call Init() (or any function
// here) once from the main thread before starting threads if you want libcurl's
// global set-up to happen at a known point.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "quillon/version.h"

namespace quillon::http {

// Request and response headers, in order. Request names may be in any case;
// they are sent canonical, and of several entries whose canonical names match
// the last one wins.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent = "quillon/" QUILLON_VERSION_STRING;

// Most bytes of response headers (all lines of one hop, interim responses
// included); more fail the request. Below libcurl's own bound (300 KiB per
// response) so that the limit and its message do not depend on its version.
inline constexpr size_t kMaxResponseHeaderBytes = size_t{256} << 10;

struct Request {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::optional<std::string> body{};  // nullopt: no body
  // Limit for the whole exchange (connect, send, redirects, whole response).
  // Zero or negative: no limit. The context's deadline, when earlier, wins.
  std::chrono::nanoseconds timeout{0};
  // Most bytes of response body kept; a longer body fails the request
  // ("response body exceeds the limit of N bytes"), also a redirect's body.
  // Zero: no limit.
  size_t max_body = 0;
  // Read the response body and drop it (Response::body stays empty); the
  // body is still read to its end, within the time limit. max_body is then
  // not applied.
  bool discard_body = false;
  // With discard_body: the first bytes of the body, up to this many, are
  // kept in Response::body and only the rest is dropped.
  size_t keep_body_prefix = 0;
  // Names (any case) of further headers that carry credentials, such as an
  // API key: like Authorization and Cookie they are not sent after a
  // redirect to another host.
  std::vector<std::string> credential_headers{};
};

struct Response {
  int status = 0;
  std::string reason;  // the final status line's reason phrase as sent ("" when none, as in HTTP/2)
  HeaderList headers;  // of the final response, canonical names, in order
  std::string body;
  size_t body_size = 0;  // bytes of body received, also those dropped

  // First value of the header (name matched canonically), or "".
  std::string Header(std::string_view name) const;
};

// Sends the request and reads the whole response (an empty context: no
// cancellation, no deadline).
Result<Response> Do(const Request& request);
// The same within ctx: the exchange ends when ctx is stopped or its deadline
// passes.
Result<Response> Do(const Context& ctx, const Request& request);

// libcurl's global initialisation; Do() calls it itself, once.
void Init();

// "content-type" -> "Content-Type". A name holding a byte that is not an HTTP
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// HTTP token (RFC 7230): non-empty, only !#$%&'*+-.^_`|~ digits and letters.
bool IsToken(std::string_view s);
// A header value without CR, LF, NUL or other control bytes (tab allowed).
bool IsValidHeaderValue(std::string_view s);

// Media-type tests, case-insensitive: (application|text)/ then json, *+json or
// json-*, followed by ";" or the end; the same for xml and *+xml.
bool IsJSONType(std::string_view content_type);
bool IsXMLType(std::string_view content_type);

// A duration as a short text: "2s", "1.5s", "300ms", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillon::http
