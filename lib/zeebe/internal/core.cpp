#include "lib/zeebe/internal/core.h"

#include <utility>

#include "lib/zeebe/grpc_client.h"

namespace quillon::zeebe::internal {
namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

grpc::Status ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosingText); }

}  // namespace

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

Core::Core(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthProvider> oauth)
    : oauth_(std::move(oauth)),
      stub_(std::shared_ptr<Stub>(gateway_protocol::Gateway::NewStub(channel))),
      channel_(std::move(channel)) {}

bool Core::Register(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  in_flight_.insert(ctx);
  return true;
}

void Core::Unregister(grpc::ClientContext* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(ctx);
}

grpc::Status Core::Invoke(std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                          const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn,
                          const std::function<bool()>& may_repeat) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Stub> stub;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stub = stub_;
    }
    if (!stub) return ClosingStatus();

    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    std::string token_used;
    if (oauth_) {
      auto token = oauth_->Token();
      if (!token.ok()) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "transport: per-RPC creds failed due to error: " + token.error().message());
      }
      token_used = token->access_token;
      ctx.AddMetadata("authorization", token->Header());
    }
    if (!Register(&ctx)) return ClosingStatus();
    if (slot != nullptr && !slot->Attach(&ctx)) {
      Unregister(&ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    }
    grpc::Status status = fn(*stub, ctx);
    if (slot != nullptr) slot->Detach();
    Unregister(&ctx);

    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && oauth_ && attempt == 0 &&
        (!may_repeat || may_repeat())) {
      oauth_->Invalidate(token_used);
      continue;
    }
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ClosingStatus();
    }
    return status;
  }
}

Error Core::Command(const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn) {
  const auto deadline = std::chrono::system_clock::now() + kCommandTimeout;
  return StatusError(Invoke(deadline, nullptr, fn, nullptr));
}

Error Core::CompleteJob(const Context&, int64_t job_key, std::string variables_json) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(job_key);
  req.set_variables(std::move(variables_json));
  return Command([&](Stub& stub, grpc::ClientContext& ctx) {
    gateway_protocol::CompleteJobResponse resp;
    return stub.CompleteJob(&ctx, req, &resp);
  });
}

Error Core::FailJob(const Context&, int64_t job_key, int32_t retries, std::string error_message) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(job_key);
  req.set_retries(retries);
  req.set_errormessage(std::move(error_message));
  return Command([&](Stub& stub, grpc::ClientContext& ctx) {
    gateway_protocol::FailJobResponse resp;
    return stub.FailJob(&ctx, req, &resp);
  });
}

grpc::Status Core::ActivateJobs(const gateway_protocol::ActivateJobsRequest& request,
                                std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                                const std::function<void(gateway_protocol::ActivateJobsResponse&)>& on_response) {
  bool received = false;
  return Invoke(
      deadline, slot,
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
