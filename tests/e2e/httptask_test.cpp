// The HTTP task's response members through the built binary: successStatus,
// storeResponse and retryBackoff, against the gateway double, a real Redis
// and a recording HTTP endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/stream_server.h"
#include "tools/gateway/gateway_double.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testsupport::Process;

// Parses JSON so tests compare values rather than text, which makes member order and spacing
// irrelevant; a parse error fails the test but the possibly empty value is still returned.
json::Value Parse(const std::string& text) {
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

// How one job ended at the gateway.
struct Ending {
  bool completed = false;
  // Set only for a completion; a failure leaves it empty.
  std::string variables{};  // completion
  std::string message{};    // failure
  // In milliseconds, as the gateway reports it: a retryBackoff of 2.5 seconds arrives as 2500.
  int64_t retry_backoff = 0;
};

// Each test gets its own Redis, gateway double, recording endpoint and temporary directory; the
// service binary is started per test through StartService with a config written into that
// directory.
class HttpTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(redis_.Start()) << redis_.last_error().message();
    ASSERT_FALSE(gateway_.Start());
    ASSERT_FALSE(endpoint_.Start());
    // mkdtemp overwrites the XXXXXX in tmpl in place, so after the call tmpl holds the path of the
    // directory it created.
    char tmpl[] = "/tmp/quillon-httptask.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Resetting service_ first releases the service process before its working directory and
    // config file are deleted.
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Writes a config naming this fixture's gateway and Redis, starts the binary with it plus any
  // extra environment, and waits for the start-up line on stderr; calling it again reassigns
  // service_, so the earlier process is replaced while the gateway double keeps its recorded
  // endings.
  void StartService(std::map<std::string, std::string> env = {}) {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "RunMode: test\nFlowTypeName: http-task\nLog:\n  Level: 4\nZeebe:\n  GatewayAddress: "
                        << gateway_.address() << "\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - "
                        << redis_.addr() << "\n";
    service_ = std::make_unique<Process>(QUILLON_BINARY,
                                         Process::Options{.args = {"-c", path}, .cwd = dir_, .env = std::move(env)});
    ASSERT_TRUE(service_->WaitStderr("服务启动")) << service_->Stderr();
  }

  // The task config travels as the string value of the "config" custom header, so Marshal escapes
  // the config text once more inside the header JSON; the returned key is the one the gateway
  // double assigned.
  int64_t AddJob(const std::string& config, const std::string& variables = R"({"#project":"p1"})") {
    gateway_protocol::ActivatedJob job;
    job.set_type("http-task");
    job.set_bpmnprocessid("proc");
    job.set_elementid("Task_1");
    json::Object headers;
    headers.emplace("config", config);
    job.set_customheaders(*json::Marshal(json::Value(std::move(headers))));
    job.set_variables(variables);
    job.set_retries(3);
    return gateway_.AddJob(job);
  }

  // Waits until every job added so far has ended; by job key.
  std::map<int64_t, Ending> WaitForEndings(size_t jobs) {
    // Counts completions and failures together; after 30 s the expectation fails, but the map is
    // still built from whatever has ended by then.
    EXPECT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() + gateway_.Failures().size() >= jobs; },
                                   seconds(30)))
        << service_->Stderr();
    std::map<int64_t, Ending> out;
    for (const auto& c : gateway_.Completions()) out[c.jobkey()] = {.completed = true, .variables = c.variables()};
    for (const auto& f : gateway_.Failures()) {
      // A key recorded both as completed and failed ends up as the failure, because failures are
      // written after completions.
      out[f.jobkey()] = {.message = f.errormessage(), .retry_backoff = f.retrybackoff()};
    }
    return out;
  }

  std::string Url(const std::string& path) { return endpoint_.url(path); }

  testsupport::RedisServer redis_;
  gatewaydouble::GatewayDouble gateway_;
  // The raw engine sends its reason phrases as given and headers as listed.
  testsupport::HttpServer endpoint_{testsupport::HttpServer::Options{.raw = true}};
  std::string dir_;
  std::unique_ptr<Process> service_;
};

TEST_F(HttpTaskTest, SuccessStatusDecidesBetweenCompletionAndFailure) {
  StartService();
  endpoint_.SetReply("POST", "/200", {.status = 200});
  endpoint_.SetReply("POST", "/201", {.status = 201, .body = "made"});
  endpoint_.SetReply("POST", "/302", {.status = 302, .body = "elsewhere"});  // no Location: final
  endpoint_.SetReply("POST", "/404", {.status = 404, .body = "no such order"});
  endpoint_.SetReply("POST", "/500", {.status = 500, .body = "{\"error\":\"boom\"}"});
  endpoint_.SetReply("POST", "/503", {.status = 503});  // the raw engine's phrase for it is "Status"

  // Every status failure below starts with this prefix; only the status line, the rule as written
  // and any body quote differ.
  const std::string prefix = "处理结果错误: 发送数据请求错误: ";
  struct Case {
    std::string rule;
    int status;
    std::string message;  // "" = completes
  };
  // Rules mix classes (2xx), single codes and ranges, with spaces around items allowed; a single
  // code excludes the rest of its class (201 fails against "200"), and a reply with no body gets
  // no ", body:" part, as for 503 and the 200 case.
  const std::vector<Case> cases = {
      {"2xx", 200, ""},
      {"2xx", 201, ""},
      {"2xx", 404, prefix + R"(status 404 Not Found is outside successStatus "2xx", body: no such order)"},
      {"2xx", 500,
       prefix + R"(status 500 Internal Server Error is outside successStatus "2xx", body: {"error":"boom"})"},
      {"2xx", 503, prefix + R"(status 503 Status is outside successStatus "2xx")"},
      {"200-299,304", 302, prefix + R"(status 302 Found is outside successStatus "200-299,304", body: elsewhere)"},
      {"200-299,304", 201, ""},
      {"2xx,404", 404, ""},
      {"2xx,404", 500,
       prefix + R"(status 500 Internal Server Error is outside successStatus "2xx,404", body: {"error":"boom"})"},
      {" 201 , 3xx,500-503 ", 200, prefix + R"(status 200 OK is outside successStatus " 201 , 3xx,500-503 ")"},
      {" 201 , 3xx,500-503 ", 302, ""},
      {" 201 , 3xx,500-503 ", 503, ""},
      {"200", 201, prefix + R"(status 201 Created is outside successStatus "200", body: made)"},
  };
  // Maps each job key back to its case, since endings arrive keyed by job and not in the order the
  // jobs were added.
  std::map<int64_t, const Case*> jobs;
  for (const auto& c : cases) {
    json::Object config;
    config.emplace("url", Url("/" + std::to_string(c.status)));
    config.emplace("successStatus", c.rule);
    // The config is built through Marshal so the rule text, leading and trailing spaces included,
    // reaches the service as given.
    jobs[AddJob(*json::Marshal(json::Value(std::move(config))))] = &c;
  }
  auto endings = WaitForEndings(cases.size());
  for (const auto& [key, c] : jobs) {
    SCOPED_TRACE(c->rule + " x " + std::to_string(c->status));
    const Ending& e = endings[key];
    if (c->message.empty()) {
      EXPECT_TRUE(e.completed) << e.message;
      // Without storeResponse a completed job returns its variables unchanged.
      EXPECT_EQ(Parse(e.variables), Parse(R"({"#project":"p1"})"));  // nothing stored
    } else {
      EXPECT_FALSE(e.completed);
      EXPECT_EQ(e.message, c->message);
    }
  }
}

TEST_F(HttpTaskTest, StatusFailureQuotesOnlyTheStartOfALongBody) {
  StartService();
  // 3000 bytes: "é" at bytes 1023-1024 straddles the 1 KiB cut and is dropped whole.
  std::string body = std::string(1023, 'a') + "\xC3\xA9" + std::string(1975, 'b');
  endpoint_.SetReply({.status = 500, .body = body});
  AddJob(R"({"url":")" + Url("/long") + R"(","successStatus":"2xx"})");
  auto endings = WaitForEndings(1);
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(
      endings.begin()->second.message,
      "处理结果错误: 发送数据请求错误: status 500 Internal Server Error is outside successStatus \"2xx\", body: " +
          std::string(1023, 'a') + " ... [cut: 3000 bytes]");
}

// Only the quoted start of a failing response's body is kept: a 256 MiB error
// page leaves the service's memory small.
TEST_F(HttpTaskTest, AHugeFailingBodyCostsNoMemory) {
  StartService();
  testsupport::StreamServer stream;
  // 256 << 20 = 268435456 bytes, the count the cut note must report, although only 1024 bytes are
  // quoted.
  const uint64_t size = uint64_t{256} << 20;
  ASSERT_FALSE(stream.Start({.status = 500, .body_bytes = size}));
  AddJob(R"({"url":")" + stream.url("/huge") + R"(","successStatus":"2xx"})");
  auto endings = WaitForEndings(1);
  ASSERT_EQ(endings.size(), 1u);
  EXPECT_EQ(endings.begin()->second.message,
            "处理结果错误: 发送数据请求错误: status 500 Plan is outside successStatus \"2xx\", body: " +
                std::string(1024, 'x') + " ... [cut: 268435456 bytes]");
  const int64_t peak = testsupport::PeakRssKiB(service_->pid());
  ASSERT_GT(peak, 0);
  std::cerr << "peak RSS of the service: " << peak << " KiB\n";
  // The 64 MiB bound is checked only when kMeasuresMemory is set; otherwise the peak is only
  // printed.
  if (testsupport::kMeasuresMemory) {
    EXPECT_LT(peak, 64 * 1024);
  }
}

TEST_F(HttpTaskTest, InvalidRulesFailTheJobBeforeAnythingIsSent) {
  StartService();
  const std::string prefix = "处理结果错误: 转换格式错误: ";
  // Each first item is the raw JSON text placed after "successStatus":, so it may be a number or
  // carry further members, as the storeResponse case does; every rule must be refused with a
  // format error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("")", prefix + R"(successStatus "": empty item (write e.g. "2xx", "200-299,304"))"},
      {R"("2xx,")", prefix + R"(successStatus "2xx,": empty item (write e.g. "2xx", "200-299,304"))"},
      {R"("6xx")",
       prefix + R"(successStatus "6xx": "6xx" is neither a class (1xx-5xx), a code (100-599) nor a range (200-299))"},
      {R"("ok")",
       prefix + R"(successStatus "ok": "ok" is neither a class (1xx-5xx), a code (100-599) nor a range (200-299))"},
      {R"("299-200")", prefix + R"(successStatus "299-200": range "299-200" ends before it starts)"},
      {R"("200 - 299")", prefix + R"(successStatus "200 - 299": "200 - 299" is not a range of codes from 100 to 599)"},
      {"200", prefix + R"(successStatus must be a text such as "2xx" or "200-299,304", got a number)"},
      {R"("2xx","storeResponse":"yes")", prefix + "storeResponse must be true or false, got a text"},
  };
  std::map<int64_t, std::string> want;
  for (const auto& [member, message] : cases) {
    // Each job points at /never, which has no reply set; the request count below proves no case
    // got that far.
    want[AddJob(R"({"url":")" + Url("/never") + R"(","successStatus":)" + member + "}")] = message;
  }
  auto endings = WaitForEndings(cases.size());
  for (const auto& [key, message] : want) EXPECT_EQ(endings[key].message, message);
  EXPECT_EQ(endpoint_.RequestCount(), 0u);
}

TEST_F(HttpTaskTest, StoreResponsePutsTheResponseUnderTheElementId) {
  // Lowers the response body limit to 1000 bytes, so /limit with exactly 1000 bytes is stored and
  // /big with 1001 fails.
  StartService({{"QUILLON_HTTP_MAX_RESPONSE_BODY", "1000"}});
  // The two Set-Cookie headers in different cases must come back joined as one "a=1, b=2", and
  // x-trace as X-Trace.
  endpoint_.SetReply("POST", "/json",
                     {.status = 201,
                      .content_type = "application/json; charset=utf-8",
                      .body = R"({"id":7,"tags":["a","b"],"none":null})",
                      .headers = {{"x-trace", "t1"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}});
  endpoint_.SetReply("POST", "/text", {.content_type = "text/plain", .body = "plain <&> text"});
  endpoint_.SetReply("POST", "/empty", {.status = 204, .content_type = "application/json"});
  endpoint_.SetReply("POST", "/broken", {.content_type = "application/json", .body = "{oops"});
  endpoint_.SetReply("POST", "/latin1", {.content_type = "text/plain; charset=iso-8859-1", .body = "caf\xE9"});
  endpoint_.SetReply("POST", "/big", {.body = std::string(1001, 'x')});
  endpoint_.SetReply("POST", "/limit", {.body = std::string(1000, 'x')});
  endpoint_.SetReply("POST", "/error", {.status = 500, .content_type = "application/json", .body = R"({"e":1})"});

  struct Case {
    std::string path;
    std::string extra;   // more members of the config
    std::string stored;  // the Task_1 variable as JSON; "" = the job fails
    std::string message = "";
  };
  // The raw engine adds Content-Length and Connection to every reply.
  auto stored = [](int status, const std::string& headers, size_t length, const std::string& body) {
    return R"({"status":)" + std::to_string(status) + R"(,"headers":{"Connection":"close","Content-Length":")" +
           std::to_string(length) + "\"," + headers + R"(},"body":)" + body + "}";
  };
  const std::string json_body = R"({"id":7,"tags":["a","b"],"none":null})";
  // /json is stored as parsed JSON, while /broken, declared JSON but invalid, is kept as the
  // string "{oops"; /empty stores "" with length 0.
  const std::vector<Case> cases = {
      {"/json", "",
       stored(201, R"("Content-Type":"application/json; charset=utf-8","Set-Cookie":"a=1, b=2","X-Trace":"t1")",
              json_body.size(), json_body)},
      {"/text", "", stored(200, R"("Content-Type":"text/plain")", 14, R"("plain <&> text")")},
      {"/empty", "", stored(204, R"("Content-Type":"application/json")", 0, R"("")")},
      {"/broken", "", stored(200, R"("Content-Type":"application/json")", 5, R"("{oops")")},
      // Bytes that are not UTF-8 become U+FFFD.
      {"/latin1", "", stored(200, R"("Content-Type":"text/plain; charset=iso-8859-1")", 4, R"("caf\ufffd")")},
      {"/limit", "", stored(200, R"("Content-Type":"text/plain")", 1000, "\"" + std::string(1000, 'x') + "\"")},
      {"/big", "", "",
       "处理结果错误: 发送数据请求错误: Post \"" + Url("/big") + "\": response body exceeds the limit of 1000 bytes"},
      {"/error", R"(,"successStatus":"2xx")", "",
       R"(处理结果错误: 发送数据请求错误: status 500 Internal Server Error is outside successStatus "2xx", body: {"e":1})"},
      // storeResponse false keeps today's behaviour: nothing stored, a long body is no failure.
      {"/big", R"(,"storeResponse":false)", "null"},
  };
  std::map<int64_t, const Case*> jobs;
  for (const auto& c : cases) {
    // Adds "storeResponse":true in front of the case's members unless the case sets storeResponse
    // itself, which lets the last /big case turn it off.
    std::string extra =
        c.extra.find("storeResponse") == std::string::npos ? R"(,"storeResponse":true)" + c.extra : c.extra;
    // Every job starts with a Task_1 variable and an unrelated n, so the checks show the stored
    // response replaces Task_1 and leaves n.
    jobs[AddJob(R"({"url":")" + Url(c.path) + "\"" + extra + "}", R"({"#project":"p1","Task_1":"old","n":1})")] = &c;
  }
  auto endings = WaitForEndings(cases.size());
  for (const auto& [key, c] : jobs) {
    SCOPED_TRACE(c->path + c->extra);
    const Ending& e = endings[key];
    if (c->stored.empty()) {
      EXPECT_FALSE(e.completed);
      EXPECT_EQ(e.message, c->message);
      continue;
    }
    ASSERT_TRUE(e.completed) << e.message;
    if (c->stored == "null") {
      // Compared as text, not parsed: with storeResponse false the variables must come back
      // exactly as sent.
      EXPECT_EQ(e.variables, R"({"#project":"p1","Task_1":"old","n":1})");
      continue;
    }
    // The stored response replaces a variable of the element's name; the rest stay.
    EXPECT_EQ(Parse(e.variables), Parse(R"({"#project":"p1","Task_1":)" + c->stored + R"(,"n":1})"));
    if (c->path == "/latin1") {
      EXPECT_THAT(e.variables, testing::HasSubstr(R"("body":"caf\ufffd")"));
    }
  }
}

TEST_F(HttpTaskTest, RetryBackoffArrivesInTheFailure) {
  StartService();
  endpoint_.SetReply({.status = 500});
  struct Case {
    std::string name;
    std::string config;  // @URL@: the endpoint
    std::string variables;
    int64_t backoff_ms;
    std::string message;  // prefix
  };
  // Seconds become milliseconds (2.5 to 2500, 0.001 to 1); zero, absence and refused values all
  // report 0, and refused values fail with a config message instead of a request error.
  const std::vector<Case> cases = {
      {"seconds to ms", R"({"url":"@URL@","successStatus":"2xx","retryBackoff":2.5})", "", 2500,
       "处理结果错误: 发送数据请求错误: status 500"},
      {"transport failure", R"({"url":"no-scheme/x","retryBackoff":60})", "", 60000,
       "处理结果错误: 发送数据请求错误: "},
      {"from a reference", R"({"url":"@URL@","successStatus":"2xx","retryBackoff":"${wait}"})",
       R"({"#project":"p1","wait":3})", 3000, "处理结果错误: 发送数据请求错误: status 500"},
      {"a plain number holds when a reference fails", R"({"url":"${missing}","retryBackoff":1})", "", 1000,
       "变量替换错误: "},
      {"any case of the name", R"({"url":"no-scheme/x","RetryBackoff":0.001})", "", 1, "处理结果错误: "},
      {"decode failure of the task", R"({"url":"@URL@","timeout":"30","retryBackoff":4})", "", 4000,
       "处理结果错误: 转换格式错误: "},
      {"zero is none", R"({"url":"no-scheme/x","retryBackoff":0})", "", 0, "处理结果错误: "},
      {"absent is none", R"({"url":"no-scheme/x"})", "", 0, "处理结果错误: "},
      {"negative", R"({"url":"@URL@","retryBackoff":-1})", "", 0,
       "转换配置信息错误: retryBackoff must be a number of seconds from 0 to 4294967296, got -1"},
      {"not a number", R"({"url":"@URL@","retryBackoff":"${name}"})", R"({"#project":"p1","name":"soon"})", 0,
       R"(转换配置信息错误: retryBackoff must be a number of seconds from 0 to 4294967296, got "soon")"},
      {"too long", R"({"url":"@URL@","retryBackoff":1e10})", "", 0,
       "转换配置信息错误: retryBackoff must be a number of seconds from 0 to 4294967296, got 10000000000"},
  };
  std::map<int64_t, const Case*> jobs;
  for (const auto& c : cases) {
    std::string config = c.config;
    // Replaces only the first @URL@; no config here holds more than one.
    if (auto at = config.find("@URL@"); at != std::string::npos) config.replace(at, 5, Url("/x"));
    jobs[AddJob(config, c.variables.empty() ? R"({"#project":"p1"})" : c.variables)] = &c;
  }
  auto endings = WaitForEndings(cases.size());
  for (const auto& [key, c] : jobs) {
    SCOPED_TRACE(c->name);
    const Ending& e = endings[key];
    EXPECT_FALSE(e.completed);
    // Only "seconds to ms" and "from a reference" have a valid URL and config, so they are the two
    // requests the count below expects.
    EXPECT_EQ(e.retry_backoff, c->backoff_ms);
    EXPECT_THAT(e.message, testing::StartsWith(c->message));
  }
  // Invalid values are refused before the request; of the rest only two reach the endpoint.
  EXPECT_EQ(endpoint_.RequestCount(), 2u);

  // A completion the engine refuses is answered by a failure with the wait too.
  gateway_.SetCompleteStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "job gone"));
  // No successStatus is set, so the 500 reply does not fail this job by itself; the failure comes
  // from the refused completion and still carries 7 s as 7000 ms.
  const int64_t key = AddJob(R"({"url":")" + Url("/x") + R"(","retryBackoff":7})");
  // Waits for one failure more than the cases, so the failure read next is this job's, the last
  // recorded.
  ASSERT_TRUE(gateway_.WaitForFailures(cases.size() + 1, seconds(30)));
  const auto refused = gateway_.Failures().back();
  EXPECT_EQ(refused.jobkey(), key);
  EXPECT_THAT(refused.errormessage(), testing::StartsWith("发请求错误: "));
  EXPECT_EQ(refused.retrybackoff(), 7000);
}

// Eight jobs store a JSON body just under the default limit at the same
// time: the service holds each body a few times, not as a tree many times
// its size.
TEST_F(HttpTaskTest, StoringLargeBodiesAtOnceKeepsMemorySmall) {
  // Eight concurrent workers, so the eight large bodies are held at the same time.
  StartService({{"QUILLON_WORKER_CONCURRENCY", "8"}});
  // Builds "[0,0,...]" until it reaches 3,900,000 bytes, then closes it, giving a JSON array of
  // 3,900,001 or 3,900,002 bytes.
  std::string body = "[0";
  while (body.size() < 3900 * 1000) body += ",0";
  body += "]";
  endpoint_.SetReply("POST", "/json", {.content_type = "application/json", .body = body});
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) AddJob(R"({"url":")" + Url("/json") + R"(","storeResponse":true})");
  auto endings = WaitForEndings(kJobs);
  ASSERT_EQ(endings.size(), size_t{kJobs});
  for (const auto& [key, e] : endings) {
    ASSERT_TRUE(e.completed) << e.message;
    // The stored body must appear byte for byte right after "Task_1":{"body": and be followed by
    // the headers.
    EXPECT_NE(e.variables.find(R"("Task_1":{"body":)" + body + R"(,"headers":{)"), std::string::npos);
  }
  const int64_t peak = testsupport::PeakRssKiB(service_->pid());
  ASSERT_GT(peak, 0);
  std::cerr << "peak RSS of the service: " << peak << " KiB for " << kJobs << " bodies of " << body.size()
            << " bytes\n";
  if (testsupport::kMeasuresMemory) {
    // 256 MiB (256 * 1024 KiB) for eight bodies of about 3.9 MB each, checked only when
    // kMeasuresMemory is set.
    EXPECT_LT(peak, 256 * 1024);
  }
}

// A completion over the gateway's message limit is not sent: the job fails
// with its size and the limit (QUILLON_GATEWAY_MAX_REQUEST_SIZE, by default
// the gateway's usual 4 MiB).
TEST_F(HttpTaskTest, CompletionOverTheGatewayLimitFailsWithItsSize) {
  // Group 1 is the whole completion in bytes, group 2 its variables and group 3 the gateway limit.
  const std::regex over(R"(创建请求错误: the completion of (\d+) bytes \(variables: (\d+)\) exceeds )"
                        R"(the gateway's message limit of (\d+) bytes)");
  // Bytes that JSON escapes six-fold: a body under the body limit, a completion far over the gateway's.
  StartService();
  endpoint_.SetReply("POST", "/control", {.body = std::string(3900 * 1000, '\x01')});
  endpoint_.SetReply("POST", "/html", {.body = std::string(3900 * 1000, '<')});
  for (const char* path : {"/control", "/html"}) AddJob(R"({"url":")" + Url(path) + R"(","storeResponse":true})");
  for (const auto& [key, e] : WaitForEndings(2)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.message, m, over)) << e.message.substr(0, 300);
    // 6 * 3900 * 1000 = 23,400,000: the escaped variables must exceed that, and the completion
    // must exceed its variables.
    EXPECT_GT(std::stoll(m[2]), 6 * 3900 * 1000);
    EXPECT_GT(std::stoll(m[1]), std::stoll(m[2]));
    // 4194304 bytes is 4 MiB, the default limit.
    EXPECT_EQ(m[3], "4194304");
  }

  // The setting moves the limit.
  StartService({{"QUILLON_GATEWAY_MAX_REQUEST_SIZE", "5000"}});
  // This second service runs against the same gateway double, whose two failures from the first
  // part remain, so four endings are awaited below.
  endpoint_.SetReply("POST", "/small", {.body = std::string(1000, 'x')});
  endpoint_.SetReply("POST", "/grows", {.body = std::string(1000, '\x01')});
  // 1000 'x' bytes stay under a 5000-byte completion, while 1000 \x01 bytes escape to about 6000
  // and go over it.
  const int64_t small = AddJob(R"({"url":")" + Url("/small") + R"(","storeResponse":true})");
  const int64_t grows = AddJob(R"({"url":")" + Url("/grows") + R"(","storeResponse":true})");
  auto endings = WaitForEndings(4);
  EXPECT_TRUE(endings[small].completed) << endings[small].message;
  EXPECT_THAT(endings[grows].message, testing::EndsWith("exceeds the gateway's message limit of 5000 bytes"));
}

TEST_F(HttpTaskTest, ABadMaxResponseBodyRefusesToStart) {
  // Zero, a negative number, a unit suffix and 1099511627777 (one over 2^40) are all outside the
  // accepted whole numbers from 1 to 1099511627776.
  for (const char* value : {"0", "-1", "10MiB", "1099511627777"}) {
    SCOPED_TRACE(value);
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "FlowTypeName: http-task\nZeebe:\n  GatewayAddress: " << gateway_.address()
                        << "\nRedis:\n  Addrs:\n    - " << redis_.addr() << "\n";
    Process p(QUILLON_BINARY,
              Process::Options{.args = {"-c", path}, .cwd = dir_, .env = {{"QUILLON_HTTP_MAX_RESPONSE_BODY", value}}});
    // Each value must make the binary exit with status 1 within 30 s, naming the variable and
    // echoing the value in quotes.
    EXPECT_EQ(p.Wait(seconds(30)), 1);
    EXPECT_THAT(p.Stderr(), testing::HasSubstr("QUILLON_HTTP_MAX_RESPONSE_BODY must be a number of bytes from 1 to "
                                               "1099511627776, got \"" +
                                               std::string(value) + "\""));
  }
}

}  // namespace
}  // namespace quillon
