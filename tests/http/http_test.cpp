#include "lib/http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/http/url.h"
#include "tests/http/paths.h"
#include "tests/support/http_fixture.h"

namespace quillon::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::Reply;

TEST(HttpNames, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-request-project", "X-Request-Project"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"a b", "a b"},
      {"1x-y", "1x-Y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HttpNames, MediaTypes) {
  struct Case {
    const char* type;
    bool json;
    bool xml;
  } cases[] = {
      {"application/json", true, false},
      {"APPLICATION/JSON; charset=utf-8", true, false},
      {"text/json", true, false},
      {"application/vnd.api+json", true, false},
      {"application/problem+JSON;q=1", true, false},
      {"application/json-patch", true, false},
      {"application/json-seq; x=1", true, false},
      {"application/jsonx", false, false},
      {"application/json x", false, false},
      {"image/json", false, false},
      {"xapplication/json", true, false},  // the pattern is not anchored at the start
      {"application/xml", false, true},
      {"text/XML;charset=utf-8", false, true},
      {"application/atom+xml", false, true},
      {"application/xml-dtd", false, false},
      {"text/plain", false, false},
      {"", false, false},
      {"application/a\n+json", false, false},  // "." does not cross a line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsJSONType(c.type), c.json);
    EXPECT_EQ(IsXMLType(c.type), c.xml);
  }
}

TEST(HttpNames, Escaping) {
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}, {"z", "a&b=c/d~e_f-g.h"}}), "a=x+y&b=2&z=a%26b%3Dc%2Fd~e_f-g.h");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(QueryEscape("{\"é\":1}"), "%7B%22%C3%A9%22%3A1%7D");
  EXPECT_EQ(EscapePath("core/node/a b?c#d%e"), "core/node/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("x/$&+,:;=@-_.~!*'()"), "x/$&+,:;=@-_.~%21%2A%27%28%29");
  EXPECT_EQ(EscapePath("节点"), "%E8%8A%82%E7%82%B9");
}

TEST(HttpNames, FormatDuration) {
  EXPECT_EQ(FormatDuration(2s), "2s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(200ms), "200ms");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(3600s), "1h0m0s");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

class HttpDo : public PathTest {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()); }
  HttpServer server_{HttpServer::Options{.raw = true}};
};

TEST_P(HttpDo, SendsMethodHeadersAndBodyAsGiven) {
  server_.SetReply(
      {.status = 500, .content_type = "application/json", .body = "{\"a\":1}", .headers = {{"X-Reply", "r"}}});
  Request req;
  req.method = "POST";
  req.url = server_.url("/p/a%20b?z=1&a=2");
  req.headers = {{"x-request-project", "p1"}, {"content-type", "application/json"}, {"X-EMPTY", ""}};
  req.body = "{\"k\":\"v\"}";
  auto resp = Send(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);  // a status is not a transport failure
  EXPECT_EQ(resp->body, "{\"a\":1}");
  EXPECT_EQ(resp->Header("x-reply"), "r");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");

  auto got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/p/a%20b");
  EXPECT_EQ(got.query, "z=1&a=2");
  EXPECT_EQ(got.body, "{\"k\":\"v\"}");
  auto names = got.HeaderNames();
  for (const char* want : {"X-Request-Project", "Content-Type", "X-Empty", "User-Agent", "Accept"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(got.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_FALSE(got.HasHeader("Expect"));
}

TEST_P(HttpDo, AcceptRuleAndNoHeadersOfLibcurlsOwn) {
  struct Case {
    const char* name;
    HeaderList headers;
    const char* accept;  // nullptr: no Accept header
  } cases[] = {
      {"json", {{"Content-Type", "application/vnd.x+json; v=1"}}, "application/vnd.x+json; v=1"},
      {"xml", {{"Content-Type", "text/xml"}}, "text/xml"},
      {"plain", {{"Content-Type", "text/plain"}}, nullptr},
      {"none", {}, nullptr},
      {"given", {{"Content-Type", "application/json"}, {"accept", "*/*"}}, "*/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    Request req{.method = "PUT", .url = server_.url("/x"), .headers = c.headers, .body = std::string(5000, 'b')};
    ASSERT_TRUE(Send(req).ok());
    auto got = server_.LastRequest();
    EXPECT_EQ(got.HasHeader("Accept"), c.accept != nullptr);
    if (c.accept != nullptr) {
      EXPECT_EQ(got.Header("Accept"), c.accept);
    }
    if (c.headers.empty()) {
      EXPECT_FALSE(got.HasHeader("Content-Type"));  // no form type added
    }
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_EQ(got.body.size(), 5000u);
  }
}

TEST_P(HttpDo, MethodsAreSentExactly) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::string want_body;
  } cases[] = {
      {"get", "b", "b"},
      {"GET", "b", "b"},
      {"GET", std::nullopt, ""},
      {"PURGE", std::nullopt, ""},
      {"DELETE", "d", "d"},
      {"POST", std::nullopt, ""},
      {"OPTIONS", std::nullopt, ""},
      {"PUT", std::string("a\0b", 3), std::string("a\0b", 3)},  // sized, not read up to a NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server_.Clear();
    auto resp = Send({.method = c.method, .url = server_.url("/m"), .body = c.body});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto got = server_.LastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.want_body);
  }
  server_.SetReply({.body = "not sent for HEAD"});
  auto head = Send({.method = "HEAD", .url = server_.url("/h")});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(server_.LastRequest().method, "HEAD");
}

TEST_P(HttpDo, RejectsBeforeSending) {
  const std::string url = server_.url("/x");
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"header value CRLF",
       {.method = "POST", .url = url, .headers = {{"X-A", "a\r\nX-Evil: 1"}}},
       "Post \"" + url + "\": invalid header field value for \"X-A\""},
      {"header value LF",
       {.url = url, .headers = {{"X-A", "a\nb"}}},
       "Get \"" + url + "\": invalid header field value for \"X-A\""},
      {"header value NUL",
       {.url = url, .headers = {{"X-A", std::string("a\0b", 3)}}},
       "Get \"" + url + "\": invalid header field value for \"X-A\""},
      {"header name",
       {.url = url, .headers = {{"X A", "1"}}},
       "Get \"" + url + "\": invalid header field name \"X A\""},
      {"header name colon",
       {.url = url, .headers = {{"X:A", "1"}}},
       "Get \"" + url + "\": invalid header field name \"X:A\""},
      {"method", {.method = "G ET", .url = url}, "G et \"" + url + "\": invalid method \"G ET\""},
      {"empty method", {.method = "", .url = url}, "Get \"" + url + "\": invalid method \"\""},
      {"file", {.url = "file:///etc/passwd"}, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp", {.url = "ftp://x"}, "Get \"ftp://x\": unsupported protocol scheme \"ftp\""},
      {"gopher",
       {.url = "gopher://127.0.0.1/x"},
       "Get \"gopher://127.0.0.1/x\": unsupported protocol scheme \"gopher\""},
      {"no scheme",
       {.url = server_.host() + "/x"},
       "Get \"" + server_.host() + "/x\": unsupported protocol scheme \"\""},
      {"no host", {.url = "http:///x"}, "Get \"http:///x\": no Host in request URL"},
      {"space in url", {.url = url + " y"}, "Get \"" + url + " y\": invalid control character or space in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Send(c.req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), c.want);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_P(HttpDo, HeaderNamesFoldToOneCanonicalHeader) {
  ASSERT_TRUE(
      Send({.url = server_.url("/x"), .headers = {{"X-Id", "1"}, {"x-id", "2"}, {"Content-Length", "99"}}}).ok());
  auto got = server_.LastRequest();
  int count = 0;
  for (const auto& [k, v] : got.headers) {
    if (k == "X-Id") {
      ++count;
      EXPECT_EQ(v, "2");
    }
    EXPECT_NE(k, "x-id");
  }
  EXPECT_EQ(count, 1);
  EXPECT_NE(got.Header("Content-Length"), "99");
}

TEST_P(HttpDo, RedirectsChangeMethodLikeBrowsers) {
  struct Case {
    int status;
    const char* method;
    const char* want_method;
    bool keeps_body;
  } cases[] = {
      {303, "POST", "GET", false}, {302, "POST", "GET", false}, {301, "PUT", "GET", false},
      {303, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "PATCH", "PATCH", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    server_.Clear();
    server_.SetReply(c.method, "/from", {.status = c.status, .headers = {{"Location", "/to?q=1"}}});
    server_.SetReply(c.want_method, "/to", {.status = 200, .body = "done"});
    auto resp = Send({.method = c.method,
                      .url = server_.url("/from"),
                      .headers = {{"Content-Type", "text/plain"}},
                      .body = "payload"});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "done");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.want_method);
    EXPECT_EQ(reqs[1].path, "/to");
    EXPECT_EQ(reqs[1].query, "q=1");
    EXPECT_EQ(reqs[1].body, c.keeps_body ? "payload" : "");
  }
}

TEST_P(HttpDo, RedirectToAnotherSchemeIsRefused) {
  for (const char* target : {"file:///etc/passwd", "gopher://127.0.0.1:70/x", "dict://127.0.0.1/x"}) {
    SCOPED_TRACE(target);
    server_.Clear();
    server_.SetReply({.status = 302, .headers = {{"Location", target}}});
    auto resp = Send({.url = server_.url("/r")});
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message().find("unsupported protocol scheme"), std::string::npos) << resp.error().message();
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
}

TEST_P(HttpDo, StopsAfterTenRedirects) {
  server_.SetReply({.status = 302, .headers = {{"Location", "/again"}}});
  auto resp = Send({.url = server_.url("/start")});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"" + server_.url("/again") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_.RequestCount(), 11u);
}

TEST_P(HttpDo, CookiesLastOneExchange) {
  server_.SetReply("GET", "/login", {.status = 302, .headers = {{"Location", "/in"}, {"Set-Cookie", "s=1; Path=/"}}});
  ASSERT_TRUE(Send({.url = server_.url("/login")}).ok());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Cookie"), "s=1");
  ASSERT_TRUE(Send({.url = server_.url("/in")}).ok());
  EXPECT_FALSE(server_.LastRequest().HasHeader("Cookie"));
}

TEST_P(HttpDo, CredentialsStayWithTheirHost) {
  HttpServer other({.raw = true});
  ASSERT_FALSE(other.Start());
  // Another port of the same address, and another name for it: both are another host.
  for (const std::string& there_url :
       {other.url("/there"), "http://localhost:" + std::to_string(other.port()) + "/there"}) {
    SCOPED_TRACE(there_url);
    server_.Clear();
    other.Clear();
    server_.SetReply({.status = 307, .headers = {{"Location", there_url}}});
    ASSERT_TRUE(Send({.url = server_.url("/here"),
                      .headers = {{"Authorization", "Bearer t"}, {"X-Api-Key", "k1"}, {"X-Keep", "k"}},
                      .credential_headers = {"x-api-key"}})
                    .ok());
    EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer t");
    EXPECT_EQ(server_.LastRequest().Header("X-Api-Key"), "k1");
    auto there = other.LastRequest();
    EXPECT_EQ(there.path, "/there");
    EXPECT_FALSE(there.HasHeader("Authorization"));
    EXPECT_FALSE(there.HasHeader("X-Api-Key"));
    EXPECT_EQ(there.Header("X-Keep"), "k");
  }
  // A redirect on the same host keeps them.
  server_.Clear();
  server_.SetReply("GET", "/from", {.status = 302, .headers = {{"Location", "/to"}}});
  ASSERT_TRUE(
      Send({.url = server_.url("/from"), .headers = {{"X-Api-Key", "k1"}}, .credential_headers = {"X-Api-Key"}}).ok());
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.LastRequest().path, "/to");
  EXPECT_EQ(server_.LastRequest().Header("X-Api-Key"), "k1");
}

TEST_P(HttpDo, TimeLimitCoversTheWholeExchange) {
  server_.SetReply({.body = "late", .delay = 3s});
  auto start = std::chrono::steady_clock::now();
  auto resp = Send({.url = server_.url("/slow"), .timeout = 200ms});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"" + server_.url("/slow") + "\": time limit of 200ms exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  server_.SetReply({.body = "late", .delay = 300ms});
  for (auto no_limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    auto ok = Send({.url = server_.url("/slow"), .timeout = no_limit});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->body, "late");
  }
}

class HttpTransport : public PathTest {};

TEST_P(HttpTransport, ConnectionRefused) {
  std::string url;
  {
    HttpServer gone({.raw = true});
    ASSERT_FALSE(gone.Start());
    url = gone.url("/x");
  }
  auto resp = Send({.method = "POST", .url = url, .body = "x"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Post \"" + url + "\": connection refused");
}

TEST_P(HttpTransport, PasswordIsNotShownInErrors) {
  auto resp = Send({.url = "ftp://user:secret@host/x"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"ftp://user:***@host/x\": unsupported protocol scheme \"ftp\"");
}

TEST_P(HttpTransport, WorksWithTheHttplibEngine) {
  HttpServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("DELETE", "/d/x", {.status = 204, .content_type = ""});
  auto resp = Send({.method = "DELETE", .url = server.url("/d/x?a=1")});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  auto got = server.LastRequest();
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.query, "a=1");
  EXPECT_EQ(got.Header("user-agent"), kUserAgent);
}

QUILLON_ALL_PATHS(HttpDo);
QUILLON_ALL_PATHS(HttpTransport);

}  // namespace
}  // namespace quillon::http
