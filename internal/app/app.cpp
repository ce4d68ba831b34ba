#include "internal/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "internal/app/assemble.h"
#include "internal/app/config/config.h"
#include "internal/app/observe.h"
#include "lib/common/decimal.h"
#include "lib/flow/secrets.h"
#include "lib/logger/logger.h"

namespace quillon::app {
namespace {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

constexpr std::chrono::seconds kDefaultShutdownTimeout{30};
// Well past any sensible grace period, and far from overflowing a time point.
constexpr int64_t kMaxShutdownTimeoutSeconds = int64_t{1} << 32;
// How often the shutdown loop looks at the clean-up and the clock.
constexpr auto kShutdownSlice = std::chrono::milliseconds(100);

// SIGHUP: after a rotation moved the log file away, lines go to a new file
// at the configured path. The old file keeps what was written before.
void ReopenLog(const Context& ctx) {
  if (Error err = logger::ReopenOutput()) logger::WithContext(ctx).Errorf("reopen log file: %s", err);
}

}  // namespace

Result<std::chrono::seconds> ShutdownTimeout(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultShutdownTimeout;
  const std::optional<uint64_t> secs = ParseWholeNumber(value, static_cast<uint64_t>(kMaxShutdownTimeoutSeconds));
  if (!secs) {
    return Error("QUILLON_SHUTDOWN_TIMEOUT must be a whole number of seconds from 0 to " +
                 std::to_string(kMaxShutdownTimeoutSeconds) + ", got \"" + value + "\"");
  }
  return std::chrono::seconds(static_cast<int64_t>(*secs));
}

Option SetConfigFile(std::string s) {
  return [s = std::move(s)](Options* o) { o->ConfigFile = s; };
}

Option SetVersion(std::string s) {
  return [s = std::move(s)](Options* o) { o->Version = s; };
}

Option SetAssembler(AssembleFunc f) {
  return [f = std::move(f)](Options* o) { o->Assemble = f; };
}

Option SetJobContext(Context ctx) {
  return [ctx = std::move(ctx)](Options* o) { o->JobContext = ctx; };
}

Error Init(const Context& ctx, const std::vector<Option>& opts, std::function<void()>* cleanup) {
  Options o;
  for (const auto& opt : opts) opt(&o);

  // Read first: a bad value refuses the start before anything is opened.
  auto observe = ObserveSettingsFromEnv(std::getenv("QUILLON_METRICS_ADDR"), std::getenv("QUILLON_JOB_LOG"));
  if (!observe.ok()) return observe.error();

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  // Written before the logger is set up: always text, info, standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.RunMode, o.Version,
                                 static_cast<int64_t>(::getpid()));

  std::function<void()> logger_cleanup;
  if (Error err = InitLogger(&logger_cleanup)) return err;

  // The listener opens before the components, so that a taken address
  // refuses the start without connecting anywhere.
  std::shared_ptr<Observability> obs;
  if (observe->enabled()) {
    obs = std::make_shared<Observability>(*observe, o.Version);
    if (Error err = obs->Start()) return err;
  }

  StartFunc start;
  std::function<void()> assembly_cleanup;
  AssembleFunc assemble =
      o.Assemble ? o.Assemble : [obs](StartFunc* s, std::function<void()>* c) { return AssembleObserved(obs, s, c); };
  if (Error err = assemble(&start, &assembly_cleanup)) return err;

  std::function<void()> worker_cleanup = start(o.JobContext);

  // The worker stops first so that the jobs in hand can still use the
  // clients; the log file closes last so that the shutdown is logged.
  *cleanup = [ctx, obs, worker_cleanup = std::move(worker_cleanup), assembly_cleanup = std::move(assembly_cleanup),
              logger_cleanup = std::move(logger_cleanup)] {
    if (obs) obs->Stopping();
    if (worker_cleanup) worker_cleanup();
    if (assembly_cleanup) assembly_cleanup();
    if (obs) obs->Stop();
    logger::WithContext(ctx).Info("服务退出");
    if (logger_cleanup) logger_cleanup();
  };
  return Error();
}

Error Run(const Context& ctx, const std::vector<Option>& opts) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for sigwait below; no handler runs in signal context.
  // (main blocks them even earlier; doing it here too keeps Run self-contained.)
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto grace = ShutdownTimeout(std::getenv("QUILLON_SHUTDOWN_TIMEOUT"));
  if (!grace.ok()) return grace.error();

  auto secrets = flow::SecretStore::FromEnvironment(std::getenv(flow::kSecretsDirVariable),
                                                    std::getenv(flow::kCredentialsDirVariable));
  if (!secrets.ok()) return secrets.error();

  // Not made from ctx: the jobs' log lines carry no fields of the frame.
  auto [jobs_ctx, cancel_jobs] = WithCancel(Context());
  std::vector<Option> all = opts;
  all.push_back(SetJobContext(flow::WithSecretStore(jobs_ctx, *secrets)));
  std::function<void()> cleanup;
  if (Error err = Init(ctx, all, &cleanup)) return err;

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) break;
    ReopenLog(ctx);
  }

  // The clean-up waits for the jobs in hand; meanwhile this thread keeps
  // reading signals and watches the grace period.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    cleanup();
    done = true;
  });
  const auto give_up = SteadyClock::now() + *grace;
  bool cancelled = false;
  while (!done) {
    timespec slice{0, std::chrono::nanoseconds(kShutdownSlice).count()};
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (done) break;
    if (sig > 0) {
      logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
      if (sig == SIGHUP) ReopenLog(ctx);
      if (sig != SIGHUP && !cancelled) {
        cancelled = true;
        logger::WithContext(ctx).Warnf("再次接收到停止信号，取消正在处理的任务");
        cancel_jobs();
      }
    } else if (!cancelled && SteadyClock::now() >= give_up) {
      cancelled = true;
      logger::WithContext(ctx).Warnf("退出等待超时(%d秒)，取消正在处理的任务", static_cast<int64_t>(grace->count()));
      cancel_jobs();
    }
  }
  stopper.join();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Components live until the process ends; skip static destructors.
  std::_Exit(0);
}

}  // namespace quillon::app
