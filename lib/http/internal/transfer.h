// One exchange of the HTTP client, hop by hop: the request's checks, the
// transfer options, the limits, the redirect policy and the error texts. The
// drivers only run each hop's transfer to its end: Do() on the calling
// thread's multi handle, Start() on a loop's (lib/http/async.cpp).
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/http/http.h"

namespace quillon::http::internal {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A hop's header lines as libcurl's list, built here rather than with
// curl_slist_append (two allocations per line): the nodes in one array, the
// lines in one buffer. libcurl only reads the list.
struct HeaderLineList {
  std::unique_ptr<curl_slist[]> nodes;
  std::unique_ptr<char[]> text;

  curl_slist* head() const { return nodes.get(); }
};

// Why a callback stopped the transfer. A plain flag, so that recording it
// cannot throw inside a C callback.
enum class Abort { kNone, kBodyLimit, kHeaderLimit, kNoMemory, kCancelled };

// What the callbacks of one transfer share; reset before each hop.
struct Exchange {
  const Context* ctx = nullptr;
  size_t max_body = 0;  // 0: no limit
  bool discard = false;
  size_t keep = 0;  // with discard: bytes of the body's start kept
  std::string body;
  size_t body_bytes = 0;
  std::string reason;
  HeaderList headers;
  size_t header_bytes = 0;
  Abort abort = Abort::kNone;

  void Reset() {
    body.clear();
    body_bytes = 0;
    reason.clear();
    headers.clear();
    header_bytes = 0;
    abort = Abort::kNone;
  }
};

// Why an exchange failed: a reason for the error text, and the error's kind
// (cancellation and the context's deadline) or none.
struct Failure {
  std::string reason;
  std::string_view kind;
};

// The time limits of one exchange: the request's own and the context's.
struct Deadlines {
  std::chrono::nanoseconds timeout{0};  // the request's, for the message
  std::optional<SteadyClock::time_point> own;
  std::optional<SteadyClock::time_point> ctx;

  std::optional<SteadyClock::time_point> Earliest() const {
    if (own && ctx) return std::min(*own, *ctx);
    return own ? own : ctx;
  }
  // Why the exchange ended once the earliest limit has passed.
  Failure Passed() const;
};

// One hop of the exchange, as the redirect policy leaves it.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // nullptr: none
  bool drop_credentials = false;
};

class Transfer {
 public:
  // Checks the request, creates the easy handle and sets the options of
  // every hop. ctx and request must outlive the transfer. The error is the
  // exchange's result.
  static Result<std::unique_ptr<Transfer>> Open(const Context& ctx, const Request& request);
  // The same, taking over what the transfer needs of request (its body and
  // credential headers), so that the caller need not keep it: only ctx must
  // outlive the transfer.
  static Result<std::unique_ptr<Transfer>> Open(const Context& ctx, Request&& request);

  CURL* easy() const { return easy_.get(); }
  const Context& ctx() const { return *exchange_.ctx; }

  // Readies the next hop (time left, header lines, options); an error ends
  // the exchange.
  Error PrepareHop();
  // The hop's transfer ended because ctx was stopped (the driver noticed it
  // before libcurl's progress callback did).
  void MarkCancelled() { exchange_.abort = Abort::kCancelled; }
  // After the hop's transfer ended with code (multi_error: the multi
  // interface itself failed): the exchange's result, or nullopt when a
  // redirect is to be followed (PrepareHop again).
  std::optional<Result<Response>> FinishHop(CURLcode code, const std::string& multi_error);
  // An error about the current hop.
  Error Fail(std::string_view reason, std::string_view kind = {}) const;

 private:
  Transfer() = default;

  CurlPtr easy_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Exchange exchange_;
  // The header lines, built once: the first header_lines_ are the request's
  // headers. After a redirect to another host the hops send dropped_lines_,
  // the same without the credential headers.
  HeaderLineList lines_;
  size_t header_lines_ = 0;
  HeaderLineList dropped_lines_;
  Deadlines limits_;
  Hop hop_;
  std::string first_authority_;
  // The request's, dropped on a redirect to another host.
  const std::vector<std::string>* credential_headers_ = nullptr;
  // What was taken over from the request (Open with a Request&&).
  std::optional<std::string> own_body_;
  std::vector<std::string> own_credential_headers_;
  int redirects_ = 0;
};

// An error about a request for which no transfer exists.
Error RequestError(const Context& ctx, const Request& request, std::string_view reason, std::string_view kind = {});

}  // namespace quillon::http::internal
