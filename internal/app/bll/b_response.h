// What the HTTP task does with the response, beyond waiting for it: the
// optional task members `successStatus` (statuses that complete the job; any
// other fails it) and `storeResponse` (the response becomes the task's
// result, stored among the process variables under the element's ID).
//
// Without them the body is read and dropped, as before. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/app/bll/b_status.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"

namespace quillon::bll {

// Bytes of body a status failure quotes.
inline constexpr size_t kStatusBodyExcerpt = 1024;
// Largest response body storeResponse keeps by default
// (QUILLON_HTTP_MAX_RESPONSE_BODY): the gateway's usual message limit, since a
// larger body could not be sent back with the completion anyway.
inline constexpr size_t kDefaultMaxResponseBody = size_t{4} << 20;

struct ResponseHandling {
  std::optional<StatusRule> success;  // absent: any status completes
  std::string success_text;           // the rule as written, for messages
  bool store = false;
};

// Reads successStatus and storeResponse from the task configuration (names
// matched as the other members; null is absent). A member of the wrong kind
// or an invalid rule is an error naming the member.
Result<ResponseHandling> DecodeResponseHandling(const json::Value& data);

// Sets how req reads the body: whole up to max_body when the response is
// stored, only the first bytes a status failure quotes when just the status
// is checked, else dropped as before.
void SetBodyHandling(const ResponseHandling& handling, size_t max_body, http::Request* req);

// Checks the status and, with storeResponse, makes the result
// {"status": N, "headers": {Name: value}, "body": ...}. A status outside the
// rule is the error "status <code> <reason> is outside successStatus "<rule>"
// [, body: <first 1 KiB, cut>]", its parts masked with ctx's masker before
// they are cut.
Error HandleResponse(const Context& ctx, const ResponseHandling& handling, http::Response& response,
                     std::optional<json::Object>* result);

// The stored form of a response: repeated headers joined with ", "; the body
// as its JSON value when the Content-Type is a JSON type and the body parses
// (kept encoded, json::Encoded: its tree would take many times the body's
// size), else as text, or as {"base64": ...} when it is binary (b_body.h).
// The response's body is moved out.
json::Object StoredResponse(http::Response& response);

}  // namespace quillon::bll
