// Time, memory and text bounds of one exchange, against real loopback
// servers that trickle, stream or flood.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/common/context.h"
#include "lib/common/text.h"
#include "lib/http/http.h"
#include "tests/http/paths.h"
#include "tests/support/http_fixture.h"
#include "tests/support/stream_server.h"

namespace quillon::http {
namespace {

using namespace std::chrono_literals;
using testsupport::StreamPlan;
using testsupport::StreamServer;

// A response that sends one byte a second for an hour.
StreamPlan Trickle() { return {.body_bytes = 3600, .piece_bytes = 1, .pause = 1s}; }

std::chrono::steady_clock::duration Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

class HttpBounds : public PathTest {};

TEST_P(HttpBounds, StoppingTheContextEndsATransferAtOnce) {
  StreamServer server;
  ASSERT_FALSE(server.Start(Trickle()));
  auto [ctx, cancel] = WithCancel(Context());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread stopper([&, cancel = cancel] {
    while (server.BodyBytesSent() < 2) std::this_thread::sleep_for(10ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto resp = Send(ctx, {.url = server.url("/t"), .timeout = 0s});
  auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url("/t") + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(kCanceledKind));
  // The wait is woken by the stop, not left to the next progress tick.
  EXPECT_LT(returned_at - cancelled_at, 1s);
  EXPECT_TRUE(server.WaitFinished(1, 5s));  // the connection was closed

  // A context stopped before the call sends nothing.
  auto stopped = Send(ctx, {.method = "POST", .url = server.url("/u"), .body = "x"});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "Post \"" + server.url("/u") + "\": context canceled");
  EXPECT_EQ(server.Connections(), 1u);
}

TEST_P(HttpBounds, TheEarlierOfTimeoutAndDeadlineEndsTheExchange) {
  StreamServer server;
  ASSERT_FALSE(server.Start(Trickle()));
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // 0: none
    std::chrono::nanoseconds timeout;
    std::string reason;
    std::string_view kind;
  } cases[] = {
      {"deadline, no timeout", 300ms, 0s, "context deadline exceeded", kDeadlineExceededKind},
      {"deadline before timeout", 300ms, 10s, "context deadline exceeded", kDeadlineExceededKind},
      {"timeout before deadline", 10s, 300ms, "time limit of 300ms exceeded", ""},
      {"timeout alone", 0ms, 300ms, "time limit of 300ms exceeded", ""},
      {"deadline already passed", -1ms, 0s, "context deadline exceeded", kDeadlineExceededKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.deadline.count() == 0 ? Context() : WithTimeout(Context(), c.deadline);
    auto start = std::chrono::steady_clock::now();
    auto resp = Send(ctx, {.url = server.url("/t"), .timeout = c.timeout});
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), "Get \"" + server.url("/t") + "\": " + c.reason);
    EXPECT_EQ(resp.error().kind(), c.kind);
    EXPECT_LT(Since(start), 2s);
  }
}

TEST_P(HttpBounds, BodyLimitAndDiscard) {
  struct Case {
    const char* name;
    uint64_t body_bytes;
    bool chunked;  // false: the length is declared up front
    size_t max_body;
    bool discard;
    std::string error;  // "" for success
  } cases[] = {
      {"chunked over the limit", 200000, true, 100000, false, "response body exceeds the limit of 100000 bytes"},
      {"declared over the limit", 200000, false, 100000, false, "response body exceeds the limit of 100000 bytes"},
      {"exactly the limit", 100000, true, 100000, false, ""},
      {"no limit", 200000, false, 0, false, ""},
      {"discarded, limit not applied", 200000, true, 100000, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer server;
    ASSERT_FALSE(server.Start({.body_bytes = c.body_bytes, .chunked = c.chunked, .piece_bytes = 16384}));
    auto resp = Send({.url = server.url("/b"), .max_body = c.max_body, .discard_body = c.discard});
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + server.url("/b") + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.discard ? 0 : c.body_bytes);
    EXPECT_EQ(resp->Header("Transfer-Encoding").empty(), !c.chunked);  // headers are kept either way
  }
}

TEST_P(HttpBounds, ALargeDiscardedBodyIsReadToItsEnd) {
  StreamServer server;
  const uint64_t size = uint64_t{64} << 20;
  ASSERT_FALSE(server.Start({.body_bytes = size}));
  auto resp = Send({.method = "POST", .url = server.url("/big"), .body = "x", .discard_body = true});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(server.BodyBytesSent(), size);
}

TEST_P(HttpBounds, ADiscardedBodyCanKeepItsStart) {
  StreamServer server;
  const uint64_t size = uint64_t{1} << 20;
  ASSERT_FALSE(server.Start({.status = 503, .body_bytes = size, .piece_bytes = 1000}));
  auto resp = Send({.url = server.url("/p"), .discard_body = true, .keep_body_prefix = 1500});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->reason, "Plan");  // as the server wrote it
  EXPECT_EQ(resp->body, std::string(1500, 'x'));
  EXPECT_EQ(resp->body_size, size);
}

TEST_P(HttpBounds, ResponseHeadersAreBounded) {
  StreamServer flood;
  StreamPlan plan;
  for (int i = 0; i < 20; ++i) plan.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(60000, 'p'));
  ASSERT_FALSE(flood.Start(plan));
  auto resp = Send({.url = flood.url("/h")});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Get \"" + flood.url("/h") + "\": response headers exceed the limit of 262144 bytes");

  // Under the limit the headers arrive whole.
  StreamServer fine;
  plan.headers.resize(4);
  ASSERT_FALSE(fine.Start(plan));
  auto ok = Send({.url = fine.url("/h")});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Header("X-Pad-3").size(), 60000u);
}

TEST_P(HttpBounds, ErrorTextsStayShortForLongUrlsAndMethods) {
  std::string refused;
  {
    StreamServer gone;
    ASSERT_FALSE(gone.Start({}));
    refused = gone.url("/");
  }
  const std::string long_path(5 << 20, 'a');
  struct Case {
    const char* name;
    Request req;
    std::string reason;
  } cases[] = {
      {"refused", {.url = refused + long_path}, "connection refused"},
      {"invalid url", {.url = refused + long_path + " x"}, "invalid control character or space in URL"},
      {"long method", {.method = std::string(100000, 'M'), .url = "ftp://h/" + long_path}, "unsupported protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Send(c.req);
    ASSERT_FALSE(resp.ok());
    const std::string& msg = resp.error().message();
    EXPECT_LT(msg.size(), kMaxTextBytes);
    EXPECT_NE(msg.find("[cut: "), std::string::npos) << msg.substr(0, 200);
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg.substr(msg.size() - 200);
  }
}

QUILLON_ALL_PATHS(HttpBounds);

}  // namespace
}  // namespace quillon::http
