// The single-server client: pooling under concurrency, recovery after the
// server restarts, timeouts, and connection errors.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/redisdb/server_client.h"
#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

using testsupport::RedisServer;

int64_t InfoField(const RedisServer& server, const std::string& section, const std::string& field) {
  auto info = server.Command({"INFO", section});
  if (!info.ok()) return -1;
  auto pos = info->text.find(field + ":");
  if (pos == std::string::npos) return -1;
  return std::stoll(info->text.substr(pos + field.size() + 1));
}

Options ServerOptions(const RedisServer& server, int pool_size) {
  Options opts;
  opts.addrs = {server.addr()};
  opts.password = server.password();
  opts.pool_size = pool_size;
  return opts;
}

class ServerClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer("pw");
    Error err = server_->Start();
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline RedisServer* server_ = nullptr;
  Context ctx_;
};

// Eight threads share a pool of four connections; every thread reads back its
// own writes, and the server never sees more than four connections from us.
TEST_F(ServerClientTest, EightThreadsShareAPoolOfFour) {
  ServerClient client(ServerOptions(*server_, 4));
  const int64_t before = InfoField(*server_, "stats", "total_connections_received");
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "pool:" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(i);
        if (client.HSet(ctx_, key, {{"f", value}}).err) ++failures;
        auto got = client.HGet(ctx_, key, "f");
        if (got.err || got.val != value) ++failures;
        auto pipe = client.Pipeline();
        auto a = pipe->Get(ctx_, key + ":missing");
        auto b = pipe->HGet(ctx_, key, "f");
        pipe->Exec(ctx_);
        if (!IsNil(a->err) || b->val != value) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(client.OpenConnections(), 4u);
  // The INFO call itself is one more connection.
  const int64_t after = InfoField(*server_, "stats", "total_connections_received");
  EXPECT_LE(after - before - 1, 4);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// 100 000 commands (single and pipelined, hits and nil replies) keep to the
// pool's connections; destroying the client gives back every descriptor.
// Memory is checked by the AddressSanitizer build.
TEST_F(ServerClientTest, HundredThousandCommandsLeakNothing) {
  const size_t fds_before = OpenFds();
  const int64_t conns_before = InfoField(*server_, "stats", "total_connections_received");
  {
    ServerClient client(ServerOptions(*server_, 4));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string key = "leak:" + std::to_string(t);
        for (int i = 0; i < kPerThread; i += 4) {
          if (client.HSet(ctx_, key, {{"f", "v"}}).err) ++failures;
          if (client.HGet(ctx_, key, "f").val != "v") ++failures;
          if (!IsNil(client.Get(ctx_, key + ":none").err)) ++failures;
          auto pipe = client.Pipeline();
          pipe->HGet(ctx_, key, "f");
          if (pipe->Exec(ctx_).second) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(client.OpenConnections(), 4u);
    EXPECT_LE(InfoField(*server_, "clients", "connected_clients"), 5);
  }
  EXPECT_EQ(OpenFds(), fds_before);
  const int64_t conns_after = InfoField(*server_, "stats", "total_connections_received");
  EXPECT_LE(conns_after - conns_before, 4 + 2);  // the pool, plus our two INFO calls
}

// Commands issued while Close runs either succeed or fail with the closed
// error; nothing hangs or crashes, and afterwards every command is refused.
TEST_F(ServerClientTest, CloseWhileInUse) {
  ServerClient client(ServerOptions(*server_, 2));
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = client.Set(ctx_, "close:k", "v", 0);
        if (r.err && r.err.message() != "redis: client is closed") ++unexpected;
        if (r.err) return;
      }
    });
  }
  while (client.OpenConnections() == 0) std::this_thread::yield();
  EXPECT_FALSE(client.Close());
  for (auto& th : threads) th.join();
  stop = true;
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(client.Get(ctx_, "close:k").err.message(), "redis: client is closed");
  EXPECT_EQ(client.OpenConnections(), 0u);
}

// A read that outlasts the read timeout fails, and the connection that still
// owes the late reply is dropped: the next command must not receive it.
TEST_F(ServerClientTest, TimedOutConnectionIsNotReused) {
  Options opts = ServerOptions(*server_, 1);
  opts.read_timeout = std::chrono::milliseconds(200);
  ServerClient client(opts);
  ASSERT_FALSE(client.Set(ctx_, "timeout:k", "value", 0).err);
  Cmd slow = client.Process(ctx_, {"DEBUG", "SLEEP", "0.6"});
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.err.message(), "read tcp " + server_->addr() + ": i/o timeout");
  EXPECT_EQ(client.OpenConnections(), 0u);
  // Wait for the server to wake up, then the pool dials afresh.
  ASSERT_TRUE(server_->Command({"PING"}).ok());
  auto got = client.Get(ctx_, "timeout:k");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.val, "value");
}

TEST(ServerClient, ReconnectsAfterServerRestart) {
  RedisServer server;
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  ServerClient client(ServerOptions(server, 4));
  Context ctx;
  // Fill the pool with several idle connections.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) client.Set(ctx, "restart:k", "before", 0);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_GE(client.OpenConnections(), 1u);

  server.Stop();
  auto down = client.Get(ctx, "restart:k");
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err.message(), "dial tcp " + server.addr() + ": connect: connection refused");

  ASSERT_FALSE(server.Restart()) << server.last_error().message();
  // The first command after the restart already works: dead pooled
  // connections are noticed and replaced.
  auto set = client.Set(ctx, "restart:k", "after", 0);
  EXPECT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(client.Get(ctx, "restart:k").val, "after");
}

// A pooled connection that the server closed while it sat idle is replaced
// without the caller seeing an error.
TEST(ServerClient, ConnectionKilledWhileIdleIsReplaced) {
  RedisServer server;
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  ServerClient client(ServerOptions(server, 1));
  Context ctx;
  ASSERT_FALSE(client.Set(ctx, "kill:k", "v", 0).err);
  // The server drops our idle connection.
  ASSERT_TRUE(server.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).ok());
  auto got = client.Get(ctx, "kill:k");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.val, "v");
}

TEST(ServerClient, ErrorsWithoutAServer) {
  Context ctx;
  ServerClient no_addr(Options{});
  EXPECT_EQ(no_addr.Ping(ctx).err.message(), "redis: no server address configured");

  Options bad;
  bad.addrs = {"localhost"};
  EXPECT_EQ(ServerClient(bad).Ping(ctx).err.message(), "redis: invalid address \"localhost\": missing port");
}

}  // namespace
}  // namespace quillon::redisdb
