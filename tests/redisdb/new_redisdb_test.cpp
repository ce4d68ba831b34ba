// NewRedisDB: choice of implementation, connection check, settings and the
// clean-up function.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/redisdb/redis_client.h"
#include "lib/redisdb/redisdb.h"
#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

using testsupport::RedisCluster;
using testsupport::RedisServer;

// Builds a Config from type, addresses and password, leaving every other field at its default.
redisdb::Config Settings(std::string type, std::vector<std::string> addrs, std::string password = "") {
  redisdb::Config cfg;
  cfg.type = std::move(type);
  cfg.addrs = std::move(addrs);
  cfg.password = std::move(password);
  return cfg;
}

// Returns the connected_clients count from INFO clients, or -1 when the command fails. The 18
// skipped characters are the length of "connected_clients:", and the INFO connection itself is
// part of the count.
int64_t ConnectedClients(const RedisServer& server) {
  auto info = server.Command({"INFO", "clients"});
  if (!info.ok()) return -1;
  auto pos = info->text.find("connected_clients:");
  return std::stoll(info->text.substr(pos + 18));
}

// Collects each logged write under a mutex; lines() returns a copy, so the test can read it while
// logging may still happen.
class CapturingWriter : public logger::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(data);
    return Error();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class NewRedisDBTest : public testing::Test {
 protected:
  // One server with password "secret" and one three-master cluster without a password are shared
  // by every test; TearDownTestSuite deletes both.
  static void SetUpTestSuite() {
    server_ = new RedisServer("secret");
    cluster_ = new RedisCluster(3);
    Error err = server_->Start();
    ASSERT_FALSE(err) << err.message();
    err = cluster_->Start();
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }
  static inline RedisServer* server_ = nullptr;
  static inline RedisCluster* cluster_ = nullptr;
};

TEST_F(NewRedisDBTest, TypeChoosesTheImplementation) {
  struct Case {
    std::string type;
    bool cluster;
  };
  // Only "cluster" in any letter case selects the cluster client. Empty, "single", "clusters", a
  // leading space and "sentinel" all give the single-server client.
  const Case cases[] = {
      {"cluster", true}, {"Cluster", true},   {"CLUSTER", true},   {"", false},
      {"single", false}, {"clusters", false}, {" cluster", false}, {"sentinel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Type \"" + c.type + "\"");
    // Cluster cases connect to the passwordless cluster; the others connect to the password server
    // with "secret".
    auto cfg = c.cluster ? Settings(c.type, {cluster_->Addrs()[0]}) : Settings(c.type, {server_->addr()}, "secret");
    std::shared_ptr<Client> client;
    std::function<void()> cleanup;
    Error err = NewRedisDB(cfg, &client, &cleanup);
    ASSERT_FALSE(err) << err.message();
    // Exactly one of the two casts succeeds, which shows the concrete type NewRedisDB built.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(client.get()) != nullptr, c.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(client.get()) != nullptr, !c.cluster);
    EXPECT_FALSE(client->Set(Context(), "{t}:type", "v", 0).err);
    cleanup();
  }
}

TEST_F(NewRedisDBTest, SingleServerUsesOnlyTheFirstAddress) {
  RedisServer second;
  RedisServer third;
  ASSERT_FALSE(second.Start());
  ASSERT_FALSE(third.Start());
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  ASSERT_FALSE(NewRedisDB(Settings("", {server_->addr(), second.addr(), third.addr()}, "secret"), &client, &cleanup));
  ASSERT_FALSE(client->Set(Context(), "first", "v", 0).err);
  // Only the INFO connection itself is counted on the other two.
  EXPECT_EQ(ConnectedClients(second), 1);
  EXPECT_EQ(ConnectedClients(third), 1);
  // At least two: the client's pooled connection plus the INFO connection.
  EXPECT_GE(ConnectedClients(*server_), 2);
  cleanup();
}

TEST_F(NewRedisDBTest, ConnectionCheckFailuresAreReturnedUnchanged) {
  // The probe server is destroyed when the lambda returns, so its port is left free and
  // connections to it are refused.
  auto free_port = [] {
    RedisServer probe;  // a port that was just in use and is free again
    EXPECT_FALSE(probe.Start());
    return probe.port();
  }();
  const std::string dead = "127.0.0.1:" + std::to_string(free_port);
  struct Case {
    const char* name;
    redisdb::Config cfg;
    std::string prefix;  // of the error text
  };
  const Case cases[] = {
      {"wrong password", Settings("", {server_->addr()}, "wrong"), "WRONGPASS invalid username-password pair"},
      {"missing password", Settings("", {server_->addr()}), "NOAUTH Authentication required."},
      {"password for a server without one", Settings("cluster", {cluster_->Addrs()[0]}, "x"), "ERR AUTH"},
      {"unreachable server", Settings("", {dead}), "dial tcp " + dead + ": connect: connection refused"},
      {"unreachable cluster", Settings("cluster", {dead}), "dial tcp " + dead + ": connect: connection refused"},
      {"cluster type on a plain server", Settings("cluster", {server_->addr()}, "secret"),
       "ERR This instance has cluster support disabled"},
      {"no addresses", Settings("", {}), "redis: no server address configured"},
      {"no cluster addresses", Settings("CLUSTER", {}), "redis: no cluster address configured"},
      {"addresses unset", redisdb::Config{}, "redis: no server address configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Client> client;
    std::function<void()> cleanup;
    Error err = NewRedisDB(c.cfg, &client, &cleanup);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    // On failure no client is returned, yet a cleanup function is still provided and must be
    // callable.
    EXPECT_EQ(client, nullptr);
    ASSERT_TRUE(cleanup);
    cleanup();  // releases whatever was built; safe in every case
  }
}

TEST_F(NewRedisDBTest, ClusterReachedThroughOneSeed) {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  // Only the third node is given as the seed.
  ASSERT_FALSE(NewRedisDB(Settings("cluster", {cluster_->Addrs()[2]}), &client, &cleanup));
  // Keys in many slots: all three masters get some.
  Context ctx;
  // These keys carry no hash tag, so they spread over many slots and so over all three masters.
  for (int i = 0; i < 30; ++i) {
    const std::string key = "seed:" + std::to_string(i);
    ASSERT_FALSE(client->HSet(ctx, key, {{"f", key}}).err);
    EXPECT_EQ(client->HGet(ctx, key, "f").val, key);
  }
  for (size_t n = 0; n < cluster_->size(); ++n) {
    auto size = cluster_->node(n).Command({"DBSIZE"});
    ASSERT_TRUE(size.ok());
    EXPECT_GT(std::stoi(size->text), 0) << "node " << n;
  }
  cleanup();
}

TEST_F(NewRedisDBTest, SettingsFromTheConfiguration) {
  struct Case {
    int64_t pool_size;
    int want;
  };
  // Pool sizes pass through only when usable: 7 stays 7, while -3 and 2^40 (1099511627776, beyond
  // an int) become 0.
  const Case cases[] = {{0, 0}, {7, 7}, {-3, 0}, {int64_t{1} << 40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool_size);
    auto cfg = Settings("", {"a:1", "b:2"}, "pw");
    cfg.pool_size = c.pool_size;
    Options opts = OptionsFromConfig(cfg);
    EXPECT_EQ(opts.pool_size, c.want);
    EXPECT_EQ(opts.addrs, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(opts.password, "pw");
    // The dial, read and write timeouts are 10 s whatever the configuration holds.
    EXPECT_EQ(opts.dial_timeout, std::chrono::seconds(10));
    EXPECT_EQ(opts.read_timeout, std::chrono::seconds(10));
    EXPECT_EQ(opts.write_timeout, std::chrono::seconds(10));
  }
}

TEST_F(NewRedisDBTest, CleanupClosesAndLogsAFailedClose) {
  auto writer = std::make_shared<CapturingWriter>();
  // Logger output goes to the capturing writer until it is reset below.
  logger::SetOutput(writer);
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  ASSERT_FALSE(NewRedisDB(Settings("", {server_->addr()}, "secret"), &client, &cleanup));
  ASSERT_FALSE(client->Set(Context(), "cleanup", "v", 0).err);
  cleanup();
  // The first cleanup closes the client without logging anything.
  EXPECT_TRUE(writer->lines().empty());
  EXPECT_EQ(client->Get(Context(), "cleanup").err.message(), "redis: client is closed");
  cleanup();  // closing again fails, which is logged, not thrown
  logger::SetOutput(nullptr);
  auto lines = writer->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The second close's error is logged once, with the closed-client message inside the line.
  EXPECT_NE(lines[0].find("redis close error: redis: client is closed"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quillon::redisdb
