/*
 * Runs an in-process gRPC server that stands in for the job gateway in tests. Jobs queued with
 * AddJob are handed out by ActivateJobs long polls or pushed one at a time over
 * StreamActivatedJobs streams, and CompleteJob, FailJob and ThrowError settle them. Shared state
 * sits behind mu_, and most changes go through Changed, which bumps version_ and wakes cv_ so that
 * long polls, held commands, Stop and the wait helpers look again. Stream reactors are created in
 * OpenJobStream, kept in streams_ by id and removed in StreamDone; their Finish and StartWrite are
 * called only after mu_ is released.
 */
#include "tools/gateway/gateway_double.h"

#include <algorithm>

namespace quillon::gatewaydouble {
namespace {

using Clock = std::chrono::steady_clock;

// Long polls look at cancellation this often.
constexpr std::chrono::milliseconds kPollSlice{20};

// Returns a value stored under key in the client metadata, or an empty string when the key is
// absent; the bytes are copied because the metadata value is a length-bounded reference, not a
// terminated string.
std::string Metadata(const grpc::ServerContextBase* ctx, const char* key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// Wall-clock milliseconds since the Unix epoch, used for the deadline field sent to clients;
// internal expiry uses steady_clock instead.
int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One StreamActivatedJobs call. gRPC owns it until OnDone, which deletes
// it. Its fields are guarded by the double's mu_; gRPC reads `out` from
// StartWrite until OnWriteDone, and nothing writes it meanwhile. Finish is
// called once, by whoever sets `finished`, and never while a write is on its
// way: a write may not follow it, and a pending one would hold the status
// back anyway.
class GatewayDouble::JobStream final : public grpc::ServerWriteReactor<gateway_protocol::ActivatedJob> {
 public:
  // opened_after is the double's jobs_added_ at open time, so only jobs added later can be taken
  // from the unpushed_ queue.
  JobStream(GatewayDouble* d, uint64_t id, uint64_t opened_after, gateway_protocol::StreamActivatedJobsRequest req)
      : id(id), opened_after(opened_after), request(std::move(req)), d_(d) {}

  // Key of this stream in streams_, taken from next_stream_id_, so ids grow in opening order.
  const uint64_t id;
  const uint64_t opened_after;  // the last job added before it opened (Job::added)
  // Kept so that later pushes can match the job type and use the stream's worker and timeout.
  const gateway_protocol::StreamActivatedJobsRequest request;
  gateway_protocol::ActivatedJob out;  // the job being written
  bool writing = false;                // from the push of `out` until its OnWriteDone
  // out_key, out_activation and out_handout let StreamWriteDone give the job back if the write
  // fails; the activation number tells whether the job was handed out again since.
  int64_t out_key = 0;
  uint64_t out_activation = 0;
  size_t out_handout = 0;
  std::optional<grpc::Status> end;  // asked to end with this status
  // Set once Finish is owed or done; finished streams are left out of JobStreams and cannot be
  // ended again by EndJobStream.
  bool finished = false;

  // With mu_ held: true when the caller must call Finish(*end).
  bool TakeFinishLocked() {
    // Example: end is set while a write is pending, so this returns false; StreamWriteDone clears
    // writing, calls it again and then gets true.
    if (!end || finished || writing) return false;
    finished = true;
    return true;
  }

  void OnWriteDone(bool ok) override { d_->StreamWriteDone(this, ok); }
  // If an end status was already recorded, EndStreamLocked keeps it, so the stream finishes with
  // that earlier status rather than CANCELLED.
  void OnCancel() override {
    bool finish;
    grpc::Status status;
    {
      std::lock_guard<std::mutex> lock(d_->mu_);
      finish = d_->EndStreamLocked(this, grpc::Status::CANCELLED);
      if (finish) status = *end;
    }
    if (finish) Finish(status);
  }
  // StreamDone takes the stream out of streams_ and reports the close before the reactor is freed;
  // nothing may touch it after delete.
  void OnDone() override {
    d_->StreamDone(this);
    delete this;
  }

 private:
  GatewayDouble* const d_;
};

// Job commands and job streams use the callback API: answered on the thread
// that read them, without a hand-over to a handler thread (ActivateJobs may
// wait, so it keeps a thread of its own).
class GatewayDouble::Service final : public gateway_protocol::Gateway::WithCallbackMethod_CompleteJob<
                                         gateway_protocol::Gateway::WithCallbackMethod_FailJob<
                                             gateway_protocol::Gateway::WithCallbackMethod_ThrowError<
                                                 gateway_protocol::Gateway::WithCallbackMethod_StreamActivatedJobs<
                                                     gateway_protocol::Gateway::Service>>>> {
 public:
  // Forwards each RPC to the double; ActivateJobs stays on the synchronous API and runs on a
  // thread of its own.
  explicit Service(GatewayDouble* d) : d_(d) {}
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override {
    return d_->ActivateJobs(ctx, req, writer);
  }
  grpc::ServerWriteReactor<gateway_protocol::ActivatedJob>* StreamActivatedJobs(
      grpc::CallbackServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req) override {
    return d_->OpenJobStream(ctx, req);
  }
  grpc::ServerUnaryReactor* CompleteJob(grpc::CallbackServerContext* ctx,
                                        const gateway_protocol::CompleteJobRequest* req,
                                        gateway_protocol::CompleteJobResponse*) override {
    // The lambda keeps ctx and req pointers, which stay valid until the reactor finishes; the
    // response message is left empty.
    return d_->Answer(ctx, [d = d_, ctx, req] { return d->CompleteJob(ctx, req); });
  }
  grpc::ServerUnaryReactor* FailJob(grpc::CallbackServerContext* ctx, const gateway_protocol::FailJobRequest* req,
                                    gateway_protocol::FailJobResponse*) override {
    return d_->Answer(ctx, [d = d_, ctx, req] { return d->FailJob(ctx, req); });
  }
  grpc::ServerUnaryReactor* ThrowError(grpc::CallbackServerContext* ctx, const gateway_protocol::ThrowErrorRequest* req,
                                       gateway_protocol::ThrowErrorResponse*) override {
    return d_->Answer(ctx, [d = d_, ctx, req] { return d->ThrowError(ctx, req); });
  }

 private:
  GatewayDouble* d_;
};

// required_authorization_ starts from the options but can later be replaced by
// SetRequiredAuthorization.
GatewayDouble::GatewayDouble(Options opts)
    : opts_(std::move(opts)), required_authorization_(opts_.required_authorization) {}

// Stopping here keeps server threads and stream callbacks from reaching a destroyed double.
GatewayDouble::~GatewayDouble() { Stop(); }

// Meaningful after a successful Start, when port_ holds the port the server actually bound.
std::string GatewayDouble::address() const { return opts_.host + ":" + std::to_string(port_); }

Error GatewayDouble::Start() {
  // Stop resets server_, so a stopped double can be started again.
  if (server_) return Error("gateway double already started");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears the flag left set by an earlier Stop, which would otherwise refuse streams and polls.
    stopping_ = false;
  }
  std::shared_ptr<grpc::ServerCredentials> creds;
  // TLS is used only when both the certificate and the key are given; otherwise the port is
  // plaintext.
  if (!opts_.tls_cert_pem.empty() && !opts_.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({opts_.tls_key_pem, opts_.tls_cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  // gRPC writes the bound port here; it stays 0 when binding failed.
  int selected = 0;
  builder.AddListeningPort(opts_.host + ":" + std::to_string(opts_.port), creds, &selected);
  builder.RegisterService(service_.get());
  // Clients ping every few seconds while idle; do not answer that with GOAWAY.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Lets clients send keepalive pings even when no call is open.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) {
    server_.reset();
    return Error("gateway double: cannot listen on " + opts_.host + ":" + std::to_string(opts_.port));
  }
  port_ = selected;
  return Error();
}

// Order matters: mark stopping and end every stream, finish those with no write pending (the rest
// finish in StreamWriteDone), shut the server down, wait until every OnDone has left streams_,
// then join held command threads. Changed wakes long polls, which then return UNAVAILABLE, and
// held commands, whose wait loops stop on stopping_.
void GatewayDouble::Stop() {
  if (!server_) return;
  const grpc::Status stopping(grpc::StatusCode::UNAVAILABLE, "gateway stopping");
  std::vector<JobStream*> finish;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, s] : streams_) {
      if (EndStreamLocked(s, stopping)) finish.push_back(s);
    }
    Changed();
  }
  for (JobStream* s : finish) s->Finish(stopping);
  // Calls still running two seconds after this are cancelled by gRPC.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  {
    // gRPC may still be on its way to a stream's OnDone, which uses this object.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return streams_.empty(); });
  }
  // Held command threads need mu_ to finish, so they are taken out under the lock and joined after
  // it is released.
  std::vector<std::thread> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held.swap(held_commands_);
  }
  for (std::thread& t : held) t.join();
  server_.reset();
  service_.reset();
}

// Caller holds mu_; waiters re-check their conditions when woken.
void GatewayDouble::Changed() {
  ++version_;
  cv_.notify_all();
}

// A key of 0 asks for a free key: next_key_ skips keys in use, so with next_key_ at 1 and keys 1
// and 2 taken the job gets 3 and next_key_ becomes 4. A given key replaces any job stored under
// it. The job goes to an idle stream of its type; if every such stream is writing, its key waits
// in unpushed_; if no stream matches, only polls can take it.
int64_t GatewayDouble::AddJob(gateway_protocol::ActivatedJob job) {
  JobStream* push = nullptr;
  int64_t key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (job.key() == 0) {
      while (jobs_.count(next_key_) != 0) ++next_key_;
      job.set_key(next_key_++);
    }
    key = job.key();
    // A new record starts with no activation, activation count 0 and the next added sequence
    // number.
    Job& j = jobs_[key] = Job{std::move(job), std::nullopt, 0, ++jobs_added_};
    bool busy = false;
    push = PickStreamLocked(j.job.type(), &busy);
    if (push != nullptr) {
      PushLocked(push, key, j);
    } else if (busy) {
      unpushed_.push_back(key);
    }
    Changed();
  }
  // Not finished while writing: the stream outlives this call.
  if (push != nullptr) push->StartWrite(&push->out);
  return key;
}

// Activates the job for the stream's worker and timeout and copies it into out; writing stays
// true, blocking further pushes and Finish until OnWriteDone.
void GatewayDouble::PushLocked(JobStream* s, int64_t key, Job& j) {
  s->writing = true;
  s->out_key = key;
  s->out_handout = ActivateLocked(key, j, s->request.worker(), s->request.timeout(), Via::kStream, s->id, Clock::now());
  s->out_activation = j.activation;
  s->out = j.job;
}

// Scans unpushed_ in insertion order, dropping stale keys, and pushes the first job of this
// stream's type added after it opened. Example: a stream opened when jobs_added_ was 5 skips a job
// whose added is 4. Returns true when a push was made.
bool GatewayDouble::PushWaitingLocked(JobStream* s) {
  for (auto it = unpushed_.begin(); it != unpushed_.end();) {
    auto job = jobs_.find(*it);
    // Settled, or handed out (by a poll) since it was added: no longer waiting.
    if (job == jobs_.end() || job->second.activation != 0) {
      it = unpushed_.erase(it);
      continue;
    }
    if (job->second.added > s->opened_after && job->second.job.type() == s->request.type()) {
      // The iterator is erased before the push and not used again, since the function returns
      // right away.
      unpushed_.erase(it);
      PushLocked(s, job->first, job->second);
      return true;
    }
    ++it;
  }
  return false;
}

// Round robin over streams by id: with streams 1, 2 and 3 and last_push_stream_ at 2, it tries 3,
// then 1, then 2. busy is only ever set to true, so the caller starts it false; true means a
// matching stream exists but is mid-write.
GatewayDouble::JobStream* GatewayDouble::PickStreamLocked(const std::string& type, bool* busy) {
  if (stopping_ || streams_.empty()) return nullptr;
  // Start after the stream that had the last push, and go round once.
  auto start = streams_.upper_bound(last_push_stream_);
  for (size_t i = 0; i < streams_.size(); ++i, ++start) {
    if (start == streams_.end()) start = streams_.begin();
    JobStream* s = start->second;
    // Streams asked to end take no new jobs.
    if (s->end || s->request.type() != type) continue;
    if (s->writing) {
      *busy = true;
      continue;
    }
    last_push_stream_ = s->id;
    return s;
  }
  return nullptr;
}

// active_ rises only when the job had no activation, and most_active_ tracks its peak: with
// active_ and most_active_ both 2, a fresh activation makes both 3. activation counts handouts so
// stale write failures can be told apart. The deadline sent is wall-clock now plus timeout plus
// the test offset. Returns the new handout's index.
size_t GatewayDouble::ActivateLocked(int64_t key, Job& j, const std::string& worker, int64_t timeout, Via via,
                                     uint64_t stream, Clock::time_point now) {
  if (!j.activated_until) most_active_ = std::max(most_active_, ++active_);
  j.activated_until = now + std::chrono::milliseconds(timeout);
  ++j.activation;
  j.job.set_worker(worker);
  j.job.set_deadline(EpochMs() + timeout + deadline_offset_.count());
  handouts_.push_back(Handout{key, worker, via, stream, false});
  return handouts_.size() - 1;
}

// Records the request and its call, then picks a status: an unimplemented setting overrides the
// authorization result, and stopping refuses otherwise accepted streams. Every stream, refused or
// not, enters streams_; a refused one is marked finished and finished after the lock is released.
// The observer hears opens only for accepted streams, but StreamDone reports every close.
grpc::ServerWriteReactor<gateway_protocol::ActivatedJob>* GatewayDouble::OpenJobStream(
    grpc::CallbackServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req) {
  JobStream* s;
  grpc::Status st;
  std::function<void(const JobStreamEvent&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observer = stream_observer_;
    stream_requests_.push_back(*req);
    st = Authorize(ctx, "StreamActivatedJobs");
    if (stream_unimplemented_) {
      // What a gateway answers for a method it does not know.
      st = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
    } else if (st.ok() && stopping_) {
      st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopping");
    }
    // Refused streams are kept too, until gRPC is done with them.
    s = new JobStream(this, next_stream_id_++, jobs_added_, *req);
    streams_[s->id] = s;
    if (!st.ok()) {
      s->end = st;
      s->finished = true;
    }
    Changed();
  }
  if (!st.ok()) {
    s->Finish(st);
  } else if (observer) {
    observer(JobStreamEvent{s->id, *req, true, grpc::Status::OK});
  }
  return s;
}

// The first end status recorded wins; later calls only retry taking the Finish.
bool GatewayDouble::EndStreamLocked(JobStream* s, const grpc::Status& status) {
  if (!s->end) s->end = status;
  const bool finish = s->TakeFinishLocked();
  Changed();
  return finish;
}

// Unlike Stop, this leaves stopping_ unset, so new streams can still open and receive jobs.
void GatewayDouble::EndJobStreams(const grpc::Status& status) {
  std::vector<JobStream*> finish;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, s] : streams_) {
      if (EndStreamLocked(s, status)) finish.push_back(s);
    }
  }
  for (JobStream* s : finish) s->Finish(status);
}

// Returns false for unknown or already finished ids; true otherwise, even when Finish must wait
// for the pending write.
bool GatewayDouble::EndJobStream(uint64_t id, const grpc::Status& status) {
  JobStream* s;
  bool finish;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->finished) return false;
    s = it->second;
    finish = EndStreamLocked(s, status);
  }
  if (finish) s->Finish(status);
  return true;
}

// Clears writing, gives the job back if the write failed, then either pushes the next waiting job
// to this stream or finishes it if an end is pending; the StartWrite or Finish happens after the
// lock is released.
void GatewayDouble::StreamWriteDone(JobStream* s, bool ok) {
  bool finish = false;
  bool next = false;
  grpc::Status status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s->writing = false;
    if (!ok) {
      // The job did not get out: give it back, as a gateway yields a job it could not push.
      auto it = jobs_.find(s->out_key);
      // The job is given back only if it still exists, is still active and has not been activated
      // again: a stream push at activation 1 followed by a poll at activation 2 leaves the poll's
      // hold in place.
      if (it != jobs_.end() && it->second.activation == s->out_activation && it->second.activated_until) {
        it->second.activated_until.reset();
        --active_;
        handouts_[s->out_handout].returned = true;
      }
    }
    if (ok && !s->end && !stopping_) {
      // A job added while this stream was busy, and not polled since, goes out now.
      next = PushWaitingLocked(s);
    }
    if (!next) {
      finish = s->TakeFinishLocked();
      if (finish) status = *s->end;
    }
    Changed();
  }
  if (next) {
    s->StartWrite(&s->out);
  } else if (finish) {
    s->Finish(status);
  }
}

// Reports the close with the stream's end status, then erases it and wakes Stop, which waits for
// streams_ to empty.
void GatewayDouble::StreamDone(JobStream* s) {
  std::function<void(const JobStreamEvent&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observer = stream_observer_;
  }
  // Before the stream leaves the map: Stop waits for that, and the observer may use the double.
  if (observer) observer(JobStreamEvent{s->id, s->request, false, *s->end});
  std::lock_guard<std::mutex> lock(mu_);
  streams_.erase(s->id);
  Changed();
}

// Counts jobs not yet settled, whether activated or not.
size_t GatewayDouble::OpenJobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

// Counts only activations that have not expired; active_ instead counts activations until the job
// is settled or given back.
size_t GatewayDouble::ActivatedJobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  return static_cast<size_t>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& kv) {
    return kv.second.activated_until && *kv.second.activated_until > now;
  }));
}

// The peak of active_, which includes expired but unsettled activations.
size_t GatewayDouble::MostActivatedAtOnce() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_active_;
}

// A non-OK status here is returned by later ActivateJobs calls after authorization, before any job
// is handed out; the setters below work the same way for their commands.
void GatewayDouble::SetActivateStatus(grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  activate_status_ = std::move(status);
}
void GatewayDouble::SetCompleteStatus(grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  complete_status_ = std::move(status);
}
void GatewayDouble::SetFailStatus(grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_status_ = std::move(status);
}
void GatewayDouble::SetThrowStatus(grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  throw_status_ = std::move(status);
}
void GatewayDouble::SetRequiredAuthorization(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  required_authorization_ = std::move(value);
}
void GatewayDouble::SetStreamUnimplemented(bool unimplemented) {
  std::lock_guard<std::mutex> lock(mu_);
  stream_unimplemented_ = unimplemented;
}
// Each ActivateJobs poll waiting now sees the new generation and returns UNAVAILABLE; polls
// started afterwards read the new value and are unaffected. Job streams are not touched.
void GatewayDouble::DropStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  ++drop_generation_;
  Changed();
}
// Shifts only the deadline field sent to clients, not activated_until, which decides expiry here.
void GatewayDouble::SetDeadlineOffset(std::chrono::milliseconds offset) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_offset_ = offset;
}
void GatewayDouble::SetCommandObserver(std::function<void(const CommandEvent&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}
void GatewayDouble::SetJobStreamObserver(std::function<void(const JobStreamEvent&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  stream_observer_ = std::move(observer);
}

std::vector<gateway_protocol::ActivateJobsRequest> GatewayDouble::Activations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return activations_;
}
std::vector<gateway_protocol::CompleteJobRequest> GatewayDouble::Completions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completions_;
}
std::vector<gateway_protocol::FailJobRequest> GatewayDouble::Failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}
std::vector<gateway_protocol::ThrowErrorRequest> GatewayDouble::Throws() const {
  std::lock_guard<std::mutex> lock(mu_);
  return throws_;
}
std::vector<RecordedCall> GatewayDouble::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Leaves out handouts given back after a failed stream write; handouts of jobs settled since are
// still listed.
std::vector<std::pair<int64_t, std::string>> GatewayDouble::Handouts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<int64_t, std::string>> out;
  for (const Handout& h : handouts_) {
    if (!h.returned) out.emplace_back(h.key, h.worker);
  }
  return out;
}
std::vector<Handout> GatewayDouble::HandoutRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handouts_;
}
std::vector<gateway_protocol::StreamActivatedJobsRequest> GatewayDouble::StreamRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_requests_;
}
// Finished streams, including refused ones, are left out.
std::vector<JobStreamInfo> GatewayDouble::JobStreams() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobStreamInfo> out;
  for (const auto& [id, s] : streams_) {
    if (!s->finished) out.push_back(JobStreamInfo{id, s->request, s->writing});
  }
  return out;
}

// Returns whether the count reached n within the timeout; relies on Changed waking cv_ when a
// request is recorded.
bool GatewayDouble::WaitForActivations(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return activations_.size() >= n; });
}
bool GatewayDouble::WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return completions_.size() >= n; });
}
bool GatewayDouble::WaitForFailures(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return failures_.size() >= n; });
}

bool GatewayDouble::WaitForThrows(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return throws_.size() >= n; });
}

// pred runs without mu_ held, so it may call the double's getters, which lock mu_ themselves. The
// loop wakes on a version change or every 10 ms, and after the deadline pred gets one last check.
bool GatewayDouble::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = version_;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    // Conditions outside the double (a worker's counters) change without telling us: look again soon.
    if (!cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)),
                        [&] { return version_ != seen; }) &&
        Clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

// Records each call's method, authorization, user-agent and time left until its deadline, or -1 ms
// when none is set. An empty required_authorization_ accepts every caller.
grpc::Status GatewayDouble::Authorize(grpc::ServerContextBase* ctx, const char* method) {
  // Called with mu_ held.
  RecordedCall call{method, Metadata(ctx, "authorization"), Metadata(ctx, "user-agent"), std::chrono::milliseconds(-1)};
  const auto deadline = ctx->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    call.deadline_in =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
  }
  calls_.push_back(std::move(call));
  if (!required_authorization_.empty() && calls_.back().authorization != required_authorization_) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing authorization");
  }
  return grpc::Status::OK;
}

// The request is recorded even when later refused. requesttimeout above 0 sets the wait, 0 uses
// default_long_poll, and a negative value gives a single pass that returns at once. mu_ is held
// throughout except while waiting and writing.
grpc::Status GatewayDouble::ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                                         grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) {
  std::unique_lock<std::mutex> lock(mu_);
  activations_.push_back(*req);
  grpc::Status st = Authorize(ctx, "ActivateJobs");
  Changed();
  if (!st.ok()) return st;
  if (!activate_status_.ok()) return activate_status_;
  if (req->maxjobstoactivate() <= 0) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "Expected to activate jobs with maxJobsToActivate greater than zero");
  }

  Clock::time_point until = Clock::now();
  if (req->requesttimeout() > 0) {
    until += std::chrono::milliseconds(req->requesttimeout());
  } else if (req->requesttimeout() == 0) {
    until += opts_.default_long_poll;
  }
  const uint64_t generation = drop_generation_;
  while (true) {
    if (stopping_ || drop_generation_ != generation) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped by the gateway");
    }
    if (ctx->IsCancelled()) return grpc::Status::CANCELLED;

    const auto now = Clock::now();
    gateway_protocol::ActivateJobsResponse resp;
    for (auto& [key, j] : jobs_) {
      if (resp.jobs_size() >= req->maxjobstoactivate()) break;
      if (j.job.type() != req->type()) continue;
      // An expired activation counts as free, so the job can be handed out again.
      if (j.activated_until && *j.activated_until > now) continue;
      ActivateLocked(key, j, req->worker(), req->timeout(), Via::kPoll, 0, now);
      *resp.add_jobs() = j.job;
    }
    if (resp.jobs_size() > 0) {
      Changed();
      lock.unlock();
      // Written after unlocking so a slow client does not block the double.
      writer->Write(resp);
      return grpc::Status::OK;
    }
    // At the deadline with nothing found, the poll ends OK with no response written.
    if (now >= until) return grpc::Status::OK;
    // Waits at most kPollSlice so cancellation is seen, or less when Changed wakes it.
    cv_.wait_until(lock, std::min(until, now + kPollSlice));
  }
}

// Order: record the call and authorize, hold if commands hang, apply the injected status, then
// settle. Only an activated job can be settled, even if its activation expired; a missing or
// never-activated key gives NOT_FOUND. Settling erases the job and lowers active_.
grpc::Status GatewayDouble::SettleJobLocked(std::unique_lock<std::mutex>& lock, grpc::ServerContextBase* ctx,
                                            const char* method, const grpc::Status& injected, const char* command,
                                            const char* verb, int64_t key) {
  grpc::Status st = Authorize(ctx, method);
  Changed();
  if (!st.ok()) return st;
  if (!HangLocked(lock, ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled while held");
  if (!injected.ok()) return injected;
  auto it = jobs_.find(key);
  if (it == jobs_.end() || !it->second.activated_until) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        std::string("Command '") + command + "' rejected with code 'NOT_FOUND': Expected to " + verb +
                            " job with key '" + std::to_string(key) + "', but no such job was found");
  }
  jobs_.erase(it);
  --active_;
  return grpc::Status::OK;
}

// Waits while hang_commands_ is set and the double is not stopping, releasing mu_ in each wait;
// returns false if the call was cancelled meanwhile.
bool GatewayDouble::HangLocked(std::unique_lock<std::mutex>& lock, grpc::ServerContextBase* ctx) {
  if (!hang_commands_) return true;
  Changed();  // the call is recorded: let waiters see it
  while (hang_commands_ && !stopping_) {
    if (ctx->IsCancelled()) return false;
    cv_.wait_for(lock, kPollSlice);
  }
  return !ctx->IsCancelled();
}

// While commands hang, the command runs on its own thread so the callback thread is not blocked;
// the thread is kept in held_commands_ for Stop to join. Otherwise it runs inline.
grpc::ServerUnaryReactor* GatewayDouble::Answer(grpc::CallbackServerContext* ctx,
                                                std::function<grpc::Status()> command) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hang_commands_) {
      held_commands_.emplace_back([reactor, command = std::move(command)] { reactor->Finish(command()); });
      return reactor;
    }
  }
  reactor->Finish(command());
  return reactor;
}

// Turning hanging off lets held commands go on; commands arriving afterwards run inline.
void GatewayDouble::SetHangCommands(bool hang) {
  std::lock_guard<std::mutex> lock(mu_);
  hang_commands_ = hang;
  Changed();
}

// The request is recorded before its outcome is known; the observer is told only on success and is
// called without mu_ so it may use the double.
grpc::Status GatewayDouble::CompleteJob(grpc::ServerContextBase* ctx, const gateway_protocol::CompleteJobRequest* req) {
  std::function<void(const CommandEvent&)> observer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    completions_.push_back(*req);
    grpc::Status st =
        SettleJobLocked(lock, ctx, "CompleteJob", complete_status_, "COMPLETE", "complete", req->jobkey());
    if (!st.ok()) return st;
    observer = observer_;
  }
  if (observer) {
    CommandEvent ev{CommandEvent::Kind::kComplete, *req, {}, {}};
    observer(ev);
  }
  return grpc::Status::OK;
}

// Same path as CompleteJob, recorded in failures_ and reported as kFail.
grpc::Status GatewayDouble::FailJob(grpc::ServerContextBase* ctx, const gateway_protocol::FailJobRequest* req) {
  std::function<void(const CommandEvent&)> observer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    failures_.push_back(*req);
    grpc::Status st = SettleJobLocked(lock, ctx, "FailJob", fail_status_, "FAIL", "fail", req->jobkey());
    if (!st.ok()) return st;
    observer = observer_;
  }
  if (observer) {
    CommandEvent ev{CommandEvent::Kind::kFail, {}, *req, {}};
    observer(ev);
  }
  return grpc::Status::OK;
}

// Same path as CompleteJob, recorded in throws_ and reported as kThrow.
grpc::Status GatewayDouble::ThrowError(grpc::ServerContextBase* ctx, const gateway_protocol::ThrowErrorRequest* req) {
  std::function<void(const CommandEvent&)> observer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    throws_.push_back(*req);
    grpc::Status st =
        SettleJobLocked(lock, ctx, "ThrowError", throw_status_, "THROW_ERROR", "throw an error for", req->jobkey());
    if (!st.ok()) return st;
    observer = observer_;
  }
  if (observer) {
    CommandEvent ev{CommandEvent::Kind::kThrow, {}, {}, *req};
    observer(ev);
  }
  return grpc::Status::OK;
}

}  // namespace quillon::gatewaydouble
