#include "lib/flow/flow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/common/text.h"
#include "lib/flow/convert.h"
#include "lib/flow/late.h"
#include "lib/flow/retry.h"
#include "lib/flow/secrets.h"
#include "lib/format/format.h"
#include "lib/json/document.h"
#include "lib/json/json.h"
#include "lib/json/path.h"
#include "lib/logger/logger.h"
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

// Throws the task's error for the job, with the stored response under the
// job's elementId; masked and cut like a failure message.
Error Throw(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, ThrownError thrown) {
  json::Object variables;
  if (thrown.stored.has_value()) variables.emplace(job.elementId, json::Value(std::move(*thrown.stored)));
  Result<std::string> text = json::Marshal(json::Value(std::move(variables)));
  if (!text.ok()) return Wrap("创建请求错误", text.error());
  LogCut(ctx, logger::kDebugLevel, "流程 [%s] 抛出BPMN错误 [%s]", job.bpmnProcessId, thrown.code);
  return zeebe::ThrowError(ctx, client, job, CutText(Mask(ctx, thrown.code)), CutText(Mask(ctx, thrown.message)),
                           std::move(text).value());
}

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

}  // namespace

Error flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
                  const Handler& handler, Outcome* outcome, std::optional<SteadyClock::time_point> work_until) {
  return flowHandler(ctx, client, job, apiClient, Adapt(handler), FlowOptions(), outcome, work_until);
}

Error flowHandler(const Context& parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  api::Lookups& apiClient, const TaskHandler& handler, const FlowOptions& options, Outcome* outcome,
                  std::optional<SteadyClock::time_point> work_until) {
  const Context job_ctx = WithJobSecrets(parent);
  const int64_t key = job.key;
  Outcome ignored;
  Outcome& out = outcome != nullptr ? *outcome : ignored;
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
  const auto document = std::make_shared<const json::Document>(std::move(decoded).value());
  if (logger::Enabled(logger::kDebugLevel)) {
    json::Value variables;
    if (!json::Unmarshal(document->text(), &variables)) {
      LogCut(job_ctx, logger::kDebugLevel, "流程 [%s] 变量数据: %+v", job.bpmnProcessId, variables);
    }
  }

  out.stage = "project";
  const json::LookupResult project = json::Lookup(*document, "#project", std::numeric_limits<size_t>::max(), Context());
  if (!project.Found()) return Error("未找到项目ID");
  const std::string project_id = project.Text();

  out.stage = "config_decode";
  json::Value config;
  if (Error err = json::Unmarshal(config_text->second, &config)) return Wrap("转换配置信息错误", err);
  // A plain number already holds for a failure of the resolution; a
  // reference is judged once it is resolved.
  if (Result<std::chrono::milliseconds> backoff = RetryBackoff(config); backoff.ok()) out.retry_backoff = *backoff;
  auto late = std::make_shared<LateReferences>(document, apiClient);
  const Context ctx = WithLateReferences(job_ctx, late);
  // The resolution and the task; the completion keeps ctx.
  const Context work = work_until ? WithDeadline(ctx, *work_until) : ctx;
  out.stage = "references";
  late->Take(&config, options.later);
  if (Error err = ConvertVariable(work, apiClient, *document, &config)) return Wrap("变量替换错误", err);
  late->Restore();
  LogCut(ctx, logger::kDebugLevel, "处理后的数据: %+v", config);
  out.stage = "config_decode";
  Result<std::chrono::milliseconds> backoff = RetryBackoff(config, ctx);
  if (!backoff.ok()) return Wrap("转换配置信息错误", backoff.error());
  out.retry_backoff = *backoff;

  out.stage = "task";
  TaskResult result;
  if (Error err = handler(work, project_id, config, &result)) return Wrap("处理结果错误", err);
  if (result.thrown.has_value()) {
    out.stage = "throw";
    if (Error err = Throw(ctx, client, job, std::move(*result.thrown))) {
      out.throw_command_failed = true;
      return Wrap("发请求错误", err);
    }
    out.stage = {};
    out.kind = Outcome::Kind::kThrown;
    return Error();
  }
  // What the task sets, spliced into the document's text for the completion.
  json::Object set;
  if (result.stored.has_value() && !result.stored->empty()) {
    set.insert_or_assign(job.elementId, json::Value(std::move(*result.stored)));
  }
  for (auto& [name, value] : result.variables) set.insert_or_assign(name, std::move(value));

  out.stage = "complete";
  // Measured before it is made: a completion the gateway would refuse (a
  // stored body of control bytes grows six-fold as JSON) is not built at all.
  if (const size_t limit = client.MaxRequestBytes(); limit > 0) {
    Result<size_t> size = document->SizeWith(set);
    if (!size.ok()) return Wrap("创建请求错误", size.error());
    if (const size_t request = zeebe::CompleteJobRequestSize(key, *size); request > limit) {
      return Error("创建请求错误: the completion of " + std::to_string(request) +
                   " bytes (variables: " + std::to_string(*size) + ") exceeds the gateway's message limit of " +
                   std::to_string(limit) + " bytes");
    }
  }
  Result<std::string> completion = document->With(set);
  if (!completion.ok()) return Wrap("创建请求错误", completion.error());
  if (Error err = client.CompleteJob(ctx, key, std::move(completion).value())) {
    out.complete_command_failed = true;
    return Wrap("发请求错误", err);
  }
  out.stage = {};
  return Error();
}

Outcome Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const Handler& handler) {
  return Flow(ctx, client, job, apiClient, Adapt(handler));
}

Outcome Flow(const Context& parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const TaskHandler& handler, const FlowOptions& options) {
  Outcome outcome;
  const std::optional<JobTime> time = TimeOf(job);
  const Context ctx = time ? WithDeadline(WithJobSecrets(parent), time->deadline) : WithJobSecrets(parent);
  // Waited in the queue too long: the engine is about to hand it out again,
  // and a request sent now could not be answered in time.
  if (time && SteadyClock::now() >= time->work_until) {
    LogCut(ctx, logger::kWarnLevel,
           "流程 [%s] 任务 [%d] 超过截止时间, 未开始: %d ms left, less than the margin of %d ms", job.bpmnProcessId,
           job.key, MillisUntil(time->deadline),
           std::chrono::duration_cast<std::chrono::milliseconds>(time->deadline - time->work_until).count());
    outcome.kind = Outcome::Kind::kExpired;
    outcome.stage = "queue";
    return outcome;
  }
  Error err;
  // The task function is foreign code; an exception must not take the worker
  // thread down, so it fails the job like any other error.
  try {
    err = flowHandler(ctx, client, job, apiClient, handler, options, &outcome,
                      time ? std::optional(time->work_until) : std::nullopt);
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  if (!err) {
    LogCut(ctx, logger::kDebugLevel, "执行任务 [%s] 成功", job.bpmnProcessId);
    return outcome;
  }
  // The job's deadline came first: the engine hands the job out again, so
  // neither a completion nor a failure would count. Timers work in whole
  // milliseconds, so a request cut at the bound may end just before it.
  if (time && !ctx.Cancelled() && SteadyClock::now() + kCutSlack >= time->work_until) {
    LogCut(ctx, logger::kWarnLevel, "流程 [%s] 任务 [%d] 超过截止时间, 未报告失败: %s", job.bpmnProcessId, job.key,
           err.message());
    outcome.kind = Outcome::Kind::kExpired;
    return outcome;
  }
  // Stopped (shutdown) or past its deadline: the error says nothing about
  // the job, so no retry is spent on it; the engine hands the job out again
  // when its activation times out.
  if (ctx.Done()) {
    LogCut(ctx, logger::kWarnLevel, "流程 [%s] 任务 [%d] 被中断, 未报告失败: %s", job.bpmnProcessId, job.key,
           err.message());
    outcome.kind = Outcome::Kind::kInterrupted;
    return outcome;
  }
  outcome.kind = Outcome::Kind::kFailed;
  // The message is cut so that the gateway never refuses a failure for its size.
  const std::string message = CutText(Mask(ctx, err.message()));
  LogCut(ctx, logger::kErrorLevel, "流程 [%s] %s", job.bpmnProcessId, message);
  if (Error fail = zeebe::FailJob(ctx, client, job, message, outcome.retry_backoff)) {
    LogCut(ctx, logger::kErrorLevel, "流程 [%s] 失败请求错误: %s", job.bpmnProcessId, fail.message());
    outcome.fail_command_failed = true;
  }
  return outcome;
}

}  // namespace quillon::flow
