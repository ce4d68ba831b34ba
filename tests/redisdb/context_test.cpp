// Commands honour their context: a stalled server holds a caller no longer
// than its deadline, a cancelled caller returns at once, and one stuck
// connection does not hold the callers on the pool's other connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/redisdb/server_client.h"
#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using Clock = std::chrono::steady_clock;

Options PoolOf(const RedisServer& server, int size) {
  Options opts;
  opts.addrs = {server.addr()};
  opts.pool_size = size;
  return opts;
}

// Stops the server process for the scope of one test (SIGSTOP / SIGCONT), so
// that it accepts connections but never answers.
class Freeze {
 public:
  explicit Freeze(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Freeze() { Thaw(); }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST(RedisContext, StalledServerHoldsNoCallerPastItsDeadline) {
  RedisServer server;
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  ServerClient client(PoolOf(server, 2));
  ASSERT_FALSE(client.Set(Context(), "{t}:k", "v", 0).err);

  Freeze freeze(server.pid());
  // Four callers on a pool of two: two wait on the silent server, two for a
  // connection. Each is bounded by its own 300 ms, not by the others.
  const auto start = Clock::now();
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return client.Get(WithTimeout(Context(), 300ms), "{t}:k").err; }));
  }
  for (auto& call : calls) {
    Error err = call.get();
    EXPECT_TRUE(err.Is(kDeadlineExceededKind)) << err.message();
  }
  EXPECT_LT(Clock::now() - start, 1s);

  // A caller without a deadline returns as soon as it is cancelled.
  auto [ctx, cancel] = WithCancel(Context());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return client.Get(ctx, "{t}:k").err; });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "returned before the cancellation";
  const auto cancelled_at = Clock::now();
  cancel();
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 500ms);
  EXPECT_TRUE(pending.get().Is(kCanceledKind));

  // The interrupted connections owe replies; none of them is reused.
  freeze.Thaw();
  for (int i = 0; i < 4; ++i) {
    auto got = client.Get(WithTimeout(Context(), 5s), "{t}:k");
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.val, "v");
  }
  EXPECT_LE(client.OpenConnections(), 2u);
}

// A command that is already out of time is not sent at all.
TEST(RedisContext, DoneContextFailsBeforeAnyIo) {
  RedisServer server;
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  ServerClient client(PoolOf(server, 1));
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(client.Set(cancelled, "{t}:never", "v", 0).err.Is(kCanceledKind));
  auto pipe = client.TxPipeline();
  pipe->Set(cancelled, "{t}:never", "v", 0);
  EXPECT_TRUE(pipe->Exec(cancelled).second.Is(kCanceledKind));
  Context expired = WithDeadline(Context(), Clock::now() - 1ms);
  EXPECT_TRUE(client.Set(expired, "{t}:never", "v", 0).err.Is(kDeadlineExceededKind));
  EXPECT_EQ(server.Command({"EXISTS", "{t}:never"})->text, "0");
}

// One connection blocked in the server (BLPOP) holds only its own caller:
// the other connection of the pool keeps serving, and the blocked caller
// leaves at its deadline.
TEST(RedisContext, BlockedConnectionDoesNotHoldTheOthers) {
  RedisServer server;
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  ServerClient client(PoolOf(server, 2));
  ASSERT_FALSE(client.Set(Context(), "{t}:other", "x", 0).err);

  std::atomic<bool> blocked_done{false};
  const auto start = Clock::now();
  auto blocked = std::async(std::launch::async, [&] {
    Cmd c = client.Process(WithTimeout(Context(), 400ms), {"BLPOP", "{t}:empty", "0"});
    blocked_done = true;
    return c.err;
  });
  int served = 0;
  while (!blocked_done && Clock::now() - start < 2s) {
    auto got = client.Get(WithTimeout(Context(), 1s), "{t}:other");
    if (blocked_done) break;
    ASSERT_FALSE(got.err) << got.err.message();
    ++served;
    std::this_thread::sleep_for(10ms);
  }
  Error err = blocked.get();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(err.Is(kDeadlineExceededKind)) << err.message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1s);
  EXPECT_GT(served, 5);
}

}  // namespace
}  // namespace quillon::redisdb
