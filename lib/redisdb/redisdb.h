// NewRedisDB: the Redis connection of the service, built from its settings
// and checked with PING.
//
// Type "CLUSTER" in any letter case selects the cluster client with every
// address as a seed; anything else selects the single-server client on the
// first address. Password, pool size (0: the client's default) and 10-second
// dial, read and write timeouts are applied. Thread-safe: the resulting
// Client is meant to be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/common/error.h"
#include "lib/redisdb/client.h"
#include "lib/redisdb/cmdable.h"

namespace quillon::redisdb {

struct Config {
  std::string type;  // "CLUSTER" in any case: the cluster client
  std::vector<std::string> addrs;
  std::string password;
  int64_t pool_size = 0;  // 0 or out of range: the client's default
};

// The client settings that NewRedisDB derives from cfg.
Options OptionsFromConfig(const Config& cfg);

// The address errors NewRedisDB would meet, found without connecting: no
// address configured, or one that is not host:port.
Error CheckAddresses(const Config& cfg);

// On success *out is the client and *cleanup closes it (logging
// "redis close error: %s" when closing fails). When PING fails *out is null,
// *cleanup still releases the client, and the PING error is returned
// unchanged. An empty address list is an error; *cleanup is then a no-op.
Error NewRedisDB(Config cfg, std::shared_ptr<Client>* out, std::function<void()>* cleanup);

}  // namespace quillon::redisdb
