// The HTTP task's OAuth token cache against a real token endpoint on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/b_auth.h"
#include "lib/common/context.h"
#include "tests/support/http_fixture.h"

namespace quillon::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::RecordedRequest;
using testsupport::Reply;

class TokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()); }

  // Answers token "t<N>" with the given expires_in member (raw JSON, "" for none).
  void AnswerTokens(std::string expires_in, std::chrono::milliseconds delay = 0ms, int status = 200) {
    server_.SetHandler([this, expires_in, delay, status](const RecordedRequest&) {
      const int n = ++fetched_;
      std::string body = R"({"access_token":"t)" + std::to_string(n) + "\"";
      if (!expires_in.empty()) body += R"(,"expires_in":)" + expires_in;
      return Reply{.status = status, .content_type = "application/json", .body = body + "}", .delay = delay};
    });
  }

  Auth OAuth(std::string scope = "", std::string secret = "secret") {
    Auth a;
    a.type = Auth::Type::kOAuth2;
    a.token_url = server_.url("/token");
    a.client_id = "id";
    a.client_secret = std::move(secret);
    a.scope = std::move(scope);
    return a;
  }

  testsupport::HttpServer server_;
  OAuthTokenCache cache_;
  std::atomic<int> fetched_{0};
};

TEST_F(TokenCacheTest, KeptUntilShortlyBeforeItExpires) {
  struct Case {
    std::string expires_in;
    int fetches_for_two_calls;
  };
  // Within the 5 s margin a token is used once and not handed out again.
  const std::vector<Case> cases = {{"3600", 1}, {"\"3600\"", 1}, {"", 1}, {"4", 2}, {"0", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    OAuthTokenCache cache;
    fetched_ = 0;
    AnswerTokens(c.expires_in);
    for (int i = 0; i < 2; ++i) {
      Result<OAuthToken> t = cache.Token(Context(), OAuth());
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->Header(), "Bearer t" + std::to_string(c.fetches_for_two_calls == 1 ? 1 : i + 1));
    }
    EXPECT_EQ(fetched_.load(), c.fetches_for_two_calls);
  }
}

TEST_F(TokenCacheTest, OneFetchServesConcurrentCallersAlsoWhenItFails) {
  AnswerTokens("", 300ms, 503);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<OAuthToken> t = cache_.Token(Context(), OAuth());
      errors[i] = t.ok() ? "ok" : t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetched_.load(), 1);
  for (const auto& e : errors)
    EXPECT_THAT(e, HasSubstr("获取令牌错误: POST \"" + server_.url("/token") + "\": status 503"));
  // A failure is not kept: the next job asks again.
  AnswerTokens("");
  EXPECT_TRUE(cache_.Token(Context(), OAuth()).ok());
  EXPECT_EQ(fetched_.load(), 2);
}

TEST_F(TokenCacheTest, AWaiterLeavesWhenItsContextStops) {
  AnswerTokens("", 3s);
  std::thread fetcher([&] { (void)cache_.Token(Context(), OAuth()); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<OAuthToken> t = cache_.Token(ctx, OAuth());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().message(), HasSubstr("context canceled"));
  stopper.join();
  server_.Stop();
  fetcher.join();
}

TEST_F(TokenCacheTest, KeysAndInvalidation) {
  AnswerTokens("");
  ASSERT_EQ(cache_.Token(Context(), OAuth())->access_token, "t1");
  ASSERT_EQ(cache_.Token(Context(), OAuth("other scope"))->access_token, "t2");  // its own key
  cache_.Invalidate(OAuth(), "stale");                                           // not the cached one
  EXPECT_EQ(cache_.Token(Context(), OAuth())->access_token, "t1");
  cache_.Invalidate(OAuth(), "t1");
  EXPECT_EQ(cache_.Token(Context(), OAuth())->access_token, "t3");
  EXPECT_EQ(cache_.Token(Context(), OAuth("other scope"))->access_token, "t2");
  // The client ID without its secret does not get the cached token.
  EXPECT_EQ(cache_.Token(Context(), OAuth("", "guessed"))->access_token, "t4");
  EXPECT_EQ(cache_.Fetches(), 4u);
}

TEST_F(TokenCacheTest, UnusableAnswersAreErrors) {
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply{.body = "not json"}, "the response is not a JSON object"},
      {Reply{.content_type = "application/json", .body = R"({"token_type":"bearer"})"},
       "the response has no access_token"},
      {Reply{.body = std::string(kMaxTokenResponseBytes + 1, 'x')}, "response body exceeds"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(want);
    server_.SetReply(reply);
    OAuthTokenCache cache;
    Result<OAuthToken> t = cache.Token(Context(), OAuth());
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace quillon::bll
