#include "lib/zeebe/internal/job_worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "lib/common/sys.h"
#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "lib/zeebe/grpc_client.h"

namespace quillon::zeebe::internal {
namespace {

ActivatedJob FromProto(const gateway_protocol::ActivatedJob& j) {
  ActivatedJob job;
  job.key = j.key();
  job.type = j.type();
  job.processInstanceKey = j.processinstancekey();
  job.bpmnProcessId = j.bpmnprocessid();
  job.processDefinitionVersion = j.processdefinitionversion();
  job.processDefinitionKey = j.processdefinitionkey();
  job.elementId = j.elementid();
  job.elementInstanceKey = j.elementinstancekey();
  job.customHeaders = j.customheaders();
  job.worker = j.worker();
  job.retries = j.retries();
  job.deadline = j.deadline();
  job.variables = j.variables();
  job.tenantId = j.tenantid();
  return job;
}

// How often a back-off looks whether an unreachable gateway is back (and
// so how long Close may wait for it).
constexpr std::chrono::milliseconds kReconnectCheck{200};
// Handler activations in flight at most. Each asks for every place free at
// its start, so two keep up with any job rate; more only split the same
// jobs over more calls (at 256 handlers, 8 cost 25 % more CPU per job than 2).
constexpr int kMaxInlineActivations = 2;
// The long-poll value that makes the gateway answer at once.
constexpr int64_t kNoLongPoll = -1;

}  // namespace

Worker::Worker(std::shared_ptr<Core> core, JobWorkerConfig cfg)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      threshold_(static_cast<int>(std::lround(cfg_.max_jobs_active * cfg_.poll_threshold))),
      handlers_(std::max(1, cfg_.concurrency)),
      inline_limit_(std::min(kMaxInlineActivations, handlers_ / 8)),
      reports_(kReportInterval) {
  std::tie(ctx_, cancel_jobs_) = WithCancel(cfg_.context);
  handler_slots_.reserve(static_cast<size_t>(handlers_));
  for (int i = 0; i < handlers_; ++i) handler_slots_.push_back(std::make_unique<CancelSlot>());
}

Worker::~Worker() {
  Close();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // dropped from its own handler: nothing of it runs after this
    } else {
      t.join();
    }
  }
}

void Worker::Start() {
  const int handlers = handlers_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = handlers + 1;
  }
  threads_.reserve(static_cast<size_t>(handlers) + 1);
  for (int i = 0; i < handlers; ++i) {
    threads_.emplace_back([this, slot = handler_slots_[static_cast<size_t>(i)].get()] { HandleLoop(slot); });
  }
  threads_.emplace_back([this] { PollLoop(); });
}

bool Worker::IsWorkerThread() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void Worker::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) {
      closing_ = true;
      // Queued jobs are not handled; they return to the engine when their activation times out.
      held_ -= static_cast<int>(queue_.size());
      queue_.clear();
    }
    if (cfg_.observer) cfg_.observer->JobsInHand(held_);
  }
  poll_cv_.notify_all();
  job_cv_.notify_all();
  stream_.Cancel();
  for (const auto& slot : handler_slots_) slot->Cancel();
  // A handler that closes its own worker cannot wait for itself.
  const int self = IsWorkerThread() ? 1 : 0;
  std::unique_lock<std::mutex> lock(mu_);
  exited_cv_.wait(lock, [&] { return running_ <= self; });
}

void Worker::CancelJobs() { cancel_jobs_(); }

void Worker::AwaitClose() {
  std::unique_lock<std::mutex> lock(mu_);
  exited_cv_.wait(lock, [&] { return closing_ && running_ == 0; });
}

void Worker::ThreadExited() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
  }
  exited_cv_.notify_all();
}

void Worker::PollLoop() {
  const auto interval = std::chrono::milliseconds(std::max<int64_t>(1, cfg_.poll_interval_ms));
  std::chrono::milliseconds backoff{0};
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    if (Wants()) {
      const int want = cfg_.max_jobs_active - held_ - reserved_;
      reserved_ += want;
      lock.unlock();
      const bool ok = Activate(want);
      lock.lock();
      if (closing_) break;
      if (ok) inline_paused_ = false;
      if (!ok) {
        backoff = NextBackoff(backoff);
        const auto delay = Jitter(backoff);
        if (cfg_.observer) cfg_.observer->Backoff(delay);
        BackOff(lock, delay);
        job_finished_ = false;
        continue;
      }
      if (backoff.count() > 0 && cfg_.observer) cfg_.observer->Backoff(std::chrono::milliseconds(0));
      backoff = std::chrono::milliseconds(0);
    }
    poll_cv_.wait_for(lock, interval, [&] { return closing_ || job_finished_; });
    job_finished_ = false;
  }
  lock.unlock();
  ThreadExited();
}

void Worker::BackOff(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay) {
  // A finished job is no reason to ask a failing gateway again. But when the
  // gateway was out of reach, its return ends the wait: a call made while the
  // channel reconnects would fail and cost a whole back-off step more.
  const auto until = std::chrono::steady_clock::now() + delay;
  lock.unlock();
  const bool unreachable = !core_->WaitConnected(std::chrono::milliseconds(0));
  lock.lock();
  while (!closing_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (!unreachable) {
      poll_cv_.wait_until(lock, until, [&] { return closing_; });
      return;
    }
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(until - now, kReconnectCheck));
    lock.unlock();
    const bool back = core_->WaitConnected(std::max(slice, std::chrono::milliseconds(1)));
    lock.lock();
    if (back) return;
  }
}

bool Worker::Wants() const {
  // Below the threshold, or with a handler that would sit idle: with as
  // many handlers as jobs held, waiting for the threshold would leave most
  // of them idle while the last jobs of a batch finish.
  const int claimed = held_ + reserved_;
  return (claimed <= threshold_ || claimed < handlers_) && claimed < cfg_.max_jobs_active;
}

bool Worker::Activate(int max_jobs) {
  grpc::Status st = Request(max_jobs, cfg_.request_timeout_ms, &stream_, 0);
  if (stream_.cancelled() || ctx_.Done()) return true;  // closing: nothing to report or wait for
  if (cfg_.observer) cfg_.observer->ActivationEnded(st.ok(), st.ok() ? "" : StatusError(st).message());
  if (st.ok()) return true;
  ReportFailure(st);
  return false;
}

grpc::Status Worker::Request(int want, int64_t request_timeout_ms, CancelSlot* slot, int keep) {
  gateway_protocol::ActivateJobsRequest req;
  req.set_type(cfg_.job_type);
  req.set_worker(cfg_.name);
  req.set_timeout(cfg_.timeout_ms);
  req.set_maxjobstoactivate(want);
  for (const std::string& v : cfg_.fetch_variables) req.add_fetchvariable(v);
  req.set_requesttimeout(request_timeout_ms);

  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(0, request_timeout_ms)) + kActivateTimeoutOffset;
  int received = 0;
  grpc::Status st = core_->ActivateJobs(ctx_, req, deadline, slot, [&](gateway_protocol::ActivateJobsResponse& resp) {
    int added = 0;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closing_) return;
      for (const auto& j : resp.jobs()) {
        queue_.push_back(FromProto(j));
        queue_.back().activatedAt = now;
        ++held_;
        ++added;
      }
      // A gateway that sends more than asked for still gets them handled.
      const int from_reserve = std::min(added, want - received);
      reserved_ -= from_reserve;
      received += from_reserve;
      if (cfg_.observer && added > 0) cfg_.observer->JobsInHand(held_);
    }
    const int wake = added - std::min(added, keep);
    keep -= added - wake;
    for (int i = 0; i < wake; ++i) job_cv_.notify_one();
    if (cfg_.observer && added > 0) cfg_.observer->JobsActivated(added);
  });
  std::lock_guard<std::mutex> lock(mu_);
  reserved_ -= want - received;
  return st;
}

void Worker::ActivateInline(std::unique_lock<std::mutex>& lock, CancelSlot* slot) {
  if (inline_in_flight_ >= inline_limit_ || inline_paused_ || closing_ || !queue_.empty() || !Wants()) return;
  const int want = cfg_.max_jobs_active - held_ - reserved_;
  reserved_ += want;
  ++inline_in_flight_;
  lock.unlock();
  const grpc::Status st = Request(want, kNoLongPoll, slot, 1);
  const bool closing = slot->cancelled() || ctx_.Done();
  if (!closing && cfg_.observer) {
    cfg_.observer->ActivationEnded(st.ok(), st.ok() ? "" : StatusError(st).message());
  }
  if (!closing && !st.ok()) ReportFailure(st);
  lock.lock();
  --inline_in_flight_;
  // A failing gateway is the poller's to pace.
  if (!st.ok()) inline_paused_ = true;
}

void Worker::ReportFailure(const grpc::Status& status) {
  int64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reports_.Due(std::chrono::steady_clock::now(), &suppressed)) return;
  }
  std::string line = "Failed to activate jobs for worker '" + cfg_.name + "': " + StatusError(status).message();
  line = CutText(line);
  // gRPC's own words for a response over the receive limit.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message().find("larger than max") != std::string::npos) {
    line += " (a batch of jobs over the receive limit was dropped; raise QUILLON_GATEWAY_MAX_MESSAGE_SIZE)";
  }
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more failures since the last report)";
  StderrLine(line);
  // Standard error goes to the journal; the log file needs its own copy.
  if (logger::OutputIsFile() && logger::Enabled(logger::kWarnLevel)) logger::LogPlain(logger::kWarnLevel, line);
}

void Worker::HandleLoop(CancelSlot* slot) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    job_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) break;
    ActivatedJob job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (cfg_.handler) {
      Context job_ctx = WithCancel(ctx_).first;
      try {
        cfg_.handler(job_ctx, *core_, job);
      } catch (const std::exception& e) {
        StderrLine("job handler of worker '" + cfg_.name + "' threw: " + CutText(e.what()));
      } catch (...) {
        StderrLine("job handler of worker '" + cfg_.name + "' threw");
      }
    }
    lock.lock();
    --held_;
    if (cfg_.observer) cfg_.observer->JobsInHand(held_);
    ActivateInline(lock, slot);
    job_finished_ = true;
    poll_cv_.notify_one();
  }
  lock.unlock();
  ThreadExited();
}

}  // namespace quillon::zeebe::internal
