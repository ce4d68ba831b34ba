/*
 * Builds the Redis client from the configuration's Redis section. A pool size that is unset or out
 * of range is replaced by one derived from the core count and the number of jobs handled at once.
 */
#include <algorithm>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "lib/redisdb/redisdb.h"

namespace quillon::app {

int DefaultRedisPoolSize(int concurrency) {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0, which counts as one core. With 8 cores and concurrency 50
  // the result is max(80, 50) = 80; with 2 cores it is max(20, 50) = 50.
  return std::max(10 * static_cast<int>(std::max(1u, cores)), concurrency);
}

Error InitRedisDB(int concurrency, std::shared_ptr<redisdb::Client>* client, std::function<void()>* cleanup) {
  // A copy, so the pool size can be replaced without touching config::C.
  quillon::config::Redis cfg = config::C.Redis;
  // The same range the client accepts; anything else means its default.
  if (cfg.PoolSize <= 0 || cfg.PoolSize > 100000) cfg.PoolSize = DefaultRedisPoolSize(concurrency);
  return redisdb::NewRedisDB(std::move(cfg), client, cleanup);
}

}  // namespace quillon::app
