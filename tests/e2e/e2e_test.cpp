// The service end to end: the built binary against the gateway double, a
// real Redis and a recording HTTP server.
#include "tests/support/e2e.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::UrlConfig;

// The gateway's completion carries the variables as JSON text.
json::Value Parse(const std::string& text) {
  // On bad text the failure is recorded and an empty value is returned, so the comparison that
  // follows fails too.
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message();
  return v;
}

// Fixture whose single recording endpoint receives every job's data request.
class ServiceTest : public testsupport::E2eTest {
 protected:
  void StartServers() override { ASSERT_FALSE(endpoint_.Start()); }

  std::string Url(const std::string& path) { return endpoint_.url(path); }

  testsupport::HttpServer endpoint_{testsupport::HttpServer::Options{.raw = true}};
};

TEST_F(ServiceTest, SendsTheRequestsTheConfigurationsDescribe) {
  StartService();
  // Each case runs one job and checks the request it sent and the completion that followed.
  struct Case {
    std::string name;
    std::string config;  // the config header; @URL@ is replaced by the endpoint
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // expected values ("" = absent)
    std::string body;
  };
  // With no template the body is the text "<nil>", and so is a header with no value; 12345678 is
  // printed as 1.2345678e+07 while 100000 stays whole. Only "GET" in upper case drops the body,
  // since "get" is sent as written with its body. An object template is printed with sorted keys;
  // params follow the URL's own query, sorted and form-encoded; a repeated header name keeps its
  // last value.
  const std::vector<Case> cases = {
      {"json post",
       R"({"url":"@URL@/a","headers":[{"name":"content-type","value":"application/json"}],"template":"{\"x\":1}"})",
       "POST",
       "/a",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
       R"({"x":1})"},
      {"defaults",
       R"({"url":"@URL@/b"})",
       "POST",
       "/b",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Accept", ""}},
       "<nil>"},
      {"get without body",
       R"({"url":"@URL@/c","method":"GET","template":"ignored"})",
       "GET",
       "/c",
       {{"Content-Type", ""}},
       ""},
      {"lower-case get keeps its body", R"({"url":"@URL@/d","method":"get","template":"t"})", "get", "/d", {}, "t"},
      {"printed header values",
       R"({"url":"@URL@/e","headers":[{"name":"A","value":12345678},{"name":"B","value":100000},)"
       R"({"name":"C","value":true},{"name":"D"}]})",
       "POST",
       "/e",
       {{"A", "1.2345678e+07"}, {"B", "100000"}, {"C", "true"}, {"D", "<nil>"}},
       "<nil>"},
      {"object template", R"({"url":"@URL@/f","template":{"b":"x","a":1}})", "POST", "/f", {}, "map[a:1 b:x]"},
      {"params after the query",
       R"({"url":"@URL@/g?z=1","method":"GET","params":[{"name":"b","value":2},{"name":"a","value":"x y"}]})",
       "GET",
       "/g?z=1&a=x+y&b=2",
       {},
       ""},
      {"duplicate header names",
       R"({"url":"@URL@/h","headers":[{"name":"X-Id","value":"1"},{"name":"x-id","value":"2"},)"
       R"({"name":"Y","value":"1"},{"name":"Y","value":"2"}]})",
       "POST",
       "/h",
       {{"Y", "2"}},
       "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so Requests().at(0) is this case's request.
    endpoint_.Clear();
    std::string config = c.config;
    // Each config holds one @URL@, and only the first is replaced; url("") gives the endpoint's
    // base with no path.
    config.replace(config.find("@URL@"), 5, endpoint_.url(""));
    int64_t key = AddJob(config);
    // The jobs run one at a time, so the last completion below is this case's job.
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().OpenJobs() == 0; }, seconds(10)));
    ASSERT_TRUE(endpoint_.WaitForRequests(1));
    auto req = endpoint_.Requests().at(0);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.query.empty() ? req.path : req.path + "?" + req.query, c.target);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(req.HasHeader(name)) << name;
      } else {
        EXPECT_EQ(req.Header(name), value) << name;
      }
    }
    EXPECT_EQ(req.body, c.body);
    auto completions = gateway().Completions();
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions.back().jobkey(), key);
    // Parsed on both sides, so key order and spacing in the variables' text don't matter.
    EXPECT_EQ(Parse(completions.back().variables()), Parse(R"({"#project":"p1"})"));
  }
  // X-Id and x-id collapse into one header.
  auto names = endpoint_.Requests().at(0).HeaderNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n == "X-Id"; }), 1);
  EXPECT_TRUE(gateway().Failures().empty());
}

TEST_F(ServiceTest, AnyStatusCompletesAndSendFailuresFailTheJob) {
  StartService();
  // A 500 still completes the job: the status alone fails nothing.
  endpoint_.SetReply("POST", "/error", {.status = 500, .body = "boom"});
  // 4 s of delay against the job's 1 s timeout makes the send fail.
  endpoint_.SetReply("POST", "/slow", {.delay = seconds(4)});
  AddJob(UrlConfig(Url("/error")));
  // Retries 3 is reported as 2 on failure, and retries 1 below as 0, so the remaining retries tell
  // the two failed jobs apart.
  AddJob(UrlConfig(Url("/slow"), R"(,"timeout":1)"), R"({"#project":"p1"})", 3);
  AddJob(R"({"url":"no-scheme/x"})", R"({"#project":"p1"})", 1);
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10)));
  ASSERT_TRUE(gateway().WaitForFailures(2, seconds(10)));
  // Keyed by retries, because the two failures come from different jobs with different retry
  // counts.
  std::map<int32_t, std::string> by_retries;
  for (const auto& f : gateway().Failures()) by_retries[f.retries()] = f.errormessage();
  EXPECT_THAT(by_retries[2], StartsWith("处理结果错误: 发送数据请求错误: "));
  EXPECT_THAT(by_retries[2], HasSubstr("/slow"));
  EXPECT_THAT(by_retries[0], StartsWith("处理结果错误: 发送数据请求错误: "));
  // The same send error is also logged to stderr.
  EXPECT_THAT(service_->Stderr(), HasSubstr("流程 [proc] 处理结果错误: 发送数据请求错误: "));
}

TEST_F(ServiceTest, TermWaitsForTheJobsInHand) {
  StartService();
  // Every reply waits 1.5 s, so all four requests are still open when the signal arrives.
  endpoint_.SetReply({.delay = milliseconds(1500)});
  for (int i = 0; i < 4; ++i) AddJob(UrlConfig(Url("/slow")));
  // All four are in flight before SIGTERM, so the exit must wait for them.
  ASSERT_TRUE(endpoint_.WaitForRequests(4, seconds(10)));
  service_->Signal(SIGTERM);
  // Exit status 0 within 20 s, after all four jobs completed rather than failed.
  EXPECT_EQ(service_->Wait(seconds(20)), 0);
  EXPECT_EQ(gateway().Completions().size(), 4u);
  EXPECT_TRUE(gateway().Failures().empty());
  std::string err = service_->Stderr();
  EXPECT_THAT(err, HasSubstr("接收到信号[terminated]"));
  EXPECT_THAT(err, HasSubstr("服务退出"));
}

TEST_F(ServiceTest, RedisUnreachableFailsTheStart) {
  // Redis is stopped before the launch, and the configuration still points at its address.
  redis().Stop();
  auto p = world_.Launch({}, world_.WriteConfig(redis().addr(), gateway().address()));
  // The start fails with status 1 within 30 s.
  EXPECT_EQ(p->Wait(seconds(30)), 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("level=error"));
  // The exit message is missing, because the service never got as far as running.
  EXPECT_THAT(p->Stderr(), testing::Not(HasSubstr("服务退出")));
}

TEST_F(ServiceTest, GatewayUnreachableStillStarts) {
  gateway().Stop();
  // Port 1 refuses the connection, so every activation fails.
  auto p = world_.Launch({}, world_.WriteConfig(redis().addr(), "127.0.0.1:1"));
  // The service keeps running and logs each failed activation.
  ASSERT_TRUE(p->WaitStderr("Failed to activate jobs for worker 'default'", seconds(10))) << p->Stderr();
  // SIGINT still ends it with status 0.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(seconds(15)), 0);
}

TEST_F(ServiceTest, TwoThousandJobsAreEachCompletedOnce) {
  StartService();
  constexpr int kJobs = 2000;
  std::set<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) keys.insert(AddJob(UrlConfig(Url("/fast"))));
  ASSERT_TRUE(gateway().WaitForCompletions(kJobs, seconds(240))) << gateway().Completions().size();
  // A multiset keeps duplicates: 2000 entries whose distinct keys equal those added means each job
  // completed exactly once.
  std::multiset<int64_t> completed;
  for (const auto& c : gateway().Completions()) completed.insert(c.jobkey());
  EXPECT_EQ(completed.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<int64_t>(completed.begin(), completed.end()), keys);
  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_EQ(gateway().OpenJobs(), 0u);
}

TEST_F(ServiceTest, ReferencesResolveThroughVariablesAndThePlatform) {
  testsupport::HttpServer platform;
  ASSERT_FALSE(platform.Start());
  // Each reply answers one lookup kind: the system variable, the node and the user.
  platform.SetReply("GET", "/core/systemVariable",
                    {.content_type = "application/json", .body = R"([{"uid":"maxTemp","type":"number","value":80}])"});
  platform.SetReply("GET", "/core/node/_id/d17",
                    {.content_type = "application/json", .body = R"({"id":"d17","name":"Pump 1","tags":["a","b"]})"});
  platform.SetReply("GET", "/core/user/u3", {.content_type = "application/json", .body = R"({"name":"Ann"})"});
  // The platform calls for project p1 carry this token, read from Redis.
  ASSERT_FALSE(world_.StoreToken("p1", "tok1"));
  StartService({}, "API:\n  Host: " + platform.host() + "\n");

  // event holds a node reference and owner a user reference; count and name are plain variables.
  const std::string variables =
      R"({"#project":"p1","count":5,"name":"pump","event":{"#$node":{"_tableName":"node","id":"d17"}},)"
      R"("owner":{"#$user":{"_tableName":"user","id":"u3"}}})";
  // tags.1 takes the second element, "b", into the path; ${#$time,date} prints the current date.
  AddJob(R"({"url":")" + Url("/ref/${event.#$node.tags.1}") +
             R"(","headers":[{"name":"T","value":"${#$systemVariable.maxTemp}"},)"
             R"({"name":"N","value":"${event.#$node.name}"},{"name":"U","value":"${owner.#$user.name}"},)"
             R"({"name":"D","value":"${#$time,date}"}],"template":"${name}:${count}"})",
         variables);
  // On a timeout these print stderr and the counts of platform calls, failures and activations.
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10)))
      << service_->Stderr() << platform.Requests().size() << gateway().Failures().size()
      << gateway().Activations().size();
  ASSERT_TRUE(endpoint_.WaitForRequests(1));
  auto req = endpoint_.Requests().at(0);
  EXPECT_EQ(req.path, "/ref/b");
  EXPECT_EQ(req.Header("T"), "80");
  EXPECT_EQ(req.Header("N"), "Pump 1");
  EXPECT_EQ(req.Header("U"), "Ann");
  EXPECT_THAT(req.Header("D"), testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_EQ(req.body, "pump:5");

  auto calls = platform.Requests();
  // Four calls: the system variable, the user, and the node twice, once per reference into it.
  ASSERT_EQ(calls.size(), 4u);  // nothing is cached: tags.1 and name fetch the node twice
  for (const auto& call : calls) {
    SCOPED_TRACE(call.path);
    EXPECT_EQ(call.method, "GET");
    // Every platform call carries the token from Redis, the project and the request type.
    EXPECT_EQ(call.Header("Authorization"), "Bearer tok1");
    EXPECT_EQ(call.Header("X-Request-Project"), "p1");
    EXPECT_EQ(call.Header("Request-Type"), "service");
  }
  auto sysvar = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.path == "/core/systemVariable"; });
  ASSERT_NE(sysvar, calls.end());
  EXPECT_EQ(
      sysvar->query,
      "query=%7B%22filter%22%3A%7B%22uid%22%3A%22maxTemp%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1"
      "%2C%22value%22%3A1%7D%7D");

  // A project without a token in Redis fails the job with the nil reply.
  AddJob(UrlConfig(Url("/x"), R"(,"template":"${#$systemVariable.maxTemp}")"), R"({"#project":"p2"})", 2);
  // Project p2 has no token stored in Redis.
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(10)));
  auto failure = gateway().Failures().at(0);
  // Retries 2 is reported as 1.
  EXPECT_EQ(failure.retries(), 1);
  // The message ends with the Redis client's nil reply.
  EXPECT_EQ(failure.errormessage(), "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: redis: nil");
}

TEST_F(ServiceTest, PipelineFailuresReachTheEngineWithTheirMessages) {
  StartService();
  struct Case {
    std::string name;
    std::string headers;  // the job's custom headers, as JSON text
    std::string variables;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no config", R"({"other":"x"})", R"({"#project":"p1"})", "未找到配置字段"},
      {"headers not an object of texts", R"({"config":1})", R"({"#project":"p1"})", "获取header错误: ..."},
      {"variables not an object", R"({"config":"{}"})", R"([1])", "获取变量错误: ..."},
      {"no project", R"({"config":"{}"})", R"({"#Project":"p1"})", "未找到项目ID"},
      {"config not JSON", R"({"config":"url=x"})", R"({"#project":"p1"})", "转换配置信息错误: ..."},
      {"unknown variable", R"({"config":"{\"url\":\"${size}\"}"})", R"({"#project":"p1"})",
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"},
      {"null config", R"({"config":"null"})", R"({"#project":"p1"})", "处理结果错误: 转换格式错误: src cannot be nil"},
      {"wrong kind", R"({"config":"{\"url\":\"http://x\",\"timeout\":\"30\"}"})", R"({"#project":"p1"})",
       "处理结果错误: 转换格式错误: ..."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added through the gateway directly, so the custom headers and variables can be malformed on
    // purpose.
    int64_t key = gateway().AddJob(testsupport::JobWithHeaders(c.headers, c.variables));
    // Failures add up across cases, so case n waits for the n-th failure and reads the last one.
    ASSERT_TRUE(gateway().WaitForFailures(++n, seconds(10)));
    auto f = gateway().Failures().back();
    EXPECT_EQ(f.jobkey(), key);
    EXPECT_EQ(f.retries(), 2);
    // A message ending in "..." is matched as a prefix without those three dots; any other must
    // match exactly.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
      EXPECT_THAT(f.errormessage(), StartsWith(c.message.substr(0, c.message.size() - 3)));
    } else {
      EXPECT_EQ(f.errormessage(), c.message);
    }
  }
  EXPECT_TRUE(gateway().Completions().empty());
}

TEST_F(ServiceTest, RefusedCompletionIsAnsweredByAFailureAndARefusedFailureIsLogged) {
  StartService();
  // The gateway refuses every completion, so the service answers with a failure that quotes the
  // refusal.
  gateway().SetCompleteStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "job gone"));
  int64_t key = AddJob(UrlConfig(Url("/a")));
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(10)));
  EXPECT_EQ(gateway().Failures().at(0).jobkey(), key);
  EXPECT_THAT(gateway().Failures().at(0).errormessage(), StartsWith("发请求错误: "));
  EXPECT_THAT(gateway().Failures().at(0).errormessage(), HasSubstr("job gone"));

  gateway().SetFailStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "also gone"));
  // No config field, so this job fails in the pipeline, and the refused fail call can only be
  // logged with the job's key.
  key = AddJob(R"({"other":"x"})");
  ASSERT_TRUE(service_->WaitStderr("失败请求错误: fail job " + std::to_string(key) + ": ")) << service_->Stderr();
  EXPECT_THAT(service_->Stderr(), HasSubstr("also gone"));
}

}  // namespace
}  // namespace quillon
