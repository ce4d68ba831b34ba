#include "lib/zeebe/internal/job_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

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

// How often a back-off looks whether an unreachable gateway is back.
constexpr std::chrono::milliseconds kReconnectCheck{200};
// Calls without a long poll in flight at most. Each asks for every place
// free at its start, so two keep up with any job rate; more only split the
// same jobs over more calls.
constexpr int kMaxInlineActivations = 2;
// The long-poll value that makes the gateway answer at once.
constexpr int64_t kNoLongPoll = -1;

// The worker whose handler this thread is running, if any.
thread_local const Worker* t_dispatching = nullptr;

std::chrono::milliseconds Interval(const JobWorkerConfig& cfg) {
  return std::chrono::milliseconds(std::max<int64_t>(1, cfg.poll_interval_ms));
}

void StartAll(const std::vector<std::shared_ptr<ActivateCall>>& calls) {
  for (const auto& call : calls) call->Start();
}

}  // namespace

Worker::Worker(std::shared_ptr<Core> core, JobWorkerConfig cfg)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      threshold_(static_cast<int>(std::lround(cfg_.max_jobs_active * cfg_.poll_threshold))),
      concurrency_(std::max(1, cfg_.concurrency)),
      inline_limit_(std::min(kMaxInlineActivations, concurrency_ / 8)),
      reports_(kReportInterval) {
  std::tie(ctx_, cancel_jobs_) = WithCancel(cfg_.context);
}

void Worker::Start() {
  Starts starts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Wants()) starts.push_back(NewPoll(true));
  }
  StartAll(starts);
}

void Worker::Close() {
  std::vector<std::shared_ptr<ActivateCall>> calls;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) {
      closing_ = true;
      // Queued jobs are not handled; they return to the engine when their activation times out.
      queue_.clear();
      for (const auto& poll : polls_) calls.push_back(poll->call);
      timer = std::move(timer_);
      ++timer_generation_;
    }
    if (cfg_.observer) cfg_.observer->JobsInHand(held());
  }
  for (const auto& call : calls) call->Cancel();
  if (timer) timer->Cancel();
  cv_.notify_all();
}

void Worker::AwaitClose() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closing_ && in_flight_ == 0 && polls_.empty() && timers_alive_ == 0 && !pumping_; });
}

void Worker::CancelJobs() { cancel_jobs_(); }

void Worker::AwaitDispatch() {
  if (t_dispatching == this) return;  // dropped from its own handler
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pumping_; });
}

bool Worker::Wants() const {
  // Below the threshold, or with a place to run a job that would stay
  // empty: waiting for the threshold would leave most of them empty while
  // the last jobs of a batch finish.
  const int claimed = held() + reserved_;
  return (claimed <= threshold_ || claimed < concurrency_) && claimed < cfg_.max_jobs_active;
}

bool Worker::MainPollOpen() const {
  return std::any_of(polls_.begin(), polls_.end(), [](const auto& poll) { return poll->long_poll; });
}

std::shared_ptr<ActivateCall> Worker::NewPoll(bool long_poll) {
  const int want = cfg_.max_jobs_active - held() - reserved_;
  reserved_ += want;
  if (long_poll) settled_since_poll_ = false;

  const int64_t request_timeout = long_poll ? cfg_.request_timeout_ms : kNoLongPoll;
  gateway_protocol::ActivateJobsRequest req;
  req.set_type(cfg_.job_type);
  req.set_worker(cfg_.name);
  req.set_timeout(cfg_.timeout_ms);
  req.set_maxjobstoactivate(want);
  for (const std::string& v : cfg_.fetch_variables) req.add_fetchvariable(v);
  req.set_requesttimeout(request_timeout);
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(0, request_timeout)) + kActivateTimeoutOffset;

  auto poll = std::make_shared<Poll>();
  poll->want = want;
  poll->long_poll = long_poll;
  std::shared_ptr<Worker> self = shared_from_this();
  // The call holds the worker until it ended; it lets go of both callbacks then.
  poll->call = ActivateCall::New(
      core_, ctx_, std::move(req), deadline,
      [self, raw = poll.get()](gateway_protocol::ActivateJobsResponse& response) { self->Received(*raw, response); },
      [self, poll](const grpc::Status& status) { self->PollEnded(poll, status); });
  polls_.push_back(poll);
  return poll->call;
}

void Worker::ArmTimer(TimerKind kind, std::chrono::steady_clock::time_point at) {
  StopTimer();
  const uint64_t generation = ++timer_generation_;
  ++timers_alive_;
  timer_ = Timer::Start(
      at, [self = shared_from_this(), generation, kind](bool fired) { self->OnTimer(generation, kind, fired); });
}

void Worker::StopTimer() {
  ++timer_generation_;
  if (timer_) timer_->Cancel();
  timer_.reset();
}

void Worker::Received(Poll& poll, gateway_protocol::ActivateJobsResponse& response) {
  int added = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& j : response.jobs()) {
      queue_.push_back(FromProto(j));
      queue_.back().activatedAt = now;
      ++added;
    }
    // A gateway that sends more than asked for still gets them handled.
    const int from_reserve = std::min(added, poll.want - poll.received);
    reserved_ -= from_reserve;
    poll.received += from_reserve;
    if (cfg_.observer && added > 0) cfg_.observer->JobsInHand(held());
  }
  if (cfg_.observer && added > 0) cfg_.observer->JobsActivated(added);
  Pump();
}

void Worker::PollEnded(const std::shared_ptr<Poll>& poll, const grpc::Status& status) {
  bool closing = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reserved_ -= poll->want - poll->received;
    closing = closing_ || ctx_.Done();
  }
  if (!closing) {
    if (cfg_.observer) cfg_.observer->ActivationEnded(status.ok(), status.ok() ? "" : StatusError(status).message());
    if (!status.ok()) ReportFailure(status);
  }
  Starts starts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    polls_.erase(std::find(polls_.begin(), polls_.end(), poll));
    if (!closing_ && !ctx_.Done()) {
      if (poll->long_poll) {
        AfterMainPoll(status, &starts);
      } else {
        // A failing gateway is the long poll's to pace.
        if (!status.ok()) inline_paused_ = true;
        // Places this call left empty wait for the long poll's pace.
        if (!MainPollOpen() && !backing_off_ && !timer_ && Wants()) {
          ArmTimer(TimerKind::kTick, std::chrono::steady_clock::now() + Interval(cfg_));
        }
      }
    }
  }
  StartAll(starts);
  cv_.notify_all();
}

void Worker::AfterMainPoll(const grpc::Status& status, Starts* starts) {
  const auto now = std::chrono::steady_clock::now();
  if (status.ok()) {
    inline_paused_ = false;
    if (backoff_.count() > 0 && cfg_.observer) cfg_.observer->Backoff(std::chrono::milliseconds(0));
    backoff_ = std::chrono::milliseconds(0);
    if (settled_since_poll_ && Wants()) {
      starts->push_back(NewPoll(true));
    } else {
      ArmTimer(TimerKind::kTick, now + Interval(cfg_));
    }
    return;
  }
  // A settled job is no reason to ask a failing gateway again. But when the
  // gateway was out of reach, its return ends the wait: a call made while the
  // channel reconnects would fail and cost a whole back-off step more.
  backoff_ = NextBackoff(backoff_);
  const auto delay = Jitter(backoff_);
  if (cfg_.observer) cfg_.observer->Backoff(delay);
  backing_off_ = true;
  backoff_until_ = now + delay;
  unreachable_ = !core_->Connected(/*try_to_connect=*/true);
  ArmTimer(TimerKind::kBackoff, unreachable_ ? std::min(backoff_until_, now + kReconnectCheck) : backoff_until_);
}

void Worker::OnTimer(uint64_t generation, TimerKind kind, bool fired) {
  Starts starts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --timers_alive_;
    const bool current = generation == timer_generation_;
    if (current) timer_.reset();
    if (current && fired && !closing_ && !ctx_.Done()) {
      const auto now = std::chrono::steady_clock::now();
      if (kind == TimerKind::kTick) {
        if (!MainPollOpen() && !backing_off_ && Wants()) starts.push_back(NewPoll(true));
      } else if (now >= backoff_until_ || (unreachable_ && core_->Connected(/*try_to_connect=*/true))) {
        EndBackoff(&starts);
      } else {
        ArmTimer(TimerKind::kBackoff, unreachable_ ? std::min(backoff_until_, now + kReconnectCheck) : backoff_until_);
      }
    }
  }
  StartAll(starts);
  cv_.notify_all();
}

void Worker::EndBackoff(Starts* starts) {
  backing_off_ = false;
  settled_since_poll_ = false;
  if (Wants()) {
    starts->push_back(NewPoll(true));
  } else {
    ArmTimer(TimerKind::kTick, std::chrono::steady_clock::now() + Interval(cfg_));
  }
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

void Worker::JobSettled() {
  Starts starts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    settled_since_poll_ = true;
    if (cfg_.observer) cfg_.observer->JobsInHand(held());
    if (!closing_ && !ctx_.Done() && !backing_off_ && Wants()) {
      if (!MainPollOpen()) {
        StopTimer();
        starts.push_back(NewPoll(true));
      } else if (queue_.empty() && !inline_paused_ && static_cast<int>(polls_.size()) - 1 < inline_limit_) {
        starts.push_back(NewPoll(false));
      }
    }
  }
  cv_.notify_all();
  StartAll(starts);
  Pump();
}

void Worker::Pump() {
  std::unique_lock<std::mutex> lock(mu_);
  if (pumping_) return;  // the thread that pumps sees what was queued meanwhile
  pumping_ = true;
  while (!closing_ && !queue_.empty() && in_flight_ < concurrency_) {
    ActivatedJob job = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    lock.unlock();
    Dispatch(std::move(job));
    lock.lock();
  }
  pumping_ = false;
  lock.unlock();
  cv_.notify_all();
}

void Worker::Dispatch(ActivatedJob job) {
  JobDone done(shared_from_this());
  if (!cfg_.handler) return;  // done, dropped, settles the job
  const Worker* outer = t_dispatching;
  t_dispatching = this;
  try {
    cfg_.handler(ctx_, std::move(job), std::move(done));
  } catch (const std::exception& e) {
    StderrLine("job handler of worker '" + cfg_.name + "' threw: " + CutText(e.what()));
  } catch (...) {
    StderrLine("job handler of worker '" + cfg_.name + "' threw");
  }
  t_dispatching = outer;
}

WorkerHandle::~WorkerHandle() {
  worker_->Close();
  worker_->AwaitDispatch();
}

}  // namespace quillon::zeebe::internal
