/*
 * Turns the loaded configuration (config::C) into each library's options and builds the components
 * the job worker runs on. AssembleObserved checks the job type, the worker environment, the
 * open-file limit, the loop count and the response-body cap before anything connects.
 * BuildInjector then opens the Zeebe client and Redis, wires in the monitoring when it is given,
 * and builds the API client and the HTTP handler object. The job loops start last. The caller gets
 * back a start function that opens the worker on the handler, and a clean-up that releases Redis
 * and then the Zeebe client. A failing step releases whatever the earlier steps opened.
 */
#include "internal/app/assemble.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "internal/app/bll/b_httpclient.h"
#include "internal/app/config/config.h"
#include "internal/app/fdlimit.h"
#include "internal/app/injector.h"
#include "internal/app/observe.h"
#include "lib/api/client.h"
#include "lib/common/decimal.h"
#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "lib/loop/loop.h"
#include "lib/zeebe/worker_options.h"
#include "lib/zeebe/zeebe.h"

namespace quillon::app {

logger::Options LoggerOptions(const config::Log& c) {
  return logger::Options{.level = c.Level, .format = c.Format, .output = c.Output, .output_file = c.OutputFile};
}

zeebe::ClientOptions ZeebeOptions(const config::Zeebe& c) {
  zeebe::ClientOptions opts;
  opts.gateway_address = c.GatewayAddress;
  opts.use_plaintext = c.UsePlaintextConnection;
  return opts;
}

int DefaultRedisPoolSize(int concurrency) {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0, which counts as one core here. With 8 cores and concurrency
  // 32 the size is max(80, 32) = 80; with concurrency 200 it is 200.
  return std::max(10 * static_cast<int>(std::max(1u, cores)), concurrency);
}

redisdb::Config RedisConfig(const config::Redis& c, int concurrency) {
  redisdb::Config out;
  out.type = c.Type;
  // Without Addrs the config keeps redisdb::Config's own default addresses.
  if (c.Addrs) out.addrs = *c.Addrs;
  out.password = c.Password;
  // The same range the client accepts; anything else means its default.
  out.pool_size = c.PoolSize > 0 && c.PoolSize <= 100000 ? c.PoolSize : DefaultRedisPoolSize(concurrency);
  return out;
}

api::Config APIConfig(const config::API& c) { return api::Config{c.Schema, c.Host, c.Timeout}; }

Result<size_t> JobLoopsFromEnv(const char* value) {
  // Unset and empty are treated the same, so an exported but blank variable still gets the
  // default.
  if (value == nullptr || *value == '\0') return loop::LoopGroup::DefaultSize();
  const std::optional<uint64_t> n = ParseWholeNumber(value, kMaxJobLoops);
  // Zero is refused separately, so "0" is an error like any value ParseWholeNumber rejects. The
  // quoted value is cut to 256 characters in the message.
  if (!n || *n == 0) {
    return Error("QUILLON_WORKER_LOOPS must be a whole number from 1 to " + std::to_string(kMaxJobLoops) + ", got \"" +
                 CutText(value, 256) + "\"");
  }
  return static_cast<size_t>(*n);
}

Error InitLogger(std::function<void()>* cleanup) { return logger::NewLogger(LoggerOptions(config::C.Log), cleanup); }

Error BuildInjector(Injector* out, const zeebe::JobWorkerConfig& worker, std::function<void()>* cleanup,
                    std::shared_ptr<Observability> obs) {
  std::shared_ptr<zeebe::Client> zbc;
  std::function<void()> zbc_cleanup;
  // Zeebe opens first; if it fails, nothing else is open yet.
  if (Error err = zeebe::NewZeebe(ZeebeOptions(config::C.Zeebe), &zbc, &zbc_cleanup)) return err;

  std::shared_ptr<redisdb::Client> redis;
  std::function<void()> redis_cleanup;
  if (Error err = redisdb::NewRedisDB(RedisConfig(config::C.Redis, worker.concurrency), &redis, &redis_cleanup)) {
    // Release the half-made Redis client too, so nothing stays open.
    if (redis_cleanup) redis_cleanup();
    if (zbc_cleanup) zbc_cleanup();
    return err;
  }

  api::ClientOptions api_options;
  std::shared_ptr<redisdb::Client> api_redis = redis;
  if (obs) {
    obs->WatchRedis(redis);
    api_redis = obs->Counted(redis);
    obs->Hook(&api_options);
  }
  std::shared_ptr<api::Client> api_client =
      api::NewClient(std::move(api_redis), APIConfig(config::C.API), std::move(api_options));

  auto bll = std::make_shared<bll::HttpClient>();
  bll->ZbcClient = std::move(zbc);
  bll->RedisClient = std::move(redis);
  bll->APIClient = std::move(api_client);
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

Error Assemble(StartFunc* start, std::function<void()>* cleanup) { return AssembleObserved(nullptr, start, cleanup); }

Error AssembleObserved(std::shared_ptr<Observability> obs, StartFunc* start, std::function<void()>* cleanup) {
  // No gateway accepts an activation without a job type.
  if (config::C.FlowTypeName.empty()) {
    return Error(kNoJobTypeError);
  }
  // Checked before anything connects: a bad value refuses the start at once.
  zeebe::JobWorkerConfig worker;
  bool worker_set = false;
  if (Error err = zeebe::ApplyWorkerEnvironment(&worker, &worker_set)) return err;
  // Before anything connects: each job in hand holds a few sockets.
  if (Result<uint64_t> limit = RaiseOpenFileLimit(); !limit.ok()) {
    logger::WithContext().Warnf("open file limit not raised: %s", limit.error());
  } else if (std::string warning = DescriptorWarning(*limit, worker.concurrency); !warning.empty()) {
    logger::WithContext().Log(logger::kWarnLevel, warning);
  }
  const char* loops_env = std::getenv("QUILLON_WORKER_LOOPS");
  Result<size_t> loop_count = JobLoopsFromEnv(loops_env);
  if (!loop_count.ok()) return loop_count.error();
  // This mirrors JobLoopsFromEnv's own unset-or-empty test, so the settings line is written only
  // when some environment value was actually given.
  const bool loops_set = loops_env != nullptr && *loops_env != '\0';
  if (worker_set || loops_set) {
    logger::WithContext().Infof("job worker settings: %s%s", zeebe::DescribeWorkerSettings(worker),
                                loops_set ? " loops=" + std::to_string(*loop_count) : "");
  }
  Result<size_t> max_response_body = bll::MaxResponseBodyFromEnv(std::getenv("QUILLON_HTTP_MAX_RESPONSE_BODY"));
  if (!max_response_body.ok()) return max_response_body.error();
  Injector injector;
  std::function<void()> injector_cleanup;
  if (Error err = BuildInjector(&injector, worker, &injector_cleanup, std::move(obs))) return err;
  // The event loops every job runs on; they stop after the worker's jobs.
  auto loops = std::make_shared<loop::LoopGroup>(*loop_count, "quillon-job");
  if (Error err = loops->Start()) {
    // The loops failed to start, so the components BuildInjector opened are released before the
    // error is returned.
    injector_cleanup();
    return Wrap("job loops", err);
  }
  injector.HttpClientBll->Loops = std::move(loops);
  injector.HttpClientBll->Task.max_response_body = *max_response_body;
  injector.HttpClientBll->Task.warn = [](const std::string& line) {
    // The enabled check comes first, so a line is passed to the logger only when warnings would be
    // written.
    if (logger::Enabled(logger::kWarnLevel)) logger::LogPlain(logger::kWarnLevel, line);
  };
  // The handler object lives as long as the worker that calls it: the
  // worker's clean-up holds it, and the frame keeps that until the end.
  *start = [bll = injector.HttpClientBll](const Context& ctx) -> std::function<void()> {
    std::function<void()> stop = bll->Start(ctx);
    return [bll, stop = std::move(stop)] { stop(); };
  };
  *cleanup = std::move(injector_cleanup);
  return Error();
}

}  // namespace quillon::app
