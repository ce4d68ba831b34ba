#include "lib/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/common/ascii.h"
#include "lib/logger/logger.h"
#include "lib/redisdb/internal/conn.h"
#include "lib/redisdb/redis_client.h"

namespace quillon::redisdb {

Options OptionsFromConfig(const config::Redis& cfg) {
  Options opts;
  if (cfg.Addrs) opts.addrs = *cfg.Addrs;
  opts.password = cfg.Password;
  // Out-of-range sizes fall back to the default rather than wrapping.
  opts.pool_size = cfg.PoolSize > 0 && cfg.PoolSize <= 100000 ? static_cast<int>(cfg.PoolSize) : 0;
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

Error CheckAddresses(const config::Redis& cfg) {
  const bool cluster = EqualFoldAscii(cfg.Type, "CLUSTER");
  if (!cfg.Addrs || cfg.Addrs->empty()) return NoAddressError(cluster);
  // A single server uses the first address only.
  const size_t used = cluster ? cfg.Addrs->size() : 1;
  for (size_t i = 0; i < used; ++i) {
    std::string host;
    int port = 0;
    if (Error err = internal::SplitHostPort((*cfg.Addrs)[i], &host, &port)) return err;
  }
  return Error();
}

Error NewRedisDB(config::Redis cfg, std::shared_ptr<Client>* out, std::function<void()>* cleanup) {
  *out = nullptr;
  *cleanup = [] {};
  const bool cluster = EqualFoldAscii(cfg.Type, "CLUSTER");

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
    if (Error err = raw->Close()) logger::Errorf("redis close error: %s", err);
  };
  if (Error err = raw->Ping(Context()).err) return err;
  *out = std::move(wrapped);
  return Error();
}

}  // namespace quillon::redisdb
