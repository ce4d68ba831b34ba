// Secrets and authentication end to end: the built binary against the
// gateway double, a real Redis, a recording endpoint and a token endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::Reply;

// A JSON string literal of s, for building configurations.
std::string Quote(const std::string& s) { return *json::Marshal(json::Value(s)); }

// Fixture for the secret and auth tests: the recording endpoint and the token endpoint run before
// the service starts, and each test gets its own empty secrets directory under dir(). Level 6
// logging makes the debug prints run, so checks that no secret reaches stderr cover every line the
// service can write.
class AuthTest : public testsupport::E2eTest {
 protected:
  // Level 6: every line the service can write, debug prints included.
  AuthTest() : E2eTest({.log_level = 6}) {}

  // Start returns an error value that is empty on success, hence ASSERT_FALSE; both servers must
  // be listening before any job names their URLs.
  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    ASSERT_FALSE(token_endpoint_.Start());
    // The directory is created even when a test writes no file into it, so QUILLON_SECRETS_DIR can
    // always point at an existing directory.
    secrets_ = dir() + "/secrets";
    std::filesystem::create_directories(secrets_);
  }

  // Binary mode keeps a "\r\n" ending byte for byte, so the tests can check that the service
  // strips both "\n" and "\r\n" from a secret file's value.
  void WriteSecret(const std::string& name, const std::string& text) {
    std::ofstream(secrets_ + "/" + name, std::ios::binary) << text;
  }

  // Waits until no job is open; the failure messages by job key.
  std::map<int64_t, std::string> Finish() {
    // EXPECT rather than ASSERT, so a timeout is reported and the test still goes on to read the
    // failures gathered so far.
    EXPECT_TRUE(gateway().WaitUntil([&] { return gateway().OpenJobs() == 0; }, seconds(20)));
    std::map<int64_t, std::string> out;
    // A job that never failed has no entry; reading failures[key] for it later gives an empty
    // string and inserts that key.
    for (const auto& f : gateway().Failures()) out[f.jobkey()] = f.errormessage();
    return out;
  }

  // The request the endpoint got on path.
  RecordedRequest At(const std::string& path_and_query) {
    // The endpoint records the path and the query apart, so they are joined again with "?" to
    // match a target such as "/ok?k=env+s3cret%263"; the first match wins.
    for (const auto& r : endpoint_.Requests()) {
      if ((r.query.empty() ? r.path : r.path + "?" + r.query) == path_and_query) return r;
    }
    // Returning an empty request keeps the caller's checks running, so they fail on their own
    // instead of stopping the test.
    ADD_FAILURE() << "no request to " << path_and_query;
    return {};
  }

  // Target of the jobs' data requests.
  testsupport::HttpServer endpoint_;
  // Serves the OAuth tokens; each test that uses it sets its own handler.
  testsupport::HttpServer token_endpoint_;
  std::string secrets_;
};

// One secret in each place a job can use one: header, query parameter, body template and URL. Then
// it checks that no form of a value shows in any failure message or in stderr.
TEST_F(AuthTest, SecretsReachTheRequestAndNeverTheLogsOrFailures) {
  // The "\n" and "\r\n" endings must be stripped: the header and the body below expect the bare
  // values.
  WriteSecret("tok", "dir-s3cret-1\n");
  WriteSecret("pw", "dir-s3cret-2\r\n");
  // A secret named with a dot comes from the environment variable with the QUILLON_SECRET_ prefix;
  // its space and '&' exercise form encoding.
  StartService({{"QUILLON_SECRETS_DIR", secrets_}, {"QUILLON_SECRET_api.key", "env s3cret&3"}});
  const std::string url = endpoint_.url("");
  const int64_t ok = AddJob(R"({"url":")" + url + R"(/ok","headers":[{"name":"X-Tok","value":"${#$secret.tok}"}],)" +
                            R"("params":[{"name":"k","value":"${#$secret.api.key}"}],"template":"pw=${#$secret.pw}"})");
  const int64_t missing = AddJob(R"({"url":")" + url + R"(/m","template":"${#$secret.nope}"})");
  // A name that climbs out of the secrets directory is refused by its shape before any file is
  // read.
  const int64_t traversal = AddJob(R"({"url":")" + url + R"(/t","template":"${#$secret.../config.yaml}"})");
  // The values end up in the failure of an unreachable URL, raw and form-encoded.
  const int64_t unreachable =
      AddJob(R"({"url":"http://127.0.0.1:1/${#$secret.tok}","params":[{"name":"k","value":"${#$secret.api.key}"}]})");
  auto failures = Finish();

  // Form encoding turns "env s3cret&3" into "env+s3cret%263": the space becomes '+' and '&'
  // becomes "%26".
  const RecordedRequest req = At("/ok?k=env+s3cret%263");
  EXPECT_EQ(req.Header("X-Tok"), "dir-s3cret-1");
  EXPECT_EQ(req.body, "pw=dir-s3cret-2");
  EXPECT_EQ(failures.count(ok), 0u);
  // The message names both places the service looked: the file in QUILLON_SECRETS_DIR and the
  // environment variable.
  EXPECT_EQ(failures[missing],
            "变量替换错误: 替换变量数据错误: 密钥 [nope] 未找到 (QUILLON_SECRETS_DIR 中无此文件, 无环境变量 "
            "QUILLON_SECRET_nope)");
  EXPECT_THAT(failures[traversal], StartsWith("变量替换错误: 替换变量数据错误: 密钥名称不合法 [../config.yaml]"));
  EXPECT_THAT(failures[unreachable], StartsWith("处理结果错误: 发送数据请求错误: "));
  // Both the raw secret in the path and the form-encoded one in the query are replaced by
  // "******".
  EXPECT_THAT(failures[unreachable], HasSubstr("127.0.0.1:1/******?k=******"));
  // Only the first job reached the endpoint: the missing and the bad name fail before sending, and
  // the last goes to port 1.
  EXPECT_EQ(endpoint_.RequestCount(), 1u);

  // Stopping the service and waiting for it makes stderr complete before it is searched.
  service().Signal(SIGTERM);
  service().Wait();
  const std::string log = service().Stderr();
  // Proves the masked debug print was written, so the absence checks below test real output.
  EXPECT_THAT(log, HasSubstr("处理后的数据: "));  // the debug print ran, masked
  // Both the raw value and its form-encoded spelling are searched for, in the log and in every
  // failure message.
  for (const char* value : {"dir-s3cret-1", "dir-s3cret-2", "env s3cret&3", "env+s3cret%263"}) {
    EXPECT_THAT(log, Not(HasSubstr(value))) << value;
    for (const auto& [key, message] : failures) EXPECT_THAT(message, Not(HasSubstr(value))) << value;
  }
}

TEST_F(AuthTest, BadSecretsDirectoryRefusesTheStart) {
  // A regular file where a directory is expected.
  std::ofstream(dir() + "/file") << "x";
  for (const std::string& bad : {dir() + "/nope", dir() + "/file"}) {
    SCOPED_TRACE(bad);
    // Launched directly rather than through StartService, because the process is expected to exit
    // instead of serving.
    auto p = world_.Launch({{"QUILLON_SECRETS_DIR", bad}});
    // Both a missing path and a file refuse the start with exit status 1, and the message names
    // the variable.
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Stderr(), HasSubstr("QUILLON_SECRETS_DIR"));
  }
}

// Under systemd, LoadCredential=/SetCredential= put the secrets in
// CREDENTIALS_DIRECTORY, also those whose names no environment variable can
// carry through the unit.
TEST_F(AuthTest, SecretsFromSystemdCredentials) {
  const std::string creds = dir() + "/credentials";
  std::filesystem::create_directories(creds);
  // The name holds '.' and '-'; the file's trailing newline must be stripped, as the check below
  // expects.
  std::ofstream(creds + "/alerts.token-1") << "cred-s3cret\n";
  // Only CREDENTIALS_DIRECTORY is set, so the secret can come from nowhere else.
  StartService({{"CREDENTIALS_DIRECTORY", creds}});
  AddJob(R"({"url":")" + endpoint_.url("/cred") +
         R"(","headers":[{"name":"X-Tok","value":"${#$secret.alerts.token-1}"}]})");
  const int64_t missing = AddJob(R"({"url":")" + endpoint_.url("/m") + R"(","template":"${#$secret.nope}"})");
  auto failures = Finish();
  EXPECT_EQ(At("/cred").Header("X-Tok"), "cred-s3cret");
  // With CREDENTIALS_DIRECTORY set, the not-found message names that directory as the place it
  // looked.
  EXPECT_THAT(failures[missing], HasSubstr("密钥 [nope] 未找到 (CREDENTIALS_DIRECTORY 中无此文件"));
}

TEST_F(AuthTest, EachAuthTypeAsTheEndpointSeesIt) {
  // The password holds '@' and ':'. Basic credentials are username, colon and password in base64,
  // so the expected header encodes "ann:p@ss:word", with the password's colon kept and the file's
  // newline dropped.
  WriteSecret("pw", "p@ss:word\n");
  StartService({{"QUILLON_SECRETS_DIR", secrets_}, {"QUILLON_SECRET_key", "k-123"}});
  struct Case {
    std::string name;
    std::string path;     // where the request goes; also the case's key
    std::string members;  // after url: the auth and headers members
    std::string header;   // header to check
    std::string want;     // its value ("" = absent)
    // Only the query case sets this; the others are matched on their path alone.
    std::string query = "";
  };
  // The query case's parameter name "api key" is form-encoded to "api+key" and appended after the
  // URL's own "a=1". In the explicit cases a header set under the same name, in any letter case,
  // wins over the one the auth member would add.
  const std::vector<Case> cases = {
      {"basic", "/basic", R"("auth":{"type":"basic","username":"ann","password":"${#$secret.pw}"})", "Authorization",
       "Basic YW5uOnBAc3M6d29yZA=="},
      {"bearer", "/bearer", R"("auth":{"type":"bearer","token":"${#$secret.key}"})", "Authorization", "Bearer k-123"},
      {"api key in a header", "/hdr", R"("auth":{"type":"apiKey","in":"header","name":"X-Api-Key","value":"k"})",
       "X-Api-Key", "k"},
      {"api key in the query", "/q",
       R"("auth":{"type":"apiKey","in":"query","name":"api key","value":"${#$secret.key}"})", "Authorization", "",
       "a=1&api+key=k-123"},
      {"explicit Authorization wins", "/explicit",
       R"("auth":{"type":"bearer","token":"t"},"headers":[{"name":"authorization","value":"Custom x"}])",
       "Authorization", "Custom x"},
      {"explicit API key header wins", "/explicit-key",
       R"("auth":{"type":"apiKey","in":"header","name":"X-Key","value":"v"},"headers":[{"name":"x-key","value":"mine"}])",
       "X-Key", "mine"},
      {"members match without regard to case", "/case", R"("AUTH":{"TYPE":"BEARER","Token":"t2"})", "Authorization",
       "Bearer t2"},
  };
  for (const auto& c : cases) {
    // Only the query case gets an existing query, so the API key must be appended after it rather
    // than replace it.
    const std::string query = c.name == "api key in the query" ? "?a=1" : "";
    AddJob(R"({"url":")" + endpoint_.url(c.path + query) + R"(",)" + c.members + "}");
  }
  struct Bad {
    std::string members;
    std::string message;
  };
  // Each of these is refused while the configuration is converted, before any request is sent; the
  // expected text names the offending member.
  const std::vector<Bad> bad = {
      {R"("auth":{"type":"digest"})", "auth.type: unknown type \"digest\""},
      {R"("auth":{"type":"basic","username":"u"})", "auth.password: missing"},
      {R"("auth":{"type":"apiKey","in":"cookie","name":"n","value":"v"})", "auth.in: must be \"header\" or \"query\""},
      {R"("auth":{"type":"oauth2ClientCredentials","clientId":"c","clientSecret":"s"})", "auth.tokenUrl: missing"},
      {R"("auth":{"type":"bearer","token":5})", "auth.token: must be a string"},
      {R"("auth":"basic")", "auth: must be an object"},
  };
  // Maps each bad job's key to the prefix its failure message must start with.
  std::map<int64_t, std::string> want_failure;
  for (const auto& b : bad) {
    want_failure[AddJob(R"({"url":")" + endpoint_.url("/bad") + R"(",)" + b.members + "}")] =
        "处理结果错误: 转换格式错误: " + b.message;
  }
  auto failures = Finish();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedRequest req = At(c.path + (c.query.empty() ? "" : "?" + c.query));
    // An empty want means the header must be absent.
    if (c.want.empty()) {
      EXPECT_FALSE(req.HasHeader(c.header));
    } else {
      EXPECT_EQ(req.Header(c.header), c.want);
    }
  }
  for (const auto& [key, message] : want_failure) EXPECT_THAT(failures[key], StartsWith(message));
  // Only the bad jobs may fail, so every case above must have completed.
  EXPECT_EQ(failures.size(), bad.size());
}

// Masking happens before any cut, and covers every form the service writes a
// secret in: a cut text never shows the start of a secret.
TEST_F(AuthTest, SecretsAreMaskedBeforeTextsAreCut) {
  // 10 + 401 = 411 bytes, well past the 100-byte cut of the quoted value; masking first leaves
  // only "******".
  const std::string long_secret = "LONGSECRET" + std::string(401, 'x');  // 411 bytes
  const std::string bearer = "B3ARER" + std::string(60, 'z');
  const std::string query_key = "QK3Y" + std::string(40, 'k');
  WriteSecret("long", long_secret);
  // '&', '<' and '>' are written JSON-escaped in messages, so the escaped form must be masked too,
  // not only the raw one.
  WriteSecret("html", "Pa&ss<wo>rd");
  WriteSecret("ctl", std::string("ctl\x01") + "secret");
  WriteSecret("bearer", bearer);
  WriteSecret("pw", "b4sic-pw");
  WriteSecret("qk", query_key);
  // Error pages that repeat what they were sent.
  endpoint_.SetHandler([](const RecordedRequest& r) {
    const std::string auth = r.Header("Authorization");
    if (r.path == "/page") return Reply{.status = 401, .body = std::string(1004, 'p') + auth.substr(7) + "qqqq"};
    return Reply{.status = 401, .body = "denied: " + auth};
  });
  StartService({{"QUILLON_SECRETS_DIR", secrets_}});
  struct Case {
    std::string name;
    std::string members;  // after url
    std::string path;
    std::string hidden;  // what must not show
    std::string shown;   // what the message shows instead
  };
  // "successStatus":"2xx" makes the 401 fail the job, so the echoed page ends up in the failure
  // message.
  const std::vector<Case> cases = {
      {"value quoted and cut at 100 bytes", R"("retryBackoff":"${#$secret.long}")", "/x", "LONGSECRET",
       R"(got "******")"},
      {"JSON-escaped value", R"("retryBackoff":"${#$secret.html}")", "/x", "Pa\\u0026ss", R"(got "******")"},
      {"JSON-escaped control byte", R"("retryBackoff":"${#$secret.ctl}")", "/x", "ctl\\u0001", R"(got "******")"},
      {"bearer token at byte 1004 of a 401 page",
       R"("successStatus":"2xx","auth":{"type":"bearer","token":"${#$secret.bearer}"})", "/page", "B3ARER",
       std::string(1004, 'p') + "******qqqq"},
      {"base64 of basic credentials",
       R"("successStatus":"2xx","auth":{"type":"basic","username":"ann","password":"${#$secret.pw}"})", "/basic",
       "YW5uOmI0c2ljLXB3", "denied: Basic ******"},
  };
  // Pointers into cases, which outlives the map, so each failure can be matched to its case.
  std::map<int64_t, const Case*> jobs;
  for (const auto& c : cases) jobs[AddJob(R"({"url":")" + endpoint_.url(c.path) + "\"," + c.members + "}")] = &c;
  // A query key that the 2 KiB cut of the URL would split.
  const std::string long_url = "http://127.0.0.1:1/" + std::string(2006, 'a');
  const int64_t url_job = AddJob(R"({"url":")" + long_url +
                                 R"(","auth":{"type":"apiKey","in":"query","name":"key","value":"${#$secret.qk}"}})");
  auto failures = Finish();
  for (const auto& [key, c] : jobs) {
    SCOPED_TRACE(c->name);
    EXPECT_THAT(failures[key], Not(HasSubstr(c->hidden)));
    EXPECT_THAT(failures[key], HasSubstr(c->shown));
  }
  // Masked, the URL is 2025 + 5 + 6 = 2036 bytes, short enough to appear whole with "******" in
  // the key's place.
  EXPECT_THAT(failures[url_job], HasSubstr(long_url + "?key=******\": "));
  EXPECT_THAT(failures[url_job], Not(HasSubstr("QK3Y")));

  service().Signal(SIGTERM);
  service().Wait();
  const std::string log = service().Stderr();
  for (const auto& [key, c] : jobs) EXPECT_THAT(log, Not(HasSubstr(c->hidden))) << c->name;
  EXPECT_THAT(log, Not(HasSubstr("QK3Y")));
}

// An API key in a header goes to the endpoint's host only: a redirect to
// another host (here another port) does not carry it.
TEST_F(AuthTest, ApiKeyHeaderStaysWithItsHost) {
  // A second server, and so another port: to the client it is another host.
  testsupport::HttpServer other;
  ASSERT_FALSE(other.Start());
  // 307 keeps the method and body, so the job's POST is sent again to the other server.
  endpoint_.SetReply("POST", "/away", {.status = 307, .headers = {{"Location", other.url("/there")}}});
  // A relative Location stays on the endpoint's own host and port.
  endpoint_.SetReply("POST", "/home", {.status = 307, .headers = {{"Location", "/here"}}});
  StartService({{"QUILLON_SECRET_key", "k-123"}});
  for (const char* path : {"/away", "/home"}) {
    AddJob(R"({"url":")" + endpoint_.url(path) +
           R"(","auth":{"type":"apiKey","in":"header","name":"X-Api-Key","value":"${#$secret.key}"}})");
  }
  // Both redirected jobs complete.
  EXPECT_TRUE(Finish().empty());
  EXPECT_EQ(At("/away").Header("X-Api-Key"), "k-123");
  ASSERT_TRUE(other.WaitForRequests(1));
  EXPECT_EQ(other.LastRequest().path, "/there");
  // The header that went to the first host is dropped on the redirect to the other one.
  EXPECT_FALSE(other.LastRequest().HasHeader("X-Api-Key"));
  // On the same host the redirected request keeps the header.
  EXPECT_EQ(At("/here").Header("X-Api-Key"), "k-123");
}

// The token endpoint: counts requests, answers token "tok<N>" after a short
// pause (so that concurrent jobs overlap the fetch).
class TokenServer {
 public:
  // The count goes up before the pause, so each answer carries the number of its own fetch: the
  // first is tok1, the second tok2.
  Reply Answer(const RecordedRequest&) {
    const int n = ++fetches;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Reply{
        .status = 200,
        .content_type = "application/json",
        .body = R"({"access_token":"tok)" + std::to_string(n) + R"(","token_type":"bearer","expires_in":3600})"};
  }
  // Atomic because the server's threads write it while the test reads it.
  std::atomic<int> fetches{0};
};

TEST_F(AuthTest, OAuthTokenIsFetchedOnceReusedAndRefreshedAfterA401) {
  // Shared so the handler, which the server keeps, holds the counter alive; the test reads the
  // same object.
  auto tokens = std::make_shared<TokenServer>();
  token_endpoint_.SetHandler([tokens](const RecordedRequest& r) { return tokens->Answer(r); });
  // The endpoint refuses tokens it was told to.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  endpoint_.SetHandler([refused](const RecordedRequest& r) {
    // Once set, only tok1 is refused, so a job that fetched a newer token succeeds.
    if (*refused && r.Header("Authorization") == "Bearer tok1") return Reply{.status = 401};
    return Reply{};
  });
  // 16 workers let many jobs want a token during the 200 ms fetch; the single fetch checked below
  // shows they all waited on it.
  StartService({{"QUILLON_SECRETS_DIR", secrets_},
                {"QUILLON_SECRET_cs", "client s3cret"},
                {"QUILLON_WORKER_CONCURRENCY", "16"}});
  const std::string config =
      R"({"url":")" + endpoint_.url("/api") + R"(","auth":{"type":"oauth2ClientCredentials","tokenUrl":)" +
      Quote(token_endpoint_.url("/token")) +
      R"(,"clientId":"svc","clientSecret":"${#$secret.cs}","scope":"read write","audience":"api"}})";
  for (int i = 0; i < 100; ++i) AddJob(config);
  auto failures = Finish();
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(endpoint_.WaitForRequests(100));
  EXPECT_EQ(tokens->fetches.load(), 1);
  for (const auto& r : endpoint_.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok1");
  const RecordedRequest token_request = token_endpoint_.LastRequest();
  EXPECT_EQ(token_request.method, "POST");
  EXPECT_EQ(token_request.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The form fields are sorted by name, and spaces are encoded as '+'.
  EXPECT_EQ(token_request.body,
            "audience=api&client_id=svc&client_secret=client+s3cret&grant_type=client_credentials&scope=read+write");

  // The token is refused: one job gets a 401, fetches tok2 and sends again.
  *refused = true;
  // Cleared so the requests below are only those of the next job.
  endpoint_.Clear();
  const int64_t key = AddJob(config);
  failures = Finish();
  EXPECT_EQ(failures.count(key), 0u);
  EXPECT_EQ(tokens->fetches.load(), 2);
  const auto requests = endpoint_.Requests();
  // Two requests: tok1 was refused with a 401, then the same job fetched tok2 and sent again, and
  // it completed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok2");
  // Later jobs use tok2 without asking again.
  AddJob(config);
  Finish();
  EXPECT_EQ(tokens->fetches.load(), 2);
  EXPECT_EQ(endpoint_.LastRequest().Header("Authorization"), "Bearer tok2");
}

TEST_F(AuthTest, TokenEndpointFailureFailsTheJobWithoutTheSecret) {
  // A careless token endpoint that repeats what it was sent.
  token_endpoint_.SetHandler([](const RecordedRequest& r) {
    return Reply{.status = 400,
                 .content_type = "application/json",
                 .body = R"({"error":"invalid_client","got":")" + r.body + "\"}"};
  });
  StartService({{"QUILLON_SECRET_cs", "client s3cret"}});
  const int64_t key =
      AddJob(R"({"url":")" + endpoint_.url("/api") + R"(","auth":{"type":"oauth2ClientCredentials","tokenUrl":)" +
             Quote(token_endpoint_.url("/token")) + R"(,"clientId":"svc","clientSecret":"${#$secret.cs}"}})");
  auto failures = Finish();
  // The failure quotes the method, the token URL, the status and the start of the answer's body.
  EXPECT_THAT(failures[key], StartsWith("处理结果错误: 获取令牌错误: POST \"" + token_endpoint_.url("/token") +
                                        "\": status 400: {\"error\":\"invalid_client\""));
  EXPECT_THAT(failures[key], Not(HasSubstr("s3cret")));
  // No token, so no data request is sent.
  EXPECT_EQ(endpoint_.RequestCount(), 0u);
  service().Signal(SIGTERM);
  service().Wait();
  EXPECT_THAT(service().Stderr(), Not(HasSubstr("s3cret")));
}

// 1,100 clients, two jobs each, against a token endpoint that fails after a
// pause: the token cache passes its bound of keys while jobs wait on fetches
// that fail. Each job fails with its own client's token error.
TEST_F(AuthTest, ManyClientsAgainstASlowFailingTokenEndpoint) {
  // raw mode gives a thread per connection, so up to 64 token fetches are served at once.
  testsupport::HttpServer tokens({.raw = true});  // a thread per connection: 64 at once
  ASSERT_FALSE(tokens.Start());
  tokens.SetHandler([](const RecordedRequest& r) {
    // Takes the client_id value up to the next '&': "client_id=c17&client_secret=..." yields
    // "c17". Sorted form fields put client_secret after it, so an '&' follows.
    const size_t at = r.body.find("client_id=");
    const std::string client = r.body.substr(at + 10, r.body.find('&', at) - at - 10);
    // Every fetch fails after a 100 ms pause, so fetches overlap and jobs wait on them.
    return Reply{.status = 503,
                 .content_type = "application/json",
                 .body = R"({"error":"unavailable","client":")" + client + "\"}",
                 .delay = std::chrono::milliseconds(100)};
  });
  StartService({{"QUILLON_WORKER_CONCURRENCY", "64"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "64"}});
  constexpr int kClients = 1100;
  std::map<int64_t, std::string> client_of;
  for (int i = 0; i < kClients; ++i) {
    const std::string client = "c" + std::to_string(i);
    const std::string config =
        R"({"url":")" + endpoint_.url("/api") + R"(","auth":{"type":"oauth2ClientCredentials","tokenUrl":)" +
        Quote(tokens.url("/token")) + R"(,"clientId":")" + client + R"(","clientSecret":"client s3cret"}})";
    // Two jobs per client share one configuration and so one client; each job's key maps to its
    // client.
    for (int j = 0; j < 2; ++j) client_of[AddJob(config)] = client;
  }
  // Up to 120 s for 2200 jobs; on timeout stderr is printed to show where the service stopped.
  ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().OpenJobs() == 0; }, seconds(120))) << service().Stderr();
  const auto failures = gateway().Failures();
  // One failure per job and no completion.
  EXPECT_EQ(failures.size(), client_of.size());
  EXPECT_TRUE(gateway().Completions().empty());
  const std::string prefix = "处理结果错误: 获取令牌错误: POST \"" + tokens.url("/token") + "\": status 503: ";
  for (const auto& f : failures) {
    // Each failure belongs to a job that was added, and its message carries that job's own client,
    // so errors are never crossed between clients.
    ASSERT_EQ(client_of.count(f.jobkey()), 1u);
    EXPECT_EQ(f.errormessage(), prefix + R"({"error":"unavailable","client":")" + client_of[f.jobkey()] + "\"}");
  }
  EXPECT_EQ(endpoint_.RequestCount(), 0u);
  // Still up: a stop signal ends it cleanly.
  service().Signal(SIGTERM);
  // Exit status 0 after all those failing fetches shows a clean stop.
  EXPECT_EQ(service().Wait(), 0) << service().Stderr();
}

}  // namespace
}  // namespace quillon
