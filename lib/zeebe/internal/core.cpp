#include "lib/zeebe/internal/core.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "lib/common/text.h"
#include "lib/common/utf8.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/internal/handoff.h"
#include "lib/zeebe/internal/timer.h"

namespace quillon::zeebe::internal {
namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

grpc::Status ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosingText); }

// The status of a call that ctx ended, in the words of its error.
grpc::Status ContextStatus(const Context& ctx) {
  if (ctx.Cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

// A text the gateway accepts as a proto3 string: invalid UTF-8 bytes become U+FFFD.
std::string ValidUtf8(std::string s) {
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  std::string out;
  bool changed = false;
  while (i < n) {
    const unsigned char c = byte(i);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      const unsigned char c1 = byte(i + 1);
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const unsigned char c1 = byte(i + 1);
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) len = 4;
    }
    if (len == 0) {
      if (!changed) out.assign(s, 0, i);
      changed = true;
      AppendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (changed) out.append(s, i, len);
    i += len;
  }
  return changed ? out : s;
}

}  // namespace

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

const char* CodeGoName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error(
      std::string("rpc error: code = ") + CodeGoName(status.error_code()) + " desc = " + status.error_message(),
      CodeName(status.error_code()));
}

namespace {

// gRPC runs the callbacks of its callback API on threads shared by the
// process, and stops them, joining each, when the last channel that used
// them is destroyed. The end of a call may drop the last reference to a
// client, and so its channel, on one of those threads, which cannot join
// itself: a channel that lives as long as the process keeps them. Its one
// call is cancelled before it starts and never connects anywhere.
void KeepCallbackThreads() {
  static std::once_flag once;
  static std::shared_ptr<grpc::Channel>* kept = nullptr;
  std::call_once(once, [] {
    kept = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    struct Probe {
      std::unique_ptr<Stub> stub;
      grpc::ClientContext ctx;
      gateway_protocol::CompleteJobRequest request;
      gateway_protocol::CompleteJobResponse response;
    };
    auto* probe = new Probe;
    probe->stub = gateway_protocol::Gateway::NewStub(*kept);
    probe->ctx.TryCancel();
    std::function<void(grpc::Status)> ended = [probe](const grpc::Status&) {
      TakeOver();
      delete probe;
    };
    HandOff();
    probe->stub->async()->CompleteJob(&probe->ctx, &probe->request, &probe->response, std::move(ended));
  });
}

using Async = std::remove_pointer_t<decltype(std::declval<Stub&>().async())>;

// One job command.
template <class Request, class Response>
class Command final : public Call {
 public:
  using Method = void (Async::*)(grpc::ClientContext*, const Request*, Response*, std::function<void(grpc::Status)>);

  Command(std::shared_ptr<Core> core, const Context& ctx, Method method, Request request, CommandDone done)
      : Call(std::move(core), ctx, std::chrono::system_clock::now() + kCommandTimeout),
        method_(method),
        request_(std::move(request)),
        done_(std::move(done)) {}

 private:
  void StartAttempt(Stub& stub, grpc::ClientContext* call) override {
    std::function<void(grpc::Status)> ended = [self = shared_from_this()](grpc::Status status) {
      TakeOver();
      static_cast<Command*>(self.get())->AttemptEnded(std::move(status));
    };
    HandOff();
    (stub.async()->*method_)(call, &request_, &response_, std::move(ended));
  }
  bool IsCommand() const override { return true; }
  void Finished(grpc::Status status) override {
    CommandDone done = std::move(done_);
    done_ = nullptr;
    done(StatusError(status));
  }

  const Method method_;
  const Request request_;
  Response response_;
  CommandDone done_;
};

template <class Request, class Response>
void StartCommand(std::shared_ptr<Core> core, const Context& ctx, typename Command<Request, Response>::Method method,
                  Request request, CommandDone done) {
  std::make_shared<Command<Request, Response>>(std::move(core), ctx, method, std::move(request), std::move(done))
      ->Start();
}

// Waits for an asynchronous command.
Error AwaitCommand(const std::function<void(CommandDone)>& start) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Error result;
  start([&](Error err) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(err);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return finished; });
  return result;
}

}  // namespace

Call::Call(std::shared_ptr<Core> core, Context ctx, std::chrono::system_clock::time_point deadline)
    : core_(std::move(core)), ctx_(std::move(ctx)), deadline_(deadline) {}

Call::~Call() = default;

void Call::StopCall::operator()() const {
  // The token wait's timer may hold the last reference: once it is
  // cancelled, its callback may drop the call on another thread while this
  // one still ends it. A call already being destroyed has nothing to stop.
  std::shared_ptr<Call> self = call->weak_from_this().lock();
  if (!self) return;
  std::shared_ptr<Timer> timer;
  bool awaiting = false;
  // A command still waiting for a place has nothing in flight to cancel.
  if (call->IsCommand() && call->core_->Withdraw(call)) return call->End(ContextStatus(call->ctx_), /*on_caller=*/true);
  {
    std::lock_guard<std::mutex> lock(call->mu_);
    call->stopped_ = true;
    if (call->call_) call->call_->TryCancel();
    awaiting = call->awaiting_token_;
    call->awaiting_token_ = false;
    if (awaiting) timer = std::move(call->token_timer_);
  }
  call->Stopped();
  if (!awaiting) return;
  if (timer) timer->Cancel();
  // Whoever stops the context must not run the call's end.
  call->End(ContextStatus(call->ctx_), /*on_caller=*/true);
}

void Call::Start() {
  if (ctx_.Done()) return End(ContextStatus(ctx_), true);
  if (core_->closed()) return End(ClosingStatus(), true);
  if (IsCommand() && !core_->TakePlace(shared_from_this())) {
    // Queued: a stop from now on takes it out again.
    on_stop_.emplace(ctx_.StopToken(), StopCall{this});
    return;
  }
  // Runs at once when ctx stopped meanwhile; Launch looks at stopped_.
  on_stop_.emplace(ctx_.StopToken(), StopCall{this});
  Proceed(true);
}

void Call::Proceed(bool on_caller) {
  if (!core_->oauth_) return Launch(std::nullopt, on_caller);
  GetToken(on_caller);
}

std::chrono::system_clock::time_point Call::CallDeadline() const {
  auto call_deadline = deadline_;
  if (auto remaining = ctx_.Remaining()) {
    const auto by_ctx =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining);
    if (by_ctx < call_deadline) call_deadline = by_ctx;
  }
  return call_deadline;
}

void Call::GetToken(bool on_caller) {
  OAuthProvider& oauth = *core_->oauth_;
  if (auto token = oauth.TokenNow()) return Launch(std::move(*token), on_caller);

  // The wait is bounded by the call's own time: the timer holds the call
  // until then, the provider only a weak reference, so a call given up
  // does not live on until a slow fetch lands.
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      // Stopped between the attempts: the stop has found nothing to end.
      return End(ContextStatus(ctx_), on_caller);
    }
    generation = ++token_generation_;
    awaiting_token_ = true;
  }
  const auto wait = CallDeadline() - std::chrono::system_clock::now();
  auto timer = Timer::Start(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
      // Cancelled only once the wait has ended, when this does nothing.
      [self = shared_from_this(), generation](bool) { self->TokenTimedOut(generation); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (awaiting_token_ && generation == token_generation_) {
      token_timer_ = timer;
      timer.reset();
    }
  }
  if (timer) timer->Cancel();  // the wait ended already

  auto then = [weak = weak_from_this(), generation](Result<OAuthToken> token) {
    // On the provider's thread: the call goes on on one of gRPC's.
    if (std::shared_ptr<Call> self = weak.lock()) {
      RunSoon([self = std::move(self), generation, token = std::move(token)]() mutable {
        self->TokenArrived(generation, std::move(token), /*on_caller=*/false);
      });
    }
  };
  if (auto token = oauth.TokenOrWait(std::move(then))) TokenArrived(generation, std::move(*token), on_caller);
}

void Call::TokenArrived(uint64_t generation, Result<OAuthToken> token, bool on_caller) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!awaiting_token_ || generation != token_generation_) return;  // given up meanwhile
    awaiting_token_ = false;
    timer = std::move(token_timer_);
  }
  if (timer) timer->Cancel();
  Launch(std::move(token), on_caller);
}

void Call::TokenTimedOut(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!awaiting_token_ || generation != token_generation_) return;
    awaiting_token_ = false;
    token_timer_.reset();
  }
  End(ctx_.Done() ? ContextStatus(ctx_)
                  : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"),
      /*on_caller=*/false);
}

void Call::Launch(std::optional<Result<OAuthToken>> token, bool on_caller) {
  if (ctx_.Done()) return End(ContextStatus(ctx_), on_caller);
  std::shared_ptr<Stub> stub = core_->stub();
  if (!stub) return End(ClosingStatus(), on_caller);
  if (token && !token->ok()) {
    return End(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "transport: per-RPC creds failed due to error: " + token->error().message()),
               on_caller);
  }

  auto call = std::make_unique<grpc::ClientContext>();
  call->set_deadline(CallDeadline());
  if (token) {
    token_used_ = (*token)->access_token;
    call->AddMetadata("authorization", (*token)->Header());
  }
  grpc::ClientContext* raw = call.get();
  if (!core_->Register(raw)) return End(ClosingStatus(), on_caller);
  {
    std::lock_guard<std::mutex> lock(mu_);
    call_ = std::move(call);
    // A stop that came before the attempt cancels it as it starts.
    if (stopped_) call_->TryCancel();
  }
  StartAttempt(*stub, raw);
}

void Call::AttemptEnded(grpc::Status status) {
  std::unique_ptr<grpc::ClientContext> call;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call = std::move(call_);
  }
  core_->Unregister(call.get());
  call.reset();

  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && core_->oauth_ && attempt_ == 0 && MayRepeat()) {
    core_->oauth_->Invalidate(token_used_);
    ++attempt_;
    return GetToken(/*on_caller=*/false);
  }
  if (status.error_code() == grpc::StatusCode::CANCELLED && core_->closed()) {
    status = ClosingStatus();
  } else if ((status.error_code() == grpc::StatusCode::CANCELLED ||
              status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) &&
             ctx_.Done()) {
    status = ContextStatus(ctx_);
  }
  End(std::move(status), /*on_caller=*/false);
}

void Call::End(grpc::Status status, bool on_caller) {
  if (holds_place_.exchange(false)) core_->GivePlace();
  if (!on_caller) return Finished(std::move(status));
  RunSoon([self = shared_from_this(), status = std::move(status)] { self->Finished(status); });
}

// Reads one attempt's stream.
class ActivateCall::Reader final : public grpc::ClientReadReactor<gateway_protocol::ActivateJobsResponse> {
 public:
  explicit Reader(std::shared_ptr<ActivateCall> owner) : owner_(std::move(owner)) {}

  void Begin(Stub& stub, grpc::ClientContext* call) {
    stub.async()->ActivateJobs(call, &owner_->request_, this);
    StartRead(&response_);
    HandOff();
    StartCall();
  }

  void OnReadDone(bool ok) override {
    TakeOver();
    if (!ok) return;
    owner_->received_ = true;
    owner_->on_response_(response_);
    response_.Clear();
    HandOff();
    StartRead(&response_);
  }

  void OnDone(const grpc::Status& status) override {
    TakeOver();
    std::shared_ptr<ActivateCall> owner = std::move(owner_);
    grpc::Status copy = status;
    delete this;
    owner->AttemptEnded(std::move(copy));
  }

 private:
  std::shared_ptr<ActivateCall> owner_;
  gateway_protocol::ActivateJobsResponse response_;
};

std::shared_ptr<ActivateCall> ActivateCall::New(std::shared_ptr<Core> core, const Context& ctx,
                                                gateway_protocol::ActivateJobsRequest request,
                                                std::chrono::system_clock::time_point deadline, OnResponse on_response,
                                                OnEnd on_end) {
  return std::shared_ptr<ActivateCall>(new ActivateCall(std::move(core), WithCancel(ctx), std::move(request), deadline,
                                                        std::move(on_response), std::move(on_end)));
}

ActivateCall::ActivateCall(std::shared_ptr<Core> core, std::pair<Context, std::function<void()>> ctx,
                           gateway_protocol::ActivateJobsRequest request,
                           std::chrono::system_clock::time_point deadline, OnResponse on_response, OnEnd on_end)
    : Call(std::move(core), std::move(ctx.first), deadline),
      cancel_(std::move(ctx.second)),
      request_(std::move(request)),
      on_response_(std::move(on_response)),
      on_end_(std::move(on_end)) {}

void ActivateCall::StartAttempt(Stub& stub, grpc::ClientContext* call) {
  auto* reader = new Reader(std::static_pointer_cast<ActivateCall>(shared_from_this()));
  reader->Begin(stub, call);
}

void ActivateCall::Finished(grpc::Status status) {
  OnEnd on_end = std::move(on_end_);
  on_end_ = nullptr;
  on_response_ = nullptr;
  on_end(status);
}

// Reads one attempt's stream. A hold keeps it from ending while no read is
// pending; Release() gives it up once no read will follow.
class StreamCall::Reader final : public grpc::ClientReadReactor<gateway_protocol::ActivatedJob> {
 public:
  explicit Reader(std::shared_ptr<StreamCall> owner) : owner_(std::move(owner)) {}

  void Begin(Stub& stub, grpc::ClientContext* call, bool read, bool hold) {
    stub.async()->StreamActivatedJobs(call, &owner_->request_, this);
    if (hold) AddHold();
    if (read) StartRead(&job_);
    HandOff();
    StartCall();
  }
  void ReadNext() {
    job_.Clear();
    HandOff();
    StartRead(&job_);
  }
  gateway_protocol::ActivatedJob& job() { return job_; }

  void OnReadDone(bool ok) override {
    TakeOver();
    owner_->ReadDone(ok);
  }

  void OnDone(const grpc::Status& status) override {
    TakeOver();
    std::shared_ptr<StreamCall> owner = std::move(owner_);
    // First: the threads that used this reactor did so under the owner's lock.
    owner->AttemptDone();
    grpc::Status copy = status;
    delete this;
    owner->AttemptEnded(std::move(copy));
  }

 private:
  std::shared_ptr<StreamCall> owner_;
  gateway_protocol::ActivatedJob job_;
};

std::shared_ptr<StreamCall> StreamCall::New(std::shared_ptr<Core> core, const Context& ctx,
                                            gateway_protocol::StreamActivatedJobsRequest request, bool read_first,
                                            OnJob on_job, OnEnd on_end) {
  return std::shared_ptr<StreamCall>(new StreamCall(std::move(core), WithCancel(ctx), std::move(request), read_first,
                                                    std::move(on_job), std::move(on_end)));
}

// The stream lives until it is cancelled or the gateway ends it: no deadline.
StreamCall::StreamCall(std::shared_ptr<Core> core, std::pair<Context, std::function<void()>> ctx,
                       gateway_protocol::StreamActivatedJobsRequest request, bool read_first, OnJob on_job,
                       OnEnd on_end)
    : Call(std::move(core), std::move(ctx.first), std::chrono::system_clock::time_point::max()),
      cancel_(std::move(ctx.second)),
      request_(std::move(request)),
      on_job_(std::move(on_job)),
      on_end_(std::move(on_end)),
      want_read_(read_first) {}

void StreamCall::StartAttempt(Stub& stub, grpc::ClientContext* call) {
  auto* reader = new Reader(std::static_pointer_cast<StreamCall>(shared_from_this()));
  std::lock_guard<std::mutex> lock(smu_);
  reader_ = reader;
  // A stopped call is cancelled already: it needs no hold to end.
  const bool read = want_read_ && !stopped_;
  state_ = read ? State::kReading : (stopped_ ? State::kEnded : State::kPaused);
  reader->Begin(stub, call, read, /*hold=*/!stopped_);
}

void StreamCall::Release() {
  state_ = State::kEnded;
  reader_->RemoveHold();
}

// Runs as a reaction: a hold given up here ends the attempt only after it returned.
void StreamCall::ReadDone(bool ok) {
  if (!ok) {
    std::lock_guard<std::mutex> lock(smu_);
    Release();
    return;
  }
  received_ = true;
  gateway_protocol::ActivatedJob* job = nullptr;
  {
    std::lock_guard<std::mutex> lock(smu_);
    state_ = State::kDelivering;
    want_read_ = false;
    job = &reader_->job();
  }
  // The reader's buffer is not touched again before the next read starts.
  const bool next = on_job_(*job);
  std::lock_guard<std::mutex> lock(smu_);
  if (stopped_) return Release();
  if (next) want_read_ = true;
  if (want_read_) {
    state_ = State::kReading;
    reader_->ReadNext();
  } else {
    state_ = State::kPaused;
  }
}

void StreamCall::Resume() {
  std::lock_guard<std::mutex> lock(smu_);
  want_read_ = true;
  if (state_ == State::kPaused && !stopped_) {
    state_ = State::kReading;
    reader_->ReadNext();
  }
}

void StreamCall::Stopped() {
  std::lock_guard<std::mutex> lock(smu_);
  stopped_ = true;
  // The attempt is cancelled: a read ends at once, and its end lets the
  // hold go from gRPC's own thread (which OnDone must not race with).
  if (state_ == State::kPaused) {
    state_ = State::kReading;
    reader_->ReadNext();
  }
}

void StreamCall::AttemptDone() {
  std::lock_guard<std::mutex> lock(smu_);
  reader_ = nullptr;
  state_ = State::kIdle;
}

void StreamCall::Finished(grpc::Status status) {
  OnEnd on_end = std::move(on_end_);
  on_end_ = nullptr;
  on_job_ = nullptr;
  on_end(status);
}

Core::Core(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthProvider> oauth, size_t max_request_bytes,
           size_t max_commands)
    : oauth_(std::move(oauth)),
      max_request_bytes_(max_request_bytes),
      stub_(std::shared_ptr<Stub>(gateway_protocol::Gateway::NewStub(channel))),
      channel_(std::move(channel)),
      max_commands_(max_commands > 0 ? max_commands : kDefaultMaxCommandsInFlight) {
  KeepCallbackThreads();
}

bool Core::TakePlace(const std::shared_ptr<Call>& command) {
  std::lock_guard<std::mutex> lock(mu_);
  // A closed core ends the command in Launch, as it would without places.
  if (closed_ || commands_ < max_commands_) {
    ++commands_;
    command->holds_place_ = true;
    return true;
  }
  command->waiting_ = queued_commands_.insert(queued_commands_.end(), command);
  command->queued_ = true;
  return false;
}

void Core::GivePlace() {
  std::shared_ptr<Call> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queued_commands_.empty()) {
      --commands_;
      return;
    }
    next = std::move(queued_commands_.front());
    queued_commands_.pop_front();
    next->queued_ = false;
    next->holds_place_ = true;
  }
  // on_caller: this may be the end of another call, and a chain of
  // commands that end at once must not nest.
  next->Proceed(/*on_caller=*/true);
}

bool Core::Withdraw(Call* command) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!command->queued_) return false;
  command->queued_ = false;
  queued_commands_.erase(command->waiting_);
  return true;
}

Core::~Core() = default;

std::shared_ptr<Stub> Core::stub() {
  std::lock_guard<std::mutex> lock(mu_);
  return stub_;
}

bool Core::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Core::Register(grpc::ClientContext* call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  in_flight_.insert(call);
  return true;
}

void Core::Unregister(grpc::ClientContext* call) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(call);
}

void Core::CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json, CommandDone done) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(job_key);
  req.set_variables(std::move(variables_json));
  StartCommand<gateway_protocol::CompleteJobRequest, gateway_protocol::CompleteJobResponse>(
      shared_from_this(), ctx, &Async::CompleteJob, std::move(req), std::move(done));
}

void Core::FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message, CommandDone done) {
  FailJobWithBackoff(ctx, job_key, retries, std::move(error_message), std::chrono::milliseconds(0), std::move(done));
}

void Core::FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                              std::chrono::milliseconds retry_backoff, CommandDone done) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(job_key);
  req.set_retries(retries);
  // Zero is the field's default: the request is the same as without a wait.
  if (retry_backoff.count() > 0) req.set_retrybackoff(retry_backoff.count());
  // A message the gateway refuses would leave the job neither completed nor
  // failed: keep it short and valid UTF-8 whatever the caller passed.
  req.set_errormessage(ValidUtf8(CutText(error_message)));
  StartCommand<gateway_protocol::FailJobRequest, gateway_protocol::FailJobResponse>(
      shared_from_this(), ctx, &Async::FailJob, std::move(req), std::move(done));
}

void Core::ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                      std::string variables_json, CommandDone done) {
  gateway_protocol::ThrowErrorRequest req;
  req.set_jobkey(job_key);
  // As for a failure: texts the gateway accepts, whatever the caller passed.
  req.set_errorcode(ValidUtf8(CutText(error_code)));
  req.set_errormessage(ValidUtf8(CutText(error_message)));
  req.set_variables(std::move(variables_json));
  StartCommand<gateway_protocol::ThrowErrorRequest, gateway_protocol::ThrowErrorResponse>(
      shared_from_this(), ctx, &Async::ThrowError, std::move(req), std::move(done));
}

Error Core::CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) {
  return AwaitCommand([&](CommandDone done) { CompleteJob(ctx, job_key, std::move(variables_json), std::move(done)); });
}

Error Core::FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message) {
  return AwaitCommand(
      [&](CommandDone done) { FailJob(ctx, job_key, retries, std::move(error_message), std::move(done)); });
}

Error Core::FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                               std::chrono::milliseconds retry_backoff) {
  return AwaitCommand([&](CommandDone done) {
    FailJobWithBackoff(ctx, job_key, retries, std::move(error_message), retry_backoff, std::move(done));
  });
}

Error Core::ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                       std::string variables_json) {
  return AwaitCommand([&](CommandDone done) {
    ThrowError(ctx, job_key, std::move(error_code), std::move(error_message), std::move(variables_json),
               std::move(done));
  });
}

bool Core::Connected(bool try_to_connect) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = channel_;
  }
  return channel && channel->GetState(try_to_connect) == GRPC_CHANNEL_READY;
}

Error Core::Close() {
  // Released after the lock: the channel's end waits for gRPC's callback
  // threads, whose calls take the lock to leave the in-flight set.
  std::shared_ptr<Stub> stub;
  std::shared_ptr<grpc::Channel> channel;
  std::list<std::shared_ptr<Call>> queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return StatusError(ClosingStatus());
    closed_ = true;
    stub = std::move(stub_);
    channel = std::move(channel_);
    for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
    for (auto& call : queued_commands_) call->queued_ = false;
    queued.swap(queued_commands_);
  }
  for (auto& call : queued) call->End(ClosingStatus(), /*on_caller=*/true);
  return Error();
}

}  // namespace quillon::zeebe::internal
