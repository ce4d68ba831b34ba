#include "lib/flow/flow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/text.h"
#include "lib/flow/convert.h"
#include "lib/flow/late.h"
#include "lib/flow/lookups.h"
#include "lib/flow/retry.h"
#include "lib/flow/secrets.h"
#include "lib/format/format.h"
#include "lib/json/document.h"
#include "lib/json/json.h"
#include "lib/json/path.h"
#include "lib/logger/logger.h"
#include "lib/loop/await.h"
#include "lib/loop/blocking.h"
#include "lib/zeebe/zeebe.h"

namespace quillon::flow {
namespace {

// A log line made from job data (headers, variables, error texts): formatted
// only when the level is on, the job's secret values masked, and cut so that
// one job cannot flood the log (masked first: a cut could leave half a secret).
template <class... A>
void LogCut(const Context& ctx, uint32_t level, std::string_view format, const A&... args) {
  if (logger::Enabled(level)) logger::LogPlain(level, CutText(Mask(ctx, format::Format(format, args...))));
}

// ctx with a JobSecrets of its own, unless it has one already.
Context WithJobSecrets(const Context& ctx) {
  if (SecretsOf(ctx) != nullptr) return ctx;
  return WithSecrets(ctx, std::make_shared<JobSecrets>(SecretStoreOf(ctx)));
}

// A Handler as a TaskHandler: its result is the stored one.
TaskHandler Adapt(const Handler& handler) {
  return [&handler](const Context& ctx, const std::string& project, json::Value& data, TaskResult* result) {
    return handler(ctx, project, data, &result->stored);
  };
}

// Runs a job command and resumes on loop with its error.
Task<Error> Command(loop::Loop& loop, std::function<void(zeebe::CommandDone)> start) {
  co_return co_await loop::AwaitCallback<Error>(loop, std::move(start));
}

// Throws the task's error for the job, with the stored response under the
// job's elementId; masked and cut like a failure message.
Task<Error> Throw(loop::Loop& loop, const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  ThrownError thrown) {
  json::Object variables;
  if (thrown.stored.has_value()) variables.emplace(job.elementId, json::Value(std::move(*thrown.stored)));
  Result<std::string> text = json::Marshal(json::Value(std::move(variables)));
  if (!text.ok()) co_return Wrap("创建请求错误", text.error());
  LogCut(ctx, logger::kDebugLevel, "流程 [%s] 抛出BPMN错误 [%s]", job.bpmnProcessId, thrown.code);
  std::string code = CutText(Mask(ctx, thrown.code));
  std::string message = CutText(Mask(ctx, thrown.message));
  co_return co_await Command(loop, [&](zeebe::CommandDone done) {
    zeebe::ThrowError(ctx, client, job, code, message, std::move(text).value(), std::move(done));
  });
}

// Where the pipeline's platform lookups go: passed through (blocking form)
// or fetched asynchronously.
struct LookupSource {
  api::Lookups* direct = nullptr;
  api::AsyncLookups* async = nullptr;

  JobLookups Make() const { return direct != nullptr ? JobLookups(*direct) : JobLookups(*async); }
  std::shared_ptr<LateReferences> Late(std::shared_ptr<const json::Document> document) const {
    return direct != nullptr ? std::make_shared<LateReferences>(std::move(document), *direct)
                             : std::make_shared<LateReferences>(std::move(document), *async);
  }
};

// How early before the end of its work a job's error still counts as the cut.
constexpr std::chrono::milliseconds kCutSlack{10};

// A job's deadline on this process's steady clock, and the end of its work.
struct JobTime {
  SteadyClock::time_point deadline;
  SteadyClock::time_point work_until;
};

// Nothing when the gateway sent no deadline (or one past any time point).
std::optional<JobTime> TimeOf(const zeebe::ActivatedJob& job) {
  constexpr int64_t kCenturyMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  if (job.deadline <= 0) return std::nullopt;
  const SteadyClock::time_point now = SteadyClock::now();
  const int64_t epoch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t left_ms = job.deadline - epoch_ms;
  if (left_ms > kCenturyMs) return std::nullopt;
  JobTime t;
  t.deadline = now + std::chrono::milliseconds(std::max(left_ms, -kCenturyMs));
  const SteadyClock::time_point arrived = job.activatedAt == SteadyClock::time_point{} ? now : job.activatedAt;
  const SteadyClock::duration margin =
      std::clamp<SteadyClock::duration>((t.deadline - arrived) / 4, SteadyClock::duration::zero(), kDeadlineMargin);
  t.work_until = t.deadline - margin;
  return t;
}

int64_t MillisUntil(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - SteadyClock::now()).count();
}

// What the steps before the task leave for it and for the completion.
struct Prepared {
  std::shared_ptr<const json::Document> document;
  std::string project_id;
  json::Value config;
  std::shared_ptr<LateReferences> late;
};

// The synchronous steps up to the decoded configuration: headers, variables,
// project, configuration. Plain code, so that its temporaries stay out of the
// coroutine frames that live while the task waits.
Error Prepare(const Context& job_ctx, const zeebe::ActivatedJob& job, const LookupSource& source, Outcome& out,
              Prepared* p) {
  out.stage = "headers";
  std::map<std::string, std::string> headers;
  if (Error err = json::Unmarshal(job.customHeaders, &headers)) return Wrap("获取header错误", err);
  out.stage = "config";
  auto config_text = headers.find("config");
  if (config_text == headers.end()) return Error("未找到配置字段");
  if (JobSecrets* secrets = SecretsOf(job_ctx); secrets != nullptr) secrets->Preload(config_text->second);
  LogCut(job_ctx, logger::kDebugLevel, "流程 [%s] 头数据: %+v", job.bpmnProcessId, headers);

  out.stage = "variables";
  // Decoded once, into the text the completion sends back (with what the
  // task adds spliced in) and that every reference is looked up in.
  Result<json::Document> decoded = json::Document::Parse(job.variables);
  if (!decoded.ok()) return Wrap("获取变量错误", decoded.error());
  p->document = std::make_shared<const json::Document>(std::move(decoded).value());
  if (logger::Enabled(logger::kDebugLevel)) {
    json::Value variables;
    if (!json::Unmarshal(p->document->text(), &variables)) {
      LogCut(job_ctx, logger::kDebugLevel, "流程 [%s] 变量数据: %+v", job.bpmnProcessId, variables);
    }
  }

  out.stage = "project";
  const json::LookupResult project =
      json::Lookup(*p->document, "#project", std::numeric_limits<size_t>::max(), Context());
  if (!project.Found()) return Error("未找到项目ID");
  p->project_id = project.Text();

  out.stage = "config_decode";
  if (Error err = json::Unmarshal(config_text->second, &p->config)) return Wrap("转换配置信息错误", err);
  // A plain number already holds for a failure of the resolution; a
  // reference is judged once it is resolved.
  if (Result<std::chrono::milliseconds> backoff = RetryBackoff(p->config); backoff.ok()) out.retry_backoff = *backoff;
  p->late = source.Late(p->document);
  return Error();
}

// One run of the expansion over a fresh copy of the configuration.
Error Expand(const Context& work, JobLookups& lookups, const Prepared& p, const FlowOptions& options,
             json::Value* resolved) {
  lookups.Rewind();
  *resolved = p.config.Clone();
  p.late->Take(resolved, options.later);
  return ConvertVariable(work, lookups, *p.document, resolved);
}

// The configuration's references resolved within work. A coroutine of its
// own: its lookups are gone by the time the task runs.
Task<Error> Resolve(loop::Loop& loop, const Context& work, const LookupSource& source, const FlowOptions& options,
                    Prepared& p) {
  // The expansion is synchronous: each platform record it wants is fetched
  // between two runs of it, each from the configuration as decoded.
  JobLookups lookups = source.Make();
  json::Value resolved;
  for (;;) {
    Error err = Expand(work, lookups, p, options, &resolved);
    if (lookups.Pending()) {
      co_await lookups.Fetch(loop, work);
      continue;
    }
    if (err) co_return Wrap("变量替换错误", err);
    break;
  }
  p.late->Restore();
  p.config = std::move(resolved);
  co_return Error();
}

// The configuration's retryBackoff once resolved.
Error ResolvedBackoff(const Context& ctx, const json::Value& config, Outcome& out) {
  LogCut(ctx, logger::kDebugLevel, "处理后的数据: %+v", config);
  out.stage = "config_decode";
  Result<std::chrono::milliseconds> backoff = RetryBackoff(config, ctx);
  if (!backoff.ok()) return Wrap("转换配置信息错误", backoff.error());
  out.retry_backoff = *backoff;
  return Error();
}

// The completion's variables: the document's text with what the task sets
// spliced in, or the error that keeps it from being sent.
Result<std::string> CompletionOf(zeebe::JobClient& client, const zeebe::ActivatedJob& job, const Prepared& p,
                                 TaskResult& result) {
  json::Object set;
  if (result.stored.has_value() && !result.stored->empty()) {
    set.insert_or_assign(job.elementId, json::Value(std::move(*result.stored)));
  }
  for (auto& [name, value] : result.variables) set.insert_or_assign(name, std::move(value));

  // Measured before it is made: a completion the gateway would refuse (a
  // stored body of control bytes grows six-fold as JSON) is not built at all.
  if (const size_t limit = client.MaxRequestBytes(); limit > 0) {
    Result<size_t> size = p.document->SizeWith(set);
    if (!size.ok()) return Wrap("创建请求错误", size.error());
    if (const size_t request = zeebe::CompleteJobRequestSize(job.key, *size); request > limit) {
      return Error("创建请求错误: the completion of " + std::to_string(request) +
                   " bytes (variables: " + std::to_string(*size) + ") exceeds the gateway's message limit of " +
                   std::to_string(limit) + " bytes");
    }
  }
  Result<std::string> completion = p.document->With(set);
  if (!completion.ok()) return Wrap("创建请求错误", completion.error());
  return completion;
}

// After the task: throws its error or completes the job.
Task<Error> Settle(loop::Loop& loop, const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                   const Prepared& p, TaskResult& result, Outcome& out) {
  if (result.thrown.has_value()) {
    out.stage = "throw";
    if (Error err = co_await Throw(loop, ctx, client, job, std::move(*result.thrown))) {
      out.throw_command_failed = true;
      co_return Wrap("发请求错误", err);
    }
    out.stage = {};
    out.kind = Outcome::Kind::kThrown;
    co_return Error();
  }
  out.stage = "complete";
  Result<std::string> completion = CompletionOf(client, job, p, result);
  if (!completion.ok()) co_return completion.error();
  Error completed = co_await Command(loop, [&](zeebe::CommandDone done) {
    client.CompleteJob(ctx, job.key, std::move(completion).value(), std::move(done));
  });
  if (Error err = completed) {
    out.complete_command_failed = true;
    co_return Wrap("发请求错误", err);
  }
  out.stage = {};
  co_return Error();
}

// The pipeline's steps up to and including the completion; the error (absent
// on success) is what the caller logs and fails the job with. out gets the
// stage and the completion's fate; work_until, when given, ends the
// resolution and the task (not the completion) at that moment. Only what the
// task needs lives in this frame while it runs: the other steps are plain
// functions or coroutines of their own.
Task<Error> Steps(loop::Loop& loop, const Context& parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  const LookupSource& source, const AsyncTaskHandler& handler, FlowOptions& options, Outcome& out,
                  std::optional<SteadyClock::time_point> work_until) {
  Context ctx = parent;  // Run gave it the job's secrets
  Prepared p;
  if (Error err = Prepare(ctx, job, source, out, &p)) co_return err;
  ctx = WithLateReferences(ctx, p.late);
  // The resolution and the task; the completion keeps ctx.
  const Context work = work_until ? WithDeadline(ctx, *work_until) : ctx;
  out.stage = "references";
  if (Error err = co_await Resolve(loop, work, source, options, p)) co_return err;
  // Only the resolution reads the options: they go before the task waits.
  std::vector<std::string>().swap(options.later);
  if (Error err = ResolvedBackoff(ctx, p.config, out)) co_return err;

  out.stage = "task";
  TaskResult result;
  if (Error err = co_await handler(work, p.project_id, p.config, &result)) co_return Wrap("处理结果错误", err);
  co_return co_await Settle(loop, ctx, client, job, p, result, out);
}

// A job that waited in the queue too long: the engine is about to hand it
// out again, and a request sent now could not be answered in time.
bool ExpiredInQueue(const Context& ctx, const zeebe::ActivatedJob& job, const std::optional<JobTime>& time,
                    Outcome& outcome) {
  if (!time || SteadyClock::now() < time->work_until) return false;
  LogCut(ctx, logger::kWarnLevel, "流程 [%s] 任务 [%d] 超过截止时间, 未开始: %d ms left, less than the margin of %d ms",
         job.bpmnProcessId, job.key, MillisUntil(time->deadline),
         std::chrono::duration_cast<std::chrono::milliseconds>(time->deadline - time->work_until).count());
  outcome.kind = Outcome::Kind::kExpired;
  outcome.stage = "queue";
  return true;
}

// Logs how the steps ended with err and, unless the job's deadline or the
// stop is to blame, fails the job.
Task<void> Report(loop::Loop& loop, const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  const std::optional<JobTime>& time, const Error& err, Outcome& outcome) {
  // The job's deadline came first: the engine hands the job out again, so
  // neither a completion nor a failure would count. Timers work in whole
  // milliseconds, so a request cut at the bound may end just before it.
  if (time && !ctx.Cancelled() && SteadyClock::now() + kCutSlack >= time->work_until) {
    LogCut(ctx, logger::kWarnLevel, "流程 [%s] 任务 [%d] 超过截止时间, 未报告失败: %s", job.bpmnProcessId, job.key,
           err.message());
    outcome.kind = Outcome::Kind::kExpired;
    co_return;
  }
  // Stopped (shutdown) or past its deadline: the error says nothing about
  // the job, so no retry is spent on it; the engine hands the job out again
  // when its activation times out.
  if (ctx.Done()) {
    LogCut(ctx, logger::kWarnLevel, "流程 [%s] 任务 [%d] 被中断, 未报告失败: %s", job.bpmnProcessId, job.key,
           err.message());
    outcome.kind = Outcome::Kind::kInterrupted;
    co_return;
  }
  outcome.kind = Outcome::Kind::kFailed;
  // The message is cut so that the gateway never refuses a failure for its size.
  const std::string message = CutText(Mask(ctx, err.message()));
  LogCut(ctx, logger::kErrorLevel, "流程 [%s] %s", job.bpmnProcessId, message);
  Error fail = co_await Command(loop, [&](zeebe::CommandDone done) {
    zeebe::FailJob(ctx, client, job, message, outcome.retry_backoff, std::move(done));
  });
  if (fail) {
    LogCut(ctx, logger::kErrorLevel, "流程 [%s] 失败请求错误: %s", job.bpmnProcessId, fail.message());
    outcome.fail_command_failed = true;
  }
}

Task<Outcome> Run(loop::Loop& loop, Context parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  LookupSource source, AsyncTaskHandler handler, FlowOptions options) {
  Outcome outcome;
  const std::optional<JobTime> time = TimeOf(job);
  // The parameter's place in the frame holds the job's context: one copy.
  Context& ctx = parent;
  ctx = time ? WithDeadline(WithJobSecrets(parent), time->deadline) : WithJobSecrets(parent);
  if (ExpiredInQueue(ctx, job, time, outcome)) co_return outcome;
  Error err;
  // The task function is foreign code; an exception must not take the worker
  // thread down, so it fails the job like any other error.
  try {
    err = co_await Steps(loop, ctx, client, job, source, handler, options, outcome,
                         time ? std::optional<SteadyClock::time_point>(time->work_until) : std::nullopt);
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  if (!err) {
    LogCut(ctx, logger::kDebugLevel, "执行任务 [%s] 成功", job.bpmnProcessId);
    co_return outcome;
  }
  co_await Report(loop, ctx, client, job, time, err, outcome);
  co_return outcome;
}

// A blocking task function, awaited.
Task<Error> CallBlocking(const TaskHandler& handler, const Context& ctx, const std::string& project, json::Value& data,
                         TaskResult* result) {
  co_return handler(ctx, project, data, result);
}

}  // namespace

Task<Outcome> FlowAsync(loop::Loop& loop, Context ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                        api::AsyncLookups& lookups, AsyncTaskHandler handler, FlowOptions options) {
  return Run(loop, std::move(ctx), client, job, LookupSource{nullptr, &lookups}, std::move(handler),
             std::move(options));
}

Outcome Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const Handler& handler) {
  return Flow(ctx, client, job, apiClient, Adapt(handler));
}

Outcome Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const TaskHandler& handler, const FlowOptions& options) {
  std::optional<Outcome> outcome = loop::RunBlocking<Outcome>([&](loop::Loop& loop) {
    AsyncTaskHandler awaited = [&handler](const Context& c, const std::string& project, json::Value& data,
                                          TaskResult* result) {
      return CallBlocking(handler, c, project, data, result);
    };
    return Run(loop, ctx, client, job, LookupSource{&apiClient, nullptr}, std::move(awaited), options);
  });
  if (outcome.has_value()) return std::move(*outcome);
  LogCut(ctx, logger::kErrorLevel, "流程 [%s] 任务 [%d] 未开始: no event loop", job.bpmnProcessId, job.key);
  Outcome interrupted;
  interrupted.kind = Outcome::Kind::kInterrupted;
  interrupted.stage = "queue";
  return interrupted;
}

}  // namespace quillon::flow
