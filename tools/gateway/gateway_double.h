// A stand-in for the workflow engine's gateway, for tests and local runs.
//
// A real gRPC server on a loopback port (port 0: a free one, see port())
// that implements ActivateJobs (long poll honouring requestTimeout and
// maxJobsToActivate), CompleteJob, FailJob and ThrowError. Jobs are added by
// the caller; an activated job is handed out again when its activation
// timeout passes, completed, failed and thrown jobs are removed. Every request is recorded with its
// metadata. Hooks refuse calls with a chosen status, drop open streams, hold
// job commands without answering, and demand TLS or an exact authorization
// value.
// Thread-safe: every method may be called while the server runs.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/common/error.h"
#include "proto/gateway.grpc.pb.h"

namespace quillon::gatewaydouble {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Both set: the server speaks TLS only.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Non-empty: every call must carry exactly this "authorization" value, else UNAUTHENTICATED.
  std::string required_authorization;
  // Long-poll time of an ActivateJobs request whose requestTimeout is 0.
  std::chrono::milliseconds default_long_poll{10000};
};

// One call as it arrived.
struct RecordedCall {
  std::string method;  // "ActivateJobs", "CompleteJob", "FailJob", "ThrowError"
  std::string authorization;
  std::string user_agent;
  // Time left until the call's deadline when it arrived; -1: no deadline.
  std::chrono::milliseconds deadline_in{-1};
};

// An accepted completion, failure or thrown error, for observers.
struct CommandEvent {
  enum class Kind { kComplete, kFail, kThrow } kind;
  gateway_protocol::CompleteJobRequest complete;  // kComplete
  gateway_protocol::FailJobRequest fail;          // kFail
  gateway_protocol::ThrowErrorRequest thrown{};   // kThrow
};

class GatewayDouble {
 public:
  explicit GatewayDouble(Options opts = {});
  ~GatewayDouble();
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;

  // Starts listening; fails when the port cannot be bound.
  Error Start();
  // Ends open calls and stops the server; the records stay readable.
  void Stop();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Adds an activatable job; a key of 0 gets the next free key. Returns the key.
  int64_t AddJob(gateway_protocol::ActivatedJob job);
  // Jobs neither completed, failed nor thrown.
  size_t OpenJobs() const;
  // Jobs activated and not yet completed, failed or timed out.
  size_t ActivatedJobs() const;
  // The most jobs activated and not yet completed or failed at any one time
  // (a job that timed out still counts).
  size_t MostActivatedAtOnce() const;

  // Hooks. An OK status (the default) lets the calls through.
  void SetActivateStatus(grpc::Status status);
  void SetCompleteStatus(grpc::Status status);
  void SetFailStatus(grpc::Status status);
  void SetThrowStatus(grpc::Status status);
  void SetRequiredAuthorization(std::string value);
  // true: CompleteJob, FailJob and ThrowError are recorded and then held without an
  // answer until the caller gives up, the hook is cleared or the server stops.
  void SetHangCommands(bool hang);
  // Ends every ActivateJobs stream open now with UNAVAILABLE.
  void DropStreams();
  // Moves the deadline of every job handed out from now on by offset
  // (negative: a job whose deadline has already passed); the activation
  // itself still lasts the request's timeout.
  void SetDeadlineOffset(std::chrono::milliseconds offset);
  // Called (on a server thread, without locks held) for each accepted command.
  void SetCommandObserver(std::function<void(const CommandEvent&)> observer);

  // Records, in arrival order.
  std::vector<gateway_protocol::ActivateJobsRequest> Activations() const;
  std::vector<gateway_protocol::CompleteJobRequest> Completions() const;
  std::vector<gateway_protocol::FailJobRequest> Failures() const;
  std::vector<gateway_protocol::ThrowErrorRequest> Throws() const;
  std::vector<RecordedCall> Calls() const;
  // Every job handed out, in order: its key and the worker name of the request.
  std::vector<std::pair<int64_t, std::string>> Handouts() const;

  // Wait helpers: true when the count (of recorded requests, accepted or not)
  // reached n within timeout.
  bool WaitForActivations(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFailures(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForThrows(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until pred() holds; pred runs without the double's lock, after each change.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  struct Job {
    gateway_protocol::ActivatedJob job;
    std::optional<std::chrono::steady_clock::time_point> activated_until;
  };

  grpc::Status Authorize(grpc::ServerContextBase* ctx, const char* method);
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer);
  grpc::Status CompleteJob(grpc::ServerContextBase* ctx, const gateway_protocol::CompleteJobRequest* req);
  grpc::Status FailJob(grpc::ServerContextBase* ctx, const gateway_protocol::FailJobRequest* req);
  grpc::Status ThrowError(grpc::ServerContextBase* ctx, const gateway_protocol::ThrowErrorRequest* req);
  // With mu_ held through lock: authorizes a complete or fail command (method, e.g.
  // "CompleteJob"), applies its injected status, then drops the activated job
  // key; NOT_FOUND in the gateway's words (command "COMPLETE", verb
  // "complete") when there is none. Held commands wait here.
  grpc::Status SettleJobLocked(std::unique_lock<std::mutex>& lock, grpc::ServerContextBase* ctx, const char* method,
                               const grpc::Status& injected, const char* command, const char* verb, int64_t key);
  void Changed();  // call with mu_ held
  // With mu_ held through lock: waits while commands are held; false when the
  // call was cancelled meanwhile.
  bool HangLocked(std::unique_lock<std::mutex>& lock, grpc::ServerContextBase* ctx);
  // Answers a job command through ctx's reactor. A command the hooks hold is
  // answered from a thread of its own, so that gRPC's threads never wait.
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, std::function<grpc::Status()> command);

  const Options opts_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;                                            // guarded by mu_: bumped on every change
  std::map<int64_t, Job> jobs_;                                     // guarded by mu_
  int64_t next_key_ = 2251799813685249;                             // guarded by mu_
  size_t active_ = 0;                                               // guarded by mu_: activated, not settled
  size_t most_active_ = 0;                                          // guarded by mu_
  grpc::Status activate_status_;                                    // guarded by mu_
  grpc::Status complete_status_;                                    // guarded by mu_
  grpc::Status fail_status_;                                        // guarded by mu_
  grpc::Status throw_status_;                                       // guarded by mu_
  std::string required_authorization_;                              // guarded by mu_
  uint64_t drop_generation_ = 0;                                    // guarded by mu_
  bool stopping_ = false;                                           // guarded by mu_
  bool hang_commands_ = false;                                      // guarded by mu_
  std::chrono::milliseconds deadline_offset_{0};                    // guarded by mu_
  std::vector<std::thread> held_commands_;                          // guarded by mu_; joined by Stop
  std::function<void(const CommandEvent&)> observer_;               // guarded by mu_
  std::vector<gateway_protocol::ActivateJobsRequest> activations_;  // guarded by mu_
  std::vector<gateway_protocol::CompleteJobRequest> completions_;   // guarded by mu_
  std::vector<gateway_protocol::FailJobRequest> failures_;          // guarded by mu_
  std::vector<gateway_protocol::ThrowErrorRequest> throws_;         // guarded by mu_
  std::vector<RecordedCall> calls_;                                 // guarded by mu_
  std::vector<std::pair<int64_t, std::string>> handouts_;           // guarded by mu_
};

}  // namespace quillon::gatewaydouble
