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

ActivatedJob FromProto(const gateway_protocol::ActivatedJob& j, std::chrono::steady_clock::time_point now) {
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
  job.activatedAt = now;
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

// A stream that lived this long was a working one: its end starts the back-off anew.
constexpr std::chrono::milliseconds kStreamSettled = kMaxBackoff;

}  // namespace

Worker::Worker(std::shared_ptr<Core> core, JobWorkerConfig cfg)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      threshold_(static_cast<int>(std::lround(cfg_.max_jobs_active * cfg_.poll_threshold))),
      concurrency_(std::max(1, cfg_.concurrency)),
      inline_limit_(std::min(kMaxInlineActivations, concurrency_ / 8)),
      reports_(kReportInterval),
      stream_reports_(kReportInterval) {
  std::tie(ctx_, cancel_jobs_) = WithCancel(cfg_.context);
}

void Worker::Start() {
  Starts starts;
  std::shared_ptr<StreamCall> stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The stream first, so that the first poll leaves its places free.
    if (Streaming()) stream = NewStream();
    if (Wants()) starts.push_back(NewPoll(true));
  }
  if (stream) stream->Start();
  StartAll(starts);
}

void Worker::Close() {
  std::vector<std::shared_ptr<ActivateCall>> calls;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<StreamCall> stream;
  std::shared_ptr<Timer> stream_timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) {
      closing_ = true;
      // Queued jobs are not handled; they return to the engine when their activation times out.
      queue_.clear();
      for (const auto& poll : polls_) calls.push_back(poll->call);
      timer = std::move(timer_);
      ++timer_generation_;
      stream = stream_;  // stream_ stays until the stream's end
      stream_timer = std::move(stream_timer_);
      ++stream_timer_generation_;
    }
    if (cfg_.observer) cfg_.observer->JobsInHand(held());
  }
  // The stream first: no job is pushed to a worker that drains.
  if (stream) stream->Cancel();
  if (stream_timer) stream_timer->Cancel();
  for (const auto& call : calls) call->Cancel();
  if (timer) timer->Cancel();
  cv_.notify_all();
}

void Worker::AwaitClose() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] {
    return closing_ && in_flight_ == 0 && polls_.empty() && !stream_ && timers_alive_ == 0 && !pumping_;
  });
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
  const int claimed = Claimed();
  return (claimed <= threshold_ || claimed < concurrency_) && claimed < cfg_.max_jobs_active;
}

bool Worker::StreamRoom() const { return held() < concurrency_ && Claimed() < cfg_.max_jobs_active; }

bool Worker::MainPollOpen() const {
  return std::any_of(polls_.begin(), polls_.end(), [](const auto& poll) { return poll->long_poll; });
}

std::shared_ptr<ActivateCall> Worker::NewPoll(bool long_poll) {
  const int free = cfg_.max_jobs_active - Claimed();
  int want = free;
  // A backlog only polls can fetch: all the free places go to it, as
  // without a stream, or it would drain a job per poll.
  if (Streaming() && !backlog_) {
    // The places the stream may fill up to concurrency stay free for it,
    // also while it is down, so that it finds them when it is back.
    const int keep = std::max(0, std::min(concurrency_, cfg_.max_jobs_active) - held() - (stream_reading_ ? 1 : 0));
    want = std::max(std::min(free, 1), free - keep);
  }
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
      queue_.push_back(FromProto(j, now));
      ++added;
    }
    // A gateway that sends more than asked for still gets them handled.
    const int from_reserve = std::min(added, poll.want - poll.received);
    reserved_ -= from_reserve;
    poll.received += from_reserve;
    if (cfg_.observer && added > 0) cfg_.observer->JobsInHand(held());
  }
  if (cfg_.observer && added > 0) cfg_.observer->JobsActivated(added, JobSource::kPoll);
  Pump();
}

void Worker::PollEnded(const std::shared_ptr<Poll>& poll, const grpc::Status& status) {
  bool closing = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reserved_ -= poll->want - poll->received;
    backlog_ = status.ok() && poll->want > 0 && poll->received >= poll->want;
    closing = closing_ || ctx_.Done();
  }
  if (!closing) {
    if (cfg_.observer) cfg_.observer->ActivationEnded(status.ok(), status.ok() ? "" : StatusError(status).message());
    if (!status.ok()) ReportFailure(status);
  }
  Starts starts;
  std::shared_ptr<StreamCall> resume;
  {
    std::lock_guard<std::mutex> lock(mu_);
    polls_.erase(std::find(polls_.begin(), polls_.end(), poll));
    resume = ResumeStream();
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
  if (resume) resume->Resume();
  StartAll(starts);
  cv_.notify_all();
}

void Worker::AfterMainPoll(const grpc::Status& status, Starts* starts) {
  const auto now = std::chrono::steady_clock::now();
  if (status.ok()) {
    inline_paused_ = false;
    if (backoff_.count() > 0 && cfg_.observer) cfg_.observer->Backoff(std::chrono::milliseconds(0));
    backoff_ = std::chrono::milliseconds(0);
    if ((settled_since_poll_ || (Streaming() && backlog_)) && Wants()) {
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
  std::string line =
      CutText("Failed to activate jobs for worker '" + cfg_.name + "': " + StatusError(status).message());
  // gRPC's own words for a response over the receive limit.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message().find("larger than max") != std::string::npos) {
    line += " (a batch of jobs over the receive limit was dropped; raise QUILLON_GATEWAY_MAX_MESSAGE_SIZE)";
  }
  Warn(std::move(line), &reports_);
}

void Worker::Warn(std::string line, ReportThrottle* throttle) {
  if (throttle) {
    int64_t suppressed = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!throttle->Due(std::chrono::steady_clock::now(), &suppressed)) return;
    }
    if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more failures since the last report)";
  }
  StderrLine(line);
  // Standard error goes to the journal; the log file needs its own copy.
  if (logger::OutputIsFile() && logger::Enabled(logger::kWarnLevel)) logger::LogPlain(logger::kWarnLevel, line);
}

void Worker::JobSettled() {
  Starts starts;
  std::shared_ptr<StreamCall> resume;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    settled_since_poll_ = true;
    if (cfg_.observer) cfg_.observer->JobsInHand(held());
    resume = ResumeStream();
    if (!closing_ && !ctx_.Done() && !backing_off_ && Wants()) {
      if (!MainPollOpen()) {
        StopTimer();
        starts.push_back(NewPoll(true));
      } else if (!stream_ && queue_.empty() && !inline_paused_ && static_cast<int>(polls_.size()) - 1 < inline_limit_) {
        starts.push_back(NewPoll(false));
      }
    }
  }
  cv_.notify_all();
  if (resume) resume->Resume();
  StartAll(starts);
  Pump();
}

std::shared_ptr<StreamCall> Worker::NewStream() {
  gateway_protocol::StreamActivatedJobsRequest req;
  req.set_type(cfg_.job_type);
  req.set_worker(cfg_.name);
  req.set_timeout(cfg_.timeout_ms);
  for (const std::string& v : cfg_.fetch_variables) req.add_fetchvariable(v);

  stream_reading_ = StreamRoom();
  stream_paused_ = !stream_reading_;
  stream_delivered_ = false;
  stream_opened_ = std::chrono::steady_clock::now();
  std::shared_ptr<Worker> self = shared_from_this();
  stream_ = StreamCall::New(
      core_, ctx_, std::move(req), stream_reading_,
      [self](gateway_protocol::ActivatedJob& job) { return self->Streamed(job); },
      [self](const grpc::Status& status) { self->StreamEnded(status); });
  if (cfg_.observer) cfg_.observer->StreamOpen(true);
  return stream_;
}

std::shared_ptr<StreamCall> Worker::ResumeStream() {
  if (!stream_ || !stream_paused_ || closing_ || !StreamRoom()) return nullptr;
  stream_paused_ = false;
  stream_reading_ = true;
  return stream_;
}

bool Worker::Streamed(gateway_protocol::ActivatedJob& job) {
  bool next = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream_reading_ = false;
    // Closing drops it as it drops the queue: the engine hands it out again after its timeout.
    if (closing_) return false;
    queue_.push_back(FromProto(job, std::chrono::steady_clock::now()));
    stream_delivered_ = true;
    if (cfg_.observer) cfg_.observer->JobsInHand(held());
    next = StreamRoom();
    stream_reading_ = next;
    stream_paused_ = !next;
  }
  if (cfg_.observer) cfg_.observer->JobsActivated(1, JobSource::kStream);
  Pump();
  return next;
}

void Worker::StreamEnded(const grpc::Status& status) {
  bool report = false;
  bool unimplemented = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream_.reset();
    stream_reading_ = false;
    stream_paused_ = false;
    if (cfg_.observer) cfg_.observer->StreamOpen(false);
    if (!closing_ && !ctx_.Done()) {
      report = true;
      if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        unimplemented = true;
        stream_off_ = true;
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (stream_delivered_ || now - stream_opened_ >= kStreamSettled) stream_backoff_ = {};
        stream_backoff_ = NextBackoff(stream_backoff_);
        const uint64_t generation = ++stream_timer_generation_;
        ++timers_alive_;
        stream_timer_ = Timer::Start(
            now + Jitter(stream_backoff_),
            [self = shared_from_this(), generation](bool fired) { self->OnStreamTimer(generation, fired); });
      }
    }
  }
  if (unimplemented) {
    Warn("The gateway does not support job streaming (StreamActivatedJobs is unimplemented); worker '" + cfg_.name +
             "' polls alone",
         nullptr);
  } else if (report) {
    Warn(CutText("Job stream for worker '" + cfg_.name +
                 "' ended: " + (status.ok() ? std::string("rpc error: code = OK") : StatusError(status).message())),
         &stream_reports_);
  }
  cv_.notify_all();
}

void Worker::OnStreamTimer(uint64_t generation, bool fired) {
  std::shared_ptr<StreamCall> stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --timers_alive_;
    if (generation == stream_timer_generation_) {
      stream_timer_.reset();
      if (fired && !closing_ && !ctx_.Done()) stream = NewStream();
    }
  }
  if (stream) stream->Start();
  cv_.notify_all();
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
