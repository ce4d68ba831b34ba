// The HTTP task: the request a configuration describes, and the task
// against real loopback servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/bll/b_httpclient.h"
#include "internal/app/bll/b_httprequest.h"
#include "lib/common/context.h"
#include "lib/json/json.h"
#include "tests/support/stream_server.h"

namespace quillon::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Decodes JSON text, recording a failure without failing the test outright, and returns the value
// either way.
json::Value Parse(const std::string& text) {
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message();
  return v;
}

// With no members the method is POST, the timeout 30s and the body "<nil>"; timeout counts
// seconds. -1 or a value too large gives 0s, meaning no limit. GET drops the body even when
// template is given.
TEST(HttpRequestOfConfig, DecodesDefaultsAndLimits) {
  struct Case {
    const char* name;
    const char* config;
    const char* method;
    std::chrono::nanoseconds timeout;
    // An empty optional means no body is sent.
    std::optional<std::string> body;
  } cases[] = {
      {"defaults", R"({"url":"http://h/x"})", "POST", 30s, "<nil>"},
      {"get has no body", R"({"url":"http://h/x","method":"GET","template":"t","timeout":2})", "GET", 2s, {}},
      {"no limit", R"({"url":"http://h/x","timeout":-1,"template":{"a":1}})", "POST", 0s, "map[a:1]"},
      {"huge limit is none", R"({"url":"http://h/x","timeout":99999999999})", "POST", 0s, "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = Parse(c.config);
    Result<http::Request> req = NewHttpRequest(data);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->timeout, c.timeout);
    EXPECT_EQ(req->body, c.body);
    // The task never looks at the body: it is read and dropped, not kept.
    EXPECT_TRUE(req->discard_body);
  }

  json::Value null_config;
  // A default value is null and is refused before any member is read.
  EXPECT_EQ(NewHttpRequest(null_config).error().message(), "转换格式错误: src cannot be nil");
  // A timeout given as text is the wrong kind and fails in decoding.
  json::Value wrong_kind = Parse(R"({"url":"http://h/x","timeout":"30"})");
  EXPECT_THAT(NewHttpRequest(wrong_kind).error().message(), StartsWith("转换格式错误: "));
}

// One header per name whatever its spelling: the later element wins and the
// name goes out canonical.
TEST(HttpRequestOfConfig, HeaderSpelledTwiceKeepsTheLaterValue) {
  struct Case {
    const char* name;
    const char* headers;
    // The whole expected header list: GET adds no Content-Type, so only the merged header is
    // present.
    http::HeaderList want;
  } cases[] = {
      {"lower then upper", R"([{"name":"x-order","value":"1"},{"name":"X-ORDER","value":"2"}])", {{"X-Order", "2"}}},
      {"upper then lower", R"([{"name":"X-ORDER","value":"2"},{"name":"x-order","value":"1"}])", {{"X-Order", "1"}}},
      {"same spelling", R"([{"name":"x-id","value":"a"},{"name":"x-id","value":"b"}])", {{"X-Id", "b"}}},
      {"content type in two spellings",
       R"([{"name":"CONTENT-TYPE","value":"text/csv"},{"name":"content-type","value":"application/json"}])",
       {{"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = Parse(std::string(R"({"url":"http://h/x","method":"GET","headers":)") + c.headers + "}");
    Result<http::Request> req = NewHttpRequest(data);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->headers, c.want);
  }
}

// A 64 MiB body (64 << 20) is read to its end and the task ends without error or result. A server
// sending one byte per second for 3600 bytes, with no timeout (-1), ends only when the context is
// cancelled.
TEST(HttpTaskRun, ALargeResponseCompletesAndAStopEndsTheTask) {
  testsupport::StreamServer big;
  ASSERT_FALSE(big.Start({.body_bytes = uint64_t{64} << 20}));
  json::Value data = Parse(R"({"url":")" + big.url("/big") + R"("})");
  std::optional<json::Object> result;
  Error err = HttpTask(Context(), "p1", data, &result);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(big.BodyBytesSent(), uint64_t{64} << 20);

  testsupport::StreamServer trickle;
  ASSERT_FALSE(trickle.Start({.body_bytes = 3600, .piece_bytes = 1, .pause = 1s}));
  auto [ctx, cancel] = WithCancel(Context());
  json::Value slow = Parse(R"({"url":")" + trickle.url("/slow") + R"(","timeout":-1})");
  // The stopper waits for the first body byte, so the cancel lands mid-body rather than before the
  // request.
  std::thread stopper([&trickle, cancel = cancel] {
    while (trickle.BodyBytesSent() < 1) std::this_thread::sleep_for(10ms);
    cancel();
  });
  err = HttpTask(ctx, "p1", slow, &result);
  stopper.join();
  // The error names the method and URL and ends with the context's reason.
  EXPECT_EQ(err.message(), "发送数据请求错误: Post \"" + trickle.url("/slow") + "\": context canceled");
}

}  // namespace
}  // namespace quillon::bll
