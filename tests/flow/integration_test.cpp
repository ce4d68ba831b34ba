// The pipeline against the real platform client: tokens from a real Redis,
// records from a real HTTP server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/api/client.h"
#include "lib/flow/flow.h"
#include "lib/redisdb/redisdb.h"
#include "tests/flow/test_util.h"
#include "tests/support/http_fixture.h"
#include "tests/support/redis_fixture.h"

namespace quillon::flow {
namespace {

using testsupport::Json;
using testsupport::Parse;

// Decodes a form-encoded query string: '+' becomes a space and '%' followed by two hex digits
// becomes that byte, so "a+b%26c" gives "a b&c". A '%' with fewer than two characters after it is
// copied as is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Thread-safe like the real job client.
class RecordingJobClient : public zeebe::JobClient {
 public:
  // Keeps each completed job's variables JSON. The lock matters because ConcurrentJobs calls this
  // from four threads at once.
  Error CompleteJob(const Context&, int64_t, std::string variables_json) override {
    std::lock_guard<std::mutex> lock(mu);
    completed.push_back(std::move(variables_json));
    return Error();
  }
  // Records "<retries> <message>". PlatformErrorFailsTheJob expects 2 for a job activated with 3
  // retries, so the count stored here is what Flow passes, not the job's own.
  Error FailJob(const Context&, int64_t, int32_t retries, std::string error_message) override {
    std::lock_guard<std::mutex> lock(mu);
    failed.push_back(std::to_string(retries) + " " + error_message);
    return Error();
  }
  // The tests read completed and failed without the lock, and only after Flow has returned or
  // every thread has been joined.
  std::mutex mu;
  std::vector<std::string> completed;  // guarded by mu
  std::vector<std::string> failed;     // guarded by mu
};

class FlowIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start and NewRedisDB return an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(redis_.Start()) << redis_.last_error().message();
    // expiresAt is an hour past now, so the stored token is still good when requests are made. Its
    // accessToken is what the Authorization header must carry.
    const std::string token = R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(std::time(nullptr) + 3600) +
                              R"(,"accessToken":"tok-p1"})";
    // The token is stored in the authToken hash under the project name, matching the job's
    // "#project" of p1.
    ASSERT_TRUE(redis_.Command({"HSET", "authToken", "p1", token}).ok());

    ASSERT_FALSE(server_.Start());
    // Only node d17 and the system variable list are known. Every other path, node x9 included,
    // gets a 404 whose body ends the failure message in PlatformErrorFailsTheJob.
    server_.SetHandler([](const ::quillon::testsupport::RecordedRequest& r) -> ::quillon::testsupport::Reply {
      if (r.path == "/core/node/_id/d17") {
        return {.status = 200, .content_type = "application/json", .body = R"({"id":"d17","name":"Pump 1"})"};
      }
      if (r.path == "/core/systemVariable") {
        return {.status = 200,
                .content_type = "application/json",
                .body = R"([{"uid":"maxTemp","type":"number","value":80}])"};
      }
      return {.status = 404, .content_type = "text/plain", .body = "no such record"};
    });

    redisdb::Config rc;
    rc.addrs = {redis_.addr()};
    ASSERT_FALSE(redisdb::NewRedisDB(rc, &redis_client_, &redis_cleanup_));
    api_ = api::NewClient(redis_client_, api::Config{"http", server_.host(), 10});

    job_.key = 7;
    job_.bpmnProcessId = "proc";
    job_.elementId = "Task_1";
    job_.retries = 3;
    // event points at node d17, which the server answers; gone points at x9, which it does not.
    job_.variables = R"({"#project":"p1","event":{"#$node":{"_tableName":"node","id":"d17"}},
                         "gone":{"#$node":{"_tableName":"node","id":"x9"}}})";
  }
  void TearDown() override {
    // redis_cleanup_ is set only once NewRedisDB has succeeded, so a SetUp that failed earlier
    // skips it.
    if (redis_cleanup_) redis_cleanup_();
    server_.Stop();
  }

  // Wraps the given configuration text as the "config" custom header, then runs one Flow whose
  // task records the project and the processed data as JSON.
  void Run(const std::string& config) {
    json::Object headers;
    headers.emplace("config", json::Value(config));
    job_.customHeaders = Json(json::Value(std::move(headers)));
    Flow(ctx_, jobs_, job_, *api_,
         [this](const Context&, const std::string& project, json::Value& data, std::optional<json::Object>*) {
           project_ = project;
           data_ = Json(data);
           return Error();
         });
  }

  ::quillon::testsupport::RedisServer redis_;
  ::quillon::testsupport::HttpServer server_;
  std::shared_ptr<redisdb::Client> redis_client_;
  std::function<void()> redis_cleanup_;
  std::shared_ptr<api::Client> api_;
  Context ctx_;
  RecordingJobClient jobs_;
  zeebe::ActivatedJob job_;
  std::string project_;
  std::string data_;
};

TEST_F(FlowIntegrationTest, ResolvesRecordsAndSystemVariables) {
  // "handle": the path is a variable, so it is the record handle itself (no request).
  Run(R"({"device":"${event.#$node.name}","max":"${#$systemVariable.maxTemp}","text":"${event.#$node.name}: ok",)"
      R"("handle":"${event.#$node}"})");
  ASSERT_THAT(jobs_.failed, ::testing::IsEmpty());
  ASSERT_EQ(jobs_.completed.size(), 1u);
  EXPECT_EQ(project_, "p1");
  EXPECT_EQ(data_, R"({"device":"Pump 1","handle":{"_tableName":"node","id":"d17"},"max":80,"text":"Pump 1: ok"})");

  // One request per reference (nothing cached), each for the job's project.
  const std::vector<::quillon::testsupport::RecordedRequest> requests = server_.Requests();
  // Three requests: node d17 once for device and once more for text, and the system variable once.
  // handle needs none.
  ASSERT_EQ(requests.size(), 3u);
  int node_requests = 0;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("x-request-project"), "p1");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-p1");
    if (r.path == "/core/node/_id/d17") {
      ++node_requests;
    } else {
      EXPECT_EQ(r.path, "/core/systemVariable");
      // The filter and projection travel URL-encoded in the query parameter, so the query is
      // decoded before comparing.
      EXPECT_EQ(QueryUnescape(r.query), R"(query={"filter":{"uid":"maxTemp"},"project":{"type":1,"uid":1,"value":1}})");
    }
  }
  EXPECT_EQ(node_requests, 2);
}

TEST_F(FlowIntegrationTest, PlatformErrorFailsTheJob) {
  // gone names node x9, so the lookup gets the 404 and Flow fails the job instead of completing
  // it.
  Run(R"({"device":"${gone.#$node.name}"})");
  EXPECT_THAT(jobs_.completed, ::testing::IsEmpty());
  EXPECT_THAT(jobs_.failed, ::testing::ElementsAre(
                                "2 变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: no such record"));
}

// Jobs run on four handler threads at once and share the platform client.
TEST_F(FlowIntegrationTest, ConcurrentJobs) {
  json::Object headers;
  headers.emplace("config", json::Value(R"({"d":"${event.#$node.name}","m":"${#$systemVariable.maxTemp}"})"));
  job_.customHeaders = Json(json::Value(std::move(headers)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      Handler task = [](const Context&, const std::string&, json::Value& data, std::optional<json::Object>* result) {
        json::Object out;
        // data is owned by Flow, so it is cloned into the result.
        out.emplace("seen", data.Clone());
        *result = std::move(out);
        return Error();
      };
      // Four threads run five jobs each, 20 in all, sharing jobs_, job_ and the one api client.
      for (int i = 0; i < 5; ++i) Flow(ctx_, jobs_, job_, *api_, task);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(jobs_.failed, ::testing::IsEmpty());
  ASSERT_EQ(jobs_.completed.size(), 20u);
  for (const std::string& vars : jobs_.completed) {
    // Each completion holds the task's result under the job's element id, Task_1.
    EXPECT_EQ(Json(*Parse(vars).Find("Task_1")), R"({"seen":{"d":"Pump 1","m":80}})");
  }
  // 20 jobs times two references each gives 40, so no lookup result is shared between jobs or
  // threads.
  EXPECT_EQ(server_.RequestCount(), 40u);
}

}  // namespace
}  // namespace quillon::flow
