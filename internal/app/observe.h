// The service's monitoring, all of it opt-in:
//  - QUILLON_METRICS_ADDR=host:port opens the monitoring listener (/metrics,
//    /healthz, /readyz; see lib/metrics/server.h) with the service's metrics;
//  - QUILLON_JOB_LOG=true writes one info line per finished job.
// Without either the service behaves and writes exactly as before.
//
// Observability is told about the worker (activations, jobs in hand,
// back-off), every finished job (outcome, stage, HTTP task), the platform
// requests and token lookups (api hooks) and Redis errors (a counting
// wrapper around the Redis client). Recording is a few atomic updates; the
// scrape copies them. Readiness: the last activation call succeeded and ended
// within kReadyWindow, and Redis answers PING; "stopping" once shutdown began.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/bll/b_httpclient.h"
#include "lib/api/client.h"
#include "lib/common/error.h"
#include "lib/metrics/metrics.h"
#include "lib/metrics/server.h"
#include "lib/redisdb/client.h"
#include "lib/zeebe/client.h"

namespace quillon::app {

inline constexpr std::chrono::seconds kReadyWindow{30};

struct ObserveSettings {
  std::optional<metrics::ListenAddress> address;  // QUILLON_METRICS_ADDR
  bool job_log = false;                           // QUILLON_JOB_LOG
  metrics::ServerLimits limits;                   // QUILLON_METRICS_MAX_CONNECTIONS, ..._TIMEOUT
  bool enabled() const { return address.has_value() || job_log; }
};

// Reads the two variables (null or empty: off) and the listener's bounds
// from the environment. A bad value is an error naming the variable.
Result<ObserveSettings> ObserveSettingsFromEnv(const char* metrics_addr, const char* job_log);

// The listener's bounds: QUILLON_METRICS_MAX_CONNECTIONS (1 to 1024, default
// 64), QUILLON_METRICS_READ_TIMEOUT and QUILLON_METRICS_HEAD_TIMEOUT (ms, 1
// to 3600000, defaults 5000 and 10000); env gives a variable's value or null.
Result<metrics::ServerLimits> ListenerLimitsFromEnv(const std::function<const char*(const char*)>& env);

class Observability final : public bll::JobObserver,
                            public zeebe::WorkerObserver,
                            public std::enable_shared_from_this<Observability> {
 public:
  Observability(ObserveSettings settings, std::string version);
  ~Observability() override;

  // Opens the listener when an address is set; the error names the variable.
  Error Start();
  // The bound port (0 without a listener).
  int port() const;
  // Shutdown began: /readyz answers "stopping".
  void Stopping();
  // Closes the listener.
  void Stop();

  // The Redis client whose PING readiness checks.
  void WatchRedis(std::shared_ptr<redisdb::Client> redis);
  // cli, with its errors counted (nil replies are answers, not errors).
  std::shared_ptr<redisdb::Client> Counted(std::shared_ptr<redisdb::Client> cli);
  // Sets the platform client's monitoring hooks.
  void Hook(api::ClientOptions* options);

  // Empty when ready, else the one-line reason.
  std::string NotReady();
  std::string Expose() const { return registry_.Expose(); }

  // bll::JobObserver
  void WorkerOpened(const zeebe::JobWorkerConfig& cfg) override;
  void JobFinished(const zeebe::ActivatedJob& job, const flow::Outcome& outcome, const bll::TaskReport& task) override;
  // zeebe::WorkerObserver
  void ActivationEnded(bool ok, std::string_view error) override;
  void JobsActivated(int n, zeebe::JobSource via) override;
  void StreamOpen(bool open) override;
  void JobsInHand(int n) override;
  void Backoff(std::chrono::milliseconds delay) override;

 private:
  void CountRedisError() { redis_errors_->Inc(); }
  friend class CountingRedis;

  const ObserveSettings settings_;
  metrics::Registry registry_;

  // Children of registry_'s families, made once in the constructor.
  metrics::Counter* activated_poll_;
  metrics::Counter* activated_stream_;
  metrics::Gauge* stream_open_;
  metrics::Counter* completed_;
  metrics::Counter* thrown_;
  std::map<std::string_view, metrics::Counter*> failed_;  // by stage
  metrics::Counter* complete_failed_;
  metrics::Counter* fail_failed_;
  metrics::Counter* throw_failed_;
  metrics::Gauge* in_hand_;
  metrics::Histogram* job_duration_;
  metrics::Counter* activation_failures_;
  metrics::Gauge* backoff_;
  metrics::Histogram* task_duration_;
  std::map<std::string_view, metrics::Counter*> task_responses_;  // by class
  std::map<std::pair<std::string_view, bool>, metrics::Counter*> platform_requests_;
  metrics::Counter* token_cache_;
  metrics::Counter* token_redis_;
  metrics::Counter* redis_errors_;
  metrics::Gauge* max_jobs_active_;
  metrics::Gauge* concurrency_;
  metrics::Gauge* last_activation_time_;

  // Readiness: steady-clock nanoseconds of the last successful activation's
  // end (0: none yet), and whether the last one failed.
  std::atomic<int64_t> last_activation_ok_{0};
  std::atomic<bool> last_activation_failed_{false};
  std::mutex mu_;
  std::string last_activation_error_;        // guarded by mu_
  std::shared_ptr<redisdb::Client> redis_;   // guarded by mu_
  std::unique_ptr<metrics::Server> server_;  // written by Start, Stop
};

}  // namespace quillon::app
