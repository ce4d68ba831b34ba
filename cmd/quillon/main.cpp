// quillon: the HTTP-request job worker of the workflow engine.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/check.h"
#include "internal/app/cli.h"
#include "lib/logger/logger.h"
#include "quillon/version.h"

namespace {
// The version as the command line and the log lines show it.
constexpr char kVersionTag[] = "v" QUILLON_VERSION_STRING;

// Before anything else: a reader of our output that goes away must not kill
// the process, and a stop signal sent right after exec must wait for the
// signal loop instead of killing the process with the default action.
// Registered in the executable's .preinit_array, so it runs before every
// static initialiser of the program and of its ninety shared libraries: none
// of them can start a thread with the signals open. Only the dynamic loader
// runs earlier; a signal during its work (some milliseconds after exec) still
// has its default effect, and no code of ours can change that.
void SetUpSignals(int, char**, char**) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kSetUpSignals)(int, char**, char**) = &SetUpSignals;

// The reason of a failed start, also when the configured logger would not
// show it (its level leaves errors out).
void ReportFailedStart(const quillon::Context& ctx, const std::string& reason) {
  using namespace quillon;
  if (logger::Enabled(logger::kErrorLevel)) {
    logger::WithContext(ctx).Error(reason);
    return;
  }
  std::string line = "quillon: start failed: " + reason + "\n";
  // Best effort: a closed standard error is no reason for more trouble.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quillon;
  logger::SetVersion(kVersionTag);
  Context ctx = logger::NewTagContext(Context(), "__main__");

  app::cli::App cli;
  cli.name = "quillon";
  cli.version = kVersionTag;
  cli.usage = "Zanthe流程Http客户端服务";
  cli.flags = {{"conf", {"c"}, "配置文件(.json,.yaml,.toml)", true, true},
               {"check-config",
                {},
                "check the configuration and the environment, print the effective configuration and exit "
                "(status 1 on a problem); connects to nothing",
                false,
                false}};
  int check_status = -1;
  cli.action = [&](const app::cli::Values& v) {
    if (v.IsSet("check-config")) {
      check_status = app::PrintCheck(app::CheckConfig(v.String("conf")), std::cout, std::cerr);
      return Error();
    }
    return app::Run(ctx, {app::SetConfigFile(v.String("conf")), app::SetVersion(kVersionTag)});
  };

  Error err = cli.Run(std::vector<std::string>(argv, argv + argc), std::cout);
  if (check_status >= 0) return check_status;
  if (err) {
    ReportFailedStart(ctx, err.message());
    return 1;
  }
  return 0;
}
