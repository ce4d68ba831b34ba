// The HTTP task's OAuth token cache: against a real token endpoint on
// loopback, and against one in memory where the order of events matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/b_auth.h"
#include "lib/common/context.h"
#include "lib/loop/loop.h"
#include "tests/support/http_fixture.h"

namespace quillon::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Each test runs against the blocking form and the asynchronous one (on a
// loop, the calling thread waiting for done).
class BothForms : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (auto& l : loops_) ASSERT_FALSE(l.Start());
  }
  void TearDown() override {
    for (auto& l : loops_) {
      l.Stop();
      l.Join();
    }
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (auto& t : threads_) t.join();
  }

  Result<OAuthToken> Get(OAuthTokenCache& cache, const Context& ctx, const Auth& auth) {
    if (!GetParam()) return cache.Token(ctx, auth);
    std::promise<Result<OAuthToken>> got;
    loop::Loop& l = loops_[0];
    cache.Token(l, ctx, auth, [&](Result<OAuthToken> r) {
      EXPECT_TRUE(l.InLoop());
      got.set_value(std::move(r));  // a second call would throw
    });
    return got.get_future().get();
  }

  // The asynchronous form's fetcher: the blocking one on a thread beside the loops.
  std::function<void(loop::Loop&, const Context&, const Auth&, TokenDone)> Beside(
      std::function<Result<OAuthToken>(const Context&, const Auth&)> fetch) {
    return [this, fetch](loop::Loop&, const Context& ctx, const Auth& a, TokenDone done) {
      std::lock_guard<std::mutex> lock(threads_mu_);
      threads_.emplace_back([fetch, ctx, a, done] { done(fetch(ctx, a)); });
    };
  }

  loop::Loop loops_[2];
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_
};

std::string FormName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Async" : "Blocking"; }

class TokenCacheTest : public BothForms {
 protected:
  void SetUp() override {
    BothForms::SetUp();
    ASSERT_FALSE(server_.Start());
  }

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

TEST_P(TokenCacheTest, KeptUntilShortlyBeforeItExpires) {
  struct Case {
    std::string expires_in;
    int fetches_for_two_calls;
  };
  // A token shorter-lived than the margin is kept for half its lifetime;
  // one with 0 s (or none) is kept until refused.
  const std::vector<Case> cases = {{"3600", 1}, {"\"3600\"", 1}, {"", 1}, {"4", 1}, {"0", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    OAuthTokenCache cache;
    fetched_ = 0;
    AnswerTokens(c.expires_in);
    for (int i = 0; i < 2; ++i) {
      Result<OAuthToken> t = Get(cache, Context(), OAuth());
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->Header(), "Bearer t" + std::to_string(c.fetches_for_two_calls == 1 ? 1 : i + 1));
    }
    EXPECT_EQ(fetched_.load(), c.fetches_for_two_calls);
  }
}

TEST_P(TokenCacheTest, OneFetchServesConcurrentCallersAlsoWhenItFails) {
  AnswerTokens("", 300ms, 503);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<OAuthToken> t = Get(cache_, Context(), OAuth());
      errors[i] = t.ok() ? "ok" : t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetched_.load(), 1);
  for (const auto& e : errors)
    EXPECT_THAT(e, HasSubstr("获取令牌错误: POST \"" + server_.url("/token") + "\": status 503"));
  // A failure is not kept: the next job asks again.
  AnswerTokens("");
  EXPECT_TRUE(Get(cache_, Context(), OAuth()).ok());
  EXPECT_EQ(fetched_.load(), 2);
}

TEST_P(TokenCacheTest, AWaiterLeavesWhenItsContextStops) {
  AnswerTokens("", 3s);
  std::thread fetcher([&] { (void)Get(cache_, Context(), OAuth()); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<OAuthToken> t = Get(cache_, ctx, OAuth());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().message(), HasSubstr("context canceled"));
  stopper.join();
  server_.Stop();
  fetcher.join();
}

TEST_P(TokenCacheTest, KeysAndInvalidation) {
  AnswerTokens("");
  ASSERT_EQ(Get(cache_, Context(), OAuth())->access_token, "t1");
  ASSERT_EQ(Get(cache_, Context(), OAuth("other scope"))->access_token, "t2");  // its own key
  cache_.Invalidate(OAuth(), "stale");                                          // not the cached one
  EXPECT_EQ(Get(cache_, Context(), OAuth())->access_token, "t1");
  cache_.Invalidate(OAuth(), "t1");
  EXPECT_EQ(Get(cache_, Context(), OAuth())->access_token, "t3");
  EXPECT_EQ(Get(cache_, Context(), OAuth("other scope"))->access_token, "t2");
  // The client ID without its secret does not get the cached token.
  EXPECT_EQ(Get(cache_, Context(), OAuth("", "guessed"))->access_token, "t4");
  EXPECT_EQ(cache_.Fetches(), 4u);
}

TEST_P(TokenCacheTest, UnusableAnswersAreErrors) {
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
    Result<OAuthToken> t = Get(cache, Context(), OAuth());
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().message(), HasSubstr(want));
  }
}

// A token endpoint in memory: client "c" gets "tok-c" (with the lifetime
// set, if any) at once, except the one client whose fetches are held until
// Release gives their answer.
class FakeEndpoint {
 public:
  using Clock = OAuthTokenCache::Clock;

  Result<OAuthToken> Fetch(const Context&, const Auth& auth) {
    std::unique_lock<std::mutex> lock(mu_);
    ++fetches_[auth.client_id];
    if (auth.client_id == held_) {
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return answer_.has_value(); });
      return *answer_;
    }
    return TokenFor(auth.client_id);
  }

  OAuthToken TokenFor(const std::string& client) const {
    OAuthToken t{.access_token = "tok-" + client, .token_type = "Bearer", .expires = std::nullopt};
    if (lifetime_) t.expires = now + *lifetime_;
    return t;
  }

  // Holds the fetches for client from now on.
  void Hold(std::string client) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = std::move(client);
    answer_.reset();
  }
  // Waits until a fetch is held.
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holding_ > 0; });
  }
  // Answers the held fetches with answer; later ones are answered at once.
  void Release(Result<OAuthToken> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
    held_.clear();
    cv_.notify_all();
  }
  void SetLifetime(std::optional<Clock::duration> lifetime) {
    std::lock_guard<std::mutex> lock(mu_);
    lifetime_ = lifetime;
  }
  int Fetches(const std::string& client) {
    std::lock_guard<std::mutex> lock(mu_);
    return fetches_[client];
  }

  // The cache's and the tokens' clock; moved by the test only.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;                          // guarded by mu_
  int holding_ = 0;                           // guarded by mu_
  std::optional<Result<OAuthToken>> answer_;  // guarded by mu_
  std::optional<Clock::duration> lifetime_;   // guarded by mu_
  std::map<std::string, int> fetches_;        // guarded by mu_
};

class FakeTokenCacheTest : public BothForms {
 protected:
  OAuthTokenCache::Options Options() {
    auto fetch = [this](const Context& ctx, const Auth& a) { return endpoint_.Fetch(ctx, a); };
    return {.fetch = fetch, .now = [this] { return endpoint_.now; }, .fetch_async = Beside(fetch)};
  }

  static Auth Client(const std::string& id, std::string secret = "s") {
    Auth a;
    a.type = Auth::Type::kOAuth2;
    a.token_url = "http://127.0.0.1:1/token";
    a.client_id = id;
    a.client_secret = std::move(secret);
    return a;
  }

  // Polls until cache_ has n waiters.
  bool WaitForWaiters(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cache_.Waiters() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  FakeEndpoint endpoint_;
  OAuthTokenCache cache_{Options()};
};

// A fetch fails while the cache is full, and at once a caller with a new
// client makes room: the jobs that waited for the failed fetch get its error,
// not whatever took their entry's place.
TEST_P(FakeTokenCacheTest, WaitersOutliveTheirEntryInAFullCache) {
  for (size_t i = 0; i + 1 < kMaxTokenCacheEntries; ++i) {
    ASSERT_TRUE(Get(cache_, Context(), Client("c" + std::to_string(i))).ok());
  }
  endpoint_.Hold("a");
  Result<OAuthToken> leader = Error(), newcomer = Error();
  std::thread leading([&] {
    leader = Get(cache_, Context(), Client("a"));
    newcomer = Get(cache_, Context(), Client("b"));  // at once, before the waiters wake
  });
  ASSERT_TRUE(endpoint_.WaitHolding());
  constexpr size_t kWaiters = 4;
  std::vector<Result<OAuthToken>> waited(kWaiters, Error());
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < kWaiters; ++i) {
    waiting.emplace_back([&, i] { waited[i] = Get(cache_, Context(), Client("a")); });
  }
  ASSERT_TRUE(WaitForWaiters(kWaiters));
  endpoint_.Release(Error("获取令牌错误: status 503"));
  leading.join();
  for (auto& t : waiting) t.join();

  ASSERT_FALSE(leader.ok());
  for (const auto& w : waited) {
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "获取令牌错误: status 503");
  }
  ASSERT_TRUE(newcomer.ok()) << newcomer.error().message();
  EXPECT_EQ(newcomer->access_token, "tok-b");
  EXPECT_EQ(endpoint_.Fetches("a"), 1);
}

TEST_P(FakeTokenCacheTest, AFetchInFlightOrWaitedForIsNeverDropped) {
  endpoint_.Hold("a");
  std::thread leading([&] { (void)Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(endpoint_.WaitHolding());
  Result<OAuthToken> early = Error(), late = Error();
  std::thread waiting([&] { early = Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(WaitForWaiters(1));
  // Twice the cache's worth of other clients, each fetched and cached.
  for (size_t i = 0; i < 2 * kMaxTokenCacheEntries; ++i) {
    ASSERT_TRUE(Get(cache_, Context(), Client("c" + std::to_string(i))).ok());
  }
  EXPECT_EQ(cache_.Entries(), kMaxTokenCacheEntries);
  // A caller that comes now still finds the flight.
  std::thread coming([&] { late = Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(WaitForWaiters(2));
  endpoint_.Release(endpoint_.TokenFor("a"));
  leading.join();
  waiting.join();
  coming.join();
  ASSERT_TRUE(early.ok() && late.ok());
  EXPECT_EQ(early->access_token, "tok-a");
  EXPECT_EQ(late->access_token, "tok-a");
  EXPECT_EQ(endpoint_.Fetches("a"), 1);
  EXPECT_EQ(Get(cache_, Context(), Client("a"))->access_token, "tok-a");
  EXPECT_EQ(endpoint_.Fetches("a"), 1);
}

TEST_P(FakeTokenCacheTest, BoundedByKeysAndBytesDroppingTheLeastRecentlyUsed) {
  for (size_t i = 0; i < kMaxTokenCacheEntries; ++i) {
    ASSERT_TRUE(Get(cache_, Context(), Client("c" + std::to_string(i))).ok());
  }
  ASSERT_TRUE(Get(cache_, Context(), Client("c0")).ok());  // now the most recently used
  ASSERT_TRUE(Get(cache_, Context(), Client("new")).ok());
  EXPECT_EQ(cache_.Entries(), kMaxTokenCacheEntries);
  ASSERT_TRUE(Get(cache_, Context(), Client("c0")).ok());
  EXPECT_EQ(endpoint_.Fetches("c0"), 1);
  ASSERT_TRUE(Get(cache_, Context(), Client("c1")).ok());  // the one dropped
  EXPECT_EQ(endpoint_.Fetches("c1"), 2);

  // 3,000 clients with 32 KiB secrets: the bytes bound holds, the latest stay.
  OAuthTokenCache big(Options());
  const std::string secret(32 << 10, 's');
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(Get(big, Context(), Client("b" + std::to_string(i), secret)).ok());
  EXPECT_LE(big.Bytes(), kMaxTokenCacheBytes);
  EXPECT_GT(big.Bytes(), kMaxTokenCacheBytes - (40 << 10));
  ASSERT_TRUE(Get(big, Context(), Client("b2999", secret)).ok());
  EXPECT_EQ(endpoint_.Fetches("b2999"), 1);

  // A key larger than the whole bound is used, but not kept at the others' cost.
  ASSERT_TRUE(Get(big, Context(), Client("huge", std::string(kMaxTokenCacheBytes, 'h'))).ok());
  EXPECT_LE(big.Bytes(), kMaxTokenCacheBytes);
  ASSERT_TRUE(Get(big, Context(), Client("b2999", secret)).ok());
  EXPECT_EQ(endpoint_.Fetches("b2999"), 1);
}

TEST_P(FakeTokenCacheTest, ShortLivedTokensAreReusedForHalfTheirLifetime) {
  struct Case {
    std::optional<std::chrono::milliseconds> lifetime;
    std::chrono::milliseconds reused_for;  // 0: for ever
  };
  const std::vector<Case> cases = {
      {3600s, 3595s}, {10s, 5s}, {8s, 4s}, {1s, 500ms}, {std::nullopt, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime ? c.lifetime->count() : -1);
    const std::string client = "c" + std::to_string(c.lifetime ? c.lifetime->count() : -1);
    endpoint_.SetLifetime(c.lifetime);
    const auto start = endpoint_.now;
    ASSERT_TRUE(Get(cache_, Context(), Client(client)).ok());
    endpoint_.now = start + (c.reused_for.count() > 0 ? c.reused_for - 1ms : 1000h);
    ASSERT_TRUE(Get(cache_, Context(), Client(client)).ok());
    EXPECT_EQ(endpoint_.Fetches(client), 1);
    if (c.reused_for.count() > 0) {
      endpoint_.now = start + c.reused_for;
      ASSERT_TRUE(Get(cache_, Context(), Client(client)).ok());
      EXPECT_EQ(endpoint_.Fetches(client), 2);
    }
  }
}

TEST_P(FakeTokenCacheTest, EveryWaiterGetsTheTokenItsFetchBrought) {
  endpoint_.Hold("a");
  constexpr size_t kJobs = 20;
  std::vector<Result<OAuthToken>> got(kJobs, Error());
  std::vector<std::thread> jobs;
  jobs.emplace_back([&] { got[0] = Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(endpoint_.WaitHolding());
  for (size_t i = 1; i < kJobs; ++i) jobs.emplace_back([&, i] { got[i] = Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(WaitForWaiters(kJobs - 1));
  // Expired as it arrives: not cached, but the jobs that waited for it use it.
  OAuthToken expired = endpoint_.TokenFor("a");
  expired.expires = endpoint_.now;
  endpoint_.Release(expired);
  for (auto& t : jobs) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->access_token, "tok-a");
  }
  EXPECT_EQ(endpoint_.Fetches("a"), 1);
  ASSERT_TRUE(Get(cache_, Context(), Client("a")).ok());
  EXPECT_EQ(endpoint_.Fetches("a"), 2);
  EXPECT_EQ(cache_.Entries(), 1u);
}

TEST_P(FakeTokenCacheTest, WaitersFetchThemselvesWhenTheFetcherIsStopped) {
  endpoint_.Hold("a");
  auto [ctx, cancel] = WithCancel(Context());
  Result<OAuthToken> leader = Error(), waiter = Error();
  std::thread leading([&, ctx = ctx] { leader = Get(cache_, ctx, Client("a")); });
  ASSERT_TRUE(endpoint_.WaitHolding());
  std::thread waiting([&] { waiter = Get(cache_, Context(), Client("a")); });
  ASSERT_TRUE(WaitForWaiters(1));
  cancel();
  endpoint_.Release(Error("获取令牌错误: context canceled"));
  leading.join();
  waiting.join();
  EXPECT_FALSE(leader.ok());
  ASSERT_TRUE(waiter.ok()) << waiter.error().message();
  EXPECT_EQ(waiter->access_token, "tok-a");
  EXPECT_EQ(endpoint_.Fetches("a"), 2);
}

// ---- the asynchronous form only

class AsyncTokenCacheTest : public FakeTokenCacheTest {
 protected:
  struct Pending {
    std::shared_ptr<std::promise<Result<OAuthToken>>> got = std::make_shared<std::promise<Result<OAuthToken>>>();
    std::future<Result<OAuthToken>> future = got->get_future();
  };
  Pending Start(loop::Loop& l, const Context& ctx, const Auth& auth) {
    Pending p;
    cache_.Token(l, ctx, auth, [&l, got = p.got](Result<OAuthToken> r) {
      EXPECT_TRUE(l.InLoop());
      got->set_value(std::move(r));
    });
    return p;
  }
  static Result<OAuthToken> Wait(Pending& p) {
    EXPECT_EQ(p.future.wait_for(10s), std::future_status::ready);
    return p.future.get();
  }
};

// Waiters on two loops share one fetch; one that gives up leaves at once
// and alone.
TEST_P(AsyncTokenCacheTest, WaitersOnTwoLoopsShareOneFetchAndLeaveAlone) {
  endpoint_.Hold("a");
  std::vector<Pending> waiting;
  waiting.push_back(Start(loops_[0], Context(), Client("a")));
  ASSERT_TRUE(endpoint_.WaitHolding());
  for (int i = 0; i < 3; ++i) {
    for (auto& l : loops_) waiting.push_back(Start(l, Context(), Client("a")));
  }
  auto [ctx, cancel] = WithCancel(Context());
  Pending leaving = Start(loops_[1], ctx, Client("a"));
  ASSERT_TRUE(WaitForWaiters(7));
  cancel();
  Result<OAuthToken> left = Wait(leaving);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().message(), "获取令牌错误: context canceled");
  EXPECT_TRUE(WaitForWaiters(6));
  for (auto& w : waiting) EXPECT_EQ(w.future.wait_for(0s), std::future_status::timeout);

  // Expired as it arrives: still the answer of every waiter.
  OAuthToken expired = endpoint_.TokenFor("a");
  expired.expires = endpoint_.now;
  endpoint_.Release(expired);
  for (auto& w : waiting) {
    Result<OAuthToken> t = Wait(w);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->access_token, "tok-a");
  }
  EXPECT_EQ(endpoint_.Fetches("a"), 1);
  EXPECT_EQ(cache_.Waiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, AsyncTokenCacheTest, ::testing::Values(true), FormName);

// A token endpoint that hangs holds no loop: the loop's timers keep firing.
TEST_P(TokenCacheTest, AHangingEndpointBlocksNoLoop) {
  if (!GetParam()) GTEST_SKIP() << "asynchronous form only";
  AnswerTokens("", 30s);
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<Result<OAuthToken>> got;
  cache_.Token(loops_[0], ctx, OAuth(), [&](Result<OAuthToken> r) { got.set_value(std::move(r)); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  std::promise<void> ticked;
  std::function<void(int)> tick = [&](int left) {
    if (left == 0) return ticked.set_value();
    loops_[0].AddTimer(std::chrono::steady_clock::now() + 5ms, [&, left] { tick(left - 1); });
  };
  loops_[0].Post([&] { tick(5); });
  ASSERT_EQ(ticked.get_future().wait_for(10s), std::future_status::ready);
  auto answer = got.get_future();
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  Result<OAuthToken> t = answer.get();
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().message(), HasSubstr("context canceled"));
  server_.Stop();
}

INSTANTIATE_TEST_SUITE_P(Forms, TokenCacheTest, ::testing::Bool(), FormName);
INSTANTIATE_TEST_SUITE_P(Forms, FakeTokenCacheTest, ::testing::Bool(), FormName);

}  // namespace
}  // namespace quillon::bll
