#include "internal/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "internal/app/config/config.h"
#include "lib/logger/logger.h"
#include "lib/logger/new_logger.h"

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

}  // namespace

Option SetConfigFile(std::string s) {
  return [s = std::move(s)](options* o) { o->ConfigFile = s; };
}

Option SetVersion(std::string s) {
  return [s = std::move(s)](options* o) { o->Version = s; };
}

Option SetAssembler(AssembleFunc f) {
  return [f = std::move(f)](options* o) { o->Assemble = f; };
}

Error Init(const Context& ctx, const std::vector<Option>& opts, std::function<void()>* cleanup) {
  options o;
  for (const auto& opt : opts) opt(&o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  // Written before the logger is set up: always text, info, standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.RunMode, o.Version,
                                 static_cast<int64_t>(::getpid()));

  std::function<void()> logger_cleanup;
  if (Error err = logger::NewLogger(config::C.Log, &logger_cleanup)) return err;

  StartFunc start;
  std::function<void()> assembly_cleanup;
  if (Error err = o.Assemble(&start, &assembly_cleanup)) return err;

  std::function<void()> worker_cleanup = start();

  // The worker stops first so that the jobs in hand can still use the
  // clients; the log file closes last so that the shutdown is logged.
  *cleanup = [ctx, worker_cleanup = std::move(worker_cleanup), assembly_cleanup = std::move(assembly_cleanup),
              logger_cleanup = std::move(logger_cleanup)] {
    if (worker_cleanup) worker_cleanup();
    if (assembly_cleanup) assembly_cleanup();
    logger::WithContext(ctx).Info("服务退出");
    if (logger_cleanup) logger_cleanup();
  };
  return Error();
}

Error Run(const Context& ctx, const std::vector<Option>& opts) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for sigwait below; no handler runs in signal context.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::function<void()> cleanup;
  if (Error err = Init(ctx, opts, &cleanup)) return err;

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) break;
  }

  cleanup();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Components live until the process ends; skip static destructors.
  std::_Exit(0);
}

}  // namespace quillon::app
