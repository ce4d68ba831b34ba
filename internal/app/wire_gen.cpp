/*
 * Assembles the injector's HTTP-client business object. The Zeebe client is made first, then Redis
 * sized by the worker's concurrency, then the platform client, which is wired through
 * Observability when obs is given. If Redis fails, everything made so far is released before the
 * error returns. On success the caller owns the returned cleanup, which releases Redis before
 * Zeebe.
 */
#include <utility>

#include "internal/app/bll/b_httpclient.h"
#include "internal/app/injector.h"
#include "internal/app/observe.h"
#include "internal/app/steps.h"

namespace quillon::app {

Error BuildInjector(Injector* out, const zeebe::JobWorkerConfig& worker, std::function<void()>* cleanup,
                    std::shared_ptr<Observability> obs) {
  std::shared_ptr<zeebe::Client> zbc;
  std::function<void()> zbc_cleanup;
  if (Error err = InitZeebeClient(&zbc, &zbc_cleanup)) return err;

  std::shared_ptr<redisdb::Client> redis;
  std::function<void()> redis_cleanup;
  if (Error err = InitRedisDB(worker.concurrency, &redis, &redis_cleanup)) {
    // Release the half-made Redis client too, so nothing stays open.
    if (redis_cleanup) redis_cleanup();
    if (zbc_cleanup) zbc_cleanup();
    return err;
  }

  api::ClientOptions api_options;
  // Without obs, the platform client reads tokens through the plain Redis client. With obs, it
  // reads through the counting wrapper, while readiness pings the unwrapped client.
  std::shared_ptr<redisdb::Client> api_redis = redis;
  if (obs) {
    obs->WatchRedis(redis);
    api_redis = obs->Counted(redis);
    obs->Hook(&api_options);
  }
  std::shared_ptr<api::Client> api_client = InitAPIClient(std::move(api_redis), std::move(api_options));

  auto bll = std::make_shared<bll::HttpClient>();
  bll->ZbcClient = std::move(zbc);
  bll->RedisClient = std::move(redis);
  bll->APIClient = std::move(api_client);
  // obs may be null, in which case both observer slots stay empty.
  bll->Observer = obs;
  bll->WorkerHooks = obs;
  bll->Worker = worker;

  out->HttpClientBll = std::move(bll);
  *cleanup = [redis_cleanup = std::move(redis_cleanup), zbc_cleanup = std::move(zbc_cleanup)] {
    if (redis_cleanup) redis_cleanup();
    if (zbc_cleanup) zbc_cleanup();
  };
  return Error();
}

}  // namespace quillon::app
