#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "lib/api/client.h"
#include "lib/errors/errors.h"
#include "lib/redisdb/redisdb.h"
#include "tests/support/http_fixture.h"
#include "tests/support/redis_fixture.h"

namespace quillon::api {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::RedisServer;
using testsupport::Reply;

constexpr int64_t kNow = 1700000000;

std::string TokenJson(std::string_view access, int64_t expires_at, std::string_view type = "Bearer") {
  return json::Format("{\"tokenType\":%q,\"expiresAt\":%d,\"accessToken\":%q}", type, expires_at, access);
}

json::Value Object(std::initializer_list<std::pair<const char*, double>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return json::Value(std::move(o));
}

json::Value ArrayOf(json::Value v) {
  json::Array a;
  a.push_back(std::move(v));
  return json::Value(std::move(a));
}

// A real Redis server for the whole suite, a recording HTTP server and a
// settable clock per test.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    Error err = redis_->Start();
    ASSERT_FALSE(err) << err.message();
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{redis_->addr()};
    std::function<void()> cleanup;
    err = redisdb::NewRedisDB(cfg, &redis_client_, &cleanup);
    ASSERT_FALSE(err) << err.message();
    redis_cleanup_ = new std::function<void()>(std::move(cleanup));
  }
  static void TearDownTestSuite() {
    if (redis_cleanup_ != nullptr && *redis_cleanup_) (*redis_cleanup_)();
    delete redis_cleanup_;
    redis_cleanup_ = nullptr;
    redis_client_.reset();
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(redis_client_, nullptr);
    ASSERT_TRUE(redis_->Command({"FLUSHALL"}).ok());
    ASSERT_TRUE(redis_->Command({"CONFIG", "RESETSTAT"}).ok());
    ASSERT_FALSE(server_.Start());
    server_.SetReply({.status = 200, .content_type = "application/json", .body = "{\"ok\":true}"});
    PutToken("default", TokenJson("tok-default", kNow + 3600));
    PutToken("p1", TokenJson("tok-p1", kNow + 3600));
    client_ = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
  }

  std::shared_ptr<Client> MakeClient(Config cfg) {
    return NewClient(redis_client_, std::move(cfg), ClientOptions{.now = [this] { return now_.load(); }});
  }

  static void PutToken(const std::string& project, const std::string& value) {
    ASSERT_TRUE(redis_->Command({"HSET", "authToken", project, value}).ok());
  }

  // HGET commands the Redis server has run since the test started.
  static int RedisReads() {
    auto reply = redis_->Command({"INFO", "commandstats"});
    if (!reply.ok()) return -1;
    const std::string& text = reply->text;
    size_t at = text.find("cmdstat_hget:calls=");
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + 19);
  }

  static RedisServer* redis_;
  static std::shared_ptr<redisdb::Client> redis_client_;
  static std::function<void()>* redis_cleanup_;

  std::atomic<int64_t> now_{kNow};
  HttpServer server_{HttpServer::Options{.raw = true}};
  std::shared_ptr<Client> client_;
};

RedisServer* ApiTest::redis_ = nullptr;
std::shared_ptr<redisdb::Client> ApiTest::redis_client_;
std::function<void()>* ApiTest::redis_cleanup_ = nullptr;

// ------------------------------------------------------------------ URLs

TEST(ApiUrl, WorkedExampleOnTheDefaultEndpoint) {
  QueryOption q;
  q.Filter.emplace("uid", "line 1");
  q.Project.emplace("uid", 1);
  q.Project.emplace("type", 1);
  q.Project.emplace("value", 1);
  Query query(q);
  ASSERT_FALSE(query.error());
  EXPECT_EQ(query.text(), R"({"filter":{"uid":"line 1"},"project":{"type":1,"uid":1,"value":1}})");
  Url url = MakeUrl({.Schema = "http", .Host = "", .Timeout = 60}, Service::kCore, "core/node",
                    http::EncodeQuery({{"query", query.text()}}));
  EXPECT_EQ(url.String(),
            "http://core-service:9000/core/node?query=%7B%22filter%22%3A%7B%22uid%22%3A%22line+1%22%7D%2C%22project%22%"
            "3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22value%22%3A1%7D%7D");
}

TEST(ApiUrl, DefaultEndpointsAndOverrides) {
  struct Case {
    Service service;
    const char* env;
    const char* want;
  } cases[] = {
      {Service::kCore, "QUILLON_API_CORE_HOST", "core-service:9000"},
      {Service::kEvent, "QUILLON_API_EVENT_HOST", "event-service:9000"},
      {Service::kWarning, "QUILLON_API_WARNING_HOST", "warning-service:9000"},
      {Service::kDriver, "QUILLON_API_DRIVER_HOST", "driver-service:9000"},
      {Service::kGateway, "QUILLON_API_GATEWAY_HOST", "gateway-service:9000"},
      {Service::kFlow, "QUILLON_API_FLOW_HOST", "flow-service:9000"},
      {Service::kProject, "QUILLON_API_PROJECT_HOST", "spm-service:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    unsetenv(c.env);
    EXPECT_EQ(DefaultEndpoint(c.service), c.want);
    setenv(c.env, "svc.internal", 1);
    EXPECT_EQ(DefaultEndpoint(c.service), "svc.internal:9000");
    unsetenv(c.env);
  }
  // A configured host serves every service; the prefix tells them apart.
  EXPECT_EQ(
      MakeUrl({.Schema = "https", .Host = "10.0.0.5:8080", .Timeout = 1}, Service::kFlow, "flow/flow/a b").String(),
      "https://10.0.0.5:8080/flow/flow/a%20b");
}

TEST(ApiQuery, QueryOptionWireForm) {
  QueryOption q;
  EXPECT_EQ(Query(q).text(), "{}");
  q.Pipeline = std::vector<PipelineStage>{};  // set but empty is still written
  EXPECT_EQ(Query(q).text(), R"({"pipeline":[]})");

  q.Limit = 0;
  q.Skip = 10;
  q.Sort = {{"b", -1}, {"a", 1}};
  q.Filter.emplace("x", "<y>");
  q.WithCount = false;
  q.WithoutBody = true;
  q.Project.emplace("p", 1);
  q.GroupFields.emplace("g", 1);
  q.GroupBy.emplace("k", "v");
  q.HasForeignKey = false;
  q.QueryLookupList.emplace_back("l");
  q.SortFirst = true;
  PipelineStage stage;
  stage.push_back(PipelineElement{"$match", Object({{"a", 1}})});
  stage.push_back(PipelineElement{"$limit", json::Value(5)});
  q.Pipeline->push_back(std::move(stage));
  EXPECT_EQ(Query(q).text(),
            R"({"limit":0,"skip":10,"sort":{"a":1,"b":-1},"filter":{"x":"\u003cy\u003e"},"withCount":false,)"
            R"("withoutBody":true,"project":{"p":1},"groupFields":{"g":1},"groupBy":{"k":"v"},"hasForeignKey":false,)"
            R"("queryLookupList":["l"],"sortFirst":true,)"
            R"("pipeline":[[{"Key":"$match","Value":{"a":1}},{"Key":"$limit","Value":5}]]})");

  SystemVariable sv{"u", "t", json::Value(1.5)};
  EXPECT_EQ(Query(sv).text(), R"({"uid":"u","type":"t","value":1.5})");
  Query bad(json::Value(std::nan("")));
  EXPECT_EQ(bad.error().message(), "unsupported value: NaN");
  EXPECT_EQ(bad.text(), "");
}

TEST(ApiBody, Kinds) {
  EXPECT_EQ(Body().kind(), Body::Kind::kNone);
  EXPECT_EQ(Body(json::Value()).kind(), Body::Kind::kNone);
  EXPECT_EQ(Body("x").kind(), Body::Kind::kText);
  EXPECT_EQ(Body(json::Value("s")).data(), "s");
  EXPECT_EQ(Body(json::Value(1.5)).kind(), Body::Kind::kUnsupported);
  EXPECT_EQ(Body(json::Value(true)).kind(), Body::Kind::kUnsupported);
  EXPECT_EQ(Body::Bytes(std::string("\0\1", 2)).data().size(), 2u);
  Body obj(Object({{"b", 2}, {"a", 1}}));
  EXPECT_EQ(obj.kind(), Body::Kind::kJson);
  EXPECT_EQ(obj.data(), R"({"a":1,"b":2})");
  AuthToken t{"Bearer", 5, "a<b"};
  EXPECT_EQ(Body(t).data(), R"({"tokenType":"Bearer","expiresAt":5,"accessToken":"a\u003cb"})");
  EXPECT_TRUE(Body(ArrayOf(json::Value(std::nan("")))).error());
}

// ------------------------------------------------------------------ tokens

TEST_F(ApiTest, TokenIsCachedUntilFiveSecondsBeforeExpiry) {
  PutToken("p2", TokenJson("first", kNow + 5));
  auto t = client_->FindToken("p2");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->AccessToken, "first");
  EXPECT_EQ(RedisReads(), 1);

  // Exactly 5 seconds left: the cached token, no Redis read.
  PutToken("p2", TokenJson("second", kNow + 4));
  t = client_->FindToken("p2");
  EXPECT_EQ((*t)->AccessToken, "first");
  EXPECT_EQ(RedisReads(), 1);

  // One second later only 4 are left: read again.
  now_ = kNow + 1;
  t = client_->FindToken("p2");
  EXPECT_EQ((*t)->AccessToken, "second");
  EXPECT_EQ(RedisReads(), 2);
}

TEST_F(ApiTest, ExpiredTokenFromRedisIsUsedAndReadAgainNextTime) {
  PutToken("old", TokenJson("stale", kNow - 100));
  Headers h{{"x-request-project", "old"}};
  json::Value result;
  ASSERT_FALSE(client_->FindNodeById(h, "n1", &result));
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer stale");
  PutToken("old", TokenJson("fresh", kNow + 100));
  Headers h2{{"x-request-project", "old"}};
  ASSERT_FALSE(client_->FindNodeById(h2, "n1", &result));
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer fresh");
  EXPECT_EQ(RedisReads(), 2);
}

TEST_F(ApiTest, TokenErrorsSendNothing) {
  PutToken("bad", "{not json");
  struct Case {
    const char* project;
    std::string want_prefix;
    bool nil;
  } cases[] = {
      {"missing", "redis: nil", true},
      {"bad", "token解析错误: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    Headers h{{"x-request-project", c.project}};
    json::Value result("untouched");
    Error err = client_->FindUserById(h, "u1", &result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.want_prefix, 0), 0u) << err.message();
    if (c.nil) {
      EXPECT_EQ(err.message(), "redis: nil");
      EXPECT_TRUE(redisdb::IsNil(err));  // passed on unchanged
    }
    EXPECT_EQ(result.as_string(), "untouched");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ApiTest, FailedDecodeLeavesTheCacheAsItWas) {
  PutToken("p3", TokenJson("good", kNow + 10));
  ASSERT_TRUE(client_->FindToken("p3").ok());
  PutToken("p3", "[1,2]");
  now_ = kNow + 6;  // the cached token is within its last 5 seconds
  auto t = client_->FindToken("p3");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("token解析错误: ", 0), 0u) << t.error().message();
  now_ = kNow;  // still cached: the failure replaced nothing
  t = client_->FindToken("p3");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->AccessToken, "good");
  EXPECT_EQ(RedisReads(), 2);
}

TEST_F(ApiTest, RedisFailureIsAQueryError) {
  RedisServer lonely;
  ASSERT_FALSE(lonely.Start());
  ASSERT_TRUE(lonely.Command({"HSET", "authToken", "default", TokenJson("t", kNow + 100)}).ok());
  config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{lonely.addr()};
  std::shared_ptr<redisdb::Client> cli;
  std::function<void()> cleanup;
  ASSERT_FALSE(redisdb::NewRedisDB(cfg, &cli, &cleanup));
  auto client = NewClient(cli, {.Schema = "", .Host = server_.host(), .Timeout = 5});
  lonely.Stop();
  Headers h;
  Error err = client->FindNodeById(h, "n", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("token查询错误: ", 0), 0u) << err.message();
  EXPECT_EQ(server_.RequestCount(), 0u);
  cleanup();
}

// ------------------------------------------------------------------ headers and bodies

TEST_F(ApiTest, DefaultProjectAndHeaders) {
  Headers h{{"Authorization", "Basic caller"}, {"X-Trace", "t1"}};
  json::Value result;
  ASSERT_FALSE(client_->FindModelById(h, "m1", &result));
  Headers want{{"x-request-project", "default"},
               {"Content-Type", "application/json"},
               {"Request-Type", "service"},
               {"Authorization", "Bearer tok-default"},
               {"X-Trace", "t1"}};
  EXPECT_EQ(h, want);

  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/core/model/m1");
  EXPECT_EQ(got.body, "");
  struct {
    const char* name;
    const char* value;
  } wire[] = {{"X-Request-Project", "default"},        {"Content-Type", "application/json"},
              {"Accept", "application/json"},          {"Request-Type", "service"},
              {"Authorization", "Bearer tok-default"}, {"User-Agent", "quillon/3.0.2"}};
  auto names = got.HeaderNames();
  for (const auto& w : wire) {
    SCOPED_TRACE(w.name);
    EXPECT_NE(std::find(names.begin(), names.end(), w.name), names.end());
    EXPECT_EQ(got.Header(w.name), w.value);
  }
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result.Find("ok")->as_bool());
}

TEST_F(ApiTest, CallerContentTypeDecidesTheBody) {
  Headers plain{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}};
  Error err = client_->SaveNode(plain, Object({{"a", 1}}), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported 'Body' type/value");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(plain.at("Content-Type"), "text/plain");  // the default does not replace it

  ASSERT_FALSE(client_->SaveNode(plain, "raw <text>", nullptr));
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/core/node");
  EXPECT_EQ(got.body, "raw <text>");
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  EXPECT_FALSE(got.HasHeader("Accept"));

  Headers json_headers{{"x-request-project", "p1"}};
  json::Object o;
  o.emplace("html", "<&>");
  ASSERT_FALSE(client_->UpdateNodeById(json_headers, "n1", json::Value(std::move(o)), nullptr));
  EXPECT_EQ(server_.LastRequest().body, R"({"html":"\u003c\u0026\u003e"})");
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer tok-p1");

  Headers h3;
  err = client_->SaveNode(h3, json::Value(3.0), nullptr);
  EXPECT_EQ(err.message(), "unsupported 'Body' type/value");
  Headers h4;
  err = client_->SaveNode(h4, ArrayOf(json::Value(std::numeric_limits<double>::infinity())), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unsupported value", 0), 0u) << err.message();
  EXPECT_EQ(server_.RequestCount(), 1u + 1u);
}

TEST_F(ApiTest, StatusJudgement) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error;
    const char* result;  // printed form of the result afterwards
  } cases[] = {
      {"200 json", {.status = 200, .content_type = "application/json", .body = R"({"a":1})"}, true, "", "map[a:1]"},
      {"201 json+", {.status = 201, .content_type = "application/vnd.x+json", .body = "[1]"}, true, "", "[1]"},
      {"204 empty", {.status = 204, .content_type = "application/json", .body = ""}, true, "", "untouched"},
      {"200 text", {.status = 200, .content_type = "text/plain", .body = "{\"a\":1}"}, true, "", "untouched"},
      {"200 xml", {.status = 200, .content_type = "application/xml", .body = "<a/>"}, true, "", "untouched"},
      {"205 body",
       {.status = 205, .content_type = "text/plain", .body = " \tgone away \n"},
       false,
       "gone away",
       "untouched"},
      {"404 empty", {.status = 404, .content_type = "", .body = ""}, false, "", "untouched"},
      {"404 json",
       {.status = 404, .content_type = "application/json", .body = "{\"e\":1}"},
       false,
       "{\"e\":1}",
       "untouched"},
      {"500", {.status = 500, .content_type = "text/plain", .body = "boom\n"}, false, "boom", "untouched"},
      {"200 bad json", {.status = 200, .content_type = "application/json", .body = "{oops"}, false, "*", "untouched"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.reply);
    Headers h;
    json::Value result("untouched");
    Error err = client_->FindEventById(h, "e1", &result);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (!c.ok && c.error != "*") {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(err.Is(errors::kStackKind));  // made by errors::New
    }
    EXPECT_EQ(json::Printed(result), c.result);
  }
}

TEST_F(ApiTest, RespVariantsReturnAnyStatus) {
  server_.SetReply({.status = 500, .content_type = "application/json", .body = "{\"e\":1}"});
  Url url = MakeUrl({.Schema = "http", .Host = server_.host(), .Timeout = 5}, Service::kCore, "core/x");
  Headers h;
  json::Value result("untouched");
  auto resp = client_->GetResp(url, h, &result);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "{\"e\":1}");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_EQ(result.as_string(), "untouched");
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");

  Headers h2{{"x-request-project", "nobody"}};
  EXPECT_TRUE(redisdb::IsNil(client_->PostResp(url, h2, "x", nullptr).error()));
}

TEST_F(ApiTest, IdsAreEscapedInThePath) {
  struct Case {
    const char* id;
    const char* path;
  } cases[] = {
      {"a b", "/core/user/a%20b"},
      {"a?b", "/core/user/a%3Fb"},
      {"a/b", "/core/user/a/b"},
      {"100%#", "/core/user/100%25%23"},
      {"用户", "/core/user/%E7%94%A8%E6%88%B7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Headers h;
    ASSERT_FALSE(client_->FindUserById(h, c.id, nullptr));
    EXPECT_EQ(server_.LastRequest().path, c.path);
    EXPECT_EQ(server_.LastRequest().query, "");
  }
}

TEST_F(ApiTest, UnencodableQueryFailsBeforeTheToken) {
  Headers h{{"x-request-project", "no-token-here"}};
  Error err = client_->FindNodeQuery(h, json::Value(std::nan("")), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported value: NaN");
  EXPECT_EQ(h.count("x-request-project"), 1u);
  EXPECT_EQ(h.size(), 1u);  // nothing added: the token was never looked up
  auto s = client_->FindProjectQuery(h, 0s, json::Value(std::nan("")), nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.err.message(), "unsupported value: NaN");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(RedisReads(), 0);
}

TEST_F(ApiTest, WarningQueries) {
  Headers h;
  ASSERT_FALSE(client_->FindWarnQuery(h, true, QueryOption{}, nullptr));
  EXPECT_EQ(server_.LastRequest().path, "/warning/warning");
  EXPECT_EQ(server_.LastRequest().query, "archive=true&query=%7B%7D");
  Headers h2;
  ASSERT_FALSE(client_->FindWarnById(h2, "w1", false, nullptr));
  EXPECT_EQ(server_.LastRequest().path, "/warning/warning/w1");
  EXPECT_EQ(server_.LastRequest().query, "archive=false");
}

// ------------------------------------------------------------------ the operations with own rules

TEST_F(ApiTest, DriverConfig) {
  server_.SetReply({.status = 200, .content_type = "application/json", .body = " {\"raw\": true}\n"});
  Headers h{{"Content-Type", "text/plain"}, {"Request-Type", "mine"}};
  auto bytes = client_->DriverConfig(h, "d 1", "s1");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, " {\"raw\": true}\n");  // raw, not decoded or trimmed
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/driver/driver/d%201/s1/config");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Request-Type"), "service");
  EXPECT_EQ(got.Header("X-Request-Project"), "default");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");

  for (int status : {201, 204, 500}) {
    SCOPED_TRACE(status);
    server_.SetReply({.status = status, .content_type = "text/plain", .body = status == 204 ? "" : "  nope \n"});
    Headers h2;
    auto failed = client_->DriverConfig(h2, "d1", "s1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), json::Format("请求状态:%d,响应:%s", status, status == 204 ? "" : "nope"));
  }
}

TEST_F(ApiTest, ProjectQueryUsesTheBaseToken) {
  Headers h{{"X-Caller", "c"}};
  json::Value result("untouched");
  auto s = client_->FindProjectQuery(h, 0s, QueryOption{}, &result);
  EXPECT_EQ(s.status, 200);  // no base token: nothing sent
  EXPECT_FALSE(s.err);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(result.as_string(), "untouched");

  PutToken("baseToken", TokenJson("base", kNow + 100, "Token"));
  server_.SetReply({.status = 200, .content_type = "application/json", .body = "[{\"id\":\"p1\"}]"});
  s = client_->FindProjectQuery(h, 0s, QueryOption{}, &result);
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(json::Printed(result), "[map[id:p1]]");
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.path, "/spm/project");
  EXPECT_EQ(got.query, "query=%7B%7D");
  EXPECT_EQ(got.Header("Authorization"), "Token base");
  EXPECT_EQ(got.Header("X-Caller"), "c");
  EXPECT_FALSE(got.HasHeader("X-Request-Project"));
  EXPECT_FALSE(got.HasHeader("Request-Type"));
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_EQ(h.size(), 2u);

  server_.SetReply({.status = 204, .content_type = "", .body = ""});
  s = client_->FindProjectQuery(h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 204);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.message(), "");

  // Zero waits without limit; a short limit fails as a transport error.
  server_.SetReply({.status = 200, .content_type = "text/plain", .body = "late", .delay = 300ms});
  s = client_->FindProjectQuery(h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(s.err);
  s = client_->FindProjectQuery(h, 50ms, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.err.message().find("time limit of 50ms exceeded"), std::string::npos) << s.err.message();

  PutToken("baseToken", "nope");
  now_ = kNow + 1000;  // force a re-read
  s = client_->FindProjectQuery(h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.err.message().rfind("token解析错误: ", 0), 0u);
}

TEST_F(ApiTest, FlowTaskByIdReportsTheStatus) {
  struct Case {
    Reply reply;
    int status;
    bool ok;
    const char* error;
  } cases[] = {
      {{.status = 200, .content_type = "application/json", .body = "{}"}, 200, true, ""},
      {{.status = 204, .content_type = "", .body = ""}, 204, true, ""},
      {{.status = 404, .content_type = "text/plain", .body = "not found"}, 404, false, "not found"},
      {{.status = 200, .content_type = "application/json", .body = "{"}, 400, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.SetReply(c.reply);
    Headers h;
    json::Value result;
    auto s = client_->FindFlowTaskById(h, "ft 1", &result);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(!s.err, c.ok) << s.err.message();
    if (c.error != nullptr) {
      EXPECT_EQ(s.err.message(), c.error);
    }
    EXPECT_EQ(server_.LastRequest().path, "/flow/flowTask/ft%201");
    EXPECT_EQ(h.at("x-request-project"), "default");
  }
  Headers h{{"x-request-project", "ghost"}};
  auto s = client_->FindFlowTaskById(h, "x", nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_TRUE(redisdb::IsNil(s.err));
}

TEST_F(ApiTest, PostLatestSendsTheQueryAsBody) {
  Headers h;
  ASSERT_FALSE(client_->PostLatest(h, Object({{"b", 1}, {"a", 2}}), nullptr));
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/core/data/latest");
  EXPECT_EQ(got.query, "");
  EXPECT_EQ(got.body, R"({"a":2,"b":1})");
}

// ------------------------------------------------------------------ every operation

TEST_F(ApiTest, EveryOperationReachesItsPath) {
  const Url generic =
      MakeUrl({.Schema = "http", .Host = server_.host(), .Timeout = 5}, Service::kCore, "core/generic", "x=1");
  const Body data(Object({{"a", 1}}));
  const Query q = QueryOption{};
  const std::string qs = "query=%7B%7D";
  using Call = std::function<void(Client&, Headers&, json::Value*)>;
  struct Case {
    const char* name;
    Call call;
    const char* method;  // nullptr: sends nothing
    std::string path;
    std::string query;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"ChangeCommand", [&](Client& c, Headers& h, json::Value* r) { c.ChangeCommand(h, "i1", data, r); }, "POST", "/driver/driver/i1/command", ""},
      {"DelEventById", [&](Client& c, Headers& h, json::Value* r) { c.DelEventById(h, "i1", r); }, "DELETE", "/event/event/i1", ""},
      {"DelExtAll", [&](Client& c, Headers& h, json::Value* r) { c.DelExtAll(h, json::Value(12.0), r); }, "DELETE", "/core/ext/12", ""},
      {"DelExtById", [&](Client& c, Headers& h, json::Value* r) { c.DelExtById(h, "t1", "i1", r); }, "DELETE", "/core/ext/t1/i1", ""},
      {"DelFlowById", [&](Client& c, Headers& h, json::Value* r) { c.DelFlowById(h, "i1", r); }, "DELETE", "/flow/flow/i1", ""},
      {"DelFlowTaskById", [&](Client& c, Headers& h, json::Value* r) { c.DelFlowTaskById(h, "i1", r); }, "DELETE", "/flow/flowTask/i1", ""},
      {"DelGatewayById", [&](Client& c, Headers& h, json::Value* r) { c.DelGatewayById(h, "i1", r); }, "DELETE", "/gateway/gateway/i1", ""},
      {"DelHandlerById", [&](Client& c, Headers& h, json::Value* r) { c.DelHandlerById(h, "i1", r); }, "DELETE", "/event/eventHandler/i1", ""},
      {"DelLogById", [&](Client& c, Headers& h, json::Value* r) { c.DelLogById(h, "i1", r); }, "DELETE", "/core/log/i1", ""},
      {"DelManyExt", [&](Client& c, Headers& h, json::Value* r) { c.DelManyExt(h, "t1", q, r); }, "DELETE", "/core/ext/many/t1", qs},
      {"DelModelById", [&](Client& c, Headers& h, json::Value* r) { c.DelModelById(h, "i1", r); }, "DELETE", "/core/model/i1", ""},
      {"DelNodeById", [&](Client& c, Headers& h, json::Value* r) { c.DelNodeById(h, "i1", r); }, "DELETE", "/core/node/i1", ""},
      {"DelSettingById", [&](Client& c, Headers& h, json::Value* r) { c.DelSettingById(h, "i1", r); }, "DELETE", "/core/setting/i1", ""},
      {"DelSystemVariableById", [&](Client& c, Headers& h, json::Value* r) { c.DelSystemVariableById(h, "i1", r); }, "DELETE", "/core/systemVariable/i1", ""},
      {"DelTableById", [&](Client& c, Headers& h, json::Value* r) { c.DelTableById(h, "i1", r); }, "DELETE", "/core/table/i1", ""},
      {"DelUserById", [&](Client& c, Headers& h, json::Value* r) { c.DelUserById(h, "i1", r); }, "DELETE", "/core/user/i1", ""},
      {"DelWarnById", [&](Client& c, Headers& h, json::Value* r) { c.DelWarnById(h, "i1", true, r); }, "DELETE", "/warning/warning/i1", "archive=true"},
      {"Delete", [&](Client& c, Headers& h, json::Value* r) { c.Delete(generic, h, r); }, "DELETE", "/core/generic", "x=1"},
      {"DeleteResp", [&](Client& c, Headers& h, json::Value* r) { (void)c.DeleteResp(generic, h, r); }, "DELETE", "/core/generic", "x=1"},
      {"DriverConfig", [&](Client& c, Headers& h, json::Value*) { (void)c.DriverConfig(h, "d1", "s1"); }, "GET", "/driver/driver/d1/s1/config", ""},
      {"FindDepartmentById", [&](Client& c, Headers& h, json::Value* r) { c.FindDepartmentById(h, "i1", r); }, "GET", "/core/department/i1", ""},
      {"FindEventById", [&](Client& c, Headers& h, json::Value* r) { c.FindEventById(h, "i1", r); }, "GET", "/event/event/i1", ""},
      {"FindEventQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindEventQuery(h, q, r); }, "GET", "/event/event", qs},
      {"FindExtById", [&](Client& c, Headers& h, json::Value* r) { c.FindExtById(h, "t1", "i1", r); }, "GET", "/core/ext/t1/i1", ""},
      {"FindExtQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindExtQuery(h, "t1", q, r); }, "GET", "/core/ext/t1", qs},
      {"FindFlowById", [&](Client& c, Headers& h, json::Value* r) { c.FindFlowById(h, "i1", r); }, "GET", "/flow/flow/i1", ""},
      {"FindFlowQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindFlowQuery(h, q, r); }, "GET", "/flow/flow", qs},
      {"FindFlowTaskById", [&](Client& c, Headers& h, json::Value* r) { (void)c.FindFlowTaskById(h, "i1", r); }, "GET", "/flow/flowTask/i1", ""},
      {"FindFlowTaskQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindFlowTaskQuery(h, q, r); }, "GET", "/flow/flowTask", qs},
      {"FindGatewayById", [&](Client& c, Headers& h, json::Value* r) { c.FindGatewayById(h, "i1", r); }, "GET", "/gateway/gateway/i1", ""},
      {"FindGatewayByType", [&](Client& c, Headers& h, json::Value* r) { c.FindGatewayByType(h, "modbus", r); }, "GET", "/gateway/gateway/type/modbus", ""},
      {"FindGatewayQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindGatewayQuery(h, q, r); }, "GET", "/gateway/gateway", qs},
      {"FindHandlerById", [&](Client& c, Headers& h, json::Value* r) { c.FindHandlerById(h, "i1", r); }, "GET", "/event/eventHandler/i1", ""},
      {"FindHandlerQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindHandlerQuery(h, q, r); }, "GET", "/event/eventHandler", qs},
      {"FindLogById", [&](Client& c, Headers& h, json::Value* r) { c.FindLogById(h, "i1", r); }, "GET", "/core/log/i1", ""},
      {"FindLogQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindLogQuery(h, q, r); }, "GET", "/core/log", qs},
      {"FindModelById", [&](Client& c, Headers& h, json::Value* r) { c.FindModelById(h, "i1", r); }, "GET", "/core/model/i1", ""},
      {"FindModelQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindModelQuery(h, q, r); }, "GET", "/core/model", qs},
      {"FindNodeById", [&](Client& c, Headers& h, json::Value* r) { c.FindNodeById(h, "i1", r); }, "GET", "/core/node/_id/i1", ""},
      {"FindNodeQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindNodeQuery(h, q, r); }, "GET", "/core/node", qs},
      {"FindProjectQuery", [&](Client& c, Headers& h, json::Value* r) { (void)c.FindProjectQuery(h, 5s, q, r); }, "GET", "/spm/project", qs},
      {"FindSettingById", [&](Client& c, Headers& h, json::Value* r) { c.FindSettingById(h, "i1", r); }, "GET", "/core/setting/i1", ""},
      {"FindSettingQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindSettingQuery(h, q, r); }, "GET", "/core/setting", qs},
      {"FindSystemVariableById", [&](Client& c, Headers& h, json::Value* r) { c.FindSystemVariableById(h, "i1", r); }, "GET", "/core/systemVariable/i1", ""},
      {"FindSystemVariableQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindSystemVariableQuery(h, q, r); }, "GET", "/core/systemVariable", qs},
      {"FindTableById", [&](Client& c, Headers& h, json::Value* r) { c.FindTableById(h, "i1", r); }, "GET", "/core/table/i1", ""},
      {"FindTableQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindTableQuery(h, q, r); }, "GET", "/core/table", qs},
      {"FindTagsById", [&](Client& c, Headers& h, json::Value* r) { c.FindTagsById(h, "i1", r); }, "GET", "/core/node/tag/i1", ""},
      {"FindToken", [&](Client& c, Headers&, json::Value*) { (void)c.FindToken("p1"); }, nullptr, "", ""},
      {"FindUserById", [&](Client& c, Headers& h, json::Value* r) { c.FindUserById(h, "i1", r); }, "GET", "/core/user/i1", ""},
      {"FindUserQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindUserQuery(h, q, r); }, "GET", "/core/user", qs},
      {"FindWarnById", [&](Client& c, Headers& h, json::Value* r) { c.FindWarnById(h, "i1", false, r); }, "GET", "/warning/warning/i1", "archive=false"},
      {"FindWarnQuery", [&](Client& c, Headers& h, json::Value* r) { c.FindWarnQuery(h, false, q, r); }, "GET", "/warning/warning", "archive=false&" + qs},
      {"Get", [&](Client& c, Headers& h, json::Value* r) { c.Get(generic, h, r); }, "GET", "/core/generic", "x=1"},
      {"GetLatest", [&](Client& c, Headers& h, json::Value* r) { c.GetLatest(h, q, r); }, "GET", "/core/data/latest", qs},
      {"GetQuery", [&](Client& c, Headers& h, json::Value* r) { c.GetQuery(h, q, r); }, "GET", "/core/data/query", qs},
      {"GetResp", [&](Client& c, Headers& h, json::Value* r) { (void)c.GetResp(generic, h, r); }, "GET", "/core/generic", "x=1"},
      {"Patch", [&](Client& c, Headers& h, json::Value* r) { c.Patch(generic, h, data, r); }, "PATCH", "/core/generic", "x=1"},
      {"PatchResp", [&](Client& c, Headers& h, json::Value* r) { (void)c.PatchResp(generic, h, data, r); }, "PATCH", "/core/generic", "x=1"},
      {"Post", [&](Client& c, Headers& h, json::Value* r) { c.Post(generic, h, data, r); }, "POST", "/core/generic", "x=1"},
      {"PostLatest", [&](Client& c, Headers& h, json::Value* r) { c.PostLatest(h, data, r); }, "POST", "/core/data/latest", ""},
      {"PostQuery", [&](Client& c, Headers& h, json::Value* r) { c.PostQuery(h, data, r); }, "POST", "/core/data/query", ""},
      {"PostResp", [&](Client& c, Headers& h, json::Value* r) { (void)c.PostResp(generic, h, data, r); }, "POST", "/core/generic", "x=1"},
      {"Put", [&](Client& c, Headers& h, json::Value* r) { c.Put(generic, h, data, r); }, "PUT", "/core/generic", "x=1"},
      {"PutResp", [&](Client& c, Headers& h, json::Value* r) { (void)c.PutResp(generic, h, data, r); }, "PUT", "/core/generic", "x=1"},
      {"ReplaceEventById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceEventById(h, "i1", data, r); }, "PUT", "/event/event/i1", ""},
      {"ReplaceExtById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceExtById(h, "t1", "i1", data, r); }, "PUT", "/core/ext/t1/i1", ""},
      {"ReplaceFlowById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceFlowById(h, "i1", data, r); }, "PUT", "/flow/flow/i1", ""},
      {"ReplaceFlowTaskById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceFlowTaskById(h, "i1", data, r); }, "PUT", "/flow/flowTask/i1", ""},
      {"ReplaceGatewayById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceGatewayById(h, "i1", data, r); }, "PUT", "/gateway/gateway/i1", ""},
      {"ReplaceHandlerById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceHandlerById(h, "i1", data, r); }, "PUT", "/event/eventHandler/i1", ""},
      {"ReplaceLogById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceLogById(h, "i1", data, r); }, "PUT", "/core/log/i1", ""},
      {"ReplaceModelById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceModelById(h, "i1", data, r); }, "PUT", "/core/model/i1", ""},
      {"ReplaceNodeById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceNodeById(h, "i1", data, r); }, "PUT", "/core/node/i1", ""},
      {"ReplaceSettingById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceSettingById(h, "i1", data, r); }, "PUT", "/core/setting/i1", ""},
      {"ReplaceSystemVariableById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceSystemVariableById(h, "i1", data, r); }, "PUT", "/core/systemVariable/i1", ""},
      {"ReplaceTableById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceTableById(h, "i1", data, r); }, "PUT", "/core/table/i1", ""},
      {"ReplaceUserById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceUserById(h, "i1", data, r); }, "PUT", "/core/user/i1", ""},
      {"ReplaceWarnById", [&](Client& c, Headers& h, json::Value* r) { c.ReplaceWarnById(h, "i1", false, data, r); }, "PUT", "/warning/warning/i1", "archive=false"},
      {"SaveEvent", [&](Client& c, Headers& h, json::Value* r) { c.SaveEvent(h, data, r); }, "POST", "/event/event", ""},
      {"SaveExt", [&](Client& c, Headers& h, json::Value* r) { c.SaveExt(h, "t1", data, r); }, "POST", "/core/ext/t1", ""},
      {"SaveFlow", [&](Client& c, Headers& h, json::Value* r) { c.SaveFlow(h, data, r); }, "POST", "/flow/flow", ""},
      {"SaveFlowTask", [&](Client& c, Headers& h, json::Value* r) { c.SaveFlowTask(h, data, r); }, "POST", "/flow/flowTask", ""},
      {"SaveGateway", [&](Client& c, Headers& h, json::Value* r) { c.SaveGateway(h, data, r); }, "POST", "/gateway/gateway", ""},
      {"SaveHandler", [&](Client& c, Headers& h, json::Value* r) { c.SaveHandler(h, data, r); }, "POST", "/event/eventHandler", ""},
      {"SaveLog", [&](Client& c, Headers& h, json::Value* r) { c.SaveLog(h, data, r); }, "POST", "/core/log", ""},
      {"SaveManyExt", [&](Client& c, Headers& h, json::Value* r) { c.SaveManyExt(h, "t1", data, r); }, "POST", "/core/ext/t1/many", ""},
      {"SaveModel", [&](Client& c, Headers& h, json::Value* r) { c.SaveModel(h, data, r); }, "POST", "/core/model", ""},
      {"SaveNode", [&](Client& c, Headers& h, json::Value* r) { c.SaveNode(h, data, r); }, "POST", "/core/node", ""},
      {"SaveSetting", [&](Client& c, Headers& h, json::Value* r) { c.SaveSetting(h, data, r); }, "POST", "/core/setting", ""},
      {"SaveSystemVariable", [&](Client& c, Headers& h, json::Value* r) { c.SaveSystemVariable(h, data, r); }, "POST", "/core/systemVariable", ""},
      {"SaveTable", [&](Client& c, Headers& h, json::Value* r) { c.SaveTable(h, data, r); }, "POST", "/core/table", ""},
      {"SaveUser", [&](Client& c, Headers& h, json::Value* r) { c.SaveUser(h, data, r); }, "POST", "/core/user", ""},
      {"SaveWarn", [&](Client& c, Headers& h, json::Value* r) { c.SaveWarn(h, data, true, r); }, "POST", "/warning/warning", "archive=true"},
      {"UpdateEventById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateEventById(h, "i1", data, r); }, "PATCH", "/event/event/i1", ""},
      {"UpdateExtById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateExtById(h, "t1", "i1", data, r); }, "PATCH", "/core/ext/t1/i1", ""},
      {"UpdateFlowById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateFlowById(h, "i1", data, r); }, "PATCH", "/flow/flow/i1", ""},
      {"UpdateFlowTaskById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateFlowTaskById(h, "i1", data, r); }, "PATCH", "/flow/flowTask/i1", ""},
      {"UpdateGatewayById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateGatewayById(h, "i1", data, r); }, "PATCH", "/gateway/gateway/i1", ""},
      {"UpdateHandlerById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateHandlerById(h, "i1", data, r); }, "PATCH", "/event/eventHandler/i1", ""},
      {"UpdateLogById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateLogById(h, "i1", data, r); }, "PATCH", "/core/log/i1", ""},
      {"UpdateManyExt", [&](Client& c, Headers& h, json::Value* r) { c.UpdateManyExt(h, "t1", q, data, r); }, "PATCH", "/core/ext/many/t1", qs},
      {"UpdateModelById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateModelById(h, "i1", data, r); }, "PATCH", "/core/model/i1", ""},
      {"UpdateNodeById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateNodeById(h, "i1", data, r); }, "PATCH", "/core/node/i1", ""},
      {"UpdateSettingById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateSettingById(h, "i1", data, r); }, "PATCH", "/core/setting/i1", ""},
      {"UpdateSystemVariableById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateSystemVariableById(h, "i1", data, r); }, "PATCH", "/core/systemVariable/i1", ""},
      {"UpdateTableById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateTableById(h, "i1", data, r); }, "PATCH", "/core/table/i1", ""},
      {"UpdateUserById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateUserById(h, "i1", data, r); }, "PATCH", "/core/user/i1", ""},
      {"UpdateWarnById", [&](Client& c, Headers& h, json::Value* r) { c.UpdateWarnById(h, "i1", true, data, r); }, "PATCH", "/warning/warning/i1", "archive=true"},
  };
  // clang-format on
  ASSERT_EQ(cases.size(), 109u);
  PutToken("baseToken", TokenJson("base", kNow + 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    Headers h;
    json::Value result;
    c.call(*client_, h, &result);
    if (c.method == nullptr) {
      EXPECT_EQ(server_.RequestCount(), 0u);
      continue;
    }
    ASSERT_EQ(server_.RequestCount(), 1u);
    RecordedRequest got = server_.LastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.query, c.query);
    bool has_body =
        std::string(c.method) == "POST" || std::string(c.method) == "PUT" || std::string(c.method) == "PATCH";
    EXPECT_EQ(got.body, has_body ? R"({"a":1})" : "");
  }
}

// ------------------------------------------------------------------ concurrency

TEST_F(ApiTest, ManyThreadsReadEachTokenOnce) {
  constexpr int kProjects = 4;
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  for (int p = 0; p < kProjects; ++p)
    PutToken("proj" + std::to_string(p), TokenJson("t" + std::to_string(p), kNow + 60));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int p = (t + i) % kProjects;
        Headers h{{"x-request-project", "proj" + std::to_string(p)}};
        json::Value result;
        if (client_->FindNodeById(h, "n", &result) || h.at("Authorization") != "Bearer t" + std::to_string(p)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.RequestCount(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(RedisReads(), kProjects);  // one read per project while the margin holds
}

}  // namespace
}  // namespace quillon::api
