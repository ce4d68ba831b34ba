#include "lib/zeebe/internal/core.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "lib/common/text.h"
#include "lib/common/utf8.h"
#include "lib/zeebe/grpc_client.h"

namespace quillon::zeebe::internal {
namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

grpc::Status ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosingText); }

// The status of a call that ctx ended, in the words of its error.
grpc::Status ContextStatus(const Context& ctx) {
  if (ctx.Cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

// Attaches a call to a cancel slot for its scope.
class SlotAttachment {
 public:
  SlotAttachment(CancelSlot* slot, grpc::ClientContext* call) : slot_(slot) {
    ok_ = slot_ == nullptr || slot_->Attach(call);
  }
  ~SlotAttachment() {
    if (slot_ != nullptr && ok_) slot_->Detach();
  }
  SlotAttachment(const SlotAttachment&) = delete;
  SlotAttachment& operator=(const SlotAttachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CancelSlot* slot_;
  bool ok_;
};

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

class Core::Registration {
 public:
  Registration(Core& core, grpc::ClientContext* call) : core_(core), call_(call) {
    std::lock_guard<std::mutex> lock(core_.mu_);
    ok_ = !core_.closed_;
    if (ok_) core_.in_flight_.insert(call_);
  }
  ~Registration() {
    if (!ok_) return;
    std::lock_guard<std::mutex> lock(core_.mu_);
    core_.in_flight_.erase(call_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool ok() const { return ok_; }

 private:
  Core& core_;
  grpc::ClientContext* call_;
  bool ok_;
};

bool CancelSlot::Attach(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return false;
  ctx_ = ctx;
  return true;
}

void CancelSlot::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = nullptr;
}

void CancelSlot::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (ctx_ != nullptr) ctx_->TryCancel();
}

bool CancelSlot::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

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

Core::Core(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthProvider> oauth, size_t max_request_bytes)
    : oauth_(std::move(oauth)),
      stub_(std::shared_ptr<Stub>(gateway_protocol::Gateway::NewStub(channel))),
      channel_(std::move(channel)),
      max_request_bytes_(max_request_bytes) {}

grpc::Status Core::Invoke(const Context& ctx, std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                          const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn,
                          const std::function<bool()>& may_repeat) {
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return ContextStatus(ctx);
    std::shared_ptr<Stub> stub;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stub = stub_;
    }
    if (!stub) return ClosingStatus();

    auto call_deadline = deadline;
    if (auto remaining = ctx.Remaining()) {
      const auto by_ctx = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining);
      if (by_ctx < call_deadline) call_deadline = by_ctx;
    }
    std::string token_used;
    grpc::Status status;
    {
      grpc::ClientContext call;
      call.set_deadline(call_deadline);
      if (oauth_) {
        // A fetch in flight is waited for no longer than the call itself may take.
        const Context token_ctx = WithTimeout(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       call_deadline - std::chrono::system_clock::now()));
        auto token = oauth_->Token(token_ctx);
        if (!token.ok()) {
          if (ctx.Done()) return ContextStatus(ctx);
          if (token_ctx.Done()) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
          return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                              "transport: per-RPC creds failed due to error: " + token.error().message());
        }
        token_used = token->access_token;
        call.AddMetadata("authorization", token->Header());
      }
      // Scoped, so that neither the core nor the slot keeps a pointer to the
      // call once this block is left, also by an exception from fn.
      Registration registration(*this, &call);
      if (!registration.ok()) return ClosingStatus();
      SlotAttachment attachment(slot, &call);
      if (!attachment.ok()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      std::stop_callback on_stop(ctx.StopToken(), [&call] { call.TryCancel(); });
      status = fn(*stub, call);
    }

    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && oauth_ && attempt == 0 &&
        (!may_repeat || may_repeat())) {
      oauth_->Invalidate(token_used);
      continue;
    }
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ClosingStatus();
    }
    if ((status.error_code() == grpc::StatusCode::CANCELLED ||
         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) &&
        ctx.Done()) {
      return ContextStatus(ctx);
    }
    return status;
  }
}

namespace {

// Runs a unary call through gRPC's callback API and waits for its end. The
// transport work is done by gRPC's own threads, not by each caller polling a
// queue of its own: with hundreds of handler threads the blocking API spends
// more time contending than sending.
grpc::Status AwaitUnary(const std::function<void(std::function<void(grpc::Status)>)>& start) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  grpc::Status result;
  start([&](grpc::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(st);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return finished; });
  return result;
}

}  // namespace

Error Core::Command(const Context& ctx, const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn) {
  const auto deadline = std::chrono::system_clock::now() + kCommandTimeout;
  return StatusError(Invoke(ctx, deadline, nullptr, fn, nullptr));
}

Error Core::CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(job_key);
  req.set_variables(std::move(variables_json));
  return Command(ctx, [&](Stub& stub, grpc::ClientContext& call) {
    gateway_protocol::CompleteJobResponse resp;
    return AwaitUnary([&](auto done) { stub.async()->CompleteJob(&call, &req, &resp, std::move(done)); });
  });
}

Error Core::FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message) {
  return FailJobWithBackoff(ctx, job_key, retries, std::move(error_message), std::chrono::milliseconds(0));
}

Error Core::FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                               std::chrono::milliseconds retry_backoff) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(job_key);
  req.set_retries(retries);
  // Zero is the field's default: the request is the same as without a wait.
  if (retry_backoff.count() > 0) req.set_retrybackoff(retry_backoff.count());
  // A message the gateway refuses would leave the job neither completed nor
  // failed: keep it short and valid UTF-8 whatever the caller passed.
  req.set_errormessage(ValidUtf8(CutText(error_message)));
  return Command(ctx, [&](Stub& stub, grpc::ClientContext& call) {
    gateway_protocol::FailJobResponse resp;
    return AwaitUnary([&](auto done) { stub.async()->FailJob(&call, &req, &resp, std::move(done)); });
  });
}

Error Core::ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                       std::string variables_json) {
  gateway_protocol::ThrowErrorRequest req;
  req.set_jobkey(job_key);
  // As for a failure: texts the gateway accepts, whatever the caller passed.
  req.set_errorcode(ValidUtf8(CutText(error_code)));
  req.set_errormessage(ValidUtf8(CutText(error_message)));
  req.set_variables(std::move(variables_json));
  return Command(ctx, [&](Stub& stub, grpc::ClientContext& call) {
    gateway_protocol::ThrowErrorResponse resp;
    return AwaitUnary([&](auto done) { stub.async()->ThrowError(&call, &req, &resp, std::move(done)); });
  });
}

grpc::Status Core::ActivateJobs(const Context& ctx, const gateway_protocol::ActivateJobsRequest& request,
                                std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                                const std::function<void(gateway_protocol::ActivateJobsResponse&)>& on_response) {
  bool received = false;
  return Invoke(
      ctx, deadline, slot,
      [&](Stub& stub, grpc::ClientContext& ctx) {
        auto reader = stub.ActivateJobs(&ctx, request);
        gateway_protocol::ActivateJobsResponse resp;
        while (reader->Read(&resp)) {
          received = true;
          on_response(resp);
          resp.Clear();
        }
        return reader->Finish();
      },
      // Jobs already handed out must not be activated twice.
      [&] { return !received; });
}

bool Core::WaitConnected(std::chrono::milliseconds timeout) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = channel_;
  }
  if (!channel) return false;
  const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  if (state == GRPC_CHANNEL_READY) return true;
  if (timeout <= std::chrono::milliseconds(0)) return false;
  // Waiting polls the channel: without a call in flight nobody would, and a
  // refused or accepted connection would only be noticed seconds later.
  channel->WaitForStateChange(state, std::chrono::system_clock::now() + timeout);
  return channel->GetState(false) == GRPC_CHANNEL_READY;
}

Error Core::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return StatusError(ClosingStatus());
  closed_ = true;
  stub_.reset();
  channel_.reset();
  for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
  return Error();
}

}  // namespace quillon::zeebe::internal
