#include "internal/app/bll/b_httpclient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/bll/b_auth.h"
#include "internal/app/bll/b_httprequest.h"
#include "internal/app/bll/b_result.h"
#include "internal/app/config/config.h"
#include "lib/common/mask.h"
#include "lib/flow/flow.h"
#include "lib/http/http.h"

namespace quillon::bll {

namespace {

// Runs the jobs the worker dispatches, each through the whole blocking
// pipeline, on at most max_threads threads, started as jobs need them.
class JobThreads {
 public:
  using Run = std::function<void(const Context& ctx, const zeebe::ActivatedJob& job)>;
  JobThreads(size_t max_threads, Run run) : max_threads_(std::max<size_t>(1, max_threads)), run_(std::move(run)) {}
  ~JobThreads() { Stop(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  void Add(const Context& ctx, zeebe::ActivatedJob job, zeebe::JobDone done) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(Item{ctx, std::move(job), std::move(done)});
      if (queue_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { Loop(); });
    }
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  struct Item {
    Context ctx;
    zeebe::ActivatedJob job;
    zeebe::JobDone done;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_(item.ctx, item.job);
      item.done();
      lock.lock();
    }
  }

  const size_t max_threads_;
  const Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;            // guarded by mu_
  size_t idle_ = 0;                   // guarded by mu_: threads waiting for a job
  std::vector<std::thread> threads_;  // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
};

// The open worker with the threads that run its jobs; stopping it (or
// dropping it) closes the worker, waits for the jobs in hand and then for
// the threads.
class RunningWorker {
 public:
  RunningWorker(std::shared_ptr<zeebe::JobWorker> worker, std::unique_ptr<JobThreads> threads)
      : worker_(std::move(worker)), threads_(std::move(threads)) {}
  ~RunningWorker() { Stop(); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (worker_) {
      worker_->Close();
      worker_->AwaitClose();
      worker_.reset();
    }
    if (threads_) threads_->Stop();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<zeebe::JobWorker> worker_;  // guarded by mu_
  std::unique_ptr<JobThreads> threads_;       // guarded by mu_
};

}  // namespace

std::function<void()> HttpClient::Start(const Context& ctx) {
  zeebe::JobWorkerConfig cfg = Worker;
  cfg.job_type = app::config::C.FlowTypeName;
  cfg.context = ctx;
  cfg.observer = WorkerHooks;
  if (Observer) Observer->WorkerOpened(cfg);
  auto threads = std::make_unique<JobThreads>(
      static_cast<size_t>(std::max(1, cfg.concurrency)),
      [this](const Context& job_ctx, const zeebe::ActivatedJob& job) { handleJob(job_ctx, ZbcClient->Jobs(), job); });
  // The worker calls the handler only until it is closed and its jobs are
  // settled, which Stop waits for before the threads go.
  cfg.handler = [run = threads.get()](const Context& job_ctx, zeebe::ActivatedJob job, zeebe::JobDone done) {
    run->Add(job_ctx, std::move(job), std::move(done));
  };
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->OpenJobWorker(std::move(cfg));
  auto running = std::make_shared<RunningWorker>(std::move(worker), std::move(threads));
  return [running] { running->Stop(); };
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
