// The HTTP request task: the service's one kind of work.
//
// HttpClient opens the job worker for the configured job type and runs every
// job through the flow pipeline with RunHttpTask as the task function, which
// reads the resolved configuration as an HttpClientConfig and sends the one
// request it describes; any response counts as success unless the optional
// members say otherwise (successStatus, errors: b_response.h, b_result.h).
//
// Each job runs as a coroutine on one of a few event loops (a LoopGroup of
// LoopGroup::DefaultSize() loops, started before the worker and stopped
// after its jobs are settled), the one with the fewest jobs; the worker's
// concurrency bounds the jobs in flight, not threads. The platform lookups (the API
// client's asynchronous form) and OAuth tokens (OAuthTokenCache's loop form)
// are awaited on the job's loop without blocking it.
//
// Thread-safe: the task keeps no state between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/bll/b_members.h"
#include "internal/app/bll/b_response.h"
#include "lib/api/async.h"
#include "lib/api/client.h"
#include "lib/common/error.h"
#include "lib/common/task.h"
#include "lib/flow/flow.h"
#include "lib/json/value.h"
#include "lib/loop/loop.h"
#include "lib/redisdb/client.h"
#include "lib/zeebe/client.h"

namespace quillon::bll {

// Bounds of the HTTP task, the same for every job.
struct HttpTaskOptions {
  // Largest response body kept for storeResponse; a longer one fails the job.
  size_t max_response_body = kDefaultMaxResponseBody;
  // Where the warnings about unknown configuration members go (none: dropped).
  std::function<void(const std::string&)> warn;
};

// QUILLON_HTTP_MAX_RESPONSE_BODY: bytes, 1 to 2^40; unset or empty: the
// default. Any other value is an error naming the variable.
Result<size_t> MaxResponseBodyFromEnv(const char* value);

// What the HTTP task did for one job.
struct TaskReport {
  bool sent = false;  // a request went out
  int status = 0;     // the response's status; 0: no response (transport error)
  std::chrono::nanoseconds duration{0};
};

// Told about every finished job (completed, failed or interrupted), for
// monitoring; called on the loop that ran the job. Thread-safe implementations.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // The worker is about to open with these settings.
  virtual void WorkerOpened(const zeebe::JobWorkerConfig& /*cfg*/) {}
  virtual void JobFinished(const zeebe::ActivatedJob& job, const flow::Outcome& outcome, const TaskReport& task) = 0;
};

class HttpClient {
 public:
  // The loops the jobs run on, started; Start's clean-up stops them once the
  // jobs are settled. None: Start makes its own. First, so that the clients,
  // which post to them, go before them.
  std::shared_ptr<loop::LoopGroup> Loops;
  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redisdb::Client> RedisClient;  // held for the assembly; the task does not use it
  // Its asynchronous form (api::AsyncLookupsOf) serves the jobs' lookups.
  std::shared_ptr<api::Client> APIClient;
  std::shared_ptr<JobObserver> Observer;               // optional
  std::shared_ptr<zeebe::WorkerObserver> WorkerHooks;  // optional
  // Worker settings; Start sets the job type, handler and context.
  zeebe::JobWorkerConfig Worker;
  HttpTaskOptions Task;

  // Opens the job worker for C.FlowTypeName; every job's context is made
  // from ctx. The returned clean-up stops polling and waits until the jobs in
  // hand are finished.
  std::function<void()> Start(const Context& ctx = Context());

 private:
  // One job from dispatch to its end, on loop; calls done at its very end.
  // loop_jobs counts the loop's jobs; the job leaves it just before done.
  quillon::Task<void> RunJob(loop::Loop& loop, Context ctx, zeebe::ActivatedJob job, api::AsyncLookups& lookups,
                             std::atomic<size_t>& loop_jobs, zeebe::JobDone done);
  // The job's pipeline with the HTTP task, to be awaited by RunJob (job and
  // task belong to its frame). Plain code: the task function and the
  // options it builds stay out of RunJob's frame.
  quillon::Task<flow::Outcome> StartFlow(loop::Loop& loop, Context ctx, zeebe::ActivatedJob& job,
                                         api::AsyncLookups& lookups, TaskReport& task);

  MemberWarnings member_warnings_;
};

// The task function: sends the request that data describes. The result is
// absent unless data asks for storeResponse; with successStatus a status
// outside the rule fails the task (b_response.h).
Error HttpTask(const Context& ctx, const std::string& projectID, json::Value& data,
               std::optional<json::Object>* result);
// HttpTask that also says what it sent (report may be null). A BPMN error
// that the configuration's errors throw is an error here.
Error HttpTaskReported(const Context& ctx, const std::string& projectID, json::Value& data,
                       std::optional<json::Object>* result, TaskReport* report,
                       const HttpTaskOptions& options = HttpTaskOptions());
// The task function of the pipeline: the stored response, the result
// variables, or the BPMN error to throw go to out. The blocking form of
// RunHttpTaskAsync (on the calling thread's private loop).
Error RunHttpTask(const Context& ctx, const std::string& projectID, json::Value& data, flow::TaskResult* out,
                  TaskReport* report, const HttpTaskOptions& options = HttpTaskOptions());
// The same on the job's loop: the token and the response are awaited there.
Task<Error> RunHttpTaskAsync(loop::Loop& loop, const Context& ctx, json::Value& data, flow::TaskResult* out,
                             TaskReport* report, const HttpTaskOptions& options = HttpTaskOptions());

}  // namespace quillon::bll
