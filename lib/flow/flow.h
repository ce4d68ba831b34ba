// The job pipeline: one activated job in, one task-function call and one
// completion (or failure) of the job out.
//
// For each job: decode the custom headers and take "config", decode the
// variables once into the variables document (json::Document: the text the
// shared encoder writes for them), take the project ID from the top-level
// variable "#project", decode "config" into a value tree, resolve its
// references (ConvertVariable), call the task function, store a non-empty
// result under the job's elementId and complete the job with all variables
// (the document's text with the task's additions spliced in); or, when the task asks for it, throw a BPMN error for the
// job instead (zeebe::ThrowError: no retry is spent). Any failure is logged and reported with zeebe::FailJob
// (retries - 1, the error text cut to kMaxTextBytes as the message, and the
// configuration's retryBackoff as the wait once the configuration is read,
// see lib/flow/retry.h), except
// when ctx is done (stopped, or past its deadline) by the time the pipeline
// returns its error: the job is then only logged at warning level with its
// key and not failed, so no retry is spent; it returns to the engine when its
// activation times out. Log lines made from job data are cut the same way.
//
// The job's own deadline (ActivatedJob::deadline, when the gateway sent one)
// bounds it too. The engine hands the job out again at that moment, so the
// reference resolution and the task (every request they send) must end
// kDeadlineMargin before it, leaving the margin for the completion or the
// failure, which are bounded by the deadline itself. A job whose deadline less
// the margin has passed before the pipeline starts is not started; a job that
// this bound cuts is neither completed nor failed. Both are logged at warning
// level with the key and end as Outcome::Kind::kExpired.
// Each job gets a JobSecrets in its context (secrets.h): the values of its
// secret references are masked in its log lines and its failure message,
// and the task function finds the set with SecretsOf(ctx). The strings a task
// resolves itself later (FlowOptions::later) are left as written; the task
// finds them with LateReferencesOf(ctx) (late.h).
//
// The pipeline is a coroutine (FlowAsync) that runs on the job's event loop
// and never blocks it: platform lookups are awaited through api::AsyncLookups
// (the expansion itself stays synchronous, see lookups.h), the task function
// is awaited, and the completion, the failure and the thrown error through
// the job client's asynchronous commands. Flow is the blocking form for
// tools and tests: it runs the same coroutine on a private loop of the
// calling thread, with blocking lookups and task function.
//
// Thread-safe: each call works on its own job; the API client, the job client
// and the logger are shared and thread-safe themselves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/api/async.h"
#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/common/task.h"
#include "lib/json/value.h"
#include "lib/loop/loop.h"
#include "lib/zeebe/client.h"

namespace quillon::flow {

// A task function: the job's context, project ID and resolved configuration
// in; an optional result map (stored among the variables when it has entries)
// and an error out. It returns promptly once ctx is stopped.
using Handler = std::function<Error(const Context& ctx, const std::string& projectID, json::Value& data,
                                    std::optional<json::Object>* result)>;

// A BPMN error that a task asks to throw instead of completing its job.
struct ThrownError {
  std::string code;
  std::string message;
  // Sent among the error's variables under the job's elementId, when set.
  std::optional<json::Object> stored;
};

// What a TaskHandler hands back.
struct TaskResult {
  // Stored among the variables under the job's elementId when it has
  // entries (a Handler's result).
  std::optional<json::Object> stored;
  // Top-level variables set at completion, after stored.
  json::Object variables;
  // When set, the job is not completed: this error is thrown for it.
  std::optional<ThrownError> thrown;
};

// A task function that may also set variables or throw a BPMN error.
using TaskHandler =
    std::function<Error(const Context& ctx, const std::string& projectID, json::Value& data, TaskResult* result)>;

// The asynchronous task function: awaited on the job's loop; it ends
// promptly once ctx is stopped.
using AsyncTaskHandler =
    std::function<Task<Error>(const Context& ctx, const std::string& projectID, json::Value& data, TaskResult* result)>;

struct FlowOptions {
  // Paths of the configuration's strings that the task resolves itself,
  // later (late.h): "errors.*.code".
  std::vector<std::string> later;
};

// The most a job's deadline is brought forward for its work: this, or a
// quarter of the time the job had when it arrived when that is less (so that
// a short activation timeout still leaves most of it for the work).
inline constexpr std::chrono::milliseconds kDeadlineMargin{500};

// How a job's pipeline ended, for monitoring.
struct Outcome {
  // kInterrupted: stopped (shutdown); kExpired: its deadline came first.
  // Neither is reported to the gateway. kThrown: a BPMN error was thrown.
  enum class Kind { kCompleted, kFailed, kInterrupted, kExpired, kThrown };
  Kind kind = Kind::kCompleted;
  // The step that ended the pipeline when it did not complete: "queue" (an
  // expired job that was not started), "headers", "config", "variables",
  // "project", "config_decode", "references", "task", "complete" or "throw"
  // (stable ASCII names).
  std::string_view stage;
  bool complete_command_failed = false;  // CompleteJob was sent and failed
  bool fail_command_failed = false;      // FailJob was sent and failed
  bool throw_command_failed = false;     // ThrowError was sent and failed
  // The configuration's retryBackoff, once read: the wait FailJob asks for.
  std::chrono::milliseconds retry_backoff{0};
};

// Runs the pipeline for job on loop (it must be awaited, and resumes, on
// loop's thread) and completes or fails it. job and lookups must outlive the
// task. job.customHeaders and job.variables are read only before the task
// function is called: its owner may let go of them from then on. Never
// throws: an exception from the task function fails the job with its what()
// text.
Task<Outcome> FlowAsync(loop::Loop& loop, Context ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                        api::AsyncLookups& lookups, AsyncTaskHandler handler, FlowOptions options = {});

// The blocking form: the same pipeline with blocking lookups and task
// function, waited for on the calling thread (not on an event loop's).
Outcome Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const Handler& handler);
Outcome Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const TaskHandler& handler, const FlowOptions& options = {});

}  // namespace quillon::flow
