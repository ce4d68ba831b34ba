// Workflow engine client: job commands and job workers over the gateway's gRPC API.
//
// A Client holds one channel to the gateway. Jobs() gives the commands on jobs
// (complete, fail, throw a BPMN error), each in a blocking form and in an
// asynchronous form that reports its end to a callback. OpenJobWorker()
// starts a worker that activates jobs of one type by long polling and hands
// each job to the handler, which runs it elsewhere and reports its end
// through JobDone. The worker owns no threads: it runs on gRPC's own. After
// Close() every later command fails with an error.
// Thread-safe: Client, JobClient and JobWorker may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"

namespace quillon::zeebe {

// One activated job as the gateway sends it (field names follow the wire).
struct ActivatedJob {
  int64_t key = 0;
  std::string type;
  int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  int32_t processDefinitionVersion = 0;
  int64_t processDefinitionKey = 0;
  std::string elementId;
  int64_t elementInstanceKey = 0;
  std::string customHeaders;  // JSON object text
  std::string worker;
  int32_t retries = 0;
  int64_t deadline = 0;   // Unix epoch ms
  std::string variables;  // JSON object text
  std::string tenantId;
  // Not on the wire: when this process received the job.
  std::chrono::steady_clock::time_point activatedAt{};
};

// Told the end of an asynchronous job command: no error, or the error the
// blocking form would have returned.
using CommandDone = std::function<void(Error)>;

// Commands on jobs; thread-safe.
//
// The asynchronous forms return without waiting for the gateway or, with
// OAuth, for a token (a fetch in flight hands it on when it lands) and call
// done exactly once, on one of the gateway client's threads and
// never on the calling one, so done may take a lock that the caller holds
// while it starts the command. done must be quick: it runs where the
// client's other calls end. The blocking forms wait for the same end: never
// call them on those threads (in a worker's handler or in a done callback).
// The gateway client implements both forms; an implementation that overrides
// only the blocking ones (a test double) gets asynchronous forms that run
// them on the calling thread.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // variables_json: a JSON object text (already encoded by the caller with the shared encoder).
  virtual Error CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) = 0;
  virtual Error FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message) = 0;
  // FailJob that asks the engine to wait retry_backoff before it hands the
  // job out again (zero: at once, as FailJob). A client that cannot carry the
  // wait fails the job without it.
  virtual Error FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                                   std::chrono::milliseconds /*retry_backoff*/) {
    return FailJob(ctx, job_key, retries, std::move(error_message));
  }
  // Throws a BPMN error for the job: the engine routes it to a catching
  // boundary event (or raises an incident) without spending a retry.
  // variables_json: a JSON object text, or empty for none. A client that
  // cannot throw returns an error.
  virtual Error ThrowError(const Context& /*ctx*/, int64_t /*job_key*/, std::string /*error_code*/,
                           std::string /*error_message*/, std::string /*variables_json*/) {
    return Error("this job client cannot throw BPMN errors");
  }
  // The largest request the gateway accepts, in bytes (its message limit,
  // QUILLON_GATEWAY_MAX_REQUEST_SIZE); 0: not known.
  virtual size_t MaxRequestBytes() const { return 0; }

  virtual void CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json, CommandDone done) {
    done(CompleteJob(ctx, job_key, std::move(variables_json)));
  }
  virtual void FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                       CommandDone done) {
    done(FailJob(ctx, job_key, retries, std::move(error_message)));
  }
  virtual void FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                                  std::chrono::milliseconds retry_backoff, CommandDone done) {
    done(FailJobWithBackoff(ctx, job_key, retries, std::move(error_message), retry_backoff));
  }
  virtual void ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                          std::string variables_json, CommandDone done) {
    done(ThrowError(ctx, job_key, std::move(error_code), std::move(error_message), std::move(variables_json)));
  }
};

// Bytes of the CompleteJob request for this job key and variables of
// variables_bytes bytes, as the gateway measures it against its limit.
size_t CompleteJobRequestSize(int64_t job_key, size_t variables_bytes);

// Hands a dispatched job back to its worker. The job's owner calls it exactly
// once, from any thread, when the job is settled (completed, failed, or given
// up); dropping it uncalled counts as that call, so a job can never hold its
// place for good. Later calls do nothing. Move-only; 16 bytes.
//
// The call may dispatch the next queued job (run the worker's handler) before
// it returns: do not call it while holding a lock that the handler takes.
class JobDone {
 public:
  // What a worker does when one of its jobs is settled.
  class Target {
   public:
    virtual ~Target() = default;
    virtual void JobSettled() = 0;
  };

  JobDone() = default;
  explicit JobDone(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  JobDone(JobDone&& other) noexcept = default;
  JobDone& operator=(JobDone&& other) noexcept {
    if (this != &other) {
      (*this)();
      target_ = std::move(other.target_);
    }
    return *this;
  }
  JobDone(const JobDone&) = delete;
  JobDone& operator=(const JobDone&) = delete;
  ~JobDone() { (*this)(); }

  void operator()() {
    if (std::shared_ptr<Target> target = std::move(target_)) target->JobSettled();
  }
  // False once called (or moved from).
  explicit operator bool() const { return target_ != nullptr; }

 private:
  std::shared_ptr<Target> target_;
};

// Takes one activated job from the worker: called once per job, on one of
// gRPC's threads or on the thread that settles an earlier job (JobDone), and
// never for two jobs at once. It must return quickly and run the job
// elsewhere; that job's owner calls done when the job is settled. ctx is the job's own: it is stopped when the
// worker's context is stopped or CancelJobs() is called, and the job should
// then give up (its calls, the job commands included, end with ctx's error).
// An exception from the handler is reported on standard error and settles
// the job.
using JobHandler = std::function<void(const Context& ctx, ActivatedJob job, JobDone done)>;

// How a job reached the worker.
enum class JobSource { kPoll, kStream };

// Told what a worker does, for monitoring. Called on gRPC's threads or
// where a job is settled; JobsInHand and Backoff with the worker's lock held (so that the values
// arrive in order): implementations must be quick, thread-safe, and must not
// call back into the worker.
class WorkerObserver {
 public:
  virtual ~WorkerObserver() = default;
  // An activation call ended (not when the worker was closing it): ok, or the error.
  virtual void ActivationEnded(bool ok, std::string_view error) = 0;
  // n jobs arrived, by an activation call (poll) or on the job stream.
  virtual void JobsActivated(int n, JobSource via) = 0;
  // The job stream was opened (true) or ended (false).
  virtual void StreamOpen(bool /*open*/) {}
  // The jobs held now: queued plus dispatched and not yet settled.
  virtual void JobsInHand(int n) = 0;
  // The wait before the next poll after failures; zero once a poll succeeded.
  virtual void Backoff(std::chrono::milliseconds delay) = 0;
};

struct JobWorkerConfig {
  std::string job_type;
  JobHandler handler;
  std::string name = "default";
  int64_t timeout_ms = 300000;  // activation timeout: the job is ours for this long
  int max_jobs_active = 32;     // jobs held (queued, or dispatched and not settled) at most
  int concurrency = 4;          // jobs dispatched and not settled at most
  // Poll again when holding <= round(max_jobs_active * poll_threshold), or
  // fewer jobs than concurrency (a place to run one is free).
  double poll_threshold = 0.3;
  int64_t poll_interval_ms = 100;
  int64_t request_timeout_ms = 10000;        // long-poll time asked of the gateway
  std::vector<std::string> fetch_variables;  // empty: all
  // Also keep a job stream open (StreamActivatedJobs): the gateway pushes new
  // jobs at once; polling goes on for the rest.
  bool stream = false;
  Context context;                           // parent of every job's context and of the polls
  std::shared_ptr<WorkerObserver> observer;  // optional
};

// A running job worker.
// Close(): stop polling (the open activation call is cancelled) and drop the
// jobs still queued; it returns at once. AwaitClose(): wait until closed and
// every dispatched job is settled; no callback of the worker (handler,
// observer) runs after it returns. Do not call it from the worker's own
// callbacks. CancelJobs(): stop the contexts of the jobs in flight (and of
// later ones); may be called from any thread, also while AwaitClose() waits.
// Destroying the worker closes it and waits for a handler call in progress on
// another thread, not for the jobs in flight; it may happen anywhere, also in
// the handler or where a job is settled.
//
// After a failed activation the next poll waits with exponential back-off
// (100 ms doubling up to 5 s, with jitter, reset by a successful one); the
// failures are reported on standard error (and, when the logger writes to a
// file, as warning lines there too), the first at once and then at most one
// line per 4 s with the number of those not shown. With stream set, a job
// stream that ends is opened again after the same back-off (reset once it
// delivered a job or lived 5 s) and reported the same way; a gateway that
// does not know the method gets one warning and the worker polls alone.
// Close() cancels the stream first; AwaitClose() also waits for its end.
class JobWorker {
 public:
  virtual ~JobWorker() = default;
  virtual void Close() = 0;
  virtual void AwaitClose() = 0;
  virtual void CancelJobs() = 0;
};

// The workflow engine client; thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  virtual JobClient& Jobs() = 0;
  virtual std::unique_ptr<JobWorker> OpenJobWorker(JobWorkerConfig cfg) = 0;
  virtual Error Close() = 0;  // later commands fail with an error
};

// Fails the job with retries - 1 and message used unchanged (never as a
// format). On failure the error reads "fail job <key>: <cause>".
Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message);
// The same with a wait before the next attempt (zero: none, as above).
Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
              std::chrono::milliseconds retry_backoff);
// The asynchronous form: done gets the same error.
void FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
             std::chrono::milliseconds retry_backoff, CommandDone done);
// Throws the BPMN error code for the job, with message and variables (a JSON
// object text) as given. On failure the error reads "throw error <key>: <cause>".
Error ThrowError(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view code,
                 std::string_view message, std::string variables_json);
// The asynchronous form: done gets the same error.
void ThrowError(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view code,
                std::string_view message, std::string variables_json, CommandDone done);

}  // namespace quillon::zeebe
