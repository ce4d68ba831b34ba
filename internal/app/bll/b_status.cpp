/*
 * Parses `successStatus`-style lists into inclusive status ranges and tests a status against them.
 * StatusRule::Parse splits the text at commas and trims each item. It reads each item as a class,
 * a range or a single code, and appends one [low, high] pair per item. Allows then scans every
 * pair. For example, "2xx, 304" becomes (200,299) and (304,304), so 204 and 304 pass and 301 does
 * not. StatusText is a separate table of reason phrases for known codes.
 */
#include "internal/app/bll/b_status.h"

#include <optional>

#include "lib/common/text.h"

namespace quillon::bll {
namespace {

// Rules and items are quoted in messages at most this long, so that a long
// rule cannot push the rest of a message past its cut.
constexpr size_t kShownBytes = 256;

// Only space and tab count as blank; any other whitespace stays in the item, which then fails to
// parse.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Exactly three digits forming a code from 100 to 599.
std::optional<int> Code(std::string_view s) {
  // Requiring exactly three characters rejects signs, padding and leading zeros such as "0200"
  // before any digit is read.
  if (s.size() != 3) return std::nullopt;
  int code = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  // Three digits can still fall outside the range, e.g. "099" gives 99 and "600" gives 600, and
  // both are rejected.
  if (code < 100 || code > 599) return std::nullopt;
  return code;
}

}  // namespace

Result<StatusRule> StatusRule::Parse(std::string_view text, std::string_view member) {
  // The message prefix is built once, e.g. `successStatus "2xx,abc"`, with the whole text cut to
  // kShownBytes.
  const std::string quoted = std::string(member) + " \"" + CutText(text, kShownBytes) + "\"";
  StatusRule rule;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no further comma the item runs to the end of the text. A trailing comma ("2xx,") or an
    // empty text therefore yields an empty item.
    const std::string_view item = Trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (item.empty()) return Error(quoted + ": empty item (write e.g. \"2xx\", \"200-299,304\")");
    // A class item is a digit 1 to 5 followed by two x of either case; "4xx" becomes 400 to 499.
    if (item.size() == 3 && item[0] >= '1' && item[0] <= '5' && (item[1] == 'x' || item[1] == 'X') &&
        (item[2] == 'x' || item[2] == 'X')) {
      const int low = (item[0] - '0') * 100;
      rule.ranges_.emplace_back(low, low + 99);
    } else if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
      const std::optional<int> low = Code(item.substr(0, dash));
      const std::optional<int> high = Code(item.substr(dash + 1));
      if (!low || !high) {
        return Error(quoted + ": \"" + CutText(item, kShownBytes) + "\" is not a range of codes from 100 to 599");
      }
      // "299-200" is refused rather than silently matching nothing.
      if (*low > *high) return Error(quoted + ": range \"" + CutText(item, kShownBytes) + "\" ends before it starts");
      rule.ranges_.emplace_back(*low, *high);
    } else if (const std::optional<int> code = Code(item)) {
      // A single code is stored as a one-code range, so Allows needs only one kind of entry.
      rule.ranges_.emplace_back(*code, *code);
    } else {
      return Error(quoted + ": \"" + CutText(item, kShownBytes) +
                   "\" is neither a class (1xx-5xx), a code (100-599) nor a range (200-299)");
    }
    // The loop ends after the item that has no comma after it; every successful parse therefore
    // holds at least one range.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return rule;
}

// Overlapping or repeated ranges do no harm because the first hit returns. A default-constructed
// rule has no ranges and allows nothing.
bool StatusRule::Allows(int status) const {
  for (const auto& [low, high] : ranges_) {
    if (status >= low && status <= high) return true;
  }
  return false;
}

// Codes not listed, such as 306 or 419, fall to the default and give "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace quillon::bll
