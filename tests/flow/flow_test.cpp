#include "lib/flow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "tests/flow/fake_api_client.h"
#include "tests/flow/test_util.h"

namespace quillon::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeApiClient;
using testsupport::Json;
using testsupport::Parse;

class FakeJobClient : public zeebe::JobClient {
 public:
  struct Completed {
    int64_t key;
    std::string variables;
  };
  struct Failed {
    int64_t key;
    int32_t retries;
    std::string message;
  };

  Error CompleteJob(const Context&, int64_t job_key, std::string variables_json) override {
    completed.push_back(Completed{job_key, std::move(variables_json)});
    return complete_error;
  }
  Error FailJob(const Context&, int64_t job_key, int32_t retries, std::string error_message) override {
    failed.push_back(Failed{job_key, retries, std::move(error_message)});
    return fail_error;
  }

  size_t MaxRequestBytes() const override { return max_request; }

  std::vector<Completed> completed;
  std::vector<Failed> failed;
  Error complete_error;
  Error fail_error;
  size_t max_request = 0;
};

// Collects the messages of the process-wide logger (JSON lines) while alive.
class LogCapture : public logger::Writer {
 public:
  Error Write(std::string_view data) override {
    json::Value line;
    if (!json::Unmarshal(data, &line) && line.is_object()) {
      const json::Value* level = line.Find("level");
      const json::Value* msg = line.Find("msg");
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back((level && level->is_string() ? level->as_string() : "?") + " " +
                       (msg && msg->is_string() ? msg->as_string() : "?"));
    }
    return Error();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    logger::SetFormatter("json");
    logger::SetLevel(logger::kDebugLevel);
    logger::SetOutput(log_);
    job_.key = 42;
    job_.bpmnProcessId = "proc";
    job_.elementId = "Task_1";
    job_.retries = 3;
    job_.customHeaders = R"({"config":"{\"url\":\"x\"}"})";
    job_.variables = R"({"#project":"p1","n":1})";
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfoLevel);
  }

  // A task function that records its arguments and answers with result/err.
  Handler Recording(std::optional<json::Object> result = std::nullopt, Error err = Error()) {
    auto shared = std::make_shared<std::optional<json::Object>>(std::move(result));
    return [this, shared, err](const Context&, const std::string& project, json::Value& data,
                               std::optional<json::Object>* out) {
      ++calls_;
      project_ = project;
      data_ = Json(data);
      if (shared->has_value()) {
        json::Object copy;
        for (const auto& [k, v] : **shared) copy.emplace(k, v.Clone());
        *out = std::move(copy);
      }
      return err;
    };
  }

  void Run(const Handler& handler) { Flow(ctx_, jobs_, job_, api_, handler); }

  // The completion's variables, re-encoded for comparison.
  std::string CompletedVariables() {
    EXPECT_EQ(jobs_.completed.size(), 1u);
    if (jobs_.completed.empty()) return "";
    EXPECT_EQ(jobs_.completed[0].key, 42);
    return Json(Parse(jobs_.completed[0].variables));
  }

  std::shared_ptr<LogCapture> log_;
  Context ctx_;
  FakeJobClient jobs_;
  FakeApiClient api_;
  zeebe::ActivatedJob job_;
  int calls_ = 0;
  std::string project_;
  std::string data_;
};

TEST_F(FlowTest, CompletesWithAllVariables) {
  Run(Recording());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(project_, "p1");
  EXPECT_EQ(data_, R"({"url":"x"})");
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","n":1})");
  EXPECT_THAT(jobs_.failed, IsEmpty());
  EXPECT_THAT(log_->lines(), ElementsAre(R"(debug 流程 [proc] 头数据: map[config:{"url":"x"}])",
                                         "debug 流程 [proc] 变量数据: map[#project:p1 n:1]",
                                         "debug 处理后的数据: map[url:x]", "debug 执行任务 [proc] 成功"));
}

TEST_F(FlowTest, ResultIsStoredUnderElementId) {
  json::Object result;
  result.emplace("status", json::Value(200));
  Run(Recording(std::move(result)));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","Task_1":{"status":200},"n":1})");
}

TEST_F(FlowTest, ResultReplacesVariableOfTheSameName) {
  job_.variables = R"({"#project":"p1","Task_1":"old"})";
  json::Object result;
  result.emplace("ok", json::Value(true));
  Run(Recording(std::move(result)));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","Task_1":{"ok":true}})");
}

TEST_F(FlowTest, EmptyResultAddsNothing) {
  Run(Recording(json::Object{}));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","n":1})");
}

// The completion is measured before it is made: one over the gateway's
// message limit fails the job with both sizes and the limit, and is not sent.
TEST_F(FlowTest, CompletionOverTheGatewayLimitFailsTheJob) {
  auto stored = [] {
    json::Object result;
    result.emplace("body", json::Value(std::string(100, '\x01')));  // 600 bytes as JSON
    return result;
  };
  std::string escaped;
  for (int i = 0; i < 100; ++i) escaped += "\\u0001";
  const std::string variables = R"({"#project":"p1","Task_1":{"body":")" + escaped + R"("},"n":1})";
  const size_t request = zeebe::CompleteJobRequestSize(42, variables.size());

  jobs_.max_request = request;  // at the limit: sent
  Run(Recording(stored()));
  ASSERT_EQ(jobs_.completed.size(), 1u);
  EXPECT_EQ(jobs_.completed[0].variables, variables);

  jobs_ = FakeJobClient();
  jobs_.max_request = request - 1;
  Run(Recording(stored()));
  EXPECT_THAT(jobs_.completed, IsEmpty());
  ASSERT_EQ(jobs_.failed.size(), 1u);
  EXPECT_EQ(jobs_.failed[0].message, "创建请求错误: the completion of " + std::to_string(request) +
                                         " bytes (variables: " + std::to_string(variables.size()) +
                                         ") exceeds the gateway's message limit of " + std::to_string(request - 1) +
                                         " bytes");
}

TEST_F(FlowTest, ProjectIdTextForms) {
  struct Case {
    const char* project;  // JSON of the #project variable
    const char* want;
  };
  const Case cases[] = {
      {"null", ""},
      {"12345", "12345"},
      {"1.5", "1.5"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {"true", "true"},
      {"false", "false"},
      {R"("a<b&c")", "a<b&c"},
      {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    job_.variables = std::string(R"({"#project":)") + c.project + "}";
    jobs_ = FakeJobClient();
    Run(Recording());
    EXPECT_EQ(project_, c.want);
    EXPECT_EQ(jobs_.completed.size(), 1u);
    EXPECT_THAT(jobs_.failed, IsEmpty());
  }
}

TEST_F(FlowTest, FailuresFailTheJobWithRetriesMinusOne) {
  struct Case {
    const char* name;
    const char* headers;
    const char* variables;
    Error handler_error;
    Error complete_error;
    const char* want;  // the failure message, or its beginning when it ends with "..."
  };
  const Case cases[] = {
      {"headers not JSON", "not json", R"({"#project":"p1"})", {}, {}, "获取header错误: ..."},
      {"header value not a string", R"({"config":1})", R"({"#project":"p1"})", {}, {}, "获取header错误: ..."},
      {"headers a list", R"(["config"])", R"({"#project":"p1"})", {}, {}, "获取header错误: ..."},
      {"no config", R"({"other":"x"})", R"({"#project":"p1"})", {}, {}, "未找到配置字段"},
      {"headers null", "null", R"({"#project":"p1"})", {}, {}, "未找到配置字段"},
      {"variables a list", R"({"config":"{}"})", "[1]", {}, {}, "获取变量错误: ..."},
      {"variables not JSON", R"({"config":"{}"})", "{", {}, {}, "获取变量错误: ..."},
      {"no project", R"({"config":"{}"})", R"({"n":1})", {}, {}, "未找到项目ID"},
      {"variables null", R"({"config":"{}"})", "null", {}, {}, "未找到项目ID"},
      {"project in other case", R"({"config":"{}"})", R"({"#Project":"p1"})", {}, {}, "未找到项目ID"},
      {"nested project only", R"({"config":"{}"})", R"({"a":{"#project":"p1"}})", {}, {}, "未找到项目ID"},
      {"config not JSON", R"({"config":"url=x"})", R"({"#project":"p1"})", {}, {}, "转换配置信息错误: ..."},
      {"config two values", R"({"config":"{} {}"})", R"({"#project":"p1"})", {}, {}, "转换配置信息错误: ..."},
      {"empty config", R"({"config":""})", R"({"#project":"p1"})", {}, {}, "转换配置信息错误: ..."},
      {"unknown variable",
       R"({"config":"{\"u\":[\"${missing}\"]}"})",
       R"({"#project":"p1"})",
       {},
       {},
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"},
      {"task fails",
       R"({"config":"{}"})",
       R"({"#project":"p1"})",
       Error("发送数据请求错误: GET http://h/a%20b 100%"),
       {},
       "处理结果错误: 发送数据请求错误: GET http://h/a%20b 100%"},
      {"completion refused",
       R"({"config":"{}"})",
       R"({"#project":"p1"})",
       {},
       Error("NOT_FOUND: job 42"),
       "发请求错误: NOT_FOUND: job 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_.customHeaders = c.headers;
    job_.variables = c.variables;
    jobs_ = FakeJobClient();
    jobs_.complete_error = c.complete_error;
    Run(Recording(std::nullopt, c.handler_error));
    ASSERT_EQ(jobs_.failed.size(), 1u);
    EXPECT_EQ(jobs_.failed[0].key, 42);
    EXPECT_EQ(jobs_.failed[0].retries, 2);
    std::string want = c.want;
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_THAT(jobs_.failed[0].message, StartsWith(want));
      EXPECT_GT(jobs_.failed[0].message.size(), want.size());
    } else {
      EXPECT_EQ(jobs_.failed[0].message, want);
    }
    // Only a refused completion was attempted at all.
    EXPECT_EQ(jobs_.completed.size(), c.complete_error ? 1u : 0u);
  }
}

TEST_F(FlowTest, FailureIsLoggedOnce) {
  job_.customHeaders = R"({"other":"x"})";
  job_.retries = 1;
  Run(Recording());
  ASSERT_EQ(jobs_.failed.size(), 1u);
  EXPECT_EQ(jobs_.failed[0].retries, 0);
  // No header debug line: the pipeline stopped before it.
  EXPECT_THAT(log_->lines(), ElementsAre("error 流程 [proc] 未找到配置字段"));
  EXPECT_EQ(calls_, 0);
}

TEST_F(FlowTest, RefusedFailureIsLoggedAndNothingMoreHappens) {
  job_.variables = R"({"n":1})";
  jobs_.fail_error = Error("unavailable");
  Run(Recording());
  EXPECT_EQ(jobs_.failed.size(), 1u);
  EXPECT_THAT(jobs_.completed, IsEmpty());
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 4u);  // two debug lines, then two errors
  EXPECT_EQ(lines[lines.size() - 2], "error 流程 [proc] 未找到项目ID");
  EXPECT_EQ(lines.back(), "error 流程 [proc] 失败请求错误: fail job 42: unavailable");
}

TEST_F(FlowTest, NullConfigReachesTheTaskFunction) {
  job_.customHeaders = R"({"config":"null"})";
  Run(Recording());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(data_, "null");
  EXPECT_EQ(jobs_.completed.size(), 1u);
}

TEST_F(FlowTest, ReferencesAreResolvedBeforeTheTaskFunction) {
  job_.customHeaders =
      R"({"config":"{\"url\":\"http://h/${n}\",\"n\":\"${n}\",\"t\":\"${t}\",\"d\":\"${#$time,date}\"}"})";
  job_.variables = R"({"#project":"p1","n":1,"t":"a<b&c"})";
  Run(Recording());
  ASSERT_EQ(calls_, 1);
  json::Value data = Parse(data_);
  EXPECT_EQ(Json(*data.Find("url")), R"("http://h/1")");
  EXPECT_EQ(Json(*data.Find("n")), "1");
  EXPECT_EQ(data.Find("t")->as_string(), "a<b&c");
  EXPECT_EQ(data.Find("d")->as_string().size(), 10u);
  // The completion carries the variables as they came, < and & included.
  EXPECT_EQ(Parse(jobs_.completed.at(0).variables).Find("t")->as_string(), "a<b&c");
}

TEST_F(FlowTest, ThrowingTaskFunctionFailsTheJob) {
  Run([](const Context&, const std::string&, json::Value&, std::optional<json::Object>*) -> Error {
    throw std::runtime_error("task blew up");
  });
  ASSERT_EQ(jobs_.failed.size(), 1u);
  EXPECT_EQ(jobs_.failed[0].message, "task blew up");
  EXPECT_THAT(jobs_.completed, IsEmpty());
}

// A job whose context ends (shutdown, or its deadline) is not failed: no
// retry is spent, a warning names the job, and the engine hands the job out
// again later. A live context fails the job as usual, whatever the error.
TEST_F(FlowTest, CancelledJobIsNotFailed) {
  auto [stopped, stop] = WithCancel(Context());
  stop();
  struct Case {
    const char* name;
    Context ctx;
    Error err;
    bool failed;
  } cases[] = {
      {"stopped", stopped, Error("context canceled", std::string(kCanceledKind)), false},
      {"stopped, any error", stopped, Error("boom"), false},
      {"past its deadline", WithTimeout(Context(), std::chrono::nanoseconds(-1)), Error("late"), false},
      {"live, a cancel-kind error of the task's own", Context(), Error("x", std::string(kCanceledKind)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_ = FakeJobClient();
    auto log = std::make_shared<LogCapture>();
    logger::SetOutput(log);
    Flow(c.ctx, jobs_, job_, api_, Recording(std::nullopt, c.err));
    EXPECT_EQ(jobs_.failed.size(), c.failed ? 1u : 0u);
    if (!c.failed) {
      EXPECT_EQ(log->lines().back(),
                "warning 流程 [proc] 任务 [42] 被中断, 未报告失败: 处理结果错误: " + c.err.message());
    }
  }
}

TEST_F(FlowTest, LongFailuresAreCutInTheMessageAndTheLog) {
  const std::string url = "http://h/" + std::string(5 << 20, 'a');
  Run(Recording(std::nullopt, Error("发送数据请求错误: " + url)));
  ASSERT_EQ(jobs_.failed.size(), 1u);
  const std::string& message = jobs_.failed[0].message;
  EXPECT_LE(message.size(), kMaxTextBytes + 40);
  EXPECT_THAT(message, StartsWith("处理结果错误: 发送数据请求错误: http://h/aaa"));
  EXPECT_THAT(message, ::testing::EndsWith(" bytes]"));
  for (const std::string& line : log_->lines()) EXPECT_LE(line.size(), kMaxTextBytes + 60);
}

TEST_F(FlowTest, LookupsGetTheJobsContext) {
  static const int key = 0;
  ctx_ = ctx_.WithValue(&key, 1);
  job_.customHeaders = R"({"config":"{\"n\":\"${ev.#$node.name}\"}"})";
  job_.variables = R"({"#project":"p1","ev":{"#$node":{"_tableName":"node","id":"d1"}}})";
  api_.Respond("FindNodeById", "d1", R"({"name":"pump"})");
  Run(Recording());
  ASSERT_EQ(api_.calls().size(), 1u);
  EXPECT_NE(api_.calls()[0].ctx.Value(&key), nullptr);
  EXPECT_EQ(data_, R"({"n":"pump"})");
}

}  // namespace
}  // namespace quillon::flow
