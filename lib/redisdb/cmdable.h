// The Redis client facility underneath Client: connection settings and the
// typed commands shared by the single-server client (ServerClient) and the
// cluster client (ClusterClient).
//
// Each typed command is one Process call; subclasses decide where a command
// goes. Creating a client opens no connection: connections are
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

// A client that sends its commands itself (ServerClient, ClusterClient).
class Cmdable : public Client {
 public:
  StatusCmd Ping(const Context& ctx) { return ToStatusCmd(Process(ctx, Args{"PING"})); }
};

}  // namespace quillon::redisdb
