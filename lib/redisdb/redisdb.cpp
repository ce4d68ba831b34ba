/*
 * Turns configuration into client Options, checks configured addresses, and builds a single-server
 * or cluster client. NewRedisDB chooses the kind from cfg.type without regard to case, wraps the
 * client, and pings once so a bad address or password fails at start-up. The cleanup that closes
 * the client is installed before the ping, so it is set even when an error is returned.
 */
#include "lib/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/common/ascii.h"
#include "lib/logger/logger.h"
#include "lib/redisdb/internal/conn.h"
#include "lib/redisdb/redis_client.h"

namespace quillon::redisdb {

Options OptionsFromConfig(const Config& cfg) {
  Options opts;
  opts.addrs = cfg.addrs;
  opts.password = cfg.password;
  // Out-of-range sizes fall back to the default rather than wrapping.
  opts.pool_size = cfg.pool_size > 0 && cfg.pool_size <= 100000 ? static_cast<int>(cfg.pool_size) : 0;
  opts.dial_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(10);
  return opts;
}

namespace {

Error NoAddressError(bool cluster) {
  return Error(cluster ? "redis: no cluster address configured (Redis.Addrs is empty)"
                       : "redis: no server address configured (Redis.Addrs is empty)");
}

}  // namespace

Error CheckAddresses(const Config& cfg) {
  // Any other type value, the empty one included, selects a single server.
  const bool cluster = EqualFoldAscii(cfg.type, "CLUSTER");
  if (cfg.addrs.empty()) return NoAddressError(cluster);
  // A single server uses the first address only.
  const size_t used = cluster ? cfg.addrs.size() : 1;
  for (size_t i = 0; i < used; ++i) {
    std::string host;
    int port = 0;
    if (Error err = internal::SplitHostPort(cfg.addrs[i], &host, &port)) return err;
  }
  return Error();
}

Error NewRedisDB(Config cfg, std::shared_ptr<Client>* out, std::function<void()>* cleanup) {
  *out = nullptr;
  *cleanup = [] {};
  const bool cluster = EqualFoldAscii(cfg.type, "CLUSTER");

  Options opts = OptionsFromConfig(cfg);
  if (opts.addrs.empty()) return NoAddressError(cluster);

  std::shared_ptr<Cmdable> raw;
  std::shared_ptr<Client> wrapped;
  if (cluster) {
    auto c = std::make_shared<ClusterClient>(std::move(opts));
    wrapped = std::make_shared<RedisClusterClient>(c);
    raw = c;
  } else {
    auto c = std::make_shared<ServerClient>(std::move(opts));
    wrapped = std::make_shared<RedisClient>(c);
    raw = c;
  }
  *cleanup = [raw] {
    // The cleanup holds its own reference to the raw client and closes it through that reference,
    // not through the wrapper.
    if (Error err = raw->Close()) logger::Errorf("redis close error: %s", err);
  };
  // When the ping fails, out stays null while cleanup can still close the client.
  if (Error err = raw->Ping(Context()).err) return err;
  *out = std::move(wrapped);
  return Error();
}

}  // namespace quillon::redisdb
