#include "internal/app/bll/b_httpclient.h"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/app/bll/b_auth.h"
#include "internal/app/bll/b_httprequest.h"
#include "internal/app/bll/b_result.h"
#include "internal/app/config/config.h"
#include "lib/common/decimal.h"
#include "lib/common/mask.h"
#include "lib/flow/flow.h"
#include "lib/http/async.h"
#include "lib/http/http.h"
#include "lib/loop/await.h"
#include "lib/loop/blocking.h"

namespace quillon::bll {

namespace {

// The open worker, the loops its jobs run on and the lookups they share;
// stopping it (or dropping it) closes the worker, waits for the jobs in hand
// and then stops the loops.
class RunningWorker {
 public:
  RunningWorker(std::shared_ptr<loop::LoopGroup> loops, std::shared_ptr<api::AsyncLookups> lookups)
      : loops_(std::move(loops)),
        lookups_(std::move(lookups)),
        jobs_(std::make_unique<std::atomic<size_t>[]>(loops_->size())) {}
  ~RunningWorker() { Stop(); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  // The loop for a job dispatched on current's thread, and its count of jobs
  // (the job counts itself there until it settles): the loop with the fewest
  // jobs, current itself on a tie (a job settled there hands its place on
  // without a wake-up of another thread). Keeping every successor on its
  // predecessor's loop would gather all jobs on one loop in the end.
  std::pair<loop::Loop*, std::atomic<size_t>*> LoopFor(loop::Loop* current) {
    const size_t n = loops_->size();
    size_t best = n;
    size_t best_jobs = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t jobs = jobs_[i].load(std::memory_order_relaxed);
      if (best == n || jobs < best_jobs || (jobs == best_jobs && &loops_->at(i) == current)) {
        best = i;
        best_jobs = jobs;
      }
    }
    jobs_[best].fetch_add(1, std::memory_order_relaxed);
    return {&loops_->at(best), &jobs_[best]};
  }
  api::AsyncLookups& lookups() { return *lookups_; }
  void Open(std::shared_ptr<zeebe::JobWorker> worker) {
    std::lock_guard<std::mutex> lock(mu_);
    worker_ = std::move(worker);
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (worker_) {
      worker_->Close();
      worker_->AwaitClose();
      worker_.reset();
    }
    // Every job has settled: nothing waits on the loops any more.
    loops_->Stop();
    loops_->Join();
  }

 private:
  // The lookups (the client) go first: the client posts to these loops.
  const std::shared_ptr<loop::LoopGroup> loops_;
  const std::shared_ptr<api::AsyncLookups> lookups_;
  const std::unique_ptr<std::atomic<size_t>[]> jobs_;  // per loop: its jobs not yet settled
  std::mutex mu_;
  std::shared_ptr<zeebe::JobWorker> worker_;  // guarded by mu_
};

// For a client without the asynchronous form: every lookup fails.
class NoLookups final : public api::AsyncLookups {
 public:
  void FindSystemVariableQuery(loop::Loop& loop, const Context& /*ctx*/, api::Headers headers, api::Query /*query*/,
                               api::LookupDone done) override {
    Refuse(loop, std::move(headers), std::move(done));
  }
  void FindNodeById(loop::Loop& loop, const Context& /*ctx*/, api::Headers headers, std::string /*id*/,
                    api::LookupDone done) override {
    Refuse(loop, std::move(headers), std::move(done));
  }
  void FindModelById(loop::Loop& loop, const Context& /*ctx*/, api::Headers headers, std::string /*id*/,
                     api::LookupDone done) override {
    Refuse(loop, std::move(headers), std::move(done));
  }
  void FindUserById(loop::Loop& loop, const Context& /*ctx*/, api::Headers headers, std::string /*id*/,
                    api::LookupDone done) override {
    Refuse(loop, std::move(headers), std::move(done));
  }
  void FindDepartmentById(loop::Loop& loop, const Context& /*ctx*/, api::Headers headers, std::string /*id*/,
                          api::LookupDone done) override {
    Refuse(loop, std::move(headers), std::move(done));
  }

 private:
  static void Refuse(loop::Loop& loop, api::Headers headers, api::LookupDone done) {
    auto answer = std::make_shared<api::LookupAnswer>(
        api::LookupAnswer{Error("api: the client has no asynchronous lookups"), json::Value(), std::move(headers)});
    auto call = [answer, done]() { done(std::move(*answer)); };
    if (!loop.Post(call)) call();
  }
};

// What a dispatched job carries to its loop.
struct Handed {
  Context ctx;
  zeebe::ActivatedJob job;
  zeebe::JobDone done;
};

}  // namespace

std::function<void()> HttpClient::Start(const Context& ctx) {
  zeebe::JobWorkerConfig cfg = Worker;
  cfg.job_type = app::config::C.FlowTypeName;
  cfg.context = ctx;
  cfg.observer = WorkerHooks;
  if (Observer) Observer->WorkerOpened(cfg);
  std::shared_ptr<loop::LoopGroup> loops = Loops;
  if (!loops) {
    loops = std::make_shared<loop::LoopGroup>(loop::LoopGroup::DefaultSize(), "quillon-job");
    // Without its loops no job can run: each one handed over is settled at
    // once (dropped) and returns to the engine when its activation times out.
    (void)loops->Start();
  }
  std::shared_ptr<api::AsyncLookups> lookups = api::AsyncLookupsOf(APIClient);
  if (!lookups) lookups = std::make_shared<NoLookups>();
  auto running = std::make_shared<RunningWorker>(std::move(loops), std::move(lookups));
  // The worker calls the handler only until it is closed and its jobs are
  // settled, which Stop waits for before the loops go.
  cfg.handler = [this, run = running.get()](const Context& job_ctx, zeebe::ActivatedJob job, zeebe::JobDone done) {
    auto [loop, jobs] = run->LoopFor(loop::Loop::Current());
    auto handed = std::make_shared<Handed>(Handed{job_ctx, std::move(job), std::move(done)});
    const bool posted = loop->Post([this, loop = loop, jobs = jobs, run, handed] {
      Launch(
          RunJob(*loop, std::move(handed->ctx), std::move(handed->job), run->lookups(), *jobs, std::move(handed->done)),
          [] {});
    });
    if (!posted) {
      // The loops are gone: the job is dropped, and returns to the engine
      // when its activation times out.
      jobs->fetch_sub(1, std::memory_order_relaxed);
      handed->done();
    }
  };
  running->Open(ZbcClient->OpenJobWorker(std::move(cfg)));
  return [running] { running->Stop(); };
}

quillon::Task<flow::Outcome> HttpClient::StartFlow(loop::Loop& loop, Context ctx, zeebe::ActivatedJob& job,
                                                   api::AsyncLookups& lookups, TaskReport& task) {
  return flow::FlowAsync(
      loop, std::move(ctx), ZbcClient->Jobs(), job, lookups,
      [this, &loop, &task, &job](const Context& c, const std::string& /*project*/, json::Value& data,
                                 flow::TaskResult* out) {
        // Decoded by now (the pipeline's document holds the variables' text):
        // a job waiting on its endpoint need not keep them twice.
        std::string().swap(job.customHeaders);
        std::string().swap(job.variables);
        member_warnings_.Check(job.bpmnProcessId, job.elementId, data, Task.warn);
        return RunHttpTaskAsync(loop, c, data, out, Observer ? &task : nullptr, Task);
      },
      flow::FlowOptions{.later = kLateMembers});
}

quillon::Task<void> HttpClient::RunJob(loop::Loop& loop, Context ctx, zeebe::ActivatedJob job,
                                       api::AsyncLookups& lookups, std::atomic<size_t>& loop_jobs,
                                       zeebe::JobDone done) {
  TaskReport task;
  const flow::Outcome outcome = co_await StartFlow(loop, std::move(ctx), job, lookups, task);
  if (Observer) Observer->JobFinished(job, outcome, task);
  // The job's very end: its place goes to the next one, which may take
  // this loop.
  loop_jobs.fetch_sub(1, std::memory_order_relaxed);
  done();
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
  std::optional<Error> err = loop::RunBlocking<Error>(
      [&](loop::Loop& loop) { return RunHttpTaskAsync(loop, ctx, data, out, report, options); });
  return err.has_value() ? *err : Error("发送数据请求错误: no event loop");
}

namespace {

// What a task's request needs until its response is handled. The request
// and the authorizer are held behind pointers and let go of once sent: a
// job waiting on its endpoint keeps only what reads the response.
struct HttpCall {
  std::unique_ptr<http::Request> req;
  ResponseHandling handling;
  ResponseMembers members;
  std::unique_ptr<Authorizer> authorizer;
};

// Decodes the task's configuration into call (plain code: its temporaries
// stay out of the waiting coroutine's frame).
Error PrepareCall(const Context& ctx, json::Value& data, const HttpTaskOptions& options, HttpCall* call) {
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
  call->req = std::make_unique<http::Request>(std::move(req).value());
  call->handling = std::move(handling).value();
  call->members = std::move(members).value();
  call->authorizer = std::make_unique<Authorizer>(ctx, std::move(auth).value());
  return Error();
}

// Once the credentials are on it: a quoted body start is masked before it is
// cut, so it needs the whole of a secret that begins inside the quote.
void WidenKeptPrefix(const Context& ctx, http::Request* req) {
  if (const Masker* masker = MaskerOf(ctx); masker != nullptr && req->keep_body_prefix > 0) {
    req->keep_body_prefix += masker->LongestForm();
  }
}

// The request on its way, awaited with one result in the awaiting frame:
// sent once through http::DoAsync when no OAuth token is on it (nothing is
// sent again, so the request moves to the transfer and the authorizer goes),
// else through the authorizer, which may send it again with a new token.
class Sending {
 public:
  Sending(loop::Loop& loop, const Context& ctx, HttpCall& call) {
    if (call.authorizer->MaySendAgain()) {
      task_ = call.authorizer->SendAsync(loop, *call.req);
      return;
    }
    http::Request req = std::move(*call.req);
    call.req.reset();
    call.authorizer.reset();
    once_.emplace(http::DoAsync(loop, ctx, std::move(req)));
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    if (!once_) return task_.operator co_await().await_suspend(awaiting);
    once_->await_suspend(awaiting);
    return true;
  }
  Result<http::Response> await_resume() {
    return once_ ? once_->await_resume() : task_.operator co_await().await_resume();
  }

 private:
  std::optional<loop::CallbackAwaiter<Result<http::Response>>> once_;
  Task<Result<http::Response>> task_;
};

void Record(TaskReport* report, const Result<http::Response>& resp, std::chrono::steady_clock::time_point start) {
  if (report == nullptr) return;
  report->sent = true;
  report->status = resp.ok() ? resp->status : 0;
  report->duration = std::chrono::steady_clock::now() - start;
}

// The rules of `errors`, then the response's mapping. The rules' code and
// message may want platform records: each is fetched between two runs of the
// rules.
Task<Error> HandleResponse(loop::Loop& loop, const Context& ctx, const HttpCall& call, http::Response& resp,
                           flow::TaskResult* out, const HttpTaskOptions& options) {
  const flow::LateReferences* late = flow::LateReferencesOf(ctx);
  Result<bool> thrown = false;
  for (;;) {
    if (late != nullptr) late->Rewind();
    thrown = ThrowOnError(ctx, call.members, options.max_response_body, resp, out);
    if (late == nullptr || !late->LookupPending()) break;
    out->thrown.reset();
    co_await late->FetchPending(loop, ctx);
  }
  if (!thrown.ok()) co_return thrown.error();
  if (*thrown) co_return Error();
  co_return MapResponse(ctx, call.handling, call.members, resp, out);
}

}  // namespace

Task<Error> RunHttpTaskAsync(loop::Loop& loop, const Context& ctx, json::Value& data, flow::TaskResult* out,
                             TaskReport* report, const HttpTaskOptions& options) {
  HttpCall call;
  if (Error err = PrepareCall(ctx, data, options, &call)) co_return err;
  if (Error err = co_await call.authorizer->ApplyAsync(loop, call.req.get())) co_return err;
  WidenKeptPrefix(ctx, call.req.get());
  const auto start = std::chrono::steady_clock::now();
  Result<http::Response> resp = co_await Sending(loop, ctx, call);
  Record(report, resp, start);
  if (!resp.ok()) co_return Wrap("发送数据请求错误", resp.error());
  co_return co_await HandleResponse(loop, ctx, call, *resp, out, options);
}

Result<size_t> MaxResponseBodyFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultMaxResponseBody;
  constexpr uint64_t kMax = uint64_t{1} << 40;
  const std::optional<uint64_t> bytes = ParseWholeNumber(value, kMax);
  if (!bytes || *bytes == 0) {
    return Error("QUILLON_HTTP_MAX_RESPONSE_BODY must be a number of bytes from 1 to " + std::to_string(kMax) +
                 ", got \"" + std::string(value) + "\"");
  }
  return static_cast<size_t>(*bytes);
}

}  // namespace quillon::bll
