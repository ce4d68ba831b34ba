// The Redis client facility underneath Client: connection settings and the
// typed commands shared by the single-server client (ServerClient) and the
// cluster client (ClusterClient).
//
// A Cmdable turns each typed command into one Process call; subclasses decide
// where a command goes. Creating a client opens no connection: connections are
// dialled on demand, kept in a pool and dropped when they break, so a client
// reconnects by itself after the server comes back. Thread-safe. Pipelines
// must not outlive the client that made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/redisdb/client.h"
#include "lib/redisdb/pipeline.h"
#include "lib/redisdb/reply.h"

namespace quillon::redisdb {

struct Options {
  // "host:port" ("[v6]:port" for IPv6). A single server uses the first entry;
  // a cluster uses all of them as seed nodes.
  std::vector<std::string> addrs;
  std::string password;  // empty: no AUTH
  // Connections per server; 0 or less: 10 per CPU core.
  int pool_size = 0;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  // Longest wait for a free pooled connection; 0: read_timeout + 1 s.
  std::chrono::milliseconds pool_timeout{0};
  // Cluster: redirections (MOVED, ASK) followed for one command.
  int max_redirects = 5;
};

class Cmdable {
 public:
  virtual ~Cmdable() = default;

  // Sends one command and waits for its reply.
  virtual Cmd Process(const Context& ctx, Args args) = 0;
  // Sends commands in one batch; tx wraps them in MULTI/EXEC. One result per
  // command, in order.
  virtual std::vector<Cmd> ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) = 0;
  // Ends every connection; later commands fail with "redis: client is closed".
  // Closing twice gives that error too.
  virtual Error Close() = 0;

  StatusCmd Ping(const Context& ctx);
  IntCmd Del(const Context& ctx, const std::vector<std::string>& keys);
  IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys);
  StringCmd Get(const Context& ctx, std::string_view key);
  IntCmd HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  StringCmd HGet(const Context& ctx, std::string_view key, std::string_view field);
  StringStringMapCmd HGetAll(const Context& ctx, std::string_view key);
  SliceCmd HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  BoolCmd HMSet(const Context& ctx, std::string_view key,
                const std::vector<std::pair<std::string, std::string>>& values);
  IntCmd HSet(const Context& ctx, std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);
  BoolCmd HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value);
  std::unique_ptr<Pipeliner> Pipeline();
  // expiration_ms > 0 sets an expiry; 0 or less: none.
  StatusCmd Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms);
  BoolCmd SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms);
  std::unique_ptr<Pipeliner> TxPipeline();
};

}  // namespace quillon::redisdb
