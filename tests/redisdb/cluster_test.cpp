// The cluster client against a real three-master cluster: routing through one
// seed, redirections after slot migrations, cross-slot errors and pipelines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "lib/redisdb/cluster_client.h"
#include "lib/redisdb/slot.h"
#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

using testsupport::RedisCluster;

class ClusterClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new RedisCluster(3);
    Error err = cluster_->Start();
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // A client that knows only one seed node.
  static Options SeedOptions(size_t seed) {
    Options opts;
    opts.addrs = {cluster_->node(seed).addr()};
    opts.pool_size = 2;
    return opts;
  }

  // A key whose slot is served by node i.
  static std::string KeyOnNode(size_t i, const std::string& base) {
    for (int n = 0;; ++n) {
      std::string key = base + ":" + std::to_string(n);
      if (cluster_->NodeForSlot(KeySlot(key)) == static_cast<int>(i)) return key;
    }
  }

  static inline RedisCluster* cluster_ = nullptr;
  Context ctx_;
};

TEST_F(ClusterClientTest, OneSeedReachesEveryNode) {
  ClusterClient client(SeedOptions(2));
  std::vector<std::string> keys;
  for (size_t i = 0; i < cluster_->size(); ++i) keys.push_back(KeyOnNode(i, "route"));
  for (const auto& k : keys) {
    auto set = client.Set(ctx_, k, "v:" + k, 0);
    ASSERT_FALSE(set.err) << k << ": " << set.err.message();
  }
  // Each key landed on the node that serves it, without a single redirection.
  for (size_t i = 0; i < keys.size(); ++i) {
    auto direct = cluster_->node(i).Command({"GET", keys[i]});
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    EXPECT_EQ(direct->text, "v:" + keys[i]);
    EXPECT_EQ(client.Get(ctx_, keys[i]).val, "v:" + keys[i]);
  }
  EXPECT_EQ(client.stats().moved, 0u);
  EXPECT_EQ(client.OpenConnections().size(), 3u);
}

TEST_F(ClusterClientTest, CrossSlotErrorIsTheServers) {
  ClusterClient client(SeedOptions(0));
  const std::string a = KeyOnNode(0, "cross");
  std::string b = "cross-other";
  while (KeySlot(b) == KeySlot(a)) b += "x";
  auto del = client.Del(ctx_, {a, b});
  EXPECT_EQ(del.err.message(), "CROSSSLOT Keys in request don't hash to the same slot");
  // Same slot through a hash tag: fine.
  auto ok = client.Exists(ctx_, {"{tag}:1", "{tag}:2"});
  EXPECT_FALSE(ok.err) << ok.err.message();
}

TEST_F(ClusterClientTest, MovedAfterMigrationIsFollowedAndTheMapRefreshed) {
  ClusterClient client(SeedOptions(0));
  const std::string key = KeyOnNode(0, "moved");
  ASSERT_FALSE(client.HSet(ctx_, key, {{"f", "v"}}).err);
  const auto loads = client.stats().reloads;

  const int slot = KeySlot(key);
  ASSERT_FALSE(cluster_->MoveSlot(slot, 1));

  auto got = client.HGet(ctx_, key, "f");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.val, "v");
  EXPECT_EQ(client.stats().moved, 1u);

  // The next commands go straight to the new owner, and the map is reloaded.
  EXPECT_EQ(client.HGet(ctx_, key, "f").val, "v");
  EXPECT_EQ(client.HGet(ctx_, key, "f").val, "v");
  EXPECT_EQ(client.stats().moved, 1u);
  EXPECT_GT(client.stats().reloads, loads);

  // A transaction on the moved slot from a client with the old map is resent
  // to the new owner as a whole.
  ClusterClient stale(SeedOptions(2));
  ASSERT_FALSE(stale.ReloadSlots());
  ASSERT_FALSE(cluster_->MoveSlot(slot, 2));
  auto tx = stale.TxPipeline();
  auto set = tx->HSet(ctx_, key, {{"g", "w"}});
  auto read = tx->HGet(ctx_, key, "f");
  auto [results, err] = tx->Exec(ctx_);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(set->val, 1);
  EXPECT_EQ(read->val, "v");
  EXPECT_EQ(stale.stats().moved, 1u);
}

TEST_F(ClusterClientTest, AskDuringMigrationIsFollowed) {
  ClusterClient client(SeedOptions(0));
  const std::string moved_key = "{ask}:moved";
  const std::string staying_key = "{ask}:staying";
  const int slot = KeySlot(moved_key);
  const int from = cluster_->NodeForSlot(slot);
  ASSERT_GE(from, 0);
  const size_t to = (from + 1) % cluster_->size();
  ASSERT_FALSE(client.Set(ctx_, moved_key, "m", 0).err);
  ASSERT_FALSE(client.Set(ctx_, staying_key, "s", 0).err);

  auto from_id = cluster_->NodeId(from);
  auto to_id = cluster_->NodeId(to);
  ASSERT_TRUE(from_id.ok() && to_id.ok());
  auto& src = cluster_->node(from);
  auto& dst = cluster_->node(to);
  const std::string s = std::to_string(slot);
  ASSERT_TRUE(dst.Command({"CLUSTER", "SETSLOT", s, "IMPORTING", *from_id}).ok());
  ASSERT_TRUE(src.Command({"CLUSTER", "SETSLOT", s, "MIGRATING", *to_id}).ok());
  auto migrated = src.Command({"MIGRATE", dst.host(), std::to_string(dst.port()), moved_key, "0", "5000"});
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();

  // Half-way: one key already on the target (ASK), one still on the source.
  auto m = client.Get(ctx_, moved_key);
  EXPECT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.val, "m");
  EXPECT_EQ(client.Get(ctx_, staying_key).val, "s");
  EXPECT_EQ(client.stats().asked, 1u);
  EXPECT_EQ(client.stats().moved, 0u);  // ASK does not change the map

  // Finish the migration so the other tests see a stable cluster.
  ASSERT_FALSE(cluster_->MoveSlot(slot, to));
  EXPECT_EQ(client.Get(ctx_, staying_key).val, "s");
  EXPECT_EQ(client.stats().moved, 1u);
}

TEST_F(ClusterClientTest, PipelinesSpanNodes) {
  ClusterClient client(SeedOptions(1));
  std::vector<std::string> keys;
  for (size_t i = 0; i < cluster_->size(); ++i) keys.push_back(KeyOnNode(i, "pipe"));

  auto pipe = client.Pipeline();
  for (const auto& k : keys) pipe->Set(ctx_, k, k, 0);
  std::vector<std::shared_ptr<StringCmd>> gets;
  for (const auto& k : keys) gets.push_back(pipe->Get(ctx_, k));
  auto [results, err] = pipe->Exec(ctx_);
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(results.size(), keys.size() * 2);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(gets[i]->val, keys[i]);

  // A transaction pipeline becomes one MULTI/EXEC per slot.
  auto tx = client.TxPipeline();
  std::vector<std::shared_ptr<IntCmd>> incrs;
  for (const auto& k : keys) {
    tx->Del(ctx_, {k});
    tx->Do(ctx_, {"INCRBY", k, "5"});
  }
  auto [tx_results, tx_err] = tx->Exec(ctx_);
  EXPECT_FALSE(tx_err) << tx_err.message();
  ASSERT_EQ(tx_results.size(), keys.size() * 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(tx_results[2 * i].val.integer, 1);
    EXPECT_EQ(tx_results[2 * i + 1].val.integer, 5);
  }
}

// A node that stops answering holds only the commands routed to it, and
// those no longer than their deadline.
TEST_F(ClusterClientTest, StalledNodeHoldsOnlyItsCallersUntilTheirDeadline) {
  ClusterClient client(SeedOptions(0));
  const std::string stalled_key = KeyOnNode(1, "stall");
  const std::string live_key = KeyOnNode(0, "stall");
  ASSERT_FALSE(client.Set(ctx_, stalled_key, "s", 0).err);
  ASSERT_FALSE(client.Set(ctx_, live_key, "l", 0).err);

  const pid_t pid = cluster_->node(1).pid();
  ::kill(pid, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = std::async(std::launch::async, [&] {
    return client.Get(WithTimeout(Context(), std::chrono::milliseconds(300)), stalled_key).err;
  });
  auto live = client.Get(WithTimeout(Context(), std::chrono::seconds(2)), live_key);
  const Error err = stalled.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);

  EXPECT_FALSE(live.err) << live.err.message();
  EXPECT_EQ(live.val, "l");
  EXPECT_TRUE(err.Is(kDeadlineExceededKind)) << err.message();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(client.Get(WithTimeout(Context(), std::chrono::seconds(5)), stalled_key).val, "s");
}

// A reloaded slot map drops the pools of addresses it does not list: here a
// seed that is a cluster node outside the cluster (it serves no slots).
TEST_F(ClusterClientTest, PoolsOfNodesOutsideTheMapAreDropped) {
  testsupport::RedisServer::Options lone_opts;
  lone_opts.cluster = true;
  testsupport::RedisServer lone(lone_opts);
  ASSERT_FALSE(lone.Start()) << lone.last_error().message();

  Options opts = SeedOptions(0);
  opts.addrs = {lone.addr()};
  EXPECT_EQ(ClusterClient(opts).ReloadSlots().message(), "redis: cluster at " + lone.addr() + " serves no slots");
  opts.addrs = {lone.addr(), cluster_->node(0).addr()};
  ClusterClient client(opts);
  ASSERT_FALSE(client.ReloadSlots());
  for (size_t i = 0; i < cluster_->size(); ++i) ASSERT_FALSE(client.Set(ctx_, KeyOnNode(i, "prune"), "v", 0).err);

  auto open = client.OpenConnections();
  EXPECT_EQ(open.count(lone.addr()), 0u);
  EXPECT_EQ(open.size(), cluster_->size());
  // The node's connection was closed, not just forgotten.
  auto clients = lone.Command({"CLIENT", "LIST"});
  ASSERT_TRUE(clients.ok());
  size_t lines = 0;
  for (char c : clients->text) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << clients->text;  // only the CLIENT LIST connection itself
}

TEST(ClusterClient, UnreachableSeedsAndClose) {
  Context ctx;
  Options none;
  EXPECT_EQ(ClusterClient(none).Ping(ctx).err.message(), "redis: cluster has no seed address configured");

  Options dead;
  dead.addrs = {"127.0.0.1:1"};
  ClusterClient client(dead);
  EXPECT_EQ(client.Ping(ctx).err.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(client.Close());
  EXPECT_EQ(client.Get(ctx, "k").err.message(), "redis: client is closed");
}

}  // namespace
}  // namespace quillon::redisdb
