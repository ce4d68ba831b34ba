// The HTTP task's request: the one request that a resolved task
// configuration describes, built without sending anything.
//
// Pure and thread-safe; kept apart from the handler object so that it can be
// exercised without a gateway client.
#pragma once

#include "lib/common/error.h"
#include "lib/http/http.h"
#include "lib/json/value.h"

namespace quillon::bll {

// Decodes data as an HttpClientConfig and builds its request: method (POST
// when empty), URL with the params appended as a form-encoded query, headers
// in printed form, the body (b_body.h: the printed template, or json, or
// form) for methods that carry one,
// and the time limit (30 s for 0, none when negative). The response body is
// read and dropped: the task needs only to know that the whole response
// arrived. A decoding failure is "转换格式错误: <reason>". auth, when given,
// gets the `auth` member as written (null when absent).
Result<http::Request> NewHttpRequest(json::Value& data, json::Value* auth = nullptr);

}  // namespace quillon::bll
