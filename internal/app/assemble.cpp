#include "internal/app/assemble.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "internal/app/bll/b_httpclient.h"
#include "internal/app/config/config.h"
#include "internal/app/fdlimit.h"
#include "internal/app/injector.h"
#include "lib/logger/logger.h"
#include "lib/loop/loop.h"
#include "lib/zeebe/worker_options.h"

namespace quillon::app {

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
  if (worker_set) logger::WithContext().Infof("job worker settings: %s", zeebe::DescribeWorkerSettings(worker));
  Result<size_t> max_response_body = bll::MaxResponseBodyFromEnv(std::getenv("QUILLON_HTTP_MAX_RESPONSE_BODY"));
  if (!max_response_body.ok()) return max_response_body.error();
  Injector injector;
  std::function<void()> injector_cleanup;
  if (Error err = BuildInjector(&injector, worker, &injector_cleanup, std::move(obs))) return err;
  // The event loops every job runs on; they stop after the worker's jobs.
  auto loops = std::make_shared<loop::LoopGroup>(loop::LoopGroup::DefaultSize(), "quillon-job");
  if (Error err = loops->Start()) {
    injector_cleanup();
    return Wrap("job loops", err);
  }
  injector.HttpClientBll->Loops = std::move(loops);
  injector.HttpClientBll->Task.max_response_body = *max_response_body;
  injector.HttpClientBll->Task.warn = [](const std::string& line) {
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
