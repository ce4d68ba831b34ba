/*
 * Exercises the job pipeline that Flow and FlowAsync run: each test builds an activated job whose
 * custom headers carry a config value that is itself JSON text and whose variables carry #project,
 * runs it against a recording job client, a table of lookup answers and a task function, then
 * checks what the job client was sent, what the task saw and which log lines appeared. FlowTest's
 * SetUp must run before any Run: it points the process-wide logger at a LogCapture in JSON form at
 * debug level, and TearDown detaches it. Tests that loop over cases reassign jobs_ (and sometimes
 * the log writer) each time, so counts and last log lines belong to the current case.
 */
#include "lib/flow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/common/text.h"
#include "lib/flow/late.h"
#include "lib/json/json.h"
#include "lib/logger/logger.h"
#include "lib/loop/blocking.h"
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

// Stands in for the gateway: every command is appended to a public vector and answered with the
// error preset in the matching field, which is empty by default so commands succeed; assigning a
// fresh FakeJobClient resets all of it.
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

  // Keeps the deadline of the context the completion was given, so the deadline test can check
  // that the completion gets the job's full deadline rather than the shortened one.
  Error CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) override {
    completed.push_back(Completed{job_key, std::move(variables_json)});
    complete_deadline = ctx.Deadline();
    return complete_error;
  }
  // The tests expect retries to arrive as the job's retries less one, for example 3 becomes 2 and
  // 1 becomes 0.
  Error FailJob(const Context&, int64_t job_key, int32_t retries, std::string error_message) override {
    failed.push_back(Failed{job_key, retries, std::move(error_message)});
    return fail_error;
  }
  // Only the thrown-error test expects entries here; every other test checks completions and
  // failures.
  Error ThrowError(const Context&, int64_t job_key, std::string code, std::string message,
                   std::string variables) override {
    thrown.push_back(Thrown{job_key, std::move(code), std::move(message), std::move(variables)});
    return throw_error;
  }

  // Most tests leave this at 0 and still expect completions to go out; only the size test sets a
  // real limit.
  size_t MaxRequestBytes() const override { return max_request; }

  std::vector<Completed> completed;
  struct Thrown {
    int64_t key;
    std::string code;
    std::string message;
    std::string variables;
  };
  std::vector<Failed> failed;
  std::vector<Thrown> thrown;
  // Stays empty until CompleteJob runs; OffBy turns an empty value into INT64_MAX, so a missing
  // completion fails the closeness check.
  std::optional<SteadyClock::time_point> complete_deadline;
  Error complete_error;
  Error fail_error;
  Error throw_error;
  size_t max_request = 0;
};

// Collects the messages of the process-wide logger (JSON lines) while alive.
class LogCapture : public logger::Writer {
 public:
  // Each write is taken as one JSON log line and reduced to "level msg"; data that does not parse,
  // or is not an object, is dropped, and success is still returned so logging never reports an
  // error.
  Error Write(std::string_view data) override {
    json::Value line;
    if (!json::Unmarshal(data, &line) && line.is_object()) {
      const json::Value* level = line.Find("level");
      const json::Value* msg = line.Find("msg");
      std::lock_guard<std::mutex> lock(mu_);
      // A missing or non-string level or message becomes "?", so a malformed line still shows up
      // in comparisons.
      lines_.push_back((level && level->is_string() ? level->as_string() : "?") + " " +
                       (msg && msg->is_string() ? msg->as_string() : "?"));
    }
    return Error();
  }
  // Returns a copy taken under the lock, so a test can read while other threads are still logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Owns one job and its fakes per test; job key 42 and element Task_1 appear in many expected
// messages and variable texts.
class FlowTest : public ::testing::Test {
 protected:
  // The JSON formatter is what LogCapture parses, and debug level is needed for the header,
  // variable and data lines that CompletesWithAllVariables expects.
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    logger::SetFormatter("json");
    logger::SetLevel(logger::kDebugLevel);
    logger::SetOutput(log_);
    job_.key = 42;
    job_.bpmnProcessId = "proc";
    job_.elementId = "Task_1";
    job_.retries = 3;
    // The config header is JSON text inside a JSON string, so Flow must decode it twice to reach
    // {"url":"x"}.
    job_.customHeaders = R"({"config":"{\"url\":\"x\"}"})";
    job_.variables = R"({"#project":"p1","n":1})";
  }
  // Detaches the capture first so the logger holds no writer once the fixture is gone, then
  // restores text output at info level.
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfoLevel);
  }

  // A task function that records its arguments and answers with result/err.
  Handler Recording(std::optional<json::Object> result = std::nullopt, Error err = Error()) {
    // The result is moved into a shared pointer so the copyable handler can hand out a fresh deep
    // copy on every call without giving up the stored one.
    auto shared = std::make_shared<std::optional<json::Object>>(std::move(result));
    return [this, shared, err](const Context&, const std::string& project, json::Value& data,
                               std::optional<json::Object>* out) {
      // Records the call count, the project text and the task data re-encoded by Json, for later
      // comparison.
      ++calls_;
      project_ = project;
      data_ = Json(data);
      // With no result the output stays untouched, which the completions treat as nothing stored:
      // no Task_1 key appears.
      if (shared->has_value()) {
        json::Object copy;
        // Each value is copied with Clone, so the copy handed to Flow owns its own values.
        for (const auto& [k, v] : **shared) copy.emplace(k, v.Clone());
        *out = std::move(copy);
      }
      return err;
    };
  }

  // Uses the fixture's context, fakes and job; the returned Outcome is dropped, and tests that
  // need it call Flow directly.
  void Run(const Handler& handler) { Flow(ctx_, jobs_, job_, api_, handler); }

  // The completion's variables, re-encoded for comparison.
  std::string CompletedVariables() {
    // Requires exactly one completion for key 42, then parses and re-encodes its variables; it
    // returns "" when nothing was completed, so the caller's comparison fails as well.
    EXPECT_EQ(jobs_.completed.size(), 1u);
    if (jobs_.completed.empty()) return "";
    EXPECT_EQ(jobs_.completed[0].key, 42);
    return Json(Parse(jobs_.completed[0].variables));
  }

  // Shared because the logger holds the same writer while the test runs.
  std::shared_ptr<LogCapture> log_;
  // A plain context with no deadline unless a test sets one, so only the deadline tests bound the
  // work.
  Context ctx_;
  FakeJobClient jobs_;
  FakeApiClient api_;
  zeebe::ActivatedJob job_;
  int calls_ = 0;
  std::string project_;
  std::string data_;
};

// Without a stored result the completion carries the job's variables unchanged, and the four debug
// lines come out in pipeline order: headers, variables, processed data, success.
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

// The stored result goes under the element ID; keys come out in byte order, '#' (0x23) before 'T'
// (0x54) before 'n' (0x6e).
TEST_F(FlowTest, ResultIsStoredUnderElementId) {
  json::Object result;
  result.emplace("status", json::Value(200));
  Run(Recording(std::move(result)));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","Task_1":{"status":200},"n":1})");
}

// An existing Task_1 variable is replaced whole by the new stored result, not merged with it.
TEST_F(FlowTest, ResultReplacesVariableOfTheSameName) {
  job_.variables = R"({"#project":"p1","Task_1":"old"})";
  json::Object result;
  result.emplace("ok", json::Value(true));
  Run(Recording(std::move(result)));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","Task_1":{"ok":true}})");
}

// An empty object stores nothing: no Task_1 key, not even an empty one.
TEST_F(FlowTest, EmptyResultAddsNothing) {
  Run(Recording(json::Object{}));
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","n":1})");
}

// The completion is measured before it is made: one over the gateway's
// message limit fails the job with both sizes and the limit, and is not sent.
TEST_F(FlowTest, CompletionOverTheGatewayLimitFailsTheJob) {
  // Builds a fresh result for each run, since each Recording call takes its result by move.
  auto stored = [] {
    json::Object result;
    result.emplace("body", json::Value(std::string(100, '\x01')));  // 600 bytes as JSON
    return result;
  };
  std::string escaped;
  for (int i = 0; i < 100; ++i) escaped += "\\u0001";
  const std::string variables = R"({"#project":"p1","Task_1":{"body":")" + escaped + R"("},"n":1})";
  // The limit is set from the same helper Flow is expected to use, so the first run sits exactly
  // at the limit.
  const size_t request = zeebe::CompleteJobRequestSize(42, variables.size());

  jobs_.max_request = request;  // at the limit: sent
  Run(Recording(stored()));
  ASSERT_EQ(jobs_.completed.size(), 1u);
  EXPECT_EQ(jobs_.completed[0].variables, variables);

  // A fresh client resets the recorded completions, then the limit drops by one byte so the same
  // completion is refused before sending.
  jobs_ = FakeJobClient();
  jobs_.max_request = request - 1;
  Run(Recording(stored()));
  EXPECT_THAT(jobs_.completed, IsEmpty());
  ASSERT_EQ(jobs_.failed.size(), 1u);
  // The expected message carries the request size, the variables' own size and the limit.
  EXPECT_EQ(jobs_.failed[0].message, "创建请求错误: the completion of " + std::to_string(request) +
                                         " bytes (variables: " + std::to_string(variables.size()) +
                                         ") exceeds the gateway's message limit of " + std::to_string(request - 1) +
                                         " bytes");
}

// Any JSON type of #project turns into text without failing the job: null and "" give an empty
// string, numbers are written in plain decimal without exponent (1e-7 gives 0.0000001, 1e21 gives
// 22 digits), and objects are re-encoded with sorted keys.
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
    // Builds variables holding only #project, with the case's JSON pasted in as it is.
    job_.variables = std::string(R"({"#project":)") + c.project + "}";
    // Reset per case so the completion count is the current case's alone.
    jobs_ = FakeJobClient();
    Run(Recording());
    EXPECT_EQ(project_, c.want);
    EXPECT_EQ(jobs_.completed.size(), 1u);
    EXPECT_THAT(jobs_.failed, IsEmpty());
  }
}

// Every case stops the pipeline with one failure for job 42 at retries 3 less one; the expected
// text tells which stage failed.
TEST_F(FlowTest, FailuresFailTheJobWithRetriesMinusOne) {
  struct Case {
    const char* name;
    const char* headers;
    const char* variables;
    Error handler_error;
    Error complete_error;
    const char* want;  // the failure message, or its beginning when it ends with "..."
  };
  // Cases cover headers that are malformed or null, a missing config key, variables that are not
  // an object, a #project that is absent, differently cased or only nested, config text that is
  // not exactly one JSON value, an unknown reference, a task error and a refused completion.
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
    // A trailing "..." turns the expectation into a prefix check, and something must follow the
    // prefix.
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

// With retries 1 the failure reports 0, and the missing config stops the pipeline before the task
// runs or any debug line is written.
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

// The missing #project fails the job, and when the failure itself is refused that is logged as a
// second error and nothing else is tried.
TEST_F(FlowTest, RefusedFailureIsLoggedAndNothingMoreHappens) {
  job_.variables = R"({"n":1})";
  jobs_.fail_error = Error("unavailable");
  Run(Recording());
  EXPECT_EQ(jobs_.failed.size(), 1u);
  EXPECT_THAT(jobs_.completed, IsEmpty());
  const std::vector<std::string> lines = log_->lines();
  // The debug lines are those of headers and variables; the data line never appears because the
  // pipeline stops at the project.
  ASSERT_EQ(lines.size(), 4u);  // two debug lines, then two errors
  EXPECT_EQ(lines[lines.size() - 2], "error 流程 [proc] 未找到项目ID");
  EXPECT_EQ(lines.back(), "error 流程 [proc] 失败请求错误: fail job 42: unavailable");
}

// Config text "null" is a valid JSON value and reaches the task as null data, unlike a missing
// config key or empty config text, which fail.
TEST_F(FlowTest, NullConfigReachesTheTaskFunction) {
  job_.customHeaders = R"({"config":"null"})";
  Run(Recording());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(data_, "null");
  EXPECT_EQ(jobs_.completed.size(), 1u);
}

// A reference that is the whole string keeps the variable's type, so "${n}" gives the number 1,
// while one inside text gives a string; "${#$time,date}" is expected to give 10 bytes of text.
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

// An exception from the task is caught and fails the job with its what() text, without the prefix
// that task errors get.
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
  // A context cancelled at once stands for shutdown; a nanosecond deadline of -1 is already past
  // when Flow starts.
  auto [stopped, stop] = WithCancel(Context());
  stop();
  // The decision rests on the context, not on the error: only the live context fails the job, even
  // when its error carries the cancel kind.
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
    // A new capture per case makes back() this case's last line; TearDown still detaches whichever
    // writer is set last.
    auto log = std::make_shared<LogCapture>();
    logger::SetOutput(log);
    Flow(c.ctx, jobs_, job_, api_, Recording(std::nullopt, c.err));
    EXPECT_EQ(jobs_.failed.size(), c.failed ? 1u : 0u);
    if (!c.failed) {
      // The warning quotes the task error with the same prefix a failure would have carried.
      EXPECT_EQ(log->lines().back(),
                "warning 流程 [proc] 任务 [42] 被中断, 未报告失败: 处理结果错误: " + c.err.message());
    }
  }
}

// A reference whose path would cost seconds of CPU (a wildcard against a
// 1 MiB name) ends with the job's deadline: the job is interrupted, not failed.
TEST_F(FlowTest, CostlyReferenceEndsAtTheJobsDeadline) {
  // A one MiB variable name for the wildcard reference to be tried against.
  job_.variables = R"({"#project":"p1",")" + std::string(1 << 20, 'a') + R"(":1})";
  // The reference is a wildcard followed by 2000 'a's and then 'b', which never matches the
  // all-'a' name.
  job_.customHeaders = R"({"config":"{\"u\":\"${*)" + std::string(2000, 'a') + R"(b}\"}"})";
  // A 100 ms bound; the run must end well inside 1.5 s, so resolution has to notice the deadline
  // while it works.
  ctx_ = WithTimeout(Context(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  Run(Recording());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(calls_, 0);
  EXPECT_THAT(jobs_.failed, IsEmpty());
  EXPECT_THAT(jobs_.completed, IsEmpty());
  EXPECT_THAT(log_->lines().back(),
              HasSubstr("被中断, 未报告失败: 变量替换错误: 替换变量数据错误: context deadline exceeded"));
}

// A 5 MiB error text must be cut: the failure message keeps its start, ends with a " bytes]"
// marker and stays within kMaxTextBytes plus 40, and each log line within kMaxTextBytes plus 60.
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

// The static's address tags a context value, which must be seen on the context of the lookup the
// reference causes.
TEST_F(FlowTest, LookupsGetTheJobsContext) {
  static const int key = 0;
  ctx_ = ctx_.WithValue(&key, 1);
  job_.customHeaders = R"({"config":"{\"n\":\"${ev.#$node.name}\"}"})";
  // The record {"_tableName":"node","id":"d1"} makes ev.#$node.name a FindNodeById lookup of d1,
  // answered by the table with name pump.
  job_.variables = R"({"#project":"p1","ev":{"#$node":{"_tableName":"node","id":"d1"}}})";
  api_.Respond("FindNodeById", "d1", R"({"name":"pump"})");
  Run(Recording());
  ASSERT_EQ(api_.calls().size(), 1u);
  EXPECT_NE(api_.calls()[0].ctx.Value(&key), nullptr);
  EXPECT_EQ(data_, R"({"n":"pump"})");
}

// A task that throws: ThrowError instead of a completion, with the stored
// response under the element ID; no retry spent. A refused throw fails the
// job like a refused completion.
TEST_F(FlowTest, AThrownErrorReplacesTheCompletion) {
  // Setting thrown makes Flow send ThrowError instead of completing; the variables it also sets
  // are not sent anywhere.
  const TaskHandler throwing = [](const Context&, const std::string&, json::Value&, TaskResult* out) {
    json::Object stored;
    stored.emplace("status", 404);
    out->thrown = ThrownError{"NOT_FOUND", "no order", std::move(stored)};
    out->variables.emplace("ignored", 1);  // nothing is completed
    return Error();
  };
  Outcome outcome = Flow(ctx_, jobs_, job_, api_, throwing);
  EXPECT_EQ(outcome.kind, Outcome::Kind::kThrown);
  ASSERT_EQ(jobs_.thrown.size(), 1u);
  EXPECT_EQ(jobs_.thrown[0].key, 42);
  EXPECT_EQ(jobs_.thrown[0].code, "NOT_FOUND");
  EXPECT_EQ(jobs_.thrown[0].message, "no order");
  // The throw carries only the stored response under the element ID, not the job's variables.
  EXPECT_EQ(jobs_.thrown[0].variables, R"({"Task_1":{"status":404}})");
  EXPECT_THAT(jobs_.completed, IsEmpty());
  EXPECT_THAT(jobs_.failed, IsEmpty());

  // Clearing the throws and presetting an error makes the throw refused: the outcome is a failure
  // at stage "throw" and the job is failed with retries 2.
  jobs_.thrown.clear();
  jobs_.throw_error = Error("rpc error: code = NotFound desc = job gone");
  outcome = Flow(ctx_, jobs_, job_, api_, throwing);
  EXPECT_EQ(outcome.kind, Outcome::Kind::kFailed);
  EXPECT_EQ(outcome.stage, "throw");
  EXPECT_TRUE(outcome.throw_command_failed);
  ASSERT_EQ(jobs_.failed.size(), 1u);
  EXPECT_EQ(jobs_.failed[0].retries, 2);
  EXPECT_EQ(jobs_.failed[0].message, "发请求错误: throw error 42: rpc error: code = NotFound desc = job gone");
}

// Result variables are set beside the stored response, and win over it.
TEST_F(FlowTest, ResultVariablesAreSetAtCompletion) {
  // Variables set by the task sit beside the stored response; n set to null replaces the job's n
  // of 1.
  const TaskHandler mapping = [](const Context&, const std::string&, json::Value&, TaskResult* out) {
    json::Object stored;
    stored.emplace("status", 200);
    out->stored = std::move(stored);
    out->variables.emplace("state", "accepted");
    out->variables.emplace("n", json::Value());
    return Error();
  };
  EXPECT_EQ(Flow(ctx_, jobs_, job_, api_, mapping).kind, Outcome::Kind::kCompleted);
  EXPECT_EQ(CompletedVariables(), R"({"#project":"p1","Task_1":{"status":200},"n":null,"state":"accepted"})");
}

// The completion is what the encoder writes for the decoded variables with
// the task's additions put in, byte for byte, whatever form the gateway sent
// them in (members out of order or repeated, white space, escapes, numbers in
// any notation).
TEST_F(FlowTest, CompletionIsTheEncodersTextOfTheVariablesAndTheAdditions) {
  // Gateway text with repeated "a" (the last one wins), escapes, white space and numbers in
  // several notations; the completion must be the encoder's own text with sorted keys, so 1.50
  // becomes 1.5, 1e2 becomes 100, 0.1e1 becomes 1 and -0 stays -0.
  job_.variables =
      "{ \"z\": [1.50, 1e2, -0, 0.1e1], \"#project\":\"p1\",\"a\":\"<\\u00e9 \\/>\",\n"
      "  \"Task_1\": 1, \"a\": \"again\", \"m\":{\"y\":1,\"x\":\"\\u2028\"}, \"n\": 0}";
  const TaskHandler mapping = [](const Context&, const std::string&, json::Value&, TaskResult* out) {
    json::Object stored;
    stored.emplace("status", 200);
    out->stored = std::move(stored);
    out->variables.emplace("n", json::Value());
    out->variables.emplace("b", "<new>");
    return Error();
  };
  EXPECT_EQ(Flow(ctx_, jobs_, job_, api_, mapping).kind, Outcome::Kind::kCompleted);
  ASSERT_EQ(jobs_.completed.size(), 1u);
  EXPECT_EQ(jobs_.completed[0].variables,
            R"({"#project":"p1","Task_1":{"status":200},"a":"again","b":"\u003cnew\u003e","m":{"x":"\u2028","y":1},)"
            R"("n":null,"z":[1.5,100,-0,1]})");

  // A second run with no stored result or additions keeps Task_1 as 1 and n as 0, in the same
  // encoding.
  jobs_ = FakeJobClient();
  Run(Recording());
  ASSERT_EQ(jobs_.completed.size(), 1u);
  EXPECT_EQ(jobs_.completed[0].variables,
            R"({"#project":"p1","Task_1":1,"a":"again","m":{"x":"\u2028","y":1},"n":0,"z":[1.5,100,-0,1]})");
}

// Strings at the late paths stay as written through the resolution; the task
// expands them later against the variables plus what it adds. A code put
// there by a reference is not expanded again.
TEST_F(FlowTest, LateReferencesStayAsWrittenUntilTheTaskExpandsThem) {
  // who holds the text "${n}" and rules holds an entry whose code is "${n}"; both serve to show
  // that substituted text is not expanded again.
  job_.variables = R"({"#project":"p1","n":1,"who":"${n}","rules":[{"code":"${n}"}]})";
  json::Object headers;
  // url is resolved at once; errors entries and their messages are held as written; the second
  // entry's key CODE is still held under errors.1.code, and more takes the rules array by
  // substitution.
  headers.emplace("config", R"({"url":"${n}","errors":[{"code":"E${n}","message":"${response.status} for ${who}"},)"
                            R"({"CODE":"${n}"}],"more":"${rules}"})");
  job_.customHeaders = *json::Marshal(json::Value(std::move(headers)));
  std::string seen;
  std::vector<std::string> expanded;
  const TaskHandler task = [&](const Context& ctx, const std::string&, json::Value& data, TaskResult*) {
    seen = Json(data);
    const LateReferences* late = LateReferencesOf(ctx);
    if (late == nullptr) return Error("no late references");
    json::Object response;
    response.emplace("status", 404);
    json::Object extra;
    extra.emplace("response", std::move(response));
    // Each held path is expanded against the variables plus a response object the task adds, so
    // "${response.status}" gives 404.
    for (const char* path : {"errors.0.code", "errors.0.message", "errors.1.code"}) {
      const std::string* text = late->Find(path);
      if (text == nullptr) return Error(std::string("not held: ") + path);
      Result<json::Value> v = late->Expand(ctx, *text, extra);
      if (!v.ok()) return v.error();
      expanded.push_back(Json(*v));
    }
    // more.0.code matches a late path but its value came from substitution, so it must not be
    // held.
    if (late->Find("more.0.code") != nullptr) return Error("a substituted value was held");
    return Error();
  };
  // The late paths use * for any list index.
  const FlowOptions options{.later = {"errors.*.code", "errors.*.message", "more.*.code"}};
  EXPECT_EQ(Flow(ctx_, jobs_, job_, api_, task, options).kind, Outcome::Kind::kCompleted) << jobs_.failed.size();
  EXPECT_EQ(seen, R"({"errors":[{"code":"E${n}","message":"${response.status} for ${who}"},{"CODE":"${n}"}],)"
                  R"("more":[{"code":"${n}"}],"url":1})");
  // The variable who holds "${n}" as text: inserted as it is, not expanded again.
  EXPECT_THAT(expanded, ElementsAre(R"("E1")", R"("404 for ${n}")", "1"));
}

// Answers each lookup through the fake, later, from the loop's queue: every
// lookup is a real wait of the job's coroutine.
class PostedLookups : public api::AsyncLookups {
 public:
  // Adapts the synchronous fake to the asynchronous interface: each call is posted to the loop and
  // answered on a later turn, so the coroutine really waits for every lookup.
  explicit PostedLookups(FakeApiClient& fake) : fake_(fake) {}

  void FindSystemVariableQuery(loop::Loop& loop, const Context& ctx, api::Headers headers, api::Query query,
                               api::LookupDone done) override {
    Later(loop, std::move(headers), std::move(done), [this, &ctx, query](api::Headers& h, json::Value* r) {
      return fake_.FindSystemVariableQuery(ctx, h, query, r);
    });
  }
  void FindNodeById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                    api::LookupDone done) override {
    Later(loop, std::move(headers), std::move(done),
          [this, &ctx, id](api::Headers& h, json::Value* r) { return fake_.FindNodeById(ctx, h, id, r); });
  }
  void FindModelById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                     api::LookupDone done) override {
    Later(loop, std::move(headers), std::move(done),
          [this, &ctx, id](api::Headers& h, json::Value* r) { return fake_.FindModelById(ctx, h, id, r); });
  }
  void FindUserById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                    api::LookupDone done) override {
    Later(loop, std::move(headers), std::move(done),
          [this, &ctx, id](api::Headers& h, json::Value* r) { return fake_.FindUserById(ctx, h, id, r); });
  }
  void FindDepartmentById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                          api::LookupDone done) override {
    Later(loop, std::move(headers), std::move(done),
          [this, &ctx, id](api::Headers& h, json::Value* r) { return fake_.FindDepartmentById(ctx, h, id, r); });
  }

 private:
  void Later(loop::Loop& loop, api::Headers headers, api::LookupDone done,
             std::function<Error(api::Headers&, json::Value*)> call) {
    // The posted task owns the headers, callback and call; mutable lets the headers be passed by
    // reference to the fake and then moved into the answer.
    loop.Post([headers = std::move(headers), done = std::move(done), call = std::move(call)]() mutable {
      api::LookupAnswer answer;
      // The fake returns an error for a lookup it has no answer for, which becomes the answer's
      // error.
      answer.error = call(headers, &answer.value);
      answer.decoded = !answer.value.is_null();  // the fake wrote a record
      answer.headers = std::move(headers);
      done(std::move(answer));
    });
  }

  FakeApiClient& fake_;
};

// The coroutine's lookups are awaited one at a time between runs of the
// synchronous expansion: the same lookups in the same order and number as
// the blocking form, the same configuration, and the late references of the
// task fetched the same way.
TEST_F(FlowTest, TheAsynchronousFormLooksUpWhatTheBlockingFormDoesOnceEach) {
  // Three records for the three lookup kinds, each answered by the table with a name.
  job_.variables = R"({"#project":"p1","ev":{"#$node":{"_tableName":"node","id":"d1"},)"
                   R"("#$model":{"_tableName":"model","id":"m1"},"#$user":{"_tableName":"user","id":"u1"}}})";
  json::Object headers;
  // b holds two references in one string, and the late code refers to the user again, so the user
  // is asked for twice.
  headers.emplace("config", R"({"a":"${ev.#$node.name}","b":"${ev.#$model.name} of ${ev.#$node.name}",)"
                            R"("c":"${ev.#$user.name}","errors":[{"code":"${ev.#$user.name}"}]})");
  job_.customHeaders = *json::Marshal(json::Value(std::move(headers)));
  api_.Respond("FindNodeById", "d1", R"({"name":"pump"})");
  api_.Respond("FindModelById", "m1", R"({"name":"P-100"})");
  api_.Respond("FindUserById", "u1", R"({"name":"li"})");
  const FlowOptions options{.later = {"errors.*.code"}};

  struct Seen {
    std::string data;
    std::string code;
    std::vector<std::string> calls;
  };
  // Snapshots the recorded calls as "op arg" and clears them, so the asynchronous run starts from
  // an empty record.
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& c : api_.calls()) out.push_back(c.op + " " + c.arg);
    api_.ClearCalls();
    return out;
  };
  Seen blocking;
  // The blocking form expands the held code directly, since its lookups answer at once.
  const TaskHandler task = [&](const Context& ctx, const std::string&, json::Value& data, TaskResult*) {
    blocking.data = Json(data);
    Result<json::Value> code = LateReferencesOf(ctx)->Expand(ctx, *LateReferencesOf(ctx)->Find("errors.0.code"), {});
    blocking.code = code.ok() ? Json(*code) : code.error().message();
    return Error();
  };
  ASSERT_EQ(Flow(ctx_, jobs_, job_, api_, task, options).kind, Outcome::Kind::kCompleted)
      << (jobs_.failed.empty() ? "" : jobs_.failed.back().message);
  blocking.calls = calls();

  Seen async;
  PostedLookups posted(api_);
  // Runs the loop until FlowAsync's coroutine yields its Outcome.
  std::optional<Outcome> outcome = loop::RunBlocking<Outcome>([&](loop::Loop& loop) {
    AsyncTaskHandler awaited = [&](const Context& ctx, const std::string&, json::Value& data,
                                   TaskResult*) -> Task<Error> {
      async.data = Json(data);
      const LateReferences* late = LateReferencesOf(ctx);
      Result<json::Value> code = Error();
      // Each pass rewinds and expands from the start; when the expansion needed an answer not yet
      // fetched, it awaits the fetch and tries again, ending after a pass that needed none.
      for (;;) {
        late->Rewind();
        code = late->Expand(ctx, *late->Find("errors.0.code"), {});
        if (!late->LookupPending()) break;
        co_await late->FetchPending(loop, ctx);
      }
      async.code = code.ok() ? Json(*code) : code.error().message();
      co_return Error();
    };
    return FlowAsync(loop, ctx_, jobs_, job_, posted, std::move(awaited), options);
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Outcome::Kind::kCompleted);
  async.calls = calls();

  EXPECT_EQ(async.data, R"({"a":"pump","b":"P-100 of pump","c":"li","errors":[{"code":"${ev.#$user.name}"}]})");
  EXPECT_EQ(async.data, blocking.data);
  EXPECT_EQ(async.code, R"("li")");
  EXPECT_EQ(async.code, blocking.code);
  // Five lookups: node, model, node again for b's second reference, user for c and user again for
  // the late code, so answers are not reused across references.
  EXPECT_THAT(blocking.calls, ElementsAre("FindNodeById d1", "FindModelById m1", "FindNodeById d1", "FindUserById u1",
                                          "FindUserById u1"));
  EXPECT_EQ(async.calls, blocking.calls);
  // One completion per run, and both runs send the same variables.
  ASSERT_EQ(jobs_.completed.size(), 2u);
  EXPECT_EQ(jobs_.completed[0].variables, jobs_.completed[1].variables);
}

// The gateway's deadline of a job that has left from now on (epoch ms).
int64_t DeadlineIn(std::chrono::milliseconds left) {
  // The gateway gives deadlines as wall-clock epoch milliseconds, so this one is built from
  // system_clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + left).time_since_epoch())
      .count();
}

// How far a deadline is from now + expected, in ms.
int64_t OffBy(std::optional<SteadyClock::time_point> deadline, std::chrono::milliseconds expected) {
  // An empty deadline gives INT64_MAX, so any closeness check on it fails.
  if (!deadline) return INT64_MAX;
  return std::abs(
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now() - expected).count());
}

// Lookups and the task share a deadline ending the margin before the job's deadline, while the
// completion gets the whole deadline.
TEST_F(FlowTest, TheJobsDeadlineLessTheMarginBoundsItsLookupsAndTaskAndTheCompletionGetsTheRest) {
  using std::chrono::milliseconds;
  job_.customHeaders = R"({"config":"{\"n\":\"${ev.#$node.name}\"}"})";
  job_.variables = R"({"#project":"p1","ev":{"#$node":{"_tableName":"node","id":"d1"}}})";
  api_.Respond("FindNodeById", "d1", R"({"name":"pump"})");
  struct Case {
    const char* name;
    // A long activation loses the whole kDeadlineMargin; the short one of 400 ms loses 100 ms, a
    // quarter of it.
    milliseconds left;    // until the deadline, from the job's arrival now
    milliseconds margin;  // the work ends this much earlier
  } cases[] = {
      {"a long activation: the whole margin", milliseconds(4000), kDeadlineMargin},
      {"a short one: a quarter of it", milliseconds(400), milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_ = FakeJobClient();
    // Arrival is now, so no time is spent in the queue and left is measured from the start.
    job_.activatedAt = SteadyClock::now();
    job_.deadline = DeadlineIn(c.left);
    std::optional<SteadyClock::time_point> task_deadline;
    const Outcome outcome =
        Flow(ctx_, jobs_, job_, api_,
             [&](const Context& ctx, const std::string&, json::Value&, std::optional<json::Object>*) {
               task_deadline = ctx.Deadline();
               return Error();
             });
    EXPECT_EQ(outcome.kind, Outcome::Kind::kCompleted);
    EXPECT_LE(OffBy(task_deadline, c.left - c.margin), 50);
    ASSERT_FALSE(api_.calls().empty());
    // The last lookup must carry exactly the task's deadline, not just one close to it.
    EXPECT_EQ(api_.calls().back().ctx.Deadline(), task_deadline);
    ASSERT_EQ(jobs_.completed.size(), 1u);
    EXPECT_LE(OffBy(jobs_.complete_deadline, c.left), 50);
  }
}

// A deadline that is already spent, or runs out during the task, ends the job as expired without
// failing it; with no deadline sent, the same task's error fails it.
TEST_F(FlowTest, AJobItsDeadlineCutsIsNeitherCompletedNorFailed) {
  using std::chrono::milliseconds;
  const char* not_started = "warning 流程 [proc] 任务 [42] 超过截止时间, 未开始: ";
  const char* cut = "warning 流程 [proc] 任务 [42] 超过截止时间, 未报告失败: 处理结果错误: context deadline exceeded";
  struct Case {
    const char* name;
    milliseconds waited;               // in the queue before the pipeline starts
    std::optional<milliseconds> left;  // then until the deadline; none: the gateway sent none
    Outcome::Kind kind;
    std::string_view stage;
    const char* warning;    // the start of the last log line
    // A task that ends slightly before its bound, as a rounding timer can, must still count as cut
    // by the deadline.
    milliseconds early{0};  // the task ends this much before its bound (a timer's rounding)
  } cases[] = {
      {"past in the queue", milliseconds(0), milliseconds(-10), Outcome::Kind::kExpired, "queue", not_started},
      {"within the margin at the start", milliseconds(4000), milliseconds(300), Outcome::Kind::kExpired, "queue",
       not_started},
      {"cut in the task", milliseconds(0), milliseconds(400), Outcome::Kind::kExpired, "task", cut},
      {"cut in the task, a moment early", milliseconds(0), milliseconds(400), Outcome::Kind::kExpired, "task", cut,
       milliseconds(2)},
      {"no deadline sent", milliseconds(0), std::nullopt, Outcome::Kind::kFailed, "task",
       "error 流程 [proc] 处理结果错误: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_ = FakeJobClient();
    calls_ = 0;
    auto log = std::make_shared<LogCapture>();
    logger::SetOutput(log);
    // Moving activatedAt back stands for time spent waiting in the queue before the pipeline
    // starts.
    job_.activatedAt = SteadyClock::now() - c.waited;
    // A deadline of 0 is the gateway sending none, which gives the task a context without a
    // deadline.
    job_.deadline = c.left ? DeadlineIn(*c.left) : 0;
    // A task that takes until its context ends, as a slow endpoint does; without a deadline it fails at once.
    const Outcome outcome =
        Flow(ctx_, jobs_, job_, api_,
             [&](const Context& ctx, const std::string&, json::Value&, std::optional<json::Object>*) {
               ++calls_;
               if (!ctx.Deadline()) return Error("no deadline");
               // Sleeps until the context's deadline, less early, as a slow endpoint would before
               // giving up.
               std::this_thread::sleep_until(*ctx.Deadline() - c.early);
               return Error("context deadline exceeded");
             });
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.stage, c.stage);
    // At stage queue the task is never started; otherwise it runs once.
    EXPECT_EQ(calls_, c.stage == "queue" ? 0 : 1);
    EXPECT_TRUE(jobs_.completed.empty());
    EXPECT_EQ(jobs_.failed.size(), c.kind == Outcome::Kind::kFailed ? 1u : 0u);
    ASSERT_FALSE(log->lines().empty());
    EXPECT_THAT(log->lines().back(), StartsWith(c.warning));
  }
}

}  // namespace
}  // namespace quillon::flow
