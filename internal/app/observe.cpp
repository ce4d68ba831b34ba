/*
 * Collects the worker's metrics and readiness and can serve them through an HTTP listener. The
 * Observability constructor registers every counter, gauge and histogram and stores pointers to
 * their labelled series, so the report calls (JobFinished, ActivationEnded, JobsActivated and the
 * rest) only increment or set them. Start opens the listener only when the settings hold an
 * address; the listener answers metrics with Expose and readiness with NotReady. NotReady reads
 * the activation state that ActivationEnded writes and pings the client given to WatchRedis.
 * Counted and Hook feed the Redis and platform counters, and ObserveSettingsFromEnv reads the
 * settings from the environment.
 */
#include "internal/app/observe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/common/decimal.h"
#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "lib/metrics/process.h"
#include "lib/redisdb/redis_client.h"
#include "quillon/revision.h"

namespace quillon::app {
namespace {

// The constructor creates a series for each stage; JobFinished counts a failure only under a stage
// listed here and looks up "interrupted" and "expired" with at(), so those two must stay.
constexpr std::string_view kStages[] = {"headers",       "config",      "variables", "project",
                                        "config_decode", "references",  "task",      "complete",
                                        "throw",         "interrupted", "expired"};
// Hook books any service name not listed here under "other", so that entry must remain.
constexpr std::string_view kServices[] = {"core", "event", "warning", "driver", "gateway", "flow", "project", "other"};
// StatusClass indexes this with status / 100 - 1, so the 1xx to 5xx order must hold; "error"
// stands for no valid status.
constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "error"};
// A PING that takes longer than this says "not ready" as well as a failed one.
constexpr std::chrono::seconds kPingTimeout{2};
// Error texts in a /readyz answer.
constexpr size_t kReasonBytes = 512;
// The listener's settings: far below any descriptor limit, and an hour.
constexpr int64_t kMaxListenerConnections = 1024;
constexpr int64_t kMaxListenerMillis = 3600000;

// Steady-clock nanoseconds, kept in an atomic integer for the readiness window; NotReady treats 0
// as no success yet.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// One line: line breaks become spaces, and the text is cut.
std::string OneLine(std::string_view text) {
  // CR and LF are replaced one for one, so a CRLF becomes two spaces; the result is then cut to
  // kReasonBytes.
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return CutText(line, kReasonBytes);
}

// E.g. status 404 gives 404 / 100 - 1 = 3, which is "4xx"; 0 (no response) or 600 give "error".
std::string_view StatusClass(const bll::TaskReport& task) {
  if (task.status < 100 || task.status > 599) return "error";
  return kClasses[task.status / 100 - 1];
}

std::string_view OutcomeName(flow::Outcome::Kind kind) {
  switch (kind) {
    case flow::Outcome::Kind::kCompleted:
      return "completed";
    case flow::Outcome::Kind::kFailed:
      return "failed";
    case flow::Outcome::Kind::kInterrupted:
      return "interrupted";
    case flow::Outcome::Kind::kThrown:
      return "thrown";
    case flow::Outcome::Kind::kExpired:
      return "expired";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// The two known client types are pinged through their underlying client. A wrapper such as
// CountingRedis matches neither cast and takes the Exists fallback.
Error PingRedis(redisdb::Client* cli, const Context& ctx) {
  if (auto* one = dynamic_cast<redisdb::RedisClient*>(cli)) return one->Client->Ping(ctx).err;
  if (auto* cluster = dynamic_cast<redisdb::RedisClusterClient*>(cli)) return cluster->Client->Ping(ctx).err;
  // Any other client: a command that needs an answer and changes nothing.
  return cli->Exists(ctx, {"{quillon}:readyz"}).err;
}

}  // namespace

// Forwards every command and counts the errors (a nil reply is an answer).
class CountingRedis final : public redisdb::Client {
 public:
  // Both pointers are shared, so the wrapper keeps the inner client and the observer alive for as
  // long as it lives.
  CountingRedis(std::shared_ptr<redisdb::Client> inner, std::shared_ptr<Observability> obs)
      : inner_(std::move(inner)), obs_(std::move(obs)) {}

  redisdb::Cmd Process(const Context& ctx, redisdb::Args args) override {
    return Count(inner_->Process(ctx, std::move(args)));
  }
  std::vector<redisdb::Cmd> ProcessPipeline(const Context& ctx, std::vector<redisdb::Args> cmds, bool tx) override {
    // Each reply in the pipeline is counted on its own, so three failed commands in one pipeline
    // add three.
    std::vector<redisdb::Cmd> out = inner_->ProcessPipeline(ctx, std::move(cmds), tx);
    for (const redisdb::Cmd& cmd : out) Count(cmd);
    return out;
  }
  // Closing is passed through and is not counted.
  Error Close() override { return inner_->Close(); }

 private:
  // Returns its argument so that Process can count and return the reply in one expression; a nil
  // reply is a normal answer and is not counted.
  const redisdb::Cmd& Count(const redisdb::Cmd& cmd) {
    if (cmd.err && !redisdb::IsNil(cmd.err)) obs_->CountRedisError();
    return cmd;
  }

  const std::shared_ptr<redisdb::Client> inner_;
  const std::shared_ptr<Observability> obs_;
};

// Starts from the defaults of metrics::ServerLimits and overrides each of the three settings that
// is set. env is a parameter, so any lookup can be passed; ObserveSettingsFromEnv passes getenv.
// The first bad variable ends the call with its error, and no limits are returned.
Result<metrics::ServerLimits> ListenerLimitsFromEnv(const std::function<const char*(const char*)>& env) {
  metrics::ServerLimits limits;
  // A whole number from 1 to max, digits only; unset or empty keeps the default.
  auto read = [&env](const char* name, int64_t max, std::string_view unit, int64_t* out) -> Error {
    const char* v = env(name);
    if (v == nullptr || *v == '\0') return Error();
    const std::optional<uint64_t> n = ParseWholeNumber(v, static_cast<uint64_t>(max));
    // Zero may parse but is turned away here, so every setting is at least 1.
    if (!n || *n < 1) {
      // The raw value quoted in the error is cut to 256 bytes.
      return Error(std::string(name) + " must be a whole number of " + std::string(unit) + " from 1 to " +
                   std::to_string(max) + ", got \"" + CutText(v, 256) + "\"");
    }
    *out = static_cast<int64_t>(*n);
    return Error();
  };
  int64_t connections = limits.max_connections;
  int64_t read_ms = limits.read_timeout.count();
  int64_t head_ms = limits.head_timeout.count();
  if (Error err = read("QUILLON_METRICS_MAX_CONNECTIONS", kMaxListenerConnections, "connections", &connections)) {
    return err;
  }
  if (Error err = read("QUILLON_METRICS_READ_TIMEOUT", kMaxListenerMillis, "milliseconds", &read_ms)) return err;
  if (Error err = read("QUILLON_METRICS_HEAD_TIMEOUT", kMaxListenerMillis, "milliseconds", &head_ms)) return err;
  // The int cast holds, since connections is at most kMaxListenerConnections.
  limits.max_connections = static_cast<int>(connections);
  limits.read_timeout = std::chrono::milliseconds(read_ms);
  limits.head_timeout = std::chrono::milliseconds(head_ms);
  return limits;
}

// Limit variables are checked even without an address, so a bad one fails start-up although no
// listener will open. A null or empty metrics_addr leaves the address unset, and Start then opens
// nothing.
Result<ObserveSettings> ObserveSettingsFromEnv(const char* metrics_addr, const char* job_log) {
  ObserveSettings s;
  auto limits = ListenerLimitsFromEnv([](const char* name) { return std::getenv(name); });
  if (!limits.ok()) return limits.error();
  s.limits = *limits;
  if (metrics_addr != nullptr && *metrics_addr != '\0') {
    auto addr = metrics::ParseListenAddress(metrics_addr);
    if (!addr.ok()) return Wrap("QUILLON_METRICS_ADDR", addr.error());
    s.address = *addr;
  }
  if (job_log != nullptr && *job_log != '\0') {
    std::string v(job_log);
    // Matching ignores case: "TRUE", "True" or "1" turn the job log on; "false", "0", unset or
    // empty leave it off; any other value is an error quoting the text as it was given.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "true" || v == "1") {
      s.job_log = true;
    } else if (v != "false" && v != "0") {
      return Error(std::string("QUILLON_JOB_LOG must be true or false, got \"") + job_log + "\"");
    }
  }
  return s;
}

// Every series is created here, before any report call, so the report methods use the stored
// pointers and maps without checks; after construction the maps are only read.
Observability::Observability(ObserveSettings settings, std::string version) : settings_(std::move(settings)) {
  metrics::Registry& r = registry_;
  auto& activated = r.AddCounter("quillon_jobs_activated_total",
                                 "Jobs received from the gateway, by how they came (poll: ActivateJobs; stream: "
                                 "pushed on the job stream).",
                                 {"via"});
  activated_poll_ = &activated.With({"poll"});
  activated_stream_ = &activated.With({"stream"});
  stream_open_ = &r.AddGauge("quillon_worker_stream_open",
                             "1 while the job stream is open or opening, else 0 (always 0 without streaming).")
                      .With();
  completed_ = &r.AddCounter("quillon_jobs_completed_total", "Jobs completed.").With();
  thrown_ = &r.AddCounter("quillon_jobs_thrown_total",
                          "Jobs that threw a BPMN error (a rule of the task's errors matched the response).")
                 .With();
  auto& failed = r.AddCounter("quillon_jobs_failed_total",
                              "Jobs not completed, by the pipeline step that ended them (interrupted: cancelled at "
                              "shutdown; expired: cut or not started by the job's deadline; neither is reported to "
                              "the gateway).",
                              {"stage"});
  // Creating every stage series here makes each one appear at zero before its first failure.
  for (std::string_view stage : kStages) failed_[stage] = &failed.With({std::string(stage)});
  auto& commands = r.AddCounter("quillon_job_commands_failed_total",
                                "Complete, fail and throw commands that did not succeed.", {"command"});
  complete_failed_ = &commands.With({"complete"});
  fail_failed_ = &commands.With({"fail"});
  throw_failed_ = &commands.With({"throw"});
  in_hand_ = &r.AddGauge("quillon_jobs_in_hand", "Jobs held by the worker: queued or in flight.").With();
  job_duration_ = &r.AddHistogram("quillon_job_duration_seconds",
                                  "Time from a job's activation to its completion or failure report.")
                       .With();
  activation_failures_ = &r.AddCounter("quillon_activation_failures_total", "Activation calls that failed.").With();
  backoff_ = &r.AddGauge("quillon_activation_backoff_seconds",
                         "Current wait before the next activation after failures (0: none).")
                  .With();
  task_duration_ = &r.AddHistogram("quillon_http_task_duration_seconds",
                                   "Time of the HTTP task's request until the whole response arrived.")
                        .With();
  auto& responses = r.AddCounter("quillon_http_task_responses_total",
                                 "HTTP task requests by response status class (error: no response).", {"class"});
  for (std::string_view c : kClasses) task_responses_[c] = &responses.With({std::string(c)});
  auto& platform = r.AddCounter("quillon_platform_requests_total",
                                "Requests to the platform's services, by service and outcome.", {"service", "outcome"});
  for (std::string_view service : kServices) {
    // Two series per service, keyed by the pair (service, ok), so a lookup needs both the name and
    // the outcome.
    platform_requests_[{service, true}] = &platform.With({std::string(service), "ok"});
    platform_requests_[{service, false}] = &platform.With({std::string(service), "error"});
  }
  auto& tokens = r.AddCounter("quillon_token_lookups_total",
                              "Project token lookups by source (cache: memory; redis: read from Redis).", {"source"});
  token_cache_ = &tokens.With({"cache"});
  token_redis_ = &tokens.With({"redis"});
  redis_errors_ = &r.AddCounter("quillon_redis_errors_total", "Redis commands that failed.").With();
  max_jobs_active_ = &r.AddGauge("quillon_worker_max_jobs_active", "Jobs the worker holds at most.").With();
  concurrency_ = &r.AddGauge("quillon_worker_concurrency", "Jobs the worker runs at once at most.").With();
  last_activation_time_ = &r.AddGauge("quillon_last_successful_activation_timestamp_seconds",
                                      "Unix time at which the last successful activation call ended (0: none yet).")
                               .With();
  // Always set to 1; the information is carried in the labels.
  r.AddGauge("quillon_build_info", "Build of the running service (always 1): version and commit id.",
             {"version", "revision"})
      .With({std::move(version), std::string(kRevision)})
      .Set(1);
  r.AddCollector(metrics::ProcessCollector());
}

// Stops the listener before the members that its handlers reach through this are destroyed.
Observability::~Observability() { Stop(); }

Error Observability::Start() {
  // Without an address no listener opens and port() stays 0.
  if (!settings_.address) return Error();
  metrics::ServerOptions opts;
  opts.address = *settings_.address;
  opts.metrics = [this] { return Expose(); };
  opts.not_ready = [this] { return NotReady(); };
  opts.limits = settings_.limits;
  auto server = metrics::Server::Listen(std::move(opts));
  if (!server.ok()) return Wrap("QUILLON_METRICS_ADDR", server.error());
  server_ = std::move(server).value();
  logger::WithContext().Infof("监控服务监听 %s:%d", settings_.address->host, static_cast<int64_t>(server_->port()));
  return Error();
}

int Observability::port() const { return server_ ? server_->port() : 0; }

// Stopping only flags the server, and Stop closes it; both do nothing when no listener is open.
void Observability::Stopping() {
  if (server_) server_->SetStopping();
}

void Observability::Stop() {
  if (server_) server_->Stop();
}

void Observability::WatchRedis(std::shared_ptr<redisdb::Client> redis) {
  std::lock_guard<std::mutex> lock(mu_);
  redis_ = std::move(redis);
}

// A null client is returned as it is, unwrapped. shared_from_this needs this object to be owned by
// a shared_ptr already.
std::shared_ptr<redisdb::Client> Observability::Counted(std::shared_ptr<redisdb::Client> cli) {
  if (!cli) return cli;
  // Held by the wrapper: an observer outlives the clients it counts for.
  return std::make_shared<CountingRedis>(std::move(cli), shared_from_this());
}

// The callbacks capture this as a raw pointer, so the observer must outlive any client built from
// these options.
void Observability::Hook(api::ClientOptions* options) {
  options->on_token_lookup = [this](std::string_view source) {
    (source == "redis" ? token_redis_ : token_cache_)->Inc();
  };
  options->on_request = [this](std::string_view service, bool ok) {
    auto it = platform_requests_.find({service, ok});
    // Unknown service names fall back to "other", which the constructor always creates, so
    // it->second is valid.
    if (it == platform_requests_.end()) it = platform_requests_.find({"other", ok});
    it->second->Inc();
  };
}

// Returns an empty string when ready, else the first reason found, checked in this order: the last
// activation failed, none has succeeded yet, the last success is older than kReadyWindow, there is
// no Redis client, or the ping failed or timed out. Gateway problems come first, so Redis is
// checked only while activations are healthy.
std::string Observability::NotReady() {
  if (last_activation_failed_.load()) {
    std::lock_guard<std::mutex> lock(mu_);
    return "gateway: the last activation failed: " + OneLine(last_activation_error_);
  }
  const int64_t ok_at = last_activation_ok_.load();
  if (ok_at == 0) return "gateway: no activation has succeeded yet";
  if (std::chrono::nanoseconds(SteadyNanos() - ok_at) > kReadyWindow) {
    return "gateway: no activation has succeeded in the last " + std::to_string(kReadyWindow.count()) + " s";
  }
  std::shared_ptr<redisdb::Client> redis;
  {
    std::lock_guard<std::mutex> lock(mu_);
    redis = redis_;
  }
  if (!redis) return "redis: not connected yet";
  if (Error err = PingRedis(redis.get(), WithTimeout(Context(), kPingTimeout))) {
    // A failed readiness ping also counts as a Redis error.
    redis_errors_->Inc();
    return "redis: " + OneLine(err.message());
  }
  return {};
}

void Observability::WorkerOpened(const zeebe::JobWorkerConfig& cfg) {
  max_jobs_active_->Set(cfg.max_jobs_active);
  // A concurrency of 0 or less is shown as 1.
  concurrency_->Set(std::max(1, cfg.concurrency));
}

void Observability::JobFinished(const zeebe::ActivatedJob& job, const flow::Outcome& outcome,
                                const bll::TaskReport& task) {
  const auto now = SteadyClock::now();
  // A job with no activation time reports zero instead of the time since the clock's epoch.
  const std::chrono::nanoseconds took =
      job.activatedAt == SteadyClock::time_point{} ? std::chrono::nanoseconds(0) : now - job.activatedAt;
  job_duration_->Observe(Seconds(took));
  // Response figures are kept only for a request that was sent; task_responses_ holds every class
  // StatusClass can return, so at() always finds one.
  if (task.sent) {
    task_duration_->Observe(Seconds(task.duration));
    task_responses_.at(StatusClass(task))->Inc();
  }
  switch (outcome.kind) {
    case flow::Outcome::Kind::kCompleted:
      completed_->Inc();
      break;
    case flow::Outcome::Kind::kFailed: {
      // A failure whose stage is not in kStages is left out of the failure counter.
      auto it = failed_.find(outcome.stage);
      if (it != failed_.end()) it->second->Inc();
      break;
    }
    case flow::Outcome::Kind::kInterrupted:
      failed_.at("interrupted")->Inc();
      break;
    case flow::Outcome::Kind::kThrown:
      thrown_->Inc();
      break;
    case flow::Outcome::Kind::kExpired:
      failed_.at("expired")->Inc();
      break;
  }
  // Command failures are counted apart from the outcome, and more than one may be set for the same
  // job.
  if (outcome.complete_command_failed) complete_failed_->Inc();
  if (outcome.fail_command_failed) fail_failed_->Inc();
  if (outcome.throw_command_failed) throw_failed_->Inc();

  // The metrics above are always updated; the per-job log line is written only when
  // QUILLON_JOB_LOG is on and the info level is enabled.
  if (!settings_.job_log || !logger::Enabled(logger::kInfoLevel)) return;
  // Keys, names and figures only: variables and headers may hold secrets.
  logger::Fields fields{
      {"job_key", std::to_string(job.key)},
      {"process_instance_key", std::to_string(job.processInstanceKey)},
      {"bpmn_process_id", CutText(job.bpmnProcessId)},
      {"element_id", CutText(job.elementId)},
      {"outcome", std::string(OutcomeName(outcome.kind))},
      {"duration_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())},
  };
  // Completed jobs carry no stage, and an empty stage is left out.
  if (outcome.kind != flow::Outcome::Kind::kCompleted && !outcome.stage.empty()) {
    fields.emplace("stage", std::string(outcome.stage));
  }
  // A sent request without a positive status logs no http_status.
  if (task.sent && task.status > 0) fields.emplace("http_status", std::to_string(task.status));
  logger::Entry(std::move(fields)).Info("job finished");
}

void Observability::ActivationEnded(bool ok, std::string_view error) {
  if (ok) {
    // The exposed gauge uses wall-clock time, while readiness uses the steady clock, so a change
    // of the system clock cannot shift the window.
    last_activation_time_->Set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    last_activation_ok_.store(SteadyNanos());
    // A success clears the failure flag, so a single success makes the gateway check pass again.
    last_activation_failed_.store(false);
    return;
  }
  activation_failures_->Inc();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The text is stored before the flag is set, so NotReady, which reads the text after it sees
    // the flag, finds this error or a newer one.
    last_activation_error_ = OneLine(error);
  }
  last_activation_failed_.store(true);
}

// n is cast to unsigned, so it must not be negative.
void Observability::JobsActivated(int n, zeebe::JobSource via) {
  (via == zeebe::JobSource::kStream ? activated_stream_ : activated_poll_)->Inc(static_cast<uint64_t>(n));
}

void Observability::StreamOpen(bool open) { stream_open_->Set(open ? 1 : 0); }

void Observability::JobsInHand(int n) { in_hand_->Set(n); }

// The gauge holds seconds: a delay of 1500 ms is set as 1.5.
void Observability::Backoff(std::chrono::milliseconds delay) { backoff_->Set(Seconds(delay)); }

}  // namespace quillon::app
