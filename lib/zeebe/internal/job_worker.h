// The job worker, driven by the ends of its calls and timers on gRPC's
// threads and by its jobs being settled; it owns no thread, whatever its
// concurrency.
//
// Activation: one long poll at a time asks for max_jobs_active minus the
// jobs held whenever the worker holds no more than round(max_jobs_active *
// poll_threshold) jobs, or fewer than concurrency: at once when a job was
// settled since the last poll began, else when poll_interval_ms has passed or
// the next job is settled. With concurrency 8 or more, a job settled while
// the long poll is open and with nothing queued asks for the free places at
// once without a long poll (at most two such calls at once), so that a
// finished job's successor costs one round trip. Places asked for count as
// held until the answer, so the engine never sees more than max_jobs_active.
// A failed long poll backs off; while the gateway is out of reach, its
// return ends the wait early.
//
// Streaming (cfg.stream): one StreamActivatedJobs call besides the polls. It
// reads the next job only while fewer than concurrency jobs are held and a
// place is free under max_jobs_active, so gRPC's flow control holds the
// gateway back otherwise; a job read is queued like a polled one. Polls
// leave the places the stream may fill up to concurrency free (asking for
// one at least), and while the stream is open no calls without a long poll
// are made: the stream brings a finished job's successor. An ended stream is opened again after
// a back-off; UNIMPLEMENTED turns streaming off for good.
//
// Dispatch: activated jobs wait in a queue until fewer than concurrency are
// dispatched and not settled; the handler then gets the next one, with the
// worker's context (made from cfg.context) as the job's, so that
// CancelJobs() or the parent's stop reaches every job in flight.
//
// Lifetime: calls, timers and JobDone hold the worker, so that none of its
// callbacks ever runs on a freed worker, wherever the handle is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/zeebe/client.h"
#include "lib/zeebe/internal/backoff.h"
#include "lib/zeebe/internal/core.h"
#include "lib/zeebe/internal/timer.h"

namespace quillon::zeebe::internal {

class Worker final : public JobDone::Target, public std::enable_shared_from_this<Worker> {
 public:
  Worker(std::shared_ptr<Core> core, JobWorkerConfig cfg);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  void Close();
  void AwaitClose();
  void CancelJobs();
  // Waits until no handler call is in progress, unless it is this thread's.
  void AwaitDispatch();
  void JobSettled() override;

 private:
  // One activation call and what it was asked for.
  struct Poll {
    int want = 0;
    int received = 0;  // guarded by mu_
    bool long_poll = true;
    std::shared_ptr<ActivateCall> call;
  };
  enum class TimerKind { kTick, kBackoff };
  using Starts = std::vector<std::shared_ptr<ActivateCall>>;

  int held() const { return static_cast<int>(queue_.size()) + in_flight_; }
  // Held, asked for by polls, or being read from the stream (mu_ held).
  int Claimed() const { return held() + reserved_ + (stream_reading_ ? 1 : 0); }
  bool Streaming() const { return cfg_.stream && !stream_off_; }  // mu_ held
  // True when the stream may read one more job (mu_ held).
  bool StreamRoom() const;
  // True when an activation is due for the places free now (mu_ held).
  bool Wants() const;
  // Reserves the free places for a new call, to be started after mu_ is released.
  std::shared_ptr<ActivateCall> NewPoll(bool long_poll);
  void ArmTimer(TimerKind kind, std::chrono::steady_clock::time_point at);  // mu_ held
  void StopTimer();                                                         // mu_ held
  bool MainPollOpen() const;                                                // mu_ held

  void Received(Poll& poll, gateway_protocol::ActivateJobsResponse& response);
  void PollEnded(const std::shared_ptr<Poll>& poll, const grpc::Status& status);
  // What follows the long poll's end (mu_ held).
  void AfterMainPoll(const grpc::Status& status, Starts* starts);
  void OnTimer(uint64_t generation, TimerKind kind, bool fired);
  void EndBackoff(Starts* starts);  // mu_ held
  void ReportFailure(const grpc::Status& status);
  // Writes a warning line, through throttle when one is given.
  void Warn(std::string line, ReportThrottle* throttle);

  std::shared_ptr<StreamCall> NewStream();     // mu_ held; Start() follows after mu_ is released
  std::shared_ptr<StreamCall> ResumeStream();  // mu_ held; Resume() follows after mu_ is released
  bool Streamed(gateway_protocol::ActivatedJob& job);
  void StreamEnded(const grpc::Status& status);
  void OnStreamTimer(uint64_t generation, bool fired);
  // Dispatches queued jobs while places are free; one thread at a time.
  void Pump();
  void Dispatch(ActivatedJob job);

  const std::shared_ptr<Core> core_;
  const JobWorkerConfig cfg_;
  const int threshold_;
  const int concurrency_;
  const int inline_limit_;  // calls without a long poll in flight at most; 0: none
  Context ctx_;             // the worker's: the jobs' context, parent of the polls'
  std::function<void()> cancel_jobs_;

  std::mutex mu_;
  std::condition_variable cv_;                // closing, a job settled, a call or timer ended, a dispatch ended
  std::deque<ActivatedJob> queue_;            // guarded by mu_
  int in_flight_ = 0;                         // guarded by mu_: dispatched, not settled
  int reserved_ = 0;                          // guarded by mu_: asked for, not come yet
  std::vector<std::shared_ptr<Poll>> polls_;  // guarded by mu_: activation calls not ended
  bool inline_paused_ = false;                // guarded by mu_: one failed; the next good long poll resumes
  bool settled_since_poll_ = false;           // guarded by mu_
  // The last poll came back with all it asked for: more jobs may wait at
  // the gateway (created before the stream opened, or while it was down).
  bool backlog_ = false;                  // guarded by mu_
  std::chrono::milliseconds backoff_{0};  // guarded by mu_
  bool backing_off_ = false;              // guarded by mu_
  bool unreachable_ = false;              // guarded by mu_: the back-off watches for the gateway's return
  std::chrono::steady_clock::time_point backoff_until_{};  // guarded by mu_
  std::shared_ptr<Timer> timer_;                           // guarded by mu_: the pending tick or back-off
  uint64_t timer_generation_ = 0;                          // guarded by mu_: the current timer's
  int timers_alive_ = 0;                                   // guarded by mu_: callbacks still to come
  bool pumping_ = false;                                   // guarded by mu_
  bool closing_ = false;                                   // guarded by mu_
  ReportThrottle reports_;                                 // guarded by mu_

  std::shared_ptr<StreamCall> stream_;                     // guarded by mu_: open or opening
  bool stream_reading_ = false;                            // guarded by mu_: a read is pending
  bool stream_paused_ = false;                             // guarded by mu_: waits for room
  bool stream_off_ = false;                                // guarded by mu_: the gateway lacks the method
  bool stream_delivered_ = false;                          // guarded by mu_: the current stream brought a job
  std::chrono::steady_clock::time_point stream_opened_{};  // guarded by mu_
  std::chrono::milliseconds stream_backoff_{0};            // guarded by mu_
  std::shared_ptr<Timer> stream_timer_;                    // guarded by mu_: the pending re-open
  uint64_t stream_timer_generation_ = 0;                   // guarded by mu_
  ReportThrottle stream_reports_;                          // guarded by mu_
};

// What OpenJobWorker hands out: closes the worker when dropped.
class WorkerHandle final : public JobWorker {
 public:
  explicit WorkerHandle(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  ~WorkerHandle() override;
  void Close() override { worker_->Close(); }
  void AwaitClose() override { worker_->AwaitClose(); }
  void CancelJobs() override { worker_->CancelJobs(); }

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace quillon::zeebe::internal
