// The job worker: one polling thread and cfg.concurrency handler threads.
//
// The poller asks for max_jobs_active minus the jobs held whenever it holds
// no more than round(max_jobs_active * poll_threshold) jobs, or fewer jobs
// than handler threads, right after a job finished or when poll_interval_ms
// has passed. Activated jobs wait in a queue until a handler thread is free.
// With 8 handlers or more, a handler that finishes a job and finds the queue
// empty asks for the free places itself, without a long poll, and takes the
// first job that comes: a finished job's successor then costs one round trip
// instead of two thread wake-ups more. Places asked for count as held until
// the answer, so the engine never sees more than max_jobs_active. Close() cancels the open activation
// stream, drops queued jobs and waits for the jobs in hand. Every job runs
// with a context of its own, made from the worker's (cfg.context), so that
// CancelJobs() or the parent's stop reaches the jobs in hand.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/zeebe/client.h"
#include "lib/zeebe/internal/backoff.h"
#include "lib/zeebe/internal/core.h"

namespace quillon::zeebe::internal {

class Worker : public JobWorker {
 public:
  Worker(std::shared_ptr<Core> core, JobWorkerConfig cfg);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  void Close() override;
  void AwaitClose() override;
  void CancelJobs() override;

 private:
  void PollLoop();
  void HandleLoop(CancelSlot* slot);
  // Asks for max_jobs places already reserved; false when that failed.
  bool Activate(int max_jobs);
  // Runs one ActivateJobs call for want places already reserved: queues the
  // jobs that come (waking a handler for each but the first keep ones) and
  // frees the places that stay empty.
  grpc::Status Request(int want, int64_t request_timeout_ms, CancelSlot* slot, int keep);
  // True when an activation is due for the places free now (lock holds mu_).
  bool Wants() const;
  // After a finished job, on a handler thread with the queue empty: asks for
  // the free places unless enough such calls are in flight (lock holds mu_).
  void ActivateInline(std::unique_lock<std::mutex>& lock, CancelSlot* slot);
  // Waits delay after a failed activation (lock holds mu_); closing, or an
  // unreachable gateway coming back, ends the wait early.
  void BackOff(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay);
  void ReportFailure(const grpc::Status& status);
  void ThreadExited();
  bool IsWorkerThread() const;

  const std::shared_ptr<Core> core_;
  const JobWorkerConfig cfg_;
  const int threshold_;
  const int handlers_;  // handler threads
  Context ctx_;         // the worker's: parent of the jobs' contexts
  std::function<void()> cancel_jobs_;

  std::mutex mu_;
  std::condition_variable poll_cv_;    // a job finished, or closing
  std::condition_variable job_cv_;     // a job was queued, or closing
  std::condition_variable exited_cv_;  // a thread left its loop
  std::deque<ActivatedJob> queue_;     // guarded by mu_
  int held_ = 0;                       // guarded by mu_: queued + in a handler
  int reserved_ = 0;                   // guarded by mu_: asked for, not come yet
  const int inline_limit_;             // handler calls in flight at most; 0: none
  int inline_in_flight_ = 0;           // guarded by mu_
  bool inline_paused_ = false;         // guarded by mu_: one failed; the poller's next success resumes
  bool job_finished_ = false;          // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  int running_ = 0;                    // guarded by mu_: threads still in their loop

  ReportThrottle reports_;  // guarded by mu_

  CancelSlot stream_;
  std::vector<std::unique_ptr<CancelSlot>> handler_slots_;  // written by the constructor only
  std::vector<std::thread> threads_;                        // written by Start only; joined by the destructor
};

}  // namespace quillon::zeebe::internal
