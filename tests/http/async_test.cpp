// Many exchanges on one loop: they run side by side, end one by one, and
// all end when the loop stops.
#include "lib/http/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/task.h"
#include "lib/loop/loop.h"
#include "tests/http/paths.h"
#include "tests/support/http_fixture.h"
#include "tests/support/stream_server.h"

namespace quillon::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::StreamServer;

size_t OpenFds() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(HttpAsync, ManyExchangesRunSideBySideOnOneLoop) {
  constexpr size_t kCount = 100;
  HttpServer server({.raw = true});
  ASSERT_FALSE(server.Start());
  // No answer before every request is in: exchanges run one after another
  // would never get there.
  server.SetHandler([&](const RecordedRequest& r) {
    EXPECT_TRUE(server.WaitForRequests(kCount, 20s));
    return Reply{.body = "ok " + r.path};
  });
  loop::Loop& loop = SharedLoop();
  std::vector<Result<Response>> results(kCount, Error("not done"));
  size_t done = 0;  // loop thread
  bool off_loop = false;
  std::promise<void> all;
  for (size_t i = 0; i < kCount; ++i) {
    Start(loop, Context(), {.method = "POST", .url = server.url("/" + std::to_string(i)), .body = "b"},
          [&, i](Result<Response> r) {
            off_loop |= !loop.InLoop();
            results[i] = std::move(r);
            if (++done == kCount) all.set_value();
          });
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(off_loop);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().message();
    EXPECT_EQ(results[i]->body, "ok /" + std::to_string(i));
  }
}

TEST(HttpAsync, FailuresAtStartAreReportedAfterStartReturns) {
  loop::Loop& loop = SharedLoop();
  auto [stopped, stop] = WithCancel(Context());
  stop();
  struct Case {
    const char* name;
    Context ctx;
    Request req;
    std::string want;
  } cases[] = {
      {"invalid", Context(), {.url = "ftp://h/x"}, "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"stopped", stopped, {.url = "http://127.0.0.1:1/x"}, "Get \"http://127.0.0.1:1/x\": context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> got;
    bool returned = false;
    loop.Post([&] {
      Start(loop, c.ctx, c.req, [&](Result<Response> r) {
        EXPECT_TRUE(returned);
        got.set_value(r.error().message());
      });
      returned = true;
    });
    EXPECT_EQ(got.get_future().get(), c.want);
  }
}

// Ten exchanges that stall after their first body byte, on a loop of their
// own: one is cancelled, then one runs out of time, and the rest end with
// the loop.
TEST(HttpAsync, OneCancelledOneTimedOutTheRestEndWithTheLoop) {
  constexpr int kCount = 10;
  const size_t fds_before = OpenFds();
  StreamServer server;
  ASSERT_FALSE(server.Start({.body_bytes = 2, .piece_bytes = 1, .pause = 1h}));
  std::vector<int> calls(kCount, 0);  // loop thread until joined
  std::vector<Error> errors(kCount);
  std::promise<void> ended[2];
  auto record = [&](int i, const Result<Response>& r) {
    if (++calls[i] == 1 && i < 2) ended[i].set_value();
    errors[i] = r.ok() ? Error("unexpected response") : r.error();
  };
  auto [cancelled_ctx, cancel] = WithCancel(Context());
  const std::string url = server.url("/t");
  {
    loop::Loop loop("quillon-t");
    ASSERT_FALSE(loop.Start());
    auto start = [&](int i, const Context& ctx) {
      Start(loop, ctx, {.url = url}, [&, i](Result<Response> r) { record(i, r); });
    };
    start(0, cancelled_ctx);
    loop.Post([&] {  // one awaited by a coroutine
      Launch(AwaitExchange(loop, Context(), {.url = url}), [&](Result<Response> r) { record(2, r); });
    });
    for (int i = 3; i < kCount; ++i) start(i, Context());
    // Every exchange is connected and receiving.
    while (server.BodyBytesSent() < kCount - 1) std::this_thread::sleep_for(5ms);
    cancel();
    ASSERT_EQ(ended[0].get_future().wait_for(10s), std::future_status::ready);
    start(1, WithTimeout(Context(), 300ms));
    ASSERT_EQ(ended[1].get_future().wait_for(10s), std::future_status::ready);
    loop.Stop();
    loop.Join();
    // Too late for the loop: done runs at once, here.
    int late_calls = 0;
    Start(loop, Context(), {.url = url}, [&](Result<Response> r) {
      ++late_calls;
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": event loop stopped");
    });
    EXPECT_EQ(late_calls, 1);
  }
  EXPECT_EQ(errors[0].message(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(errors[0].Is(kCanceledKind));
  EXPECT_EQ(errors[1].message(), "Get \"" + url + "\": context deadline exceeded");
  for (int i = 2; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i].message(), "Get \"" + url + "\": event loop stopped");
    EXPECT_TRUE(errors[i].Is(kCanceledKind));
  }
  EXPECT_EQ(calls, std::vector<int>(kCount, 1));
  server.Stop();
  EXPECT_EQ(OpenFds(), fds_before);  // every socket, the loop's and libcurl's closed
}

}  // namespace
}  // namespace quillon::http
