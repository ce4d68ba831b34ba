/*
 * Checks KeySlot against fixed cases and against the answers of a cluster-mode redis-server to
 * CLUSTER KEYSLOT.
 */
#include "lib/redisdb/slot.h"

#include <gtest/gtest.h>

#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

TEST(KeySlot, CrcAndHashTags) {
  struct Case {
    const char* name;
    std::string key;
    int slot;
  };
  // The cases pin the hash-tag rule: the text between the first '{' and the first '}' after it is
  // hashed when it is non-empty, and an empty tag or an unclosed brace hashes the whole key. So
  // "foo{{bar}}zap" hashes "{bar".
  const Case cases[] = {
      {"crc16 check value", "123456789", 0x31C3 % kSlotCount},
      {"plain key", "foo", 12182},
      {"empty key", "", 0},
      {"tag hashes only the tag", "{user1000}.following", KeySlot("user1000")},
      {"first tag wins", "foo{bar}{zap}", KeySlot("bar")},
      {"empty tag hashes whole key", "foo{}{bar}", static_cast<int>(Crc16("foo{}{bar}") % kSlotCount)},
      {"tag up to first close", "foo{{bar}}zap", KeySlot("{bar")},
      {"unclosed brace hashes whole key", "foo{bar", static_cast<int>(Crc16("foo{bar") % kSlotCount)},
      {"binary key", std::string("a\0b", 3), static_cast<int>(Crc16(std::string("a\0b", 3)) % kSlotCount)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
}

TEST(KeySlot, AgreesWithServer) {
  // The server runs in cluster mode so that it answers CLUSTER KEYSLOT. Start returns an error
  // value that tests false on success.
  testsupport::RedisServer server(testsupport::RedisServer::Options{.password = "", .cluster = true, .extra_args = {}});
  ASSERT_FALSE(server.Start()) << server.last_error().message();
  for (std::string key : {"a", "token:project-1", "{t}:x", "foo{}{bar}", "foo{{bar}}zap", "\xff\xfe{\x01}"}) {
    auto reply = server.Command({"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(KeySlot(key), std::stoi(reply->text)) << key;
  }
}

}  // namespace
}  // namespace quillon::redisdb
