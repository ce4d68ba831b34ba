// The three ways to run an exchange, so that every case runs on each:
// Do() on the calling thread, Start() with a callback on a loop, and
// DoAsync() awaited by a coroutine on a loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "lib/common/context.h"
#include "lib/common/task.h"
#include "lib/http/async.h"
#include "lib/http/http.h"
#include "lib/loop/loop.h"

namespace quillon::http {

enum class Path { kDo, kStart, kDoAsync };

inline std::string PathName(const ::testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::kDo:
      return "Do";
    case Path::kStart:
      return "Start";
    case Path::kDoAsync:
      return "DoAsync";
  }
  return "?";
}

// One loop for the whole test program.
inline loop::Loop& SharedLoop() {
  static loop::Loop loop("quillon-test");
  static const bool started = [] { return loop.Start().ok(); }();
  EXPECT_TRUE(started);
  return loop;
}

inline Task<Result<Response>> AwaitExchange(loop::Loop& loop, Context ctx, Request request) {
  co_return co_await DoAsync(loop, ctx, std::move(request));
}

// Runs the exchange the given way and waits for its result.
inline Result<Response> SendVia(Path path, const Context& ctx, const Request& request) {
  if (path == Path::kDo) return Do(ctx, request);
  loop::Loop& loop = SharedLoop();
  std::promise<Result<Response>> result;
  auto set = [&result](Result<Response> r) { result.set_value(std::move(r)); };
  if (path == Path::kStart) {
    Start(loop, ctx, request, set);
  } else {
    loop.Post([&] { Launch(AwaitExchange(loop, ctx, request), set); });
  }
  return result.get_future().get();
}

class PathTest : public ::testing::TestWithParam<Path> {
 protected:
  Result<Response> Send(const Request& request) { return SendVia(GetParam(), Context(), request); }
  Result<Response> Send(const Context& ctx, const Request& request) { return SendVia(GetParam(), ctx, request); }
};

#define QUILLON_ALL_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(Path::kDo, Path::kStart, Path::kDoAsync), PathName)

}  // namespace quillon::http
