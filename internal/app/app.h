// The application frame: start-up, signal loop and shutdown.
//
// Run registers the stop signals (1 hang-up, 2 interrupt, 15 terminate,
// 3 quit) before start-up, so a signal that arrives while the service starts
// waits and stops the service right after start-up. A hang-up is logged and
// reopens the log file (log rotation). The first stop signal
// starts the clean-up, which lets the jobs in hand finish; a second stop
// signal, or the grace period (QUILLON_SHUTDOWN_TIMEOUT seconds, default 30)
// running out, cancels the jobs still in hand, and the clean-up goes on. Init loads the
// configuration (MustLoad: a bad configuration ends the process with status
// 1), prints it when asked, writes the start-up line with the logger's
// initial settings, sets up the logger and the components and opens the job
// worker. The clean-up that Init returns stops the worker (jobs in hand
// finish), releases the components (Redis, then the workflow engine client),
// writes "服务退出" and closes the log file. Main-thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/assemble.h"
#include "lib/common/context.h"
#include "lib/common/error.h"

namespace quillon::app {

struct Options {
  std::string ConfigFile;
  std::string Version;
  AssembleFunc Assemble;  // empty: the service's own, with the monitoring wired in
  Context JobContext;     // parent of the jobs' contexts
};

using Option = std::function<void(Options*)>;

Option SetConfigFile(std::string s);
Option SetVersion(std::string s);
// Replaces the component assembly (tests).
Option SetAssembler(AssembleFunc f);
// The context the worker's jobs are made from; stopping it cancels them.
Option SetJobContext(Context ctx);

// QUILLON_SHUTDOWN_TIMEOUT (whole seconds, 0 or more; unset or empty: 30).
// The error names the variable.
Result<std::chrono::seconds> ShutdownTimeout(const char* value);

// Starts the service. On success *cleanup shuts it down in order.
Error Init(const Context& ctx, const std::vector<Option>& opts, std::function<void()>* cleanup);

// Starts the service and serves until a stop signal; then shuts down,
// pauses one second and ends the process with status 0. Returns only when
// start-up fails.
Error Run(const Context& ctx, const std::vector<Option>& opts);

}  // namespace quillon::app
