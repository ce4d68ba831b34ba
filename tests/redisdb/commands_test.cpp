// The fourteen operations through NewRedisDB against a plain server, a
// server with requirepass and a three-master cluster reached through one seed.
// Keys carry a hash tag so multi-key commands stay in one slot.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "lib/redisdb/pipeline.h"
#include "lib/redisdb/redisdb.h"
#include "tests/support/redis_fixture.h"

namespace quillon::redisdb {
namespace {

using testsupport::RedisCluster;
using testsupport::RedisServer;

enum class Backend { kServer, kServerWithPassword, kCluster };

std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kServer:
      return "Server";
    case Backend::kServerWithPassword:
      return "ServerWithPassword";
    case Backend::kCluster:
      return "Cluster";
  }
  return "Unknown";
}

// The servers and the cluster are static and are started in SetUp the first time a backend is
// used, so all tests of one backend share one process. Tests are kept apart by the per-test key
// prefix, not by fresh servers.
class ClientCommands : public testing::TestWithParam<Backend> {
 protected:
  // Runs once after the last test of the suite and stops the processes SetUp started; nothing is
  // stopped between tests.
  static void TearDownTestSuite() {
    servers_.clear();
    cluster_.reset();
  }

  void SetUp() override {
    redisdb::Config cfg;
    switch (GetParam()) {
      case Backend::kServer:
      case Backend::kServerWithPassword: {
        // Both server backends come through this branch. The password with a space, a colon and a
        // non-ASCII letter is used only for kServerWithPassword, and the client is given the same
        // string the server was started with.
        const std::string password = GetParam() == Backend::kServer ? "" : "pa ss:wörd";
        // operator[] inserts a null pointer the first time a backend is seen, so the check below
        // starts at most one server per backend for the whole suite.
        auto& server = servers_[GetParam()];
        if (!server) {
          server = std::make_unique<RedisServer>(password);
          // Start returns an error that is false on success; the ASSERT ends this test's SetUp,
          // and so the test, when the server cannot start.
          ASSERT_FALSE(server->Start()) << server->last_error().message();
        }
        cfg.addrs = {server->addr()};
        cfg.password = password;
        break;
      }
      case Backend::kCluster:
        if (!cluster_) {
          cluster_ = std::make_unique<RedisCluster>(3, "clusterpw");
          ASSERT_FALSE(cluster_->Start()) << "cluster did not start";
        }
        cfg.type = "cluster";
        // Only the second node's address is given, so the client has to find the other two masters
        // from this one seed.
        cfg.addrs = {cluster_->Addrs()[1]};
        cfg.password = "clusterpw";
        break;
    }
    cfg.pool_size = 4;
    // NewRedisDB fills client_ and cleanup_ through the out pointers; its error is false on
    // success, and the next line checks that a client was really produced.
    ASSERT_FALSE(NewRedisDB(cfg, &client_, &cleanup_));
    ASSERT_NE(client_, nullptr);
    // The "{t}" hash tag makes every key hash on "t", so multi-key Del and Exists and mixed
    // pipelines stay in one cluster slot. The test name after it keeps tests from seeing each
    // other's keys on the shared servers.
    prefix_ = std::string("{t}:") + testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }

  void TearDown() override {
    // cleanup_ is null when a test closed the client itself (CloseEndsTheClient clears it) or when
    // SetUp stopped before NewRedisDB assigned it.
    if (cleanup_) cleanup_();
  }

  std::string Key(const std::string& name) const { return prefix_ + name; }

  // Milliseconds to live, through a pipelined raw command.
  int64_t Pttl(const std::string& key) {
    // Reads the raw PTTL reply as an integer: the SET tests below expect -1 for a key without
    // expiry and a positive count otherwise. A failed command adds a non-fatal failure but still
    // returns the integer field.
    auto pipe = client_->Pipeline();
    auto cmd = pipe->Do(ctx_, {"PTTL", key});
    pipe->Exec(ctx_);
    EXPECT_FALSE(cmd->err) << cmd->err.message();
    return cmd->val.integer;
  }

  static inline std::map<Backend, std::unique_ptr<RedisServer>> servers_;
  static inline std::unique_ptr<RedisCluster> cluster_;

  Context ctx_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  std::string prefix_;
};

TEST_P(ClientCommands, SetGetAndSetNX) {
  // An expiry of 0 sets no TTL, which is why PTTL then reports -1.
  auto set = client_->Set(ctx_, Key("s"), "v1", 0);
  ASSERT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(set.val, "OK");
  EXPECT_EQ(client_->Get(ctx_, Key("s")).val, "v1");
  EXPECT_EQ(Pttl(Key("s")), -1);

  // Binary-safe values.
  const std::string binary("a\0b\r\n", 5);
  // The value holds a NUL byte and CRLF; its length of 5 is given explicitly so the NUL is not
  // taken as the end of the string.
  ASSERT_FALSE(client_->Set(ctx_, Key("bin"), binary, 0).err);
  EXPECT_EQ(client_->Get(ctx_, Key("bin")).val, binary);

  // SetNX on a key that already exists gives val false with no error and leaves the stored "v1" in
  // place, as the next checks show.
  auto nx = client_->SetNX(ctx_, Key("s"), "v2", 0);
  EXPECT_FALSE(nx.err);
  EXPECT_FALSE(nx.val);
  EXPECT_EQ(client_->Get(ctx_, Key("s")).val, "v1");
  nx = client_->SetNX(ctx_, Key("fresh"), "v", 0);
  EXPECT_FALSE(nx.err);
  EXPECT_TRUE(nx.val);
  EXPECT_EQ(Pttl(Key("fresh")), -1);

  // With an expiry: SET ... PX ... NX; refusing is not an error.
  nx = client_->SetNX(ctx_, Key("ttl"), "v", 60000);
  EXPECT_FALSE(nx.err);
  EXPECT_TRUE(nx.val);
  EXPECT_GT(Pttl(Key("ttl")), 0);
  // Pttl runs twice here; both readings must lie in (0, 60000], since the key was set with 60000
  // ms.
  EXPECT_LE(Pttl(Key("ttl")), 60000);
  // The key now exists, so this SetNX with an expiry is refused: val false, err empty.
  nx = client_->SetNX(ctx_, Key("ttl"), "other", 60000);
  EXPECT_FALSE(nx.err) << nx.err.message();
  EXPECT_FALSE(nx.val);

  // A positive expiry in milliseconds gives the key a TTL, which the next assertion checks.
  ASSERT_FALSE(client_->Set(ctx_, Key("s"), "v3", 30000).err);
  EXPECT_GT(Pttl(Key("s")), 0);
  // Zero and negative expirations mean none, and clear an earlier one.
  ASSERT_FALSE(client_->Set(ctx_, Key("s"), "v4", -5).err);
  EXPECT_EQ(Pttl(Key("s")), -1);
}

TEST_P(ClientCommands, MissingValuesGiveTheNilError) {
  // The hash exists with field "present", so the cases below separate a missing field from a
  // missing key.
  ASSERT_FALSE(client_->HSet(ctx_, Key("h"), {{"present", "1"}}).err);
  struct Case {
    const char* name;
    StringCmd cmd;
  };
  // Each command runs while the array is initialised, before the loop inspects any result.
  const Case cases[] = {
      {"Get of a missing key", client_->Get(ctx_, Key("missing"))},
      {"HGet of a missing field", client_->HGet(ctx_, Key("h"), "absent")},
      {"HGet of a missing key", client_->HGet(ctx_, Key("missing"), "present")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three cases report the same nil error, with text "redis: nil" and an empty val.
    EXPECT_TRUE(IsNil(c.cmd.err));
    EXPECT_EQ(c.cmd.err.message(), "redis: nil");
    EXPECT_EQ(c.cmd.val, "");
  }
  // An empty value is a value, not nil.
  ASSERT_FALSE(client_->HSet(ctx_, Key("h"), {{"empty", ""}}).err);
  auto empty = client_->HGet(ctx_, Key("h"), "empty");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.val, "");
}

TEST_P(ClientCommands, Hashes) {
  const std::string h = Key("h");
  // HSet returns how many fields were newly created: 2 here. In the next call only "c" is new, so
  // it returns 1.
  auto added = client_->HSet(ctx_, h, {{"a", "1"}, {"b", "2"}});
  ASSERT_FALSE(added.err) << added.err.message();
  EXPECT_EQ(added.val, 2);
  EXPECT_EQ(client_->HSet(ctx_, h, {{"b", "20"}, {"c", "3"}}).val, 1);  // only c is new
  EXPECT_EQ(client_->HGet(ctx_, h, "b").val, "20");

  auto all = client_->HGetAll(ctx_, h);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.val, (std::map<std::string, std::string>{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
  // HGetAll on a missing key gives an empty map and no error, not the nil error that Get and HGet
  // give.
  auto none = client_->HGetAll(ctx_, Key("missing"));
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.val.empty());

  // HMGet returns one optional per requested field, in request order; the absent field "zz"
  // becomes std::nullopt, not an error.
  auto many = client_->HMGet(ctx_, h, {"a", "zz", "c"});
  ASSERT_FALSE(many.err);
  ASSERT_EQ(many.val.size(), 3u);
  EXPECT_EQ(many.val[0], "1");
  EXPECT_EQ(many.val[1], std::nullopt);
  EXPECT_EQ(many.val[2], "3");

  // HMSet overwrites "a" and adds "d"; its val is a bool, not a count.
  auto mset = client_->HMSet(ctx_, h, {{"d", "4"}, {"a", "10"}});
  ASSERT_FALSE(mset.err);
  EXPECT_TRUE(mset.val);
  EXPECT_EQ(client_->HGet(ctx_, h, "a").val, "10");

  // HSetNX on an existing field is refused without an error and leaves the old value.
  auto setnx = client_->HSetNX(ctx_, h, "a", "x");
  EXPECT_FALSE(setnx.err);
  EXPECT_FALSE(setnx.val);
  setnx = client_->HSetNX(ctx_, h, "e", "5");
  EXPECT_TRUE(setnx.val);
  EXPECT_EQ(client_->HGet(ctx_, h, "e").val, "5");

  // Only fields that existed count: "a" and "b" are removed and "nope" is not, giving 2.
  auto removed = client_->HDel(ctx_, h, {"a", "b", "nope"});
  ASSERT_FALSE(removed.err);
  EXPECT_EQ(removed.val, 2);
  EXPECT_TRUE(IsNil(client_->HGet(ctx_, h, "a").err));
}

TEST_P(ClientCommands, DelAndExistsCountKeys) {
  ASSERT_FALSE(client_->Set(ctx_, Key("a"), "1", 0).err);
  ASSERT_FALSE(client_->HSet(ctx_, Key("b"), {{"f", "v"}}).err);
  // Exists counts per argument, not per distinct key: a, b and the second a give 3, and the
  // missing key gives 0.
  auto exists = client_->Exists(ctx_, {Key("a"), Key("b"), Key("missing"), Key("a")});
  ASSERT_FALSE(exists.err) << exists.err.message();
  EXPECT_EQ(exists.val, 3);  // a key named twice counts twice
  // Del counts only keys it actually deleted, so the missing key leaves the total at 2.
  auto del = client_->Del(ctx_, {Key("a"), Key("b"), Key("missing")});
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.val, 2);
  EXPECT_EQ(client_->Exists(ctx_, {Key("a"), Key("b")}).val, 0);
}

TEST_P(ClientCommands, ServerErrorsArePassedUnchanged) {
  ASSERT_FALSE(client_->Set(ctx_, Key("str"), "v", 0).err);
  const std::string wrongtype = "WRONGTYPE Operation against a key holding the wrong kind of value";
  EXPECT_EQ(client_->HGet(ctx_, Key("str"), "f").err.message(), wrongtype);
  EXPECT_EQ(client_->HSet(ctx_, Key("str"), {{"f", "v"}}).err.message(), wrongtype);
  // Del with an empty list still reaches the server as a bare DEL, whose argument error comes back
  // word for word.
  auto no_args = client_->Del(ctx_, {});
  EXPECT_EQ(no_args.err.message(), "ERR wrong number of arguments for 'del' command");
}

TEST_P(ClientCommands, PipelineSendsABatchAndFillsEveryResult) {
  auto pipe = client_->Pipeline();
  auto set = pipe->Set(ctx_, Key("p"), "1", 0);
  auto get = pipe->Get(ctx_, Key("p"));
  auto missing = pipe->Get(ctx_, Key("missing"));
  auto hset = pipe->HSet(ctx_, Key("ph"), {{"f", "v"}});
  auto hmget = pipe->HMGet(ctx_, Key("ph"), {"f", "g"});
  auto hgetall = pipe->HGetAll(ctx_, Key("ph"));
  auto wrong = pipe->HGet(ctx_, Key("p"), "f");
  // Len counts queued commands. Exec sends them all and empties the queue, which the check after
  // it confirms.
  EXPECT_EQ(pipe->Len(), 7u);
  // Exec returns every result in queue order plus the first error among them; each handle returned
  // while queueing is filled as well.
  auto [results, first] = pipe->Exec(ctx_);
  EXPECT_EQ(pipe->Len(), 0u);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_TRUE(IsNil(first));  // the nil of the first missing GET comes first
  EXPECT_EQ(set->val, "OK");
  EXPECT_EQ(get->val, "1");
  EXPECT_TRUE(IsNil(missing->err));
  EXPECT_EQ(hset->val, 1);
  ASSERT_EQ(hmget->val.size(), 2u);
  EXPECT_EQ(hmget->val[0], "v");
  EXPECT_EQ(hmget->val[1], std::nullopt);
  EXPECT_EQ(hgetall->val.at("f"), "v");
  // rfind(prefix, 0) == 0 tests only that the message starts with WRONGTYPE.
  EXPECT_EQ(wrong->err.message().rfind("WRONGTYPE", 0), 0u);
  // results[1] is the queued GET; its raw reply string matches the typed handle's value.
  EXPECT_EQ(results[1].val.str, "1");

  // An empty pipeline sends nothing and fails nothing.
  auto [none, none_err] = pipe->Exec(ctx_);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none_err);
}

TEST_P(ClientCommands, TxPipelineRunsAsOneTransaction) {
  // Commands queued here run as one transaction on Exec.
  auto tx = client_->TxPipeline();
  auto set = tx->Set(ctx_, Key("x"), "1", 0);
  // INCR on the "1" just set makes 2, read back through the raw reply's integer.
  auto incr = tx->Do(ctx_, {"INCR", Key("x")});
  auto wrong = tx->HGet(ctx_, Key("x"), "f");  // fails at EXEC time only
  auto get = tx->Get(ctx_, Key("x"));
  // A command failing at EXEC time does not stop the others: the GET after the failed HGet still
  // sees "2".
  auto [results, first] = tx->Exec(ctx_);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(set->val, "OK");
  EXPECT_EQ(incr->val.integer, 2);
  EXPECT_EQ(wrong->err.message().rfind("WRONGTYPE", 0), 0u);
  EXPECT_EQ(get->val, "2");
  // The HGet is the only failing command, so its error is the one Exec reports as first.
  EXPECT_EQ(first.message(), wrong->err.message());

  // A command refused while queueing aborts the whole transaction.
  auto aborted = client_->TxPipeline();
  auto s = aborted->Set(ctx_, Key("x"), "100", 0);
  // SET with a key but no value is refused while queueing, so the whole transaction is discarded.
  auto bad = aborted->Do(ctx_, {"SET", Key("x")});
  auto [aborted_results, aborted_err] = aborted->Exec(ctx_);
  EXPECT_EQ(bad->err.message(), "ERR wrong number of arguments for 'set' command");
  // Commands queued before the refused one receive an EXECABORT error instead of running.
  EXPECT_EQ(s->err.message().rfind("EXECABORT", 0), 0u) << s->err.message();
  EXPECT_TRUE(aborted_err);
  // The value is still the "2" of the first transaction, which shows that SET to 100 was never
  // applied.
  EXPECT_EQ(client_->Get(ctx_, Key("x")).val, "2");
}

TEST_P(ClientCommands, CloseEndsTheClient) {
  ASSERT_FALSE(client_->Set(ctx_, Key("c"), "v", 0).err);
  // The first Close succeeds; every later command, pipeline Exec and Close on this client fails
  // with the closed error.
  EXPECT_FALSE(client_->Close());
  EXPECT_EQ(client_->Get(ctx_, Key("c")).err.message(), "redis: client is closed");
  EXPECT_EQ(client_->HGet(ctx_, Key("c"), "f").err.message(), "redis: client is closed");
  auto pipe = client_->Pipeline();
  pipe->Get(ctx_, Key("c"));
  EXPECT_EQ(pipe->Exec(ctx_).second.message(), "redis: client is closed");
  EXPECT_EQ(client_->Close().message(), "redis: client is closed");
  // Cleared so that TearDown does not close the already closed client a second time.
  cleanup_ = nullptr;
}

// Every TEST_P above runs once per backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, ClientCommands,
                         testing::Values(Backend::kServer, Backend::kServerWithPassword, Backend::kCluster),
                         BackendName);

}  // namespace
}  // namespace quillon::redisdb
