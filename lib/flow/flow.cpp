#include "lib/flow/flow.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/common/text.h"
#include "lib/flow/convert.h"
#include "lib/flow/retry.h"
#include "lib/flow/secrets.h"
#include "lib/format/format.h"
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

}  // namespace

Error flowHandler(const Context& parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                  api::Lookups& apiClient, const Handler& handler, Outcome* outcome) {
  const Context ctx = WithJobSecrets(parent);
  const int64_t key = job.key;
  Outcome ignored;
  Outcome& out = outcome != nullptr ? *outcome : ignored;
  out.stage = "headers";

  std::map<std::string, std::string> headers;
  if (Error err = json::Unmarshal(job.customHeaders, &headers)) return Wrap("获取header错误", err);
  out.stage = "config";
  auto config_text = headers.find("config");
  if (config_text == headers.end()) return Error("未找到配置字段");
  if (JobSecrets* secrets = SecretsOf(ctx); secrets != nullptr) secrets->Preload(config_text->second);
  LogCut(ctx, logger::kDebugLevel, "流程 [%s] 头数据: %+v", job.bpmnProcessId, headers);

  out.stage = "variables";
  json::Object variables_map;
  if (Error err = json::Unmarshal(job.variables, &variables_map)) return Wrap("获取变量错误", err);
  json::Value variables(std::move(variables_map));
  LogCut(ctx, logger::kDebugLevel, "流程 [%s] 变量数据: %+v", job.bpmnProcessId, variables);

  Result<std::string> document = json::Marshal(variables);
  if (!document.ok()) return document.error();

  out.stage = "project";
  const json::LookupResult project = json::Lookup(*document, "#project");
  if (!project.Found()) return Error("未找到项目ID");
  const std::string project_id = project.Text();

  out.stage = "config_decode";
  json::Value config;
  if (Error err = json::Unmarshal(config_text->second, &config)) return Wrap("转换配置信息错误", err);
  // A plain number already holds for a failure of the resolution; a
  // reference is judged once it is resolved.
  if (Result<std::chrono::milliseconds> backoff = RetryBackoff(config); backoff.ok()) out.retry_backoff = *backoff;
  out.stage = "references";
  if (Error err = ConvertVariable(ctx, apiClient, *document, &config)) return Wrap("变量替换错误", err);
  LogCut(ctx, logger::kDebugLevel, "处理后的数据: %+v", config);
  out.stage = "config_decode";
  Result<std::chrono::milliseconds> backoff = RetryBackoff(config, ctx);
  if (!backoff.ok()) return Wrap("转换配置信息错误", backoff.error());
  out.retry_backoff = *backoff;

  out.stage = "task";
  std::optional<json::Object> result;
  if (Error err = handler(ctx, project_id, config, &result)) return Wrap("处理结果错误", err);
  if (result.has_value() && !result->empty()) {
    variables.as_object().insert_or_assign(job.elementId, json::Value(std::move(*result)));
  }

  out.stage = "complete";
  // Measured before it is made: a completion the gateway would refuse (a
  // stored body of control bytes grows six-fold as JSON) is not built at all.
  if (const size_t limit = client.MaxRequestBytes(); limit > 0) {
    Result<size_t> size = json::EncodedSize(variables);
    if (!size.ok()) return Wrap("创建请求错误", size.error());
    if (const size_t request = zeebe::CompleteJobRequestSize(key, *size); request > limit) {
      return Error("创建请求错误: the completion of " + std::to_string(request) +
                   " bytes (variables: " + std::to_string(*size) + ") exceeds the gateway's message limit of " +
                   std::to_string(limit) + " bytes");
    }
  }
  Result<std::string> completion = json::Marshal(variables);
  if (!completion.ok()) return Wrap("创建请求错误", completion.error());
  if (Error err = client.CompleteJob(ctx, key, std::move(completion).value())) {
    out.complete_command_failed = true;
    return Wrap("发请求错误", err);
  }
  out.stage = {};
  return Error();
}

Outcome Flow(const Context& parent, zeebe::JobClient& client, const zeebe::ActivatedJob& job, api::Lookups& apiClient,
             const Handler& handler) {
  const Context ctx = WithJobSecrets(parent);
  Outcome outcome;
  Error err;
  // The task function is foreign code; an exception must not take the worker
  // thread down, so it fails the job like any other error.
  try {
    err = flowHandler(ctx, client, job, apiClient, handler, &outcome);
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  if (!err) {
    LogCut(ctx, logger::kDebugLevel, "执行任务 [%s] 成功", job.bpmnProcessId);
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
