/*
 * Tests the platform API client against a real Redis that holds the tokens and a recording HTTP
 * server that stands in for the services. The ApiTest fixture shares one Redis process and client
 * across the suite. Each test gets an emptied Redis, zeroed command statistics, a fresh HTTP
 * server and a clock now_ that the client reads through ClientOptions, so token expiry is driven
 * by assignments to now_. The tests cover URL and query encoding, body kinds, token caching and
 * re-reads after a 401, header rules, status judgement, every operation of the route table, size
 * and time bounds, and sharing of token lookups between threads and event loops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/api/async.h"
#include "lib/api/client.h"
#include "lib/common/text.h"
#include "lib/errors/errors.h"
#include "lib/format/format.h"
#include "lib/http/url.h"
#include "lib/json/printed.h"
#include "lib/loop/loop.h"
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

// Every token expiry is written relative to this second, and now_ starts here, so time moves only
// when a test assigns now_.
constexpr int64_t kNow = 1700000000;

// Builds the token value stored in Redis, with the fields in this order; TokenJson("tok", kNow +
// 3600) has expiresAt 1700003600 and tokenType Bearer.
std::string TokenJson(std::string_view access, int64_t expires_at, std::string_view type = "Bearer") {
  return format::Format("{\"tokenType\":%q,\"expiresAt\":%d,\"accessToken\":%q}", type, expires_at, access);
}

// The members are inserted in the given order; the tests show that written JSON comes out with
// sorted keys anyway, e.g. b,a gives {"a":1,"b":2}.
json::Value Object(std::initializer_list<std::pair<const char*, double>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return json::Value(std::move(o));
}

// Wraps one value in a one-element array, so a NaN or infinity sits inside a container and the
// encoder must find it there.
json::Value ArrayOf(json::Value v) {
  json::Array a;
  a.push_back(std::move(v));
  return json::Value(std::move(a));
}

// A real Redis server for the whole suite, a recording HTTP server and a
// settable clock per test.
class ApiTest : public ::testing::Test {
 protected:
  // If an ASSERT here fails, the function returns with redis_client_ still null, and the ASSERT_NE
  // in SetUp then stops every test.
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    Error err = redis_->Start();
    ASSERT_FALSE(err) << err.message();
    redisdb::Config cfg;
    cfg.addrs = {redis_->addr()};
    std::function<void()> cleanup;
    err = redisdb::NewRedisDB(cfg, &redis_client_, &cleanup);
    ASSERT_FALSE(err) << err.message();
    redis_cleanup_ = new std::function<void()>(std::move(cleanup));
  }
  // The cleanup runs before the client is released and the server deleted, so the client is closed
  // while its Redis is still running.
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
    // FLUSHALL and CONFIG RESETSTAT give each test an empty store and an HGET count of zero, which
    // RedisReads relies on; the HSETs of PutToken are not counted as HGETs.
    ASSERT_TRUE(redis_->Command({"FLUSHALL"}).ok());
    ASSERT_TRUE(redis_->Command({"CONFIG", "RESETSTAT"}).ok());
    ASSERT_FALSE(server_.Start());
    server_.SetReply({.status = 200, .content_type = "application/json", .body = "{\"ok\":true}"});
    // Two projects are seeded for each test: default, which is used when a caller gives no
    // x-request-project, and p1.
    PutToken("default", TokenJson("tok-default", kNow + 3600));
    PutToken("p1", TokenJson("tok-p1", kNow + 3600));
    client_ = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
  }

  // The clock closure reads now_, so expiry checks follow the test's clock rather than real time;
  // before_lookup is left empty.
  std::shared_ptr<Client> MakeClient(Config cfg) {
    return NewClient(redis_client_, std::move(cfg),
                     ClientOptions{.now = [this] { return now_.load(); }, .before_lookup = {}});
  }

  // An operation of the route table, by name.
  Error Op(std::string_view name, Headers& h, const Args& args, json::Value* result) {
    return client_->Call(ctx_, name, h, args, result);
  }

  // Tokens live as fields of the Redis hash authToken, one field per project.
  static void PutToken(const std::string& project, const std::string& value) {
    ASSERT_TRUE(redis_->Command({"HSET", "authToken", project, value}).ok());
  }

  // HGET commands the Redis server has run since the test started.
  static int RedisReads() {
    // INFO commandstats has one line per command, such as cmdstat_hget:calls=3,usec=..., and after
    // RESETSTAT the hget line is absent until the first HGET, hence 0. A failed INFO returns -1.
    auto reply = redis_->Command({"INFO", "commandstats"});
    if (!reply.ok()) return -1;
    const std::string& text = reply->text;
    size_t at = text.find("cmdstat_hget:calls=");
    if (at == std::string::npos) return 0;
    // 19 is the length of "cmdstat_hget:calls="; atoi stops at the comma, so the example gives 3.
    return std::atoi(text.c_str() + at + 19);
  }

  static RedisServer* redis_;
  static std::shared_ptr<redisdb::Client> redis_client_;
  static std::function<void()>* redis_cleanup_;

  Context ctx_;
  // Atomic because the client's clock closure may run on other threads while the test body assigns
  // it.
  std::atomic<int64_t> now_{kNow};
  HttpServer server_{HttpServer::Options{.raw = true}};
  std::shared_ptr<Client> client_;
};

RedisServer* ApiTest::redis_ = nullptr;
std::shared_ptr<redisdb::Client> ApiTest::redis_client_;
std::function<void()>* ApiTest::redis_cleanup_ = nullptr;

// ------------------------------------------------------------------ URLs

TEST(ApiUrl, WorkedExampleOnTheDefaultEndpoint) {
  // Filter and project are written with sorted keys whatever the insertion order. An empty Host
  // selects the default endpoint core-service:9000. EncodeQuery writes a space as + and
  // percent-escapes braces, quotes, colons and commas.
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

// DefaultEndpoint reads the variable on each call and appends :9000 to the host it names. Each
// variable is unset again so later tests see the defaults; the project service's default is
// spm-service.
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
  // Fields that are not set are left out entirely, so an empty QueryOption is {}.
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

  // A SystemVariable is written as uid, type, value; a NaN makes the Query hold an error and empty
  // text.
  SystemVariable sv{"u", "t", json::Value(1.5)};
  EXPECT_EQ(Query(sv).text(), R"({"uid":"u","type":"t","value":1.5})");
  Query bad(json::Value(std::nan("")));
  EXPECT_EQ(bad.error().message(), "unsupported value: NaN");
  EXPECT_EQ(bad.text(), "");
}

TEST(ApiBody, Kinds) {
  // A JSON null counts as no body, a JSON string becomes the bare string as text, numbers and
  // booleans are unsupported, and objects are encoded with sorted keys and escaped <.
  EXPECT_EQ(Body().kind(), Body::Kind::kNone);
  EXPECT_EQ(Body(json::Value()).kind(), Body::Kind::kNone);
  EXPECT_EQ(Body("x").kind(), Body::Kind::kText);
  EXPECT_EQ(Body(json::Value("s")).data(), "s");
  EXPECT_EQ(Body(json::Value(1.5)).kind(), Body::Kind::kUnsupported);
  EXPECT_EQ(Body(json::Value(true)).kind(), Body::Kind::kUnsupported);
  // Bytes keeps an embedded NUL, so the data is 2 bytes long.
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
  // The token expires at kNow + 5. At kNow exactly 5 seconds are left, which still serves the
  // cached token, so one HGET in total.
  PutToken("p2", TokenJson("first", kNow + 5));
  auto t = client_->FindToken(ctx_, "p2");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->AccessToken, "first");
  EXPECT_EQ(RedisReads(), 1);

  // Exactly 5 seconds left: the cached token, no Redis read.
  PutToken("p2", TokenJson("second", kNow + 4));
  t = client_->FindToken(ctx_, "p2");
  EXPECT_EQ((*t)->AccessToken, "first");
  EXPECT_EQ(RedisReads(), 1);

  // One second later only 4 are left: read again.
  now_ = kNow + 1;
  t = client_->FindToken(ctx_, "p2");
  EXPECT_EQ((*t)->AccessToken, "second");
  EXPECT_EQ(RedisReads(), 2);
}

TEST_F(ApiTest, ExpiredTokenFromRedisIsUsedAndReadAgainNextTime) {
  // This token expired 100 seconds ago. It is still sent as read, but it is not kept, so the
  // second call reads Redis again: 2 HGETs.
  PutToken("old", TokenJson("stale", kNow - 100));
  Headers h{{"x-request-project", "old"}};
  json::Value result;
  ASSERT_FALSE(client_->FindNodeById(ctx_, h, "n1", &result));
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer stale");
  PutToken("old", TokenJson("fresh", kNow + 100));
  Headers h2{{"x-request-project", "old"}};
  ASSERT_FALSE(client_->FindNodeById(ctx_, h2, "n1", &result));
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer fresh");
  EXPECT_EQ(RedisReads(), 2);
}

// A missing project gives the Redis nil error itself, and a malformed value gives an error with
// the parse prefix. In both cases the result keeps its old value and no HTTP request is made.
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
    Error err = client_->FindUserById(ctx_, h, "u1", &result);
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

// The first read caches good, expiring at kNow + 10. At kNow + 6 only 4 seconds are left, so Redis
// is read and [1,2] fails to decode. Back at kNow the cached good is served again without a read:
// 2 HGETs in total.
TEST_F(ApiTest, FailedDecodeLeavesTheCacheAsItWas) {
  PutToken("p3", TokenJson("good", kNow + 10));
  ASSERT_TRUE(client_->FindToken(ctx_, "p3").ok());
  PutToken("p3", "[1,2]");
  now_ = kNow + 6;  // the cached token is within its last 5 seconds
  auto t = client_->FindToken(ctx_, "p3");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("token解析错误: ", 0), 0u) << t.error().message();
  now_ = kNow;  // still cached: the failure replaced nothing
  t = client_->FindToken(ctx_, "p3");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->AccessToken, "good");
  EXPECT_EQ(RedisReads(), 2);
}

// The platform refuses every token but "new" with 401 "refused <n>".
class RotatedTokenTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Only Bearer new is accepted; each refusal carries a running count, so tests can tell which
    // attempt produced the error.
    server_.SetHandler([this](const RecordedRequest& r) {
      if (r.Header("Authorization") == "Bearer new") {
        return Reply{.status = 200, .content_type = "application/json", .body = "{}"};
      }
      return Reply{.status = 401, .content_type = "text/plain", .body = "refused " + std::to_string(++refusals_)};
    });
  }
  std::atomic<int> refusals_{0};
};

// For each operation, "old" is cached first and then "new" is stored in Redis. The first request
// is refused; the client reads Redis once and repeats the same path with the new token. A second
// call uses the now-cached new token: 3 requests and no further read.
TEST_F(RotatedTokenTest, A401ReadsTheTokenAgainAndSendsOnceMore) {
  // Each operation against its own project; the error text, "" on success.
  struct Op {
    const char* name;
    std::string project;
    std::function<std::string(const std::string&)> call;
  };
  auto text = [](const Error& e) { return e ? e.message() : std::string(); };
  const std::vector<Op> ops = {
      {"generic", "pg",
       [&](const std::string& p) {
         Headers h{{"x-request-project", p}};
         json::Value r;
         return text(client_->FindNodeById(ctx_, h, "n1", &r));
       }},
      {"DriverConfig", "pd",
       [&](const std::string& p) {
         Headers h{{"x-request-project", p}};
         auto b = client_->DriverConfig(ctx_, h, "d1", "s1");
         return b.ok() ? std::string() : b.error().message();
       }},
      {"FindFlowTaskById", "pf",
       [&](const std::string& p) {
         Headers h{{"x-request-project", p}};
         return text(client_->FindFlowTaskById(ctx_, h, "f1", nullptr).err);
       }},
      {"FindProjectQuery", "baseToken",
       [&](const std::string&) {
         // FindProjectQuery ignores the project argument: it always uses the baseToken field,
         // which is why that is the project stored for it.
         Headers h;
         return text(client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, nullptr).err);
       }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    PutToken(op.project, TokenJson("old", kNow + 3600));
    ASSERT_TRUE(client_->FindToken(ctx_, op.project).ok());
    // Rotated in Redis long before the cached one expires.
    PutToken(op.project, TokenJson("new", kNow + 3600));
    // The request log is cleared per operation, but refusals_ keeps counting across them.
    server_.Clear();
    const int reads = RedisReads();
    EXPECT_EQ(op.call(op.project), "");
    const auto sent = server_.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer old");
    EXPECT_EQ(sent[1].Header("Authorization"), "Bearer new");
    EXPECT_EQ(sent[0].path, sent[1].path);
    EXPECT_EQ(RedisReads(), reads + 1);
    // The new token is cached from here on.
    EXPECT_EQ(op.call(op.project), "");
    EXPECT_EQ(server_.RequestCount(), 3u);
    EXPECT_EQ(RedisReads(), reads + 1);
  }
}

// p1 holds tok-p1 from SetUp. The first call reads it (1), is refused, reads again (2), gets the
// same token and is refused once more, so the error is the second refusal.
TEST_F(RotatedTokenTest, TheSecondAnswerCounts) {
  auto call = [&] {
    Headers h{{"x-request-project", "p1"}};
    json::Value r;
    return client_->FindNodeById(ctx_, h, "n1", &r);
  };
  // Redis holds the refused token too: the second 401 is the answer.
  EXPECT_EQ(call().message(), "refused 2");
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(RedisReads(), 2);
  // The token is gone from Redis: the re-read fails and the 401 stands.
  ASSERT_TRUE(redis_->Command({"HDEL", "authToken", "p1"}).ok());
  // The third request goes out with the still-cached tok-p1; the re-read after its 401 finds no
  // field, so the refusal is the answer.
  EXPECT_EQ(call().message(), "refused 3");
  EXPECT_EQ(server_.RequestCount(), 3u);

  // Many callers refused at once with the cached token: one Redis read.
  PutToken("p2", TokenJson("old", kNow + 3600));
  ASSERT_TRUE(client_->FindToken(ctx_, "p2").ok());
  PutToken("p2", TokenJson("new", kNow + 3600));
  const int reads = RedisReads();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // All 8 threads start with the cached old token and are refused. They share a single re-read of
  // p2, get new, and all succeed.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Headers h{{"x-request-project", "p2"}};
      json::Value r;
      if (client_->FindNodeById(Context(), h, "n1", &r)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(RedisReads(), reads + 1);
}

// A separate Redis is stopped after the client is built, so the token read fails at call time. The
// failure carries the query-error prefix and no HTTP request is made. This client is built without
// ClientOptions.
TEST_F(ApiTest, RedisFailureIsAQueryError) {
  RedisServer lonely;
  ASSERT_FALSE(lonely.Start());
  ASSERT_TRUE(lonely.Command({"HSET", "authToken", "default", TokenJson("t", kNow + 100)}).ok());
  redisdb::Config cfg;
  cfg.addrs = {lonely.addr()};
  std::shared_ptr<redisdb::Client> cli;
  std::function<void()> cleanup;
  ASSERT_FALSE(redisdb::NewRedisDB(cfg, &cli, &cleanup));
  auto client = NewClient(cli, {.Schema = "", .Host = server_.host(), .Timeout = 5});
  lonely.Stop();
  Headers h;
  Error err = client->FindNodeById(ctx_, h, "n", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("token查询错误: ", 0), 0u) << err.message();
  EXPECT_EQ(server_.RequestCount(), 0u);
  cleanup();
}

// ------------------------------------------------------------------ headers and bodies

TEST_F(ApiTest, DefaultProjectAndHeaders) {
  // The caller's map is rewritten in place: the default project, Content-Type and Request-Type are
  // added, the caller's Basic authorization is replaced by the project's bearer token, and X-Trace
  // is kept.
  Headers h{{"Authorization", "Basic caller"}, {"X-Trace", "t1"}};
  json::Value result;
  ASSERT_FALSE(client_->FindModelById(ctx_, h, "m1", &result));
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
  // A caller's Content-Type of text/plain stays and decides the encoding: a JSON object body is
  // then refused before any request, while a text body is sent as it is, without an Accept header.
  Headers plain{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}};
  const Body node(Object({{"a", 1}}));
  const Body text("raw <text>");
  Error err = Op("SaveNode", plain, {.body = &node}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported 'Body' type/value");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(plain.at("Content-Type"), "text/plain");  // the default does not replace it

  ASSERT_FALSE(Op("SaveNode", plain, {.body = &text}, nullptr));
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/core/node");
  EXPECT_EQ(got.body, "raw <text>");
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  EXPECT_FALSE(got.HasHeader("Accept"));

  Headers json_headers{{"x-request-project", "p1"}};
  json::Object o;
  o.emplace("html", "<&>");
  const Body html(json::Value(std::move(o)));
  ASSERT_FALSE(Op("UpdateNodeById", json_headers, {.path = {"n1"}, .body = &html}, nullptr));
  EXPECT_EQ(server_.LastRequest().body, R"({"html":"\u003c\u0026\u003e"})");
  EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer tok-p1");

  const Body number(json::Value(3.0));
  // The number body is refused as an unsupported body, and the nested infinity is refused by the
  // encoder. Only the text and html bodies were sent, hence two requests.
  const Body infinite(ArrayOf(json::Value(std::numeric_limits<double>::infinity())));
  Headers h3;
  err = Op("SaveNode", h3, {.body = &number}, nullptr);
  EXPECT_EQ(err.message(), "unsupported 'Body' type/value");
  Headers h4;
  err = Op("SaveNode", h4, {.body = &infinite}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unsupported value", 0), 0u) << err.message();
  EXPECT_EQ(server_.RequestCount(), 1u + 1u);
}

// From these cases: 200 and 201 with a JSON or +json type are decoded, while 204 and non-JSON 200
// answers leave the result. A 205 with a body and every 404 or 500 are errors whose message is the
// trimmed body, so an empty 404 gives an empty message. A 200 with broken JSON is an error of any
// text, marked "*".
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
    Error err = Op("FindEventById", h, {.path = {"e1"}}, &result);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (!c.ok && c.error != "*") {
      EXPECT_EQ(err.message(), c.error);
      // Every error with a known message must carry errors::kStackKind.
      EXPECT_TRUE(err.Is(errors::kStackKind));  // made by errors::New
    }
    EXPECT_EQ(json::Printed(result), c.result);
  }
}

// The Resp variants give back status, body and headers for any status without judging them, and
// leave the result untouched. They still add the token, and a missing token still fails with the
// Redis nil error.
TEST_F(ApiTest, RespVariantsReturnAnyStatus) {
  server_.SetReply({.status = 500, .content_type = "application/json", .body = "{\"e\":1}"});
  Url url = MakeUrl({.Schema = "http", .Host = server_.host(), .Timeout = 5}, Service::kCore, "core/x");
  Headers h;
  json::Value result("untouched");
  auto resp = client_->GetResp(ctx_, url, h, &result);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "{\"e\":1}");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_EQ(result.as_string(), "untouched");
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");

  Headers h2{{"x-request-project", "nobody"}};
  EXPECT_TRUE(redisdb::IsNil(client_->PostResp(ctx_, url, h2, "x", nullptr).error()));
}

// An id always stays one path segment: "/" and "?" become %2F and %3F, "." and ".." become %2E
// forms while "..." stays, unreserved .~_- stay, sub-delimiters are escaped, and UTF-8 is escaped
// byte by byte.
TEST_F(ApiTest, IdsAreEscapedInThePath) {
  struct Case {
    const char* id;
    const char* path;
  } cases[] = {
      {"a b", "/core/user/a%20b"},
      {"a?b", "/core/user/a%3Fb"},
      {"a/b", "/core/user/a%2Fb"},
      {"100%#", "/core/user/100%25%23"},
      {".", "/core/user/%2E"},
      {"..", "/core/user/%2E%2E"},
      {"...", "/core/user/..."},
      {"a.b~c_d-e", "/core/user/a.b~c_d-e"},
      {"a/../../../../etc", "/core/user/a%2F..%2F..%2F..%2F..%2Fetc"},
      {"$&+,:;=@", "/core/user/%24%26%2B%2C%3A%3B%3D%40"},
      {"用户", "/core/user/%E7%94%A8%E6%88%B7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Headers h;
    ASSERT_FALSE(client_->FindUserById(ctx_, h, c.id, nullptr));
    EXPECT_EQ(server_.LastRequest().path, c.path);
    EXPECT_EQ(server_.LastRequest().query, "");
  }
}

// Encoding the query comes before the token lookup: the headers stay at their single entry,
// FindProjectQuery reports 400, and neither Redis nor the server sees anything.
TEST_F(ApiTest, UnencodableQueryFailsBeforeTheToken) {
  Headers h{{"x-request-project", "no-token-here"}};
  const Query nan(json::Value(std::nan("")));
  Error err = Op("FindNodeQuery", h, {.query = &nan}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported value: NaN");
  EXPECT_EQ(h.count("x-request-project"), 1u);
  EXPECT_EQ(h.size(), 1u);  // nothing added: the token was never looked up
  auto s = client_->FindProjectQuery(ctx_, h, 0s, json::Value(std::nan("")), nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.err.message(), "unsupported value: NaN");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(RedisReads(), 0);
}

TEST_F(ApiTest, WarningQueries) {
  const Query empty(QueryOption{});
  Headers h;
  // The archive flag comes before the query in the query string, and false is written out rather
  // than left off.
  ASSERT_FALSE(Op("FindWarnQuery", h, {.query = &empty, .archive = true}, nullptr));
  EXPECT_EQ(server_.LastRequest().path, "/warning/warning");
  EXPECT_EQ(server_.LastRequest().query, "archive=true&query=%7B%7D");
  Headers h2;
  ASSERT_FALSE(Op("FindWarnById", h2, {.path = {"w1"}, .archive = false}, nullptr));
  EXPECT_EQ(server_.LastRequest().path, "/warning/warning/w1");
  EXPECT_EQ(server_.LastRequest().query, "archive=false");
}

// ------------------------------------------------------------------ the operations with own rules

TEST_F(ApiTest, DriverConfig) {
  // DriverConfig returns the body bytes unchanged. It forces Content-Type to JSON and Request-Type
  // to service over the caller's values.
  server_.SetReply({.status = 200, .content_type = "application/json", .body = " {\"raw\": true}\n"});
  Headers h{{"Content-Type", "text/plain"}, {"Request-Type", "mine"}};
  auto bytes = client_->DriverConfig(ctx_, h, "d 1", "s1");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, " {\"raw\": true}\n");  // raw, not decoded or trimmed
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/driver/driver/d%201/s1/config");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Request-Type"), "service");
  EXPECT_EQ(got.Header("X-Request-Project"), "default");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");

  // Statuses other than 200 fail here, including 201 and 204, with the status and trimmed body in
  // the message, e.g. 500 with "  nope \n" gives 请求状态:500,响应:nope.
  for (int status : {201, 204, 500}) {
    SCOPED_TRACE(status);
    server_.SetReply({.status = status, .content_type = "text/plain", .body = status == 204 ? "" : "  nope \n"});
    Headers h2;
    auto failed = client_->DriverConfig(ctx_, h2, "d1", "s1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), format::Format("请求状态:%d,响应:%s", status, status == 204 ? "" : "nope"));
  }
}

// With no baseToken field the call sends nothing and reports 200 with no error.
TEST_F(ApiTest, ProjectQueryUsesTheBaseToken) {
  Headers h{{"X-Caller", "c"}};
  json::Value result("untouched");
  auto s = client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, &result);
  EXPECT_EQ(s.status, 200);  // no base token: nothing sent
  EXPECT_FALSE(s.err);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(result.as_string(), "untouched");

  // The tokenType becomes the scheme, giving "Token base". Project, Request-Type and Content-Type
  // are not sent, and the caller's map gains only Authorization, hence size 2.
  PutToken("baseToken", TokenJson("base", kNow + 100, "Token"));
  server_.SetReply({.status = 200, .content_type = "application/json", .body = "[{\"id\":\"p1\"}]"});
  s = client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, &result);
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

  // A 204 here is an error with an empty message.
  server_.SetReply({.status = 204, .content_type = "", .body = ""});
  s = client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 204);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.message(), "");

  // Zero waits without limit; a short limit fails as a transport error.
  server_.SetReply({.status = 200, .content_type = "text/plain", .body = "late", .delay = 300ms});
  s = client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(s.err);
  s = client_->FindProjectQuery(ctx_, h, 50ms, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.err.message().find("time limit of 50ms exceeded"), std::string::npos) << s.err.message();

  PutToken("baseToken", "nope");
  // kNow + 1000 is past the stored expiry of kNow + 100, so the bad value is read and reported as
  // 400 with the parse prefix.
  now_ = kNow + 1000;  // force a re-read
  s = client_->FindProjectQuery(ctx_, h, 0s, QueryOption{}, nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.err.message().rfind("token解析错误: ", 0), 0u);
}

// The status is reported alongside the error; an undecodable 200 body is reported as 400, and so
// is a missing token, with the Redis nil error.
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
    auto s = client_->FindFlowTaskById(ctx_, h, "ft 1", &result);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(!s.err, c.ok) << s.err.message();
    if (c.error != nullptr) {
      EXPECT_EQ(s.err.message(), c.error);
    }
    EXPECT_EQ(server_.LastRequest().path, "/flow/flowTask/ft%201");
    EXPECT_EQ(h.at("x-request-project"), "default");
  }
  Headers h{{"x-request-project", "ghost"}};
  auto s = client_->FindFlowTaskById(ctx_, h, "x", nullptr);
  EXPECT_EQ(s.status, 400);
  EXPECT_TRUE(redisdb::IsNil(s.err));
}

// PostLatest sends its argument as a JSON body with sorted keys and no query string.
TEST_F(ApiTest, PostLatestSendsTheQueryAsBody) {
  const Body body(Object({{"b", 1}, {"a", 2}}));
  Headers h;
  ASSERT_FALSE(Op("PostLatest", h, {.body = &body}, nullptr));
  RecordedRequest got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/core/data/latest");
  EXPECT_EQ(got.query, "");
  EXPECT_EQ(got.body, R"({"a":2,"b":1})");
}

// ------------------------------------------------------------------ every operation

// The contract of the route table, written out on its own: name, method, path
// ("{}" for each path argument) and what the query holds ("" none, "q" the
// query, "a" archive, "aq" both).
struct OpSpec {
  // Fields of one row of kOps, as described above.
  const char* name;
  const char* method;
  const char* path;
  const char* query;
};
// clang-format off
const OpSpec kOps[] = {
    {"ChangeCommand", "POST", "/driver/driver/{}/command", ""},
    {"DelEventById", "DELETE", "/event/event/{}", ""},
    {"DelExtAll", "DELETE", "/core/ext/{}", ""},
    {"DelExtById", "DELETE", "/core/ext/{}/{}", ""},
    {"DelFlowById", "DELETE", "/flow/flow/{}", ""},
    {"DelFlowTaskById", "DELETE", "/flow/flowTask/{}", ""},
    {"DelGatewayById", "DELETE", "/gateway/gateway/{}", ""},
    {"DelHandlerById", "DELETE", "/event/eventHandler/{}", ""},
    {"DelLogById", "DELETE", "/core/log/{}", ""},
    {"DelManyExt", "DELETE", "/core/ext/many/{}", "q"},
    {"DelModelById", "DELETE", "/core/model/{}", ""},
    {"DelNodeById", "DELETE", "/core/node/{}", ""},
    {"DelSettingById", "DELETE", "/core/setting/{}", ""},
    {"DelSystemVariableById", "DELETE", "/core/systemVariable/{}", ""},
    {"DelTableById", "DELETE", "/core/table/{}", ""},
    {"DelUserById", "DELETE", "/core/user/{}", ""},
    {"DelWarnById", "DELETE", "/warning/warning/{}", "a"},
    {"FindDepartmentById", "GET", "/core/department/{}", ""},
    {"FindEventById", "GET", "/event/event/{}", ""},
    {"FindEventQuery", "GET", "/event/event", "q"},
    {"FindExtById", "GET", "/core/ext/{}/{}", ""},
    {"FindExtQuery", "GET", "/core/ext/{}", "q"},
    {"FindFlowById", "GET", "/flow/flow/{}", ""},
    {"FindFlowQuery", "GET", "/flow/flow", "q"},
    {"FindFlowTaskQuery", "GET", "/flow/flowTask", "q"},
    {"FindGatewayById", "GET", "/gateway/gateway/{}", ""},
    {"FindGatewayByType", "GET", "/gateway/gateway/type/{}", ""},
    {"FindGatewayQuery", "GET", "/gateway/gateway", "q"},
    {"FindHandlerById", "GET", "/event/eventHandler/{}", ""},
    {"FindHandlerQuery", "GET", "/event/eventHandler", "q"},
    {"FindLogById", "GET", "/core/log/{}", ""},
    {"FindLogQuery", "GET", "/core/log", "q"},
    {"FindModelById", "GET", "/core/model/{}", ""},
    {"FindModelQuery", "GET", "/core/model", "q"},
    {"FindNodeById", "GET", "/core/node/_id/{}", ""},
    {"FindNodeQuery", "GET", "/core/node", "q"},
    {"FindSettingById", "GET", "/core/setting/{}", ""},
    {"FindSettingQuery", "GET", "/core/setting", "q"},
    {"FindSystemVariableById", "GET", "/core/systemVariable/{}", ""},
    {"FindSystemVariableQuery", "GET", "/core/systemVariable", "q"},
    {"FindTableById", "GET", "/core/table/{}", ""},
    {"FindTableQuery", "GET", "/core/table", "q"},
    {"FindTagsById", "GET", "/core/node/tag/{}", ""},
    {"FindUserById", "GET", "/core/user/{}", ""},
    {"FindUserQuery", "GET", "/core/user", "q"},
    {"FindWarnById", "GET", "/warning/warning/{}", "a"},
    {"FindWarnQuery", "GET", "/warning/warning", "aq"},
    {"GetLatest", "GET", "/core/data/latest", "q"},
    {"GetQuery", "GET", "/core/data/query", "q"},
    {"PostLatest", "POST", "/core/data/latest", ""},
    {"PostQuery", "POST", "/core/data/query", ""},
    {"ReplaceEventById", "PUT", "/event/event/{}", ""},
    {"ReplaceExtById", "PUT", "/core/ext/{}/{}", ""},
    {"ReplaceFlowById", "PUT", "/flow/flow/{}", ""},
    {"ReplaceFlowTaskById", "PUT", "/flow/flowTask/{}", ""},
    {"ReplaceGatewayById", "PUT", "/gateway/gateway/{}", ""},
    {"ReplaceHandlerById", "PUT", "/event/eventHandler/{}", ""},
    {"ReplaceLogById", "PUT", "/core/log/{}", ""},
    {"ReplaceModelById", "PUT", "/core/model/{}", ""},
    {"ReplaceNodeById", "PUT", "/core/node/{}", ""},
    {"ReplaceSettingById", "PUT", "/core/setting/{}", ""},
    {"ReplaceSystemVariableById", "PUT", "/core/systemVariable/{}", ""},
    {"ReplaceTableById", "PUT", "/core/table/{}", ""},
    {"ReplaceUserById", "PUT", "/core/user/{}", ""},
    {"ReplaceWarnById", "PUT", "/warning/warning/{}", "a"},
    {"SaveEvent", "POST", "/event/event", ""},
    {"SaveExt", "POST", "/core/ext/{}", ""},
    {"SaveFlow", "POST", "/flow/flow", ""},
    {"SaveFlowTask", "POST", "/flow/flowTask", ""},
    {"SaveGateway", "POST", "/gateway/gateway", ""},
    {"SaveHandler", "POST", "/event/eventHandler", ""},
    {"SaveLog", "POST", "/core/log", ""},
    {"SaveManyExt", "POST", "/core/ext/{}/many", ""},
    {"SaveModel", "POST", "/core/model", ""},
    {"SaveNode", "POST", "/core/node", ""},
    {"SaveSetting", "POST", "/core/setting", ""},
    {"SaveSystemVariable", "POST", "/core/systemVariable", ""},
    {"SaveTable", "POST", "/core/table", ""},
    {"SaveUser", "POST", "/core/user", ""},
    {"SaveWarn", "POST", "/warning/warning", "a"},
    {"UpdateEventById", "PATCH", "/event/event/{}", ""},
    {"UpdateExtById", "PATCH", "/core/ext/{}/{}", ""},
    {"UpdateFlowById", "PATCH", "/flow/flow/{}", ""},
    {"UpdateFlowTaskById", "PATCH", "/flow/flowTask/{}", ""},
    {"UpdateGatewayById", "PATCH", "/gateway/gateway/{}", ""},
    {"UpdateHandlerById", "PATCH", "/event/eventHandler/{}", ""},
    {"UpdateLogById", "PATCH", "/core/log/{}", ""},
    {"UpdateManyExt", "PATCH", "/core/ext/many/{}", "q"},
    {"UpdateModelById", "PATCH", "/core/model/{}", ""},
    {"UpdateNodeById", "PATCH", "/core/node/{}", ""},
    {"UpdateSettingById", "PATCH", "/core/setting/{}", ""},
    {"UpdateSystemVariableById", "PATCH", "/core/systemVariable/{}", ""},
    {"UpdateTableById", "PATCH", "/core/table/{}", ""},
    {"UpdateUserById", "PATCH", "/core/user/{}", ""},
    {"UpdateWarnById", "PATCH", "/warning/warning/{}", "a"},
};
// clang-format on

// An operation's path pattern with each "{}" replaced by the next of fill.
std::string FillPath(std::string_view path, const std::vector<std::string>& fill) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path.substr(i, 2) == "{}") {
      out += fill.at(next++);
      ++i;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}
// Counts the "{}" marks, e.g. 2 for "/core/ext/{}/{}".
size_t PathArgs(std::string_view path) {
  size_t n = 0;
  for (size_t at = path.find("{}"); at != std::string_view::npos; at = path.find("{}", at + 2)) ++n;
  return n;
}

// Comparing sets catches both routes missing from kOps and routes kOps lists but the table lacks.
TEST(ApiRoutes, TheTableHoldsExactlyTheListedOperations) {
  std::set<std::string> want;
  for (const OpSpec& op : kOps) want.insert(op.name);
  std::set<std::string> have;
  for (const Route& r : Routes()) have.insert(std::string(r.name));
  EXPECT_EQ(have, want);
}

TEST_F(ApiTest, EveryOperationReachesItsPath) {
  const Body data(Object({{"a", 1}}));
  const Query q = QueryOption{};
  const std::string qs = "query=%7B%7D";
  for (const OpSpec& op : kOps) {
    SCOPED_TRACE(op.name);
    server_.Clear();
    std::vector<std::string> ids = {"t1", "i1"};
    // resize cuts {"t1","i1"} down to the number of path arguments the row has, e.g. to {"t1"} for
    // one.
    ids.resize(PathArgs(op.path));
    Headers h;
    json::Value result;
    // Every operation is offered a query, a body and archive=true; the checks below expect each
    // one to send only what its row says.
    ASSERT_FALSE(Op(op.name, h, {.path = ids, .query = &q, .body = &data, .archive = true}, &result));
    ASSERT_EQ(server_.RequestCount(), 1u);
    RecordedRequest got = server_.LastRequest();
    EXPECT_EQ(got.method, op.method);
    EXPECT_EQ(got.path, FillPath(op.path, ids));
    // Maps the row's query column to the expected string: the encoded empty query, the archive
    // flag, both with archive first, or nothing.
    std::string want_query = std::string(op.query) == "q"    ? qs
                             : std::string(op.query) == "a"  ? "archive=true"
                             : std::string(op.query) == "aq" ? "archive=true&" + qs
                                                             : "";
    EXPECT_EQ(got.query, want_query);
    bool has_body =
        std::string(op.method) == "POST" || std::string(op.method) == "PUT" || std::string(op.method) == "PATCH";
    EXPECT_EQ(got.body, has_body ? R"({"a":1})" : "");
  }

  // The generic operations send to the caller's URL as it is.
  const Url generic =
      MakeUrl({.Schema = "http", .Host = server_.host(), .Timeout = 5}, Service::kCore, "core/generic", "x=1");
  // Only the request that reaches the server counts here, not the answer.
  using Send = std::function<void(Headers&)>;
  // Each generic call sends to the given URL, keeping its path and x=1 query as built.
  const std::pair<const char*, Send> generics[] = {
      {"GET", [&](Headers& h) { (void)client_->Get(ctx_, generic, h, nullptr); }},
      {"GET", [&](Headers& h) { (void)client_->GetResp(ctx_, generic, h, nullptr); }},
      {"POST", [&](Headers& h) { (void)client_->Post(ctx_, generic, h, data, nullptr); }},
      {"POST", [&](Headers& h) { (void)client_->PostResp(ctx_, generic, h, data, nullptr); }},
      {"PUT", [&](Headers& h) { (void)client_->Put(ctx_, generic, h, data, nullptr); }},
      {"PUT", [&](Headers& h) { (void)client_->PutResp(ctx_, generic, h, data, nullptr); }},
      {"PATCH", [&](Headers& h) { (void)client_->Patch(ctx_, generic, h, data, nullptr); }},
      {"PATCH", [&](Headers& h) { (void)client_->PatchResp(ctx_, generic, h, data, nullptr); }},
      {"DELETE", [&](Headers& h) { (void)client_->Delete(ctx_, generic, h, nullptr); }},
      {"DELETE", [&](Headers& h) { (void)client_->DeleteResp(ctx_, generic, h, nullptr); }},
  };
  for (const auto& [method, send] : generics) {
    SCOPED_TRACE(method);
    server_.Clear();
    Headers h;
    send(h);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.LastRequest().method, method);
    EXPECT_EQ(server_.LastRequest().path, "/core/generic");
    EXPECT_EQ(server_.LastRequest().query, "x=1");
  }
}

// Unknown names, a wrong path argument count and a missing query are refused before any Redis read
// or request.
TEST_F(ApiTest, CallRefusesUnknownNamesAndWrongArguments) {
  const Query q = QueryOption{};
  struct Case {
    const char* name;
    Args args;
    const char* error;
  } cases[] = {
      {"FindNothing", {}, "api: unknown operation \"FindNothing\""},
      {"FindUserById", {}, "api: FindUserById takes 1 path arguments, not 0"},
      {"FindExtById", {.path = {"a"}}, "api: FindExtById takes 2 path arguments, not 1"},
      {"FindUserQuery", {}, "api: FindUserQuery needs a query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    Error err = Op(c.name, h, c.args, nullptr);
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(RedisReads(), 0);
}

// A value from a process variable must never change which operation is
// called: every path argument of every operation is one escaped segment.
TEST_F(ApiTest, PathArgumentsCannotLeaveTheirSegment) {
  const std::string hostile = "../../user/admin";
  const std::string escaped = "..%2F..%2Fuser%2Fadmin";
  const Body data(Object({{"a", 1}}));
  const Query q = QueryOption{};
  size_t checked = 0;
  for (const OpSpec& op : kOps) {
    size_t n = PathArgs(op.path);
    if (n == 0) continue;
    SCOPED_TRACE(op.name);
    server_.Clear();
    Headers h;
    // The request sent is checked; the answer does not matter.
    (void)Op(op.name, h, {.path = std::vector<std::string>(n, hostile), .query = &q, .body = &data}, nullptr);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.LastRequest().path, FillPath(op.path, std::vector<std::string>(n, escaped)));
    ++checked;
  }
  // Pins how many rows of kOps take path arguments, so a row that loses its arguments is noticed.
  EXPECT_EQ(checked, 65u);

  // The operations with their own rules.
  server_.Clear();
  Headers h1;
  (void)client_->DriverConfig(ctx_, h1, hostile, "..");
  // A second argument of ".." arrives as %2E%2E.
  EXPECT_EQ(server_.LastRequest().path, "/driver/driver/" + escaped + "/%2E%2E/config");
  Headers h2;
  (void)client_->FindFlowTaskById(ctx_, h2, hostile, nullptr);
  EXPECT_EQ(server_.LastRequest().path, "/flow/flowTask/" + escaped);
}

// ------------------------------------------------------------------ bounds

TEST_F(ApiTest, ErrorBodiesAreCut) {
  // A 100000-byte error body is kept to kMaxTextBytes and followed by a marker giving the original
  // size, in all three forms of error.
  const std::string big(100000, 'x');
  server_.SetReply({.status = 500, .content_type = "text/plain", .body = big});
  const std::string marker = " ... [cut: 100000 bytes]";
  Headers h;
  Error err = client_->FindUserById(ctx_, h, "u", nullptr);
  EXPECT_EQ(err.message(), std::string(kMaxTextBytes, 'x') + marker);
  Headers h2;
  auto s = client_->FindFlowTaskById(ctx_, h2, "f", nullptr);
  EXPECT_EQ(s.err.message(), std::string(kMaxTextBytes, 'x') + marker);
  Headers h3;
  auto cfg = client_->DriverConfig(ctx_, h3, "d", "s");
  EXPECT_EQ(cfg.error().message(), "请求状态:500,响应:" + std::string(kMaxTextBytes, 'x') + marker);
}

TEST_F(ApiTest, OversizedResponsesAndTokensFail) {
  // A valid JSON body one byte over the limit.
  std::string body = "\"" + std::string(kMaxResponseBytes - 1, 'a') + "\"";
  server_.SetReply({.status = 200, .content_type = "application/json", .body = body});
  Headers h;
  json::Value result("untouched");
  Error err = client_->FindUserById(ctx_, h, "u", &result);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exceeds"), std::string::npos) << CutText(err.message(), 200);
  EXPECT_EQ(result.as_string(), "untouched");

  // A stored token larger than kMaxResponseBytes fails the lookup with the query-error prefix,
  // before anything is decoded.
  PutToken("huge", TokenJson(std::string(kMaxResponseBytes, 't'), kNow + 100));
  auto t = client_->FindToken(ctx_, "huge");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("token查询错误: token of ", 0), 0u) << CutText(t.error().message(), 200);
}

TEST_F(ApiTest, NegativeTimeoutIsNoLimit) {
  // A large negative value once overflowed into a two-second limit.
  auto client = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = -36028797018963966});
  // The reply comes after 2.5 seconds and the call must still succeed.
  server_.SetReply({.status = 200, .content_type = "text/plain", .body = "late", .delay = 2500ms});
  Headers h;
  EXPECT_FALSE(client->FindUserById(ctx_, h, "u", nullptr));
}

TEST_F(ApiTest, StoppedContextEndsTheExchange) {
  server_.SetReply({.status = 200, .content_type = "text/plain", .body = "late", .delay = 30s});
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling only after the server has seen the request makes the test stop a running exchange,
  // not one that never started.
  std::thread stopper([&, cancel = cancel] {
    ASSERT_TRUE(server_.WaitForRequests(1));
    cancel();
  });
  Headers h;
  Error err = client_->FindUserById(ctx, h, "u", nullptr);
  stopper.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(ctx.Cancelled());
  server_.Stop();  // cuts the delay short
}

// A stalled Redis holds only the callers that need the lookup in flight:
// cached tokens are served meanwhile, and a caller waiting for the same
// lookup gives up at its own deadline.
TEST_F(ApiTest, RedisStallDelaysOnlyThatLookup) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_flight = false;
  // before_lookup runs as the Redis read for a project begins; it signals only for p2, so the test
  // knows the leader's read is under way before it stops Redis.
  auto client = NewClient(redis_client_, {.Schema = "", .Host = server_.host(), .Timeout = 0},
                          ClientOptions{.now = [this] { return now_.load(); },
                                        .before_lookup =
                                            [&](const std::string& project) {
                                              if (project != "p2") return;
                                              std::lock_guard<std::mutex> lock(mu);
                                              in_flight = true;
                                              cv.notify_all();
                                            }});
  ASSERT_TRUE(client->FindToken(ctx_, "p1").ok());  // cached from here on
  PutToken("p2", TokenJson("tok-p2", kNow + 3600));
  // SIGSTOP freezes the Redis process, so the p2 read hangs while p1 stays cached.
  ASSERT_EQ(kill(redis_->pid(), SIGSTOP), 0);
  std::atomic<bool> leader_done{false};
  std::thread leader([&] {
    (void)client->FindToken(Context(), "p2");
    leader_done = true;
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return in_flight; });
  }
  // This caller joins the leader's lookup and leaves after 50 ms with a deadline error carrying
  // the query-error prefix.
  Error follower = client->FindToken(WithTimeout(Context(), 50ms), "p2").error();
  EXPECT_TRUE(follower.Is(kDeadlineExceededKind)) << follower.message();
  EXPECT_EQ(follower.message().rfind("token查询错误: ", 0), 0u) << follower.message();

  auto cached = client->FindToken(ctx_, "p1");
  EXPECT_TRUE(cached.ok());
  EXPECT_FALSE(leader_done.load());  // still held by the stall, yet p1 was served
  ASSERT_EQ(kill(redis_->pid(), SIGCONT), 0);
  leader.join();
  auto after = client->FindToken(ctx_, "p2");
  EXPECT_TRUE(after.ok()) << after.error().message();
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
        // The Authorization header written back into h must be the token of the project asked for,
        // never another thread's.
        if (client_->FindNodeById(ctx_, h, "n", &result) || h.at("Authorization") != "Bearer t" + std::to_string(p)) {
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

// ------------------------------------------------------------------ asynchronous lookups

// What a lookup ended with, in a form that compares.
struct Outcome {
  std::string error;
  std::string kind;
  std::string value;
  Headers headers;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{error=" << o.error << " kind=" << o.kind << " value=" << o.value << " headers=";
  for (const auto& [k, v] : o.headers) os << k << ":" << v << ";";
  return os << "}";
}
Outcome OutcomeOf(const Error& err, const json::Value& value, Headers headers) {
  // A value that fails to marshal is recorded by its error message instead.
  auto text = json::Marshal(value);
  return {err ? err.message() : "", err ? err.kind() : "", text.ok() ? *text : text.error().message(),
          std::move(headers)};
}

// Two loops beside the suite's Redis and HTTP server.
class AsyncApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Both loops are started for every test; the lookups' callbacks run on them.
    for (auto& l : loops_) ASSERT_FALSE(l.Start());
  }

  std::shared_ptr<AsyncLookups> Async(const std::shared_ptr<Client>& client) {
    auto async = AsyncLookupsOf(client);
    EXPECT_NE(async, nullptr);
    return async;
  }

  // Starts a lookup and hands back its answer, checking that done ran once
  // on the loop's thread.
  struct Pending {
    // The promise is shared so that the done callback can own it beyond Start's return.
    std::shared_ptr<std::promise<LookupAnswer>> answer = std::make_shared<std::promise<LookupAnswer>>();
    std::future<LookupAnswer> future = answer->get_future();
  };
  Pending Start(loop::Loop& loop, const std::function<void(LookupDone)>& start) {
    Pending p;
    // The callback must run on the loop given to Start.
    start([answer = p.answer, &loop](LookupAnswer a) {
      EXPECT_TRUE(loop.InLoop());
      answer->set_value(std::move(a));  // a second call would throw
    });
    return p;
  }
  static LookupAnswer Wait(Pending& p) {
    // A lookup that has not answered within 10 seconds fails the test.
    EXPECT_EQ(p.future.wait_for(10s), std::future_status::ready);
    return p.future.get();
  }

  loop::Loop loops_[2];
};

// The five lookups, called both ways.
struct LookupForms {
  const char* name;
  std::function<Error(Client&, const Context&, Headers&, json::Value*)> blocking;
  std::function<void(AsyncLookups&, loop::Loop&, const Context&, Headers, LookupDone)> async;
};
// Both forms look up the id "a/1", so path escaping is compared as well.
LookupForms ById(const char* name,
                 Error (Lookups::*blocking)(const Context&, Headers&, const std::string&, json::Value*),
                 void (AsyncLookups::*async)(loop::Loop&, const Context&, Headers, std::string, LookupDone)) {
  return {
      name,
      [blocking](Client& c, const Context& ctx, Headers& h, json::Value* r) { return (c.*blocking)(ctx, h, "a/1", r); },
      [async](AsyncLookups& a, loop::Loop& l, const Context& ctx, Headers h, LookupDone d) {
        (a.*async)(l, ctx, std::move(h), "a/1", std::move(d));
      }};
}
QueryOption LimitOne() {
  QueryOption q;
  q.Limit = 1;
  return q;
}
// The five lookups, each in a blocking and an asynchronous form.
const std::vector<LookupForms>& AllLookups() {
  static const std::vector<LookupForms> forms = {
      {"FindSystemVariableQuery",
       [](Client& c, const Context& ctx, Headers& h, json::Value* r) {
         return c.FindSystemVariableQuery(ctx, h, LimitOne(), r);
       },
       [](AsyncLookups& a, loop::Loop& l, const Context& ctx, Headers h, LookupDone d) {
         a.FindSystemVariableQuery(l, ctx, std::move(h), LimitOne(), std::move(d));
       }},
      ById("FindNodeById", &Lookups::FindNodeById, &AsyncLookups::FindNodeById),
      ById("FindModelById", &Lookups::FindModelById, &AsyncLookups::FindModelById),
      ById("FindUserById", &Lookups::FindUserById, &AsyncLookups::FindUserById),
      ById("FindDepartmentById", &Lookups::FindDepartmentById, &AsyncLookups::FindDepartmentById),
  };
  return forms;
}

TEST_F(AsyncApiTest, BothFormsGiveTheSameAnswers) {
  // Makes the server refuse every token but new, and caches old for p1 in the given client.
  auto refuse_old = [this](Client& client) {
    server_.SetHandler([](const RecordedRequest& r) {
      if (r.Header("Authorization") == "Bearer new") {
        return Reply{.status = 200, .content_type = "application/json", .body = "{\"fresh\":1}"};
      }
      return Reply{.status = 401, .content_type = "text/plain", .body = " refused\n"};
    });
    PutToken("p1", TokenJson("old", kNow + 3600));
    ASSERT_TRUE(client.FindToken(ctx_, "p1").ok());
  };
  struct Scenario {
    const char* name;
    std::function<void(Client&)> arrange;
    Headers headers;
    std::string want_error;  // "" for success
  };
  const std::vector<Scenario> scenarios = {
      {"success",
       [this](Client&) {
         server_.SetReply({.status = 200, .content_type = "application/json", .body = "{\"uid\":\"a\",\"n\":[1,2]}"});
       },
       {{"x-request-project", "p1"}, {"Request-Type", "mine"}},
       ""},
      {"404",
       [this](Client&) { server_.SetReply({.status = 404, .content_type = "text/plain", .body = " not here \n"}); },
       {},
       "not here"},
      {"500",
       [this](Client&) {
         server_.SetReply({.status = 500, .content_type = "application/json", .body = "{\"error\":\"boom\"}"});
       },
       {{"x-request-project", "p1"}},
       "{\"error\":\"boom\"}"},
      {"204",
       [this](Client&) { server_.SetReply({.status = 204, .content_type = "application/json", .body = ""}); },
       {},
       ""},
      {"200 of another type",
       [this](Client&) { server_.SetReply({.status = 200, .content_type = "text/plain", .body = "{\"a\":1}"}); },
       {},
       ""},
      {"bad JSON",
       [this](Client&) { server_.SetReply({.status = 200, .content_type = "application/json", .body = "{\"a\":"}); },
       {},
       "*"},
      {"token missing in Redis", [](Client&) {}, {{"x-request-project", "nobody"}}, "redis: nil"},
      {"401 then the rotated token",
       [&](Client& c) {
         refuse_old(c);
         PutToken("p1", TokenJson("new", kNow + 3600));
       },
       {{"x-request-project", "p1"}},
       ""},
      {"401 twice: the second answer counts", refuse_old, {{"x-request-project", "p1"}}, "refused"},
      {"401 and the token gone from Redis",
       [&](Client& c) {
         refuse_old(c);
         ASSERT_TRUE(redis_->Command({"HDEL", "authToken", "p1"}).ok());
       },
       {{"x-request-project", "p1"}},
       "refused"},
  };
  for (const auto& lookup : AllLookups()) {
    for (const auto& sc : scenarios) {
      SCOPED_TRACE(std::string(lookup.name) + ": " + sc.name);
      // Each half restores p1's token and the default handler and uses a new client, since arrange
      // may have changed them or the cache.
      PutToken("p1", TokenJson("tok-p1", kNow + 3600));
      server_.SetHandler(nullptr);
      auto blocking_client = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
      sc.arrange(*blocking_client);
      server_.Clear();
      Headers h = sc.headers;
      // What the caller had: a lookup without a JSON answer leaves it.
      json::Object had;
      had.insert_or_assign("before", json::Value(true));
      const json::Value before(std::move(had));
      json::Value value = before.Clone();
      // The blocking form runs first; its outcome and its list of requests are the reference.
      Error err = lookup.blocking(*blocking_client, ctx_, h, &value);
      const Outcome blocking = OutcomeOf(err, value, h);
      const auto blocking_requests = server_.Requests();

      PutToken("p1", TokenJson("tok-p1", kNow + 3600));
      server_.SetHandler(nullptr);
      auto async_client = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
      sc.arrange(*async_client);
      server_.Clear();
      auto p = Start(loops_[0], [&](LookupDone done) {
        lookup.async(*Async(async_client), loops_[0], ctx_, sc.headers, std::move(done));
      });
      LookupAnswer a = Wait(p);
      // When the answer was not decoded, the caller's value was left alone, so the comparison uses
      // before, as the blocking call left value.
      EXPECT_EQ(OutcomeOf(a.error, a.decoded ? a.value : before, a.headers), blocking);
      // "*" accepts any non-empty error, for bodies whose parser message is not pinned.
      if (sc.want_error == "*") {
        EXPECT_NE(blocking.error, "");
      } else {
        EXPECT_EQ(blocking.error, sc.want_error);
      }
      // The same requests went out, with the same tokens.
      const auto async_requests = server_.Requests();
      ASSERT_EQ(async_requests.size(), blocking_requests.size());
      for (size_t i = 0; i < async_requests.size(); ++i) {
        EXPECT_EQ(async_requests[i].method, blocking_requests[i].method);
        EXPECT_EQ(async_requests[i].path, blocking_requests[i].path);
        EXPECT_EQ(async_requests[i].query, blocking_requests[i].query);
        EXPECT_EQ(async_requests[i].Header("Authorization"), blocking_requests[i].Header("Authorization"));
      }
    }
  }
}

// Continues a stopped Redis server whatever the test's outcome.
struct Continue {
  pid_t pid;
  // SIGCONT runs on scope exit, so a failed assertion does not leave the suite's Redis stopped.
  ~Continue() { kill(pid, SIGCONT); }
};

// Runs fn on loop's thread and waits for it.
void OnLoop(loop::Loop& loop, const std::function<void()>& fn) {
  // Waiting for ran keeps fn and the promise alive while the loop runs the posted task.
  std::promise<void> ran;
  ASSERT_TRUE(loop.Post([&] {
    fn();
    ran.set_value();
  }));
  ran.get_future().wait();
}

TEST_F(AsyncApiTest, CallersOnTwoLoopsShareOneRedisRead) {
  // The read waits until every caller has joined its flight.
  std::promise<void> all_joined;
  std::shared_future<void> joined = all_joined.get_future().share();
  std::atomic<int> reads{0};
  auto client = NewClient(redis_client_, {.Schema = "", .Host = server_.host(), .Timeout = 0},
                          ClientOptions{.now = [this] { return now_.load(); },
                                        .before_lookup =
                                            [&](const std::string&) {
                                              // Every read counts itself and then blocks until the
                                              // test says all callers have joined, so they must
                                              // all share one flight.
                                              ++reads;
                                              joined.wait();
                                            }});
  auto async = Async(client);
  constexpr int kPerLoop = 8;
  std::vector<Pending> pending;
  for (auto& l : loops_) {
    // The lookups are started on each loop's own thread, 8 per loop, with different user ids.
    OnLoop(l, [&] {
      for (int i = 0; i < kPerLoop; ++i) {
        pending.push_back(Start(l, [&](LookupDone done) {
          async->FindUserById(l, ctx_, {{"x-request-project", "p1"}}, "u" + std::to_string(i), std::move(done));
        }));
      }
    });
  }
  // A blocking caller joins the same flight.
  std::thread blocking([&] { EXPECT_TRUE(client->FindToken(ctx_, "p1").ok()); });
  // Releasing the read answers all 16 asynchronous callers and the blocking one from a single
  // HGET.
  all_joined.set_value();
  blocking.join();
  for (auto& p : pending) {
    LookupAnswer a = Wait(p);
    EXPECT_FALSE(a.error) << a.error.message();
    EXPECT_EQ(a.headers["Authorization"], "Bearer tok-p1");
  }
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(RedisReads(), 1);
  // Each asynchronous lookup still sends its own request: 2 loops times 8.
  EXPECT_EQ(server_.RequestCount(), 2u * kPerLoop);
}

// A stalled Redis holds only the lookups that need it: a cached token is
// used meanwhile, the loop keeps running its timers, and a waiter leaves at
// its deadline or cancellation while the read goes on for the others.
TEST_F(AsyncApiTest, RedisStallHoldsOnlyTheLookupsThatNeedIt) {
  std::mutex sources_mu;
  std::map<std::string, int> sources;  // token lookups by source
  auto client = NewClient(redis_client_, {.Schema = "", .Host = server_.host(), .Timeout = 0},
                          ClientOptions{.now = [this] { return now_.load(); },
                                        .before_lookup = {},
                                        .on_token_lookup =
                                            [&](std::string_view source) {
                                              std::lock_guard<std::mutex> lock(sources_mu);
                                              ++sources[std::string(source)];
                                            }});
  auto async = Async(client);
  ASSERT_TRUE(client->FindToken(ctx_, "p1").ok());
  PutToken("p2", TokenJson("tok-p2", kNow + 3600));
  ASSERT_EQ(kill(redis_->pid(), SIGSTOP), 0);
  Continue resume{redis_->pid()};

  loop::Loop& l = loops_[0];
  auto [cancelled_ctx, cancel] = WithCancel(Context());
  // Three lookups need p2 and wait on the stalled read, each with a different context; the fourth
  // uses p1, which is cached.
  Pending patient = Start(l, [&](LookupDone done) {
    async->FindNodeById(l, ctx_, {{"x-request-project", "p2"}}, "a", std::move(done));
  });
  Pending cancelled = Start(l, [&](LookupDone done) {
    async->FindNodeById(l, cancelled_ctx, {{"x-request-project", "p2"}}, "b", std::move(done));
  });
  Pending hurried = Start(l, [&](LookupDone done) {
    async->FindNodeById(l, WithTimeout(Context(), 50ms), {{"x-request-project", "p2"}}, "c", std::move(done));
  });
  Pending cached = Start(l, [&](LookupDone done) {
    async->FindNodeById(l, ctx_, {{"x-request-project", "p1"}}, "d", std::move(done));
  });
  EXPECT_FALSE(Wait(cached).error);

  // A timer of the loop fires a few times while Redis is stalled.
  std::promise<void> ticked;
  // Schedules five timers, each 5 ms after the last, to show the loop keeps running its timers
  // while Redis is stopped.
  std::function<void(int)> tick = [&](int left) {
    if (left == 0) return ticked.set_value();
    l.AddTimer(SteadyClock::now() + 5ms, [&, left] { tick(left - 1); });
  };
  l.Post([&] { tick(5); });
  ASSERT_EQ(ticked.get_future().wait_for(10s), std::future_status::ready);

  // The 50 ms caller leaves with the deadline error while the read goes on.
  LookupAnswer late = Wait(hurried);
  EXPECT_EQ(late.error.message(), "token查询错误: context deadline exceeded");
  EXPECT_TRUE(late.error.Is(kDeadlineExceededKind));
  EXPECT_EQ(patient.future.wait_for(0s), std::future_status::timeout);
  // Cancelling ends only that caller; its headers come back as given, with no token added.
  cancel();
  LookupAnswer stopped = Wait(cancelled);
  EXPECT_EQ(stopped.error.message(), "token查询错误: context canceled");
  EXPECT_TRUE(stopped.error.Is(kCanceledKind));
  EXPECT_EQ(stopped.headers, (Headers{{"x-request-project", "p2"}}));
  EXPECT_EQ(patient.future.wait_for(0s), std::future_status::timeout);

  // Once Redis resumes, the remaining caller gets tok-p2 from the same read.
  ASSERT_EQ(kill(redis_->pid(), SIGCONT), 0);
  LookupAnswer answered = Wait(patient);
  EXPECT_FALSE(answered.error) << answered.error.message();
  EXPECT_EQ(answered.headers["Authorization"], "Bearer tok-p2");
  EXPECT_EQ(RedisReads(), 2);  // p1 and p2, once each
  // The callers that gave up took no token: only p1's cached one counts.
  async.reset();
  client.reset();
  std::lock_guard<std::mutex> lock(sources_mu);
  EXPECT_EQ(sources, (std::map<std::string, int>{{"cache", 1}, {"redis", 2}}));
}

// Lookups waiting for a token end when their loop stops or the client goes.
TEST_F(AsyncApiTest, PendingLookupsEndWhenTheLoopStopsOrTheClientGoes) {
  auto client = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
  auto async = Async(client);
  // Redis is stopped, so both lookups wait on their token read.
  ASSERT_EQ(kill(redis_->pid(), SIGSTOP), 0);
  Continue resume{redis_->pid()};

  // Started on the loops' threads: both wait for the read when the test goes on.
  Pending on_stopped_loop, on_running_loop;
  OnLoop(loops_[0], [&] {
    on_stopped_loop = Start(loops_[0], [&](LookupDone done) {
      async->FindModelById(loops_[0], ctx_, {{"x-request-project", "p1"}}, "m", std::move(done));
    });
  });
  OnLoop(loops_[1], [&] {
    on_running_loop = Start(loops_[1], [&](LookupDone done) {
      async->FindModelById(loops_[1], ctx_, {{"x-request-project", "p1"}}, "m", std::move(done));
    });
  });
  // Stopping the first loop ends its lookup with the loop-stopped error, while the second loop's
  // lookup keeps waiting.
  loops_[0].Stop();
  LookupAnswer a = Wait(on_stopped_loop);
  EXPECT_EQ(a.error.message(), "token查询错误: event loop stopped");
  EXPECT_EQ(on_running_loop.future.wait_for(0s), std::future_status::timeout);

  // Releasing the client ends the remaining wait as cancelled, and no request ever reaches the
  // server.
  async.reset();
  client.reset();  // cuts its Redis read short
  LookupAnswer b = Wait(on_running_loop);
  EXPECT_EQ(b.error.message(), "token查询错误: context canceled");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace quillon::api
