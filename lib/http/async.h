// Asynchronous HTTP exchanges on an event loop.
//
// Start() runs the exchange that Do(ctx, request) would run, with the same
// rules, bounds and error texts (see lib/http/http.h and docs/limits.md), on
// the loop's libcurl multi handle (curl_multi_socket_action with the loop's
// epoll set and timers), so that one loop thread carries thousands of
// exchanges at a few KiB each. Each exchange has a connection of its own, as
// with Do.
//
// A stop of ctx ends the exchange at once ("context canceled"). When the
// loop stops, the exchanges still running end with
// `<Op> "<url>": event loop stopped` (kind kCanceledKind).
//
// Thread-safety: Start may be called from any thread; the exchange runs on
// the loop's thread and done runs there exactly once, never inside Start
// itself. (If the loop has already finished, done runs at once on the
// calling thread with the "event loop stopped" error.)
#pragma once

#include <functional>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/http/http.h"
#include "lib/loop/await.h"
#include "lib/loop/loop.h"

namespace quillon::http {

using Done = std::function<void(Result<Response>)>;

// Sends request on loop within ctx; done gets the response or the error.
void Start(loop::Loop& loop, const Context& ctx, Request request, Done done);

// The awaitable form: the awaiting coroutine resumes on loop's thread with
// the result. A coroutine destroyed while it waits cancels the exchange.
//
//   Result<Response> resp = co_await http::DoAsync(loop, ctx, std::move(req));
loop::CallbackAwaiter<Result<Response>> DoAsync(loop::Loop& loop, const Context& ctx, Request request);

}  // namespace quillon::http
