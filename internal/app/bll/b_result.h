// What the HTTP task makes of a response beyond successStatus and
// storeResponse: the task members `result` (process variables read from the
// response by path) and `errors` (rules that throw a BPMN error for the job
// instead of completing or failing it).
//
// Both read the response in its stored shape ({"status", "headers",
// "body"}, b_response.h) with the reference path language (lib/json/path.h).
// The `code` and `message` of a rule are resolved only once the response is
// there, against the job's variables plus `response` (flow/late.h).
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/bll/b_response.h"
#include "internal/app/bll/b_status.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/flow/flow.h"
#include "lib/flow/late.h"
#include "lib/http/http.h"
#include "lib/json/value.h"

namespace quillon::bll {

// The configuration's strings the task resolves itself, after the response.
inline const std::vector<std::string> kLateMembers = {"errors.*.code", "errors.*.message"};

// One rule of `errors`.
struct ErrorRule {
  StatusRule status;
  std::optional<std::string> path;  // with equals: the body match
  json::Value equals;
  std::string code;
  std::string message;
  bool code_late = false;  // code and message hold references still to resolve
  bool message_late = false;
};

struct ResponseMembers {
  std::vector<std::pair<std::string, std::string>> result;  // variable name, path
  std::vector<ErrorRule> errors;
};

// Reads `result` and `errors` from data (a resolved task configuration;
// null members are absent). late, when given, says which code and message
// strings are still to be resolved. A member of the wrong kind is an error
// naming it ("errors[1].status: ...").
Result<ResponseMembers> DecodeResponseMembers(const json::Value& data, const flow::LateReferences* late);

// How much of the body to read: whole up to max_body for `result` (as for
// storeResponse), and with `errors` at least max_body + 1 bytes kept (the
// rest read and dropped), so that a matching rule sees the whole body and a
// longer one is told apart.
void SetMembersBodyHandling(const ResponseMembers& members, const ResponseHandling& handling, size_t max_body,
                            http::Request* req);

// Checks the rules of `errors` in order; the first that matches sets
// out->thrown (with the response as its stored variable) and the result is
// true. Errors: a matching rule's code or message cannot be resolved
// ("变量替换错误: errors[i].code: ..."), or the body is longer than max_body.
Result<bool> ThrowOnError(const Context& ctx, const ResponseMembers& members, size_t max_body, http::Response& response,
                          flow::TaskResult* out);

// After successStatus: the stored response when storeResponse asks for it,
// and each `result` entry as a variable (null when its path finds nothing).
Error MapResponse(const Context& ctx, const ResponseHandling& handling, const ResponseMembers& members,
                  http::Response& response, flow::TaskResult* out);

}  // namespace quillon::bll
