// Shared state behind a Client: the channel stub, the OAuth provider and the
// calls in flight (cancelled when the client closes). Job workers keep the
// core alive, so a worker outlives a dropped Client handle safely.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/zeebe/client.h"
#include "lib/zeebe/oauth.h"
#include "proto/gateway.grpc.pb.h"

namespace quillon::zeebe::internal {

// Lets one owner cancel the call it has in flight (and every later one).
class CancelSlot {
 public:
  // False when already cancelled: do not start the call.
  bool Attach(grpc::ClientContext* ctx);
  void Detach();
  void Cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  grpc::ClientContext* ctx_ = nullptr;  // guarded by mu_
  bool cancelled_ = false;              // guarded by mu_
};

// "rpc error: code = Unavailable desc = ...", kind "UNAVAILABLE".
Error StatusError(const grpc::Status& status);
const char* CodeName(grpc::StatusCode code);    // "UNAVAILABLE"
const char* CodeGoName(grpc::StatusCode code);  // "Unavailable"

class Core : public JobClient {
 public:
  // max_request_bytes: the gateway's message limit (0: not known).
  Core(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthProvider> oauth, size_t max_request_bytes = 0);

  Error CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) override;
  Error FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message) override;
  Error FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                           std::chrono::milliseconds retry_backoff) override;
  Error ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                   std::string variables_json) override;
  size_t MaxRequestBytes() const override { return max_request_bytes_; }

  // Runs one ActivateJobs stream to its end, calling on_response for every
  // response. slot and ctx let the caller cancel the stream.
  grpc::Status ActivateJobs(const Context& ctx, const gateway_protocol::ActivateJobsRequest& request,
                            std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                            const std::function<void(gateway_protocol::ActivateJobsResponse&)>& on_response);

  // True when the channel is connected; else starts a connection attempt
  // (gRPC paces them) and drives it for up to timeout, returning whether the
  // channel got connected.
  bool WaitConnected(std::chrono::milliseconds timeout);

  // Ends the channel and cancels the calls in flight; a second close fails.
  Error Close();

 private:
  using Stub = gateway_protocol::Gateway::Stub;
  // Runs fn with a prepared context whose deadline is the earlier of
  // deadline and ctx's; stopping ctx cancels the call. Repeats once on
  // UNAUTHENTICATED when OAuth is on and may_repeat() allows it. A call ended
  // by ctx reads "context canceled" / "context deadline exceeded".
  grpc::Status Invoke(const Context& ctx, std::chrono::system_clock::time_point deadline, CancelSlot* slot,
                      const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn,
                      const std::function<bool()>& may_repeat);
  // A job command: fn runs once, within the command timeout and ctx.
  Error Command(const Context& ctx, const std::function<grpc::Status(Stub&, grpc::ClientContext&)>& fn);

  // Keeps a call in the in-flight set (so Close can cancel it) for its scope.
  class Registration;
  friend class Registration;

  std::unique_ptr<OAuthProvider> oauth_;
  std::mutex mu_;
  std::shared_ptr<Stub> stub_;                // guarded by mu_; null once closed
  std::shared_ptr<grpc::Channel> channel_;    // guarded by mu_
  std::set<grpc::ClientContext*> in_flight_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  const size_t max_request_bytes_;            // set once
};

}  // namespace quillon::zeebe::internal
