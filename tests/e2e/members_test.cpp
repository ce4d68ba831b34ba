// The HTTP task's members for modellers, through the built binary against
// the gateway double and a recording endpoint: json and form bodies, result
// mapping, errors that throw BPMN errors, binary bodies and the warning about
// unknown members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "lib/json/json.h"
#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using testsupport::CountOf;
using testsupport::UrlConfig;

// Records a parse failure without stopping the test and still returns the value, so a caller
// compares a default value rather than crashing.
json::Value Parse(const std::string& text) {
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

// Form decoding as a receiving endpoint does it: pairs in order.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  // Reverses form encoding for one name or value: '+' becomes a space, and "%XX" becomes one byte
  // as long as two characters follow the '%'.
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Splits on '&', then on the first '=' of each pair. An empty body gives no pairs. For example,
  // "a=1&b" gives ("a","1") and then ("b",""), because start moves to 6, past the end.
  while (start <= body.size() && !body.empty()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(start, amp - start);
    const size_t eq = pair.find('=');
    out.emplace_back(unescape(pair.substr(0, eq)), eq == std::string::npos ? "" : unescape(pair.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

// Variables whose values break a hand-written JSON text.
constexpr char kOrder[] =
    R"({"#project":"p1","order":{"id":7,"note":"He said \"hi\"\nnext line","none":null,"name":"Zoë & Co <b>",)"
    R"("n":12345678,"f":2.5,"items":[{"sku":"a"},{"sku":"b"}]}})";

// Each test launches the service against the gateway double, points jobs at endpoint_, and reads
// the outcomes back from the gateway's recorded commands.
class MembersTest : public testsupport::E2eTest {
 protected:
  // Start reports success as a false value, so the assertion passes only when the recording
  // endpoint is up before the service launches.
  void StartServers() override { ASSERT_FALSE(endpoint_.Start()); }

  std::string Url(const std::string& path) { return endpoint_.url(path); }
  // The request that reached path.
  testsupport::RecordedRequest RequestTo(const std::string& path) {
    // Returns the first request recorded for path. When none arrived, the failure is non-fatal and
    // an empty request is returned, so later checks fail on its fields.
    for (const auto& r : endpoint_.Requests()) {
      if (r.path == path) return r;
    }
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
  // Copies the gateway's completions into a member so the returned pointer outlives this call. The
  // next call to this helper replaces that copy and invalidates earlier pointers. FailureOf and
  // ThrowOf follow the same rule with their own vectors.
  const gateway_protocol::CompleteJobRequest* CompletionOf(int64_t key) {
    completions_ = gateway().Completions();
    for (const auto& c : completions_) {
      if (c.jobkey() == key) return &c;
    }
    return nullptr;
  }
  const gateway_protocol::FailJobRequest* FailureOf(int64_t key) {
    failures_ = gateway().Failures();
    return testsupport::FailureOf(failures_, key);
  }
  const gateway_protocol::ThrowErrorRequest* ThrowOf(int64_t key) {
    throws_ = gateway().Throws();
    for (const auto& t : throws_) {
      if (t.jobkey() == key) return &t;
    }
    return nullptr;
  }

  testsupport::HttpServer endpoint_;
  std::vector<gateway_protocol::CompleteJobRequest> completions_;
  std::vector<gateway_protocol::ThrowErrorRequest> throws_;
  std::vector<gateway_protocol::FailJobRequest> failures_;
};

// Four jobs are set up: JSON, form, GET and both. The last one names two bodies and fails before
// any request is sent, which is why the endpoint sees only three.
TEST_F(MembersTest, JsonAndFormBodiesCarryTheValuesIntact) {
  StartService();
  // A template that is a whole JSON string keeps the variable's type, so order.n stays a number
  // and order.none stays null. Text mixed with templates, as in "text", becomes a string.
  const int64_t json_job =
      AddJob(UrlConfig(Url("/json"), R"(,"json":{"note":"${order.note}","none":"${order.none}",)"
                                     R"("nested":{"n":"${order.n}","f":"${order.f}",)"
                                     R"("items":"${order.items}"},"text":"#${order.id} ${order.name}",)"
                                     R"("literal":[true,null,0.1]})"),
             kOrder);
  // The name "name" is given twice on purpose, and the expectation below requires both pairs to
  // arrive in their original order.
  const int64_t form_job = AddJob(UrlConfig(Url("/form"), R"(,"form":[{"name":"note","value":"${order.note}"},)"
                                                          R"({"name":"name","value":"${order.name}"},)"
                                                          R"({"name":"n","value":"${order.n}"},)"
                                                          R"({"name":"name","value":"${order.id}"}])"),
                                  kOrder);
  const int64_t get_job = AddJob(UrlConfig(Url("/get"), R"(,"method":"GET","json":{"a":1})"));
  const int64_t both_job = AddJob(UrlConfig(Url("/both"), R"(,"template":"t","form":[])"));
  ASSERT_TRUE(WaitSettled(4, seconds(30))) << service().Stderr();
  ASSERT_NE(CompletionOf(json_job), nullptr);
  ASSERT_NE(CompletionOf(form_job), nullptr);
  ASSERT_NE(CompletionOf(get_job), nullptr);

  const auto json_req = RequestTo("/json");
  EXPECT_EQ(json_req.Header("Content-Type"), "application/json");
  EXPECT_EQ(json_req.Header("Accept"), "application/json");
  // Comparing parsed values ignores member order and spacing. The following check pins down the
  // exact bytes.
  EXPECT_EQ(Parse(json_req.body), Parse(R"({"note":"He said \"hi\"\nnext line","none":null,)"
                                        R"("nested":{"n":12345678,"f":2.5,"items":[{"sku":"a"},{"sku":"b"}]},)"
                                        R"("text":"#7 Zoë & Co <b>","literal":[true,null,0.1]})"));
  // Compact, with the codec's escapes.
  EXPECT_THAT(json_req.body, ::testing::HasSubstr(R"("text":"#7 Zoë \u0026 Co \u003cb\u003e")"));

  const auto form_req = RequestTo("/form");
  EXPECT_EQ(form_req.Header("Content-Type"), "application/x-www-form-urlencoded");
  // A number in a form value is written as 1.2345678e+07, not 12345678 as in the JSON body.
  EXPECT_THAT(ParseForm(form_req.body),
              ElementsAre(std::pair<std::string, std::string>{"note", "He said \"hi\"\nnext line"},
                          std::pair<std::string, std::string>{"name", "Zoë & Co <b>"},
                          std::pair<std::string, std::string>{"n", "1.2345678e+07"},
                          std::pair<std::string, std::string>{"name", "7"}));

  EXPECT_EQ(RequestTo("/get").body, "");
  // A GET drops its "json" member, so no body and no Content-Type header are sent.
  EXPECT_FALSE(RequestTo("/get").HasHeader("Content-Type"));

  const auto* both = FailureOf(both_job);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->errormessage(),
            "处理结果错误: 转换格式错误: give only one of template, json and form as the body, got template and form");
  // Only three requests: the template-and-form job never reached the endpoint.
  EXPECT_EQ(endpoint_.RequestCount(), 3u);
}

TEST_F(MembersTest, ResultMapsResponseFieldsToVariables) {
  StartService();
  endpoint_.SetReply("POST", "/order",
                     {.status = 201,
                      .content_type = "application/json",
                      .body = R"({"state":"accepted","items":[{"sku":"a"},{"sku":"b"}]})",
                      .headers = {{"ETag", "\"v1\""}}});
  endpoint_.SetReply("POST", "/bad", {.status = 500, .body = "boom"});
  // "headers.Etag" must find the reply's "ETag" header despite the different case.
  // "body.items.#.sku" collects each element's sku into a list, and "body.nope" names a field that
  // does not exist.
  const std::string result = R"(,"result":{"orderState":"body.state","etag":"headers.Etag","httpStatus":"status",)"
                             R"("skus":"body.items.#.sku","gone":"body.nope"})";
  // The input "gone":"old" is overwritten with null by the missing field, as the mapped text below
  // shows.
  const int64_t plain = AddJob(UrlConfig(Url("/order"), result), R"({"#project":"p1","gone":"old"})");
  const int64_t stored = AddJob(UrlConfig(Url("/order"), result + R"(,"storeResponse":true)"));
  const int64_t failing = AddJob(UrlConfig(Url("/bad"), result + R"(,"successStatus":"2xx")"));
  ASSERT_TRUE(WaitSettled(3, seconds(30))) << service().Stderr();

  // The expected mapping shared by the plain and stored jobs.
  const std::string mapped = R"("orderState":"accepted","etag":"\"v1\"","httpStatus":201,"skus":["a","b"],"gone":null)";
  ASSERT_NE(CompletionOf(plain), nullptr);
  EXPECT_EQ(Parse(CompletionOf(plain)->variables()), Parse(R"({"#project":"p1",)" + mapped + "}"));
  ASSERT_NE(CompletionOf(stored), nullptr);
  // storeResponse also adds the whole response under the element id Task_1. Its body is re-encoded
  // with keys sorted, so items comes before state.
  json::Value with_store = Parse(CompletionOf(stored)->variables());
  ASSERT_NE(with_store.Find("Task_1"), nullptr);
  EXPECT_EQ(json::Marshal(*with_store.Find("Task_1")->Find("body")).value(),
            R"({"items":[{"sku":"a"},{"sku":"b"}],"state":"accepted"})");
  EXPECT_EQ(json::Marshal(*with_store.Find("skus")).value(), R"(["a","b"])");
  // successStatus first: the job fails and nothing is mapped.
  const auto* failure = FailureOf(failing);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(
      failure->errormessage(),
      R"(处理结果错误: 发送数据请求错误: status 500 Internal Server Error is outside successStatus "2xx", body: boom)");
}

TEST_F(MembersTest, ErrorsThrowBpmnErrorsWithTheResponse) {
  StartService();
  endpoint_.SetReply("POST", "/missing", {.status = 404, .body = "no such order"});
  endpoint_.SetReply("POST", "/declined",
                     {.status = 422,
                      .content_type = "application/json",
                      .body = R"({"error":"CARD_DECLINED","orderId":"o-17"})",
                      .headers = {{"X-Trace", "t-9"}}});
  endpoint_.SetReply("POST", "/other", {.status = 422, .content_type = "application/json", .body = R"({"error":"X"})"});
  endpoint_.SetReply("POST", "/ok", {.status = 200, .body = "fine"});
  endpoint_.SetReply("POST", "/down", {.status = 503, .body = "later"});
  // Rule one matches a bare 404. Rule two matches any 4xx whose body.error equals CARD_DECLINED,
  // and builds its code and message from job variables and ${response...} fields.
  const std::string errors =
      R"(,"errors":[{"status":"404","code":"ORDER_NOT_FOUND"},)"
      R"({"status":"4xx","path":"body.error","equals":"CARD_DECLINED","code":"${prefix}${response.body.error}",)"
      R"x("message":"card declined for ${response.body.orderId} (${response.status}, ${response.headers.X-Trace})"}])x";
  const std::string variables = R"({"#project":"p1","prefix":"E_"})";
  const int64_t missing = AddJob(UrlConfig(Url("/missing"), errors), variables);
  const int64_t declined = AddJob(UrlConfig(Url("/declined"), errors), variables);
  // The 422 body has error "X", so neither rule matches. Without successStatus the job completes.
  const int64_t other = AddJob(UrlConfig(Url("/other"), errors), variables);
  const int64_t ok = AddJob(UrlConfig(Url("/ok"), errors + R"(,"successStatus":"2xx")"), variables);
  // The rule is judged before successStatus: a 404 throws even though 2xx would fail it.
  const int64_t before_status = AddJob(UrlConfig(Url("/missing"), errors + R"(,"successStatus":"2xx")"), variables);
  // A 503 matches no rule and falls outside 2xx, so the job fails instead of throwing.
  const int64_t down = AddJob(UrlConfig(Url("/down"), errors + R"(,"successStatus":"2xx")"), variables);
  ASSERT_TRUE(WaitSettled(6, seconds(30))) << service().Stderr();

  const auto* t1 = ThrowOf(missing);
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->errorcode(), "ORDER_NOT_FOUND");
  EXPECT_EQ(t1->errormessage(), "");
  json::Value vars = Parse(t1->variables());
  ASSERT_NE(vars.Find("Task_1"), nullptr);
  EXPECT_EQ(json::Marshal(*vars.Find("Task_1")->Find("status")).value(), "404");
  EXPECT_EQ(json::Marshal(*vars.Find("Task_1")->Find("body")).value(), R"("no such order")");
  // A throw carries only the stored response, not the job's input variables such as prefix.
  EXPECT_EQ(vars.as_object().size(), 1u);  // only the response

  const auto* t2 = ThrowOf(declined);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->errorcode(), "E_CARD_DECLINED");
  EXPECT_EQ(t2->errormessage(), "card declined for o-17 (422, t-9)");
  EXPECT_EQ(json::Marshal(*Parse(t2->variables()).Find("Task_1")->Find("body")).value(),
            R"({"error":"CARD_DECLINED","orderId":"o-17"})");

  ASSERT_NE(CompletionOf(other), nullptr);  // no rule matches, no successStatus: completes
  ASSERT_NE(CompletionOf(ok), nullptr);
  ASSERT_NE(ThrowOf(before_status), nullptr);
  const auto* failed = FailureOf(down);
  ASSERT_NE(failed, nullptr);
  // The retry count the service reports on the failure.
  EXPECT_EQ(failed->retries(), 2);
  EXPECT_THAT(failed->errormessage(), ::testing::StartsWith("处理结果错误: 发送数据请求错误: status 503 "));
  // Three throws: missing, declined and before_status.
  EXPECT_EQ(gateway().Throws().size(), 3u);
}

TEST_F(MembersTest, ARefusedThrowFailsTheJobAndABadReferenceFailsIt) {
  StartService();
  // This reply, with no method or path, serves every request, so both jobs get a 404.
  endpoint_.SetReply({.status = 404});
  // The gateway now refuses every throw, so the first job's throw turns into a failure.
  gateway().SetThrowStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "job gone"));
  const int64_t refused = AddJob(UrlConfig(Url("/x"), R"(,"errors":[{"status":"404","code":"NF"}])"));
  // The 404 reply has no body id, so filling in the message fails and the job fails instead of
  // throwing.
  const int64_t bad_ref =
      AddJob(UrlConfig(Url("/y"), R"(,"errors":[{"status":"404","code":"NF","message":"${response.body.id}"}])"));
  ASSERT_TRUE(WaitSettled(3, seconds(30))) << service().Stderr();  // the refused throw, then its failure
  // Both failures must be recorded, since WaitSettled(3) can also be satisfied by the refused
  // throw.
  ASSERT_TRUE(gateway().WaitForFailures(2, seconds(30)));
  const auto* f1 = FailureOf(refused);
  ASSERT_NE(f1, nullptr);
  EXPECT_THAT(f1->errormessage(), ::testing::StartsWith("发请求错误: throw error "));
  EXPECT_THAT(f1->errormessage(), ::testing::HasSubstr("job gone"));
  const auto* f2 = FailureOf(bad_ref);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(f2->errormessage(),
            "处理结果错误: 变量替换错误: errors[0].message: 替换变量数据错误: 执行运算的变量不存在");
}

TEST_F(MembersTest, BinaryBodiesAreStoredAsBase64) {
  StartService();
  // The length 10 is passed explicitly because the bytes include a NUL, which would otherwise end
  // the string early.
  endpoint_.SetReply("POST", "/bin",
                     {.content_type = "application/octet-stream", .body = std::string("\x89PNG\r\n\x1a\n\0\xff", 10)});
  const int64_t key = AddJob(UrlConfig(Url("/bin"), R"(,"storeResponse":true,"result":{"raw":"body.base64"})"));
  ASSERT_TRUE(WaitSettled(1, seconds(30))) << service().Stderr();
  ASSERT_NE(CompletionOf(key), nullptr);
  json::Value vars = Parse(CompletionOf(key)->variables());
  // Non-text bodies are stored as {"base64": ...}, and "body.base64" reaches that same text for
  // the result mapping.
  EXPECT_EQ(json::Marshal(*vars.Find("Task_1")->Find("body")).value(), R"({"base64":"iVBORw0KGgoA/w=="})");
  EXPECT_EQ(json::Marshal(*vars.Find("raw")).value(), R"("iVBORw0KGgoA/w==")");
}

TEST_F(MembersTest, AnUnknownMemberIsWarnedAboutOnce) {
  StartService();
  endpoint_.SetReply({.status = 500});
  // "sucessStatus" is a misspelled key, so the service ignores it.
  const std::string config = UrlConfig(Url("/typo"), R"(,"sucessStatus":"2xx")");
  // Three jobs with the same configuration, to show the warning is not repeated for each job.
  for (int i = 0; i < 3; ++i) AddJob(config);
  ASSERT_TRUE(WaitSettled(3, seconds(30))) << service().Stderr();
  // The typo has no effect: a 500 completes, as the warning says.
  EXPECT_EQ(gateway().Completions().size(), 3u);
  const std::string line = "流程 [proc] 元素 [Task_1] 的任务配置含未知字段 [sucessStatus], 该字段被忽略";
  // The warning may be written after the completions, so wait for it before counting.
  ASSERT_TRUE(testsupport::WaitFor([&] { return CountOf(service().Stderr(), line) > 0; }, seconds(10)));
  EXPECT_EQ(CountOf(service().Stderr(), line), 1u) << service().Stderr();
}

// In the monitoring a thrown error is an outcome of its own; a refused throw
// is a failure of the stage "throw" and a failed "throw" command.
TEST_F(MembersTest, AThrownErrorIsItsOwnOutcome) {
  const int port = testsupport::FreePort();
  // The metrics listener is on a free local port, and job log lines go to standard error.
  StartService({{"QUILLON_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}, {"QUILLON_JOB_LOG", "true"}});
  endpoint_.SetReply({.status = 404});
  const std::string config = UrlConfig(Url("/x"), R"(,"errors":[{"status":"404","code":"NF"}])");
  AddJob(config);
  ASSERT_TRUE(gateway().WaitForThrows(1, seconds(30))) << service().Stderr();
  // Only the second job meets the refused throw. The first job's throw was already accepted before
  // this call.
  gateway().SetThrowStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  AddJob(config);
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(30))) << service().Stderr();

  // Returns the value text of the line that starts with series plus a space, or "absent". The
  // prefix check skips lines that only contain the name elsewhere.
  auto sample = [](const std::string& scrape, const std::string& series) {
    for (const std::string& line : testsupport::LinesWith(scrape, series + " ")) {
      if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    }
    return std::string("absent");
  };
  const std::vector<std::pair<std::string, std::string>> want = {
      {"quillon_jobs_thrown_total", "1"},
      {"quillon_jobs_completed_total", "0"},
      {R"(quillon_jobs_failed_total{stage="throw"})", "1"},
      {R"(quillon_job_commands_failed_total{command="throw"})", "1"},
  };
  std::string scrape;
  // The report reaches the counters just after the gateway saw the command.
  testsupport::WaitFor(
      [&] {
        http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
        Result<http::Response> resp = http::Do(req);
        scrape = resp.ok() ? resp->body : "";
        return sample(scrape, R"(quillon_job_commands_failed_total{command="throw"})") == "1";
      },
      seconds(10));
  for (const auto& [series, value] : want) EXPECT_EQ(sample(scrape, series), value) << series << "\n" << scrape;
  const std::vector<std::string> lines = testsupport::LinesWith(service().Stderr(), "job finished");
  // One job line per job, in settling order: the thrown job, then the refused one.
  ASSERT_EQ(lines.size(), 2u) << service().Stderr();
  EXPECT_THAT(lines[0], ::testing::HasSubstr("outcome=thrown"));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("stage=")));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("outcome=failed"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("stage=throw"));
}

}  // namespace
}  // namespace quillon
