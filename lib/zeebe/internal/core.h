// Shared state behind a Client: the channel stub, the OAuth provider and the
// calls in flight (cancelled when the client closes), and the calls
// themselves, all on gRPC's callback API.
//
// A Call is one gateway call from its start to its end: the deadline (the
// earlier of its own and its context's), the context's stop (TryCancel, read
// as "context canceled" / "context deadline exceeded"), the OAuth header and
// one repeat with a fresh token after UNAUTHENTICATED, and the client's
// close. A token that must be fetched first is waited for without a thread:
// the provider's fetch hands it on, and the wait ends at the call's deadline
// ("context deadline exceeded") or its context's stop, whichever comes
// first. Its end is reported once, on one of gRPC's threads. Calls and job
// workers keep the core alive, so they outlive a dropped Client handle
// safely.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "lib/zeebe/client.h"
#include "lib/zeebe/oauth.h"
#include "proto/gateway.grpc.pb.h"

namespace quillon::zeebe::internal {

// "rpc error: code = Unavailable desc = ...", kind "UNAVAILABLE".
Error StatusError(const grpc::Status& status);
const char* CodeName(grpc::StatusCode code);    // "UNAVAILABLE"
const char* CodeGoName(grpc::StatusCode code);  // "Unavailable"

class Core;
class Timer;
using Stub = gateway_protocol::Gateway::Stub;

class Call : public std::enable_shared_from_this<Call> {
 public:
  virtual ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Starts the call; it never blocks: a token still to be fetched is waited
  // for without this thread.
  void Start();

 protected:
  Call(std::shared_ptr<Core> core, Context ctx, std::chrono::system_clock::time_point deadline);

  // Starts one attempt with call; AttemptEnded must follow exactly once.
  virtual void StartAttempt(Stub& stub, grpc::ClientContext* call) = 0;
  // Whether an attempt refused as UNAUTHENTICATED may be repeated.
  virtual bool MayRepeat() { return true; }
  // Job commands take one of the core's places for commands (see Core).
  virtual bool IsCommand() const { return false; }
  // The end of the call: once, on one of gRPC's threads.
  virtual void Finished(grpc::Status status) = 0;
  // The call's context stopped (after the attempt in flight was cancelled).
  virtual void Stopped() {}
  void AttemptEnded(grpc::Status status);

 private:
  friend class Core;
  // The start after the checks and, for a command, once it has a place.
  void Proceed(bool on_caller);
  // Gets the token for the next attempt and launches it. on_caller: still
  // on the thread that started the call, which must not see the end.
  void GetToken(bool on_caller);
  // The end of the token wait that generation started, when it is still the one waited for.
  void TokenArrived(uint64_t generation, Result<OAuthToken> token, bool on_caller);
  void TokenTimedOut(uint64_t generation);
  // Runs an attempt once the token is known (nullopt: no OAuth).
  void Launch(std::optional<Result<OAuthToken>> token, bool on_caller);
  void End(grpc::Status status, bool on_caller);
  // The earlier of the call's deadline and its context's.
  std::chrono::system_clock::time_point CallDeadline() const;

  struct StopCall {
    Call* call;
    void operator()() const;
  };

  const std::shared_ptr<Core> core_;
  const Context ctx_;
  const std::chrono::system_clock::time_point deadline_;
  int attempt_ = 0;
  std::string token_used_;
  std::optional<std::stop_callback<StopCall>> on_stop_;  // from Start to the call's end
  std::atomic<bool> holds_place_{false};                 // a command with one of the core's places
  std::list<std::shared_ptr<Call>>::iterator waiting_;   // guarded by the core's mu_, while in its queue
  bool queued_ = false;                                  // guarded by the core's mu_

  std::mutex mu_;
  std::unique_ptr<grpc::ClientContext> call_;  // guarded by mu_: the attempt in flight
  bool stopped_ = false;                       // guarded by mu_: ctx stopped
  bool awaiting_token_ = false;                // guarded by mu_
  uint64_t token_generation_ = 0;              // guarded by mu_: the current token wait's
  std::shared_ptr<Timer> token_timer_;         // guarded by mu_: ends the token wait at the deadline
};

// One ActivateJobs stream. on_response runs for every response and on_end
// once with the final status, both on gRPC's threads, one at a time.
class ActivateCall final : public Call {
 public:
  using OnResponse = std::function<void(gateway_protocol::ActivateJobsResponse&)>;
  using OnEnd = std::function<void(const grpc::Status&)>;

  // Start() follows. ctx's stop, or Cancel(), ends the call.
  static std::shared_ptr<ActivateCall> New(std::shared_ptr<Core> core, const Context& ctx,
                                           gateway_protocol::ActivateJobsRequest request,
                                           std::chrono::system_clock::time_point deadline, OnResponse on_response,
                                           OnEnd on_end);
  void Cancel() { cancel_(); }

 private:
  class Reader;
  ActivateCall(std::shared_ptr<Core> core, std::pair<Context, std::function<void()>> ctx,
               gateway_protocol::ActivateJobsRequest request, std::chrono::system_clock::time_point deadline,
               OnResponse on_response, OnEnd on_end);
  void StartAttempt(Stub& stub, grpc::ClientContext* call) override;
  // Jobs already handed out must not be activated twice.
  bool MayRepeat() override { return !received_.load(); }
  void Finished(grpc::Status status) override;

  const std::function<void()> cancel_;
  const gateway_protocol::ActivateJobsRequest request_;
  OnResponse on_response_;
  OnEnd on_end_;
  std::atomic<bool> received_{false};
};

// One StreamActivatedJobs call: the gateway pushes jobs as they are created.
// It reads one job at a time: on_job takes it and returns whether the next
// may be read now; when it returned false, Resume() reads the next once
// there is room (so gRPC's flow control holds the gateway back meanwhile).
// on_job and on_end run on gRPC's threads, one at a time; on_end once.
class StreamCall final : public Call {
 public:
  using OnJob = std::function<bool(gateway_protocol::ActivatedJob&)>;
  using OnEnd = std::function<void(const grpc::Status&)>;

  // Start() follows. read_first: read at once, else wait for Resume().
  static std::shared_ptr<StreamCall> New(std::shared_ptr<Core> core, const Context& ctx,
                                         gateway_protocol::StreamActivatedJobsRequest request, bool read_first,
                                         OnJob on_job, OnEnd on_end);
  void Cancel() { cancel_(); }
  void Resume();

 private:
  class Reader;
  enum class State { kIdle, kReading, kDelivering, kPaused, kEnded };

  StreamCall(std::shared_ptr<Core> core, std::pair<Context, std::function<void()>> ctx,
             gateway_protocol::StreamActivatedJobsRequest request, bool read_first, OnJob on_job, OnEnd on_end);
  void StartAttempt(Stub& stub, grpc::ClientContext* call) override;
  bool MayRepeat() override { return !received_.load(); }
  void Finished(grpc::Status status) override;
  void Stopped() override;
  void ReadDone(bool ok);
  void AttemptDone();
  // Lets the attempt end: its hold keeps it open while no read is pending
  // (smu_ held, in a reaction only).
  void Release();

  const std::function<void()> cancel_;
  const gateway_protocol::StreamActivatedJobsRequest request_;
  OnJob on_job_;
  OnEnd on_end_;
  std::atomic<bool> received_{false};

  // gRPC runs no reaction inline, so its calls may be made under smu_.
  std::mutex smu_;
  Reader* reader_ = nullptr;    // guarded by smu_: the attempt's, until it ended
  State state_ = State::kIdle;  // guarded by smu_
  bool want_read_ = false;      // guarded by smu_: the owner has room for the next job
  bool stopped_ = false;        // guarded by smu_
};

class Core : public JobClient, public std::enable_shared_from_this<Core> {
 public:
  // max_request_bytes: the gateway's message limit (0: not known).
  // max_commands: job commands in flight at once (0: kDefaultMaxCommandsInFlight).
  Core(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthProvider> oauth, size_t max_request_bytes = 0,
       size_t max_commands = 0);
  ~Core() override;

  Error CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json) override;
  Error FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message) override;
  Error FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                           std::chrono::milliseconds retry_backoff) override;
  Error ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                   std::string variables_json) override;
  size_t MaxRequestBytes() const override { return max_request_bytes_; }
  void CompleteJob(const Context& ctx, int64_t job_key, std::string variables_json, CommandDone done) override;
  void FailJob(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
               CommandDone done) override;
  void FailJobWithBackoff(const Context& ctx, int64_t job_key, int32_t retries, std::string error_message,
                          std::chrono::milliseconds retry_backoff, CommandDone done) override;
  void ThrowError(const Context& ctx, int64_t job_key, std::string error_code, std::string error_message,
                  std::string variables_json, CommandDone done) override;

  // True when the channel is connected; try_to_connect starts a connection
  // attempt of an idle channel. Never waits.
  bool Connected(bool try_to_connect);

  // Ends the channel and cancels the calls in flight; a second close fails.
  Error Close();

 private:
  friend class Call;

  std::shared_ptr<Stub> stub();  // null once closed
  // A place for command, or false when it was queued: it proceeds when a
  // place frees, or ends when its context stops or the core closes first.
  bool TakePlace(const std::shared_ptr<Call>& command);
  // Gives a place back at a command's end; the next queued command takes it.
  void GivePlace();
  // Takes a stopped command out of the queue; false when it was not there.
  bool Withdraw(Call* command);
  // Keeps a call in the in-flight set, so that Close can cancel it; false once closed.
  bool Register(grpc::ClientContext* call);
  void Unregister(grpc::ClientContext* call);
  bool closed();

  const std::shared_ptr<OAuthProvider> oauth_;
  const size_t max_request_bytes_;
  std::mutex mu_;
  std::shared_ptr<Stub> stub_;                // guarded by mu_; null once closed
  std::shared_ptr<grpc::Channel> channel_;    // guarded by mu_
  std::set<grpc::ClientContext*> in_flight_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  // Each call holds gRPC's per-call memory (about 14 KiB) from its start to
  // its end. Jobs that end together would otherwise start thousands of
  // commands at once; the rest wait here as a few hundred bytes each.
  const size_t max_commands_;
  size_t commands_ = 0;                               // guarded by mu_: places taken
  std::list<std::shared_ptr<Call>> queued_commands_;  // guarded by mu_
};

}  // namespace quillon::zeebe::internal
