// The HTTP request task: the service's one kind of work.
//
// HttpClient opens the job worker for the configured job type and runs every
// job through the flow pipeline with RunHttpTask as the task function, which
// reads the resolved configuration as an HttpClientConfig and sends the one
// request it describes; any response counts as success unless the optional
// members say otherwise (successStatus, errors: b_response.h, b_result.h).
//
// Thread-safe: handleJob runs on the threads that run the worker's jobs, up
// to the worker's concurrency at once; the task keeps no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/bll/b_members.h"
#include "internal/app/bll/b_response.h"
#include "lib/api/client.h"
#include "lib/common/error.h"
#include "lib/flow/flow.h"
#include "lib/json/value.h"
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
// monitoring; called on the thread that ran the job. Thread-safe implementations.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // The worker is about to open with these settings.
  virtual void WorkerOpened(const zeebe::JobWorkerConfig& /*cfg*/) {}
  virtual void JobFinished(const zeebe::ActivatedJob& job, const flow::Outcome& outcome, const TaskReport& task) = 0;
};

class HttpClient {
 public:
  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redisdb::Client> RedisClient;  // held for the assembly; the task does not use it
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

  void handleJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job);

 private:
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
// variables, or the BPMN error to throw go to out.
Error RunHttpTask(const Context& ctx, const std::string& projectID, json::Value& data, flow::TaskResult* out,
                  TaskReport* report, const HttpTaskOptions& options = HttpTaskOptions());

}  // namespace quillon::bll
