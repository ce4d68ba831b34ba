#include "internal/app/bll/b_httpclient.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/app/bll/b_auth.h"
#include "internal/app/bll/b_httprequest.h"
#include "internal/app/bll/b_result.h"
#include "internal/app/config/config.h"
#include "lib/common/mask.h"
#include "lib/flow/flow.h"
#include "lib/http/http.h"

namespace quillon::bll {

std::function<void()> HttpClient::Start(const Context& ctx) {
  zeebe::JobWorkerConfig cfg = Worker;
  cfg.job_type = app::config::C.FlowTypeName;
  cfg.context = ctx;
  cfg.observer = WorkerHooks;
  if (Observer) Observer->WorkerOpened(cfg);
  cfg.handler = [this](const Context& job_ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    handleJob(job_ctx, client, job);
  };
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->OpenJobWorker(std::move(cfg));
  return [worker] {
    worker->Close();
    worker->AwaitClose();
  };
}

void HttpClient::handleJob(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  TaskReport task;
  const flow::FlowOptions options{.later = kLateMembers};
  const flow::Outcome outcome = flow::Flow(
      ctx, client, job, *APIClient,
      [this, &task, &job](const Context& c, const std::string& project, json::Value& data, flow::TaskResult* out) {
        member_warnings_.Check(job.bpmnProcessId, job.elementId, data, Task.warn);
        return RunHttpTask(c, project, data, out, Observer ? &task : nullptr, Task);
      },
      options);
  if (Observer) Observer->JobFinished(job, outcome, task);
}

Error HttpTask(const Context& ctx, const std::string& projectID, json::Value& data,
               std::optional<json::Object>* result) {
  return HttpTaskReported(ctx, projectID, data, result, nullptr);
}

Error HttpTaskReported(const Context& ctx, const std::string& projectID, json::Value& data,
                       std::optional<json::Object>* result, TaskReport* report, const HttpTaskOptions& options) {
  flow::TaskResult out;
  if (Error err = RunHttpTask(ctx, projectID, data, &out, report, options)) return err;
  if (out.thrown.has_value()) return Error("BPMN error " + out.thrown->code + ": " + out.thrown->message);
  if (result != nullptr) *result = std::move(out.stored);
  return Error();
}

Error RunHttpTask(const Context& ctx, const std::string& /*projectID*/, json::Value& data, flow::TaskResult* out,
                  TaskReport* report, const HttpTaskOptions& options) {
  json::Value auth_member;
  Result<http::Request> req = NewHttpRequest(data, &auth_member);
  if (!req.ok()) return req.error();
  Result<ResponseHandling> handling = DecodeResponseHandling(data);
  if (!handling.ok()) return Wrap("转换格式错误", handling.error());
  Result<ResponseMembers> members = DecodeResponseMembers(data, flow::LateReferencesOf(ctx));
  if (!members.ok()) return Wrap("转换格式错误", members.error());
  Result<Auth> auth = ParseAuth(auth_member, ctx);
  if (!auth.ok()) return Wrap("转换格式错误", auth.error());
  SetMembersBodyHandling(*members, *handling, options.max_response_body, &*req);
  Authorizer authorizer(ctx, std::move(auth).value());
  if (Error err = authorizer.Apply(&*req)) return err;
  // A quoted body start is masked before it is cut: it needs the whole of a
  // secret that begins inside the quote.
  if (const Masker* masker = MaskerOf(ctx); masker != nullptr && req->keep_body_prefix > 0) {
    req->keep_body_prefix += masker->LongestForm();
  }
  const auto start = std::chrono::steady_clock::now();
  Result<http::Response> resp = authorizer.Send(*req);
  if (report != nullptr) {
    report->sent = true;
    report->status = resp.ok() ? resp->status : 0;
    report->duration = std::chrono::steady_clock::now() - start;
  }
  if (!resp.ok()) return Wrap("发送数据请求错误", resp.error());
  Result<bool> thrown = ThrowOnError(ctx, *members, options.max_response_body, *resp, out);
  if (!thrown.ok()) return thrown.error();
  if (*thrown) return Error();
  return MapResponse(ctx, *handling, *members, *resp, out);
}

Result<size_t> MaxResponseBodyFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultMaxResponseBody;
  constexpr uint64_t kMax = uint64_t{1} << 40;
  uint64_t bytes = 0;
  bool ok = true;
  for (const char* p = value; *p != '\0' && ok; ++p) {
    ok = *p >= '0' && *p <= '9';
    if (ok) bytes = bytes * 10 + static_cast<uint64_t>(*p - '0');
    ok = ok && bytes <= kMax;  // checked each step: no overflow
  }
  if (!ok || bytes == 0) {
    return Error("QUILLON_HTTP_MAX_RESPONSE_BODY must be a number of bytes from 1 to " + std::to_string(kMax) +
                 ", got \"" + std::string(value) + "\"");
  }
  return static_cast<size_t>(bytes);
}

}  // namespace quillon::bll
