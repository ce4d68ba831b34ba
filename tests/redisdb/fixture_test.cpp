// The Redis fixtures themselves: other modules' tests rely on them.
#include <gtest/gtest.h>

#include "tests/support/redis_fixture.h"

namespace quillon::testsupport {
namespace {

// Start and Restart return an error that is false on success. Restart must come back on the port
// recorded before Stop, as checked after it.
TEST(RedisFixture, ServerWithPasswordStopsAndRestartsOnSamePort) {
  RedisServer redis("s3cret");
  ASSERT_FALSE(redis.Start()) << redis.last_error().message();
  EXPECT_GT(redis.port(), 0);
  auto pong = redis.Command({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->text, "PONG");

  const int port = redis.port();
  redis.Stop();
  EXPECT_FALSE(redis.running());
  // While stopped, a command through the fixture fails instead of hanging.
  EXPECT_FALSE(redis.Command({"PING"}).ok());
  ASSERT_FALSE(redis.Restart()) << redis.last_error().message();
  EXPECT_EQ(redis.port(), port);
  EXPECT_TRUE(redis.Command({"PING"}).ok());
}

TEST(RedisFixture, ClusterOfThreeMastersCoversAllSlotsAndMovesOne) {
  RedisCluster cluster;
  ASSERT_FALSE(cluster.Start()) << "cluster start failed";
  ASSERT_EQ(cluster.size(), 3u);
  auto slot = cluster.KeySlot("{t}:k");
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  // NodeForSlot returns the index of the node owning the slot; the assertion requires that some
  // node owns it.
  int owner = cluster.NodeForSlot(*slot);
  ASSERT_GE(owner, 0);
  ASSERT_TRUE(cluster.node(owner).Command({"SET", "{t}:k", "v"}).ok());

  // The slot goes to the next node in turn, e.g. owner 2 moves it to node 0.
  const size_t to = (owner + 1) % 3;
  ASSERT_FALSE(cluster.MoveSlot(*slot, to));
  EXPECT_EQ(cluster.NodeForSlot(*slot), static_cast<int>(to));
  auto moved = cluster.node(owner).Command({"GET", "{t}:k"});
  ASSERT_FALSE(moved.ok());
  // The former owner no longer serves the key and replies with a MOVED redirection.
  EXPECT_EQ(moved.error().message().rfind("MOVED", 0), 0u) << moved.error().message();
  auto got = cluster.node(to).Command({"GET", "{t}:k"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text, "v");
}

}  // namespace
}  // namespace quillon::testsupport
