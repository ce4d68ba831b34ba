// A stand-in for the workflow engine's gateway, for tests and local runs.
//
// A real gRPC server on a loopback port (port 0: a free one, see port())
// that implements ActivateJobs (long poll honouring requestTimeout and
// maxJobsToActivate), StreamActivatedJobs, CompleteJob, FailJob and
// ThrowError. Jobs are added by the caller; an activated job is handed out
// again when its activation timeout passes, completed, failed and thrown jobs
// are removed. Every request is recorded with its metadata. Hooks refuse calls
// with a chosen status, drop open streams, end job streams, answer
// StreamActivatedJobs as a gateway without it would, hold job commands
// without answering, and demand TLS or an exact authorization value.
//
// Job streams: a job added while StreamActivatedJobs calls of its type are
// open is pushed to one of them, in turn, and activated as ActivateJobs would
// activate it (worker name, timeout, deadline). A stream whose previous job
// is still being written (the client does not read, so gRPC's flow control
// holds the write) takes no job until that write completes. A job that finds
// every stream of its type busy waits for ActivateJobs or for the first of
// those streams to finish its write, whichever comes first; every job added
// before a stream opened stays for ActivateJobs (or older streams). A push
// whose write fails (the stream broke first) gives the job back at once, to
// ActivateJobs. A stream's response headers go out with its first job or its
// end, as a gateway's do.
// Thread-safe: every method may be called while the server runs.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  std::string method;  // "ActivateJobs", "StreamActivatedJobs", "CompleteJob", "FailJob", "ThrowError"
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

// How an activated job left the gateway.
enum class Via { kPoll, kStream };

// One job handed out.
struct Handout {
  int64_t key = 0;
  std::string worker;  // of the request or the stream
  Via via = Via::kPoll;
  uint64_t stream = 0;  // the stream's id (JobStreamInfo::id); 0 for a poll
  // A push whose write failed: the job went back to be activated again.
  bool returned = false;
};

// A StreamActivatedJobs call that is open.
struct JobStreamInfo {
  uint64_t id = 0;  // 1, 2, ... in the order the calls arrived
  gateway_protocol::StreamActivatedJobsRequest request;
  bool writing = false;  // a job was pushed and its write has not completed
};

// A job stream opened, or ended (gRPC is done with it), for observers.
struct JobStreamEvent {
  uint64_t id = 0;
  gateway_protocol::StreamActivatedJobsRequest request;
  bool opened = false;  // false: ended with status (a refused stream only ends)
  grpc::Status status;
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
  // true: StreamActivatedJobs is answered at once with UNIMPLEMENTED, as a
  // gateway older than the method does (the call is still recorded).
  void SetStreamUnimplemented(bool unimplemented);
  // Ends every open job stream, or the one with that id (false: none open),
  // with status. A job being written goes out first, then the status.
  void EndJobStreams(const grpc::Status& status);
  bool EndJobStream(uint64_t id, const grpc::Status& status);
  // Moves the deadline of every job handed out from now on by offset
  // (negative: a job whose deadline has already passed); the activation
  // itself still lasts the request's timeout.
  void SetDeadlineOffset(std::chrono::milliseconds offset);
  // Called (on a server thread, without locks held) for each accepted command.
  void SetCommandObserver(std::function<void(const CommandEvent&)> observer);
  // Called (on a server thread, without locks held) when a job stream opens and ends.
  void SetJobStreamObserver(std::function<void(const JobStreamEvent&)> observer);

  // Records, in arrival order.
  std::vector<gateway_protocol::ActivateJobsRequest> Activations() const;
  std::vector<gateway_protocol::CompleteJobRequest> Completions() const;
  std::vector<gateway_protocol::FailJobRequest> Failures() const;
  std::vector<gateway_protocol::ThrowErrorRequest> Throws() const;
  std::vector<RecordedCall> Calls() const;
  // Every job handed out (by poll or push, a returned push left out), in
  // order: its key and the worker name of the request.
  std::vector<std::pair<int64_t, std::string>> Handouts() const;
  // The same with how each job left, returned pushes included.
  std::vector<Handout> HandoutRecords() const;
  std::vector<gateway_protocol::StreamActivatedJobsRequest> StreamRequests() const;
  // The job streams open now (not yet ended), by id.
  std::vector<JobStreamInfo> JobStreams() const;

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
  class JobStream;
  struct Job {
    gateway_protocol::ActivatedJob job;
    std::optional<std::chrono::steady_clock::time_point> activated_until;
    uint64_t activation = 0;  // counts activations: tells a returned push from a later one
    uint64_t added = 0;       // 1, 2, ... in the order jobs were added
  };

  grpc::Status Authorize(grpc::ServerContextBase* ctx, const char* method);
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer);
  grpc::ServerWriteReactor<gateway_protocol::ActivatedJob>* OpenJobStream(
      grpc::CallbackServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req);
  // With mu_ held: activates the job key for worker (via a stream: its id) and
  // records the handout; returns the handout's index.
  size_t ActivateLocked(int64_t key, Job& j, const std::string& worker, int64_t timeout, Via via, uint64_t stream,
                        std::chrono::steady_clock::time_point now);
  // With mu_ held: the next open stream (in turn) of type that takes a job
  // now, or null; *busy set when one of type is still writing.
  JobStream* PickStreamLocked(const std::string& type, bool* busy);
  // With mu_ held: activates the job for s and makes it s's write; the caller
  // starts the write after unlocking.
  void PushLocked(JobStream* s, int64_t key, Job& j);
  // With mu_ held: pushes to s the oldest job that waits for a stream and
  // was added after s opened; false when there is none.
  bool PushWaitingLocked(JobStream* s);
  // With mu_ held: asks s to end with status; true when the caller must call
  // s->Finish (after unlocking).
  bool EndStreamLocked(JobStream* s, const grpc::Status& status);
  void StreamWriteDone(JobStream* s, bool ok);
  void StreamDone(JobStream* s);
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
  std::function<void(const JobStreamEvent&)> stream_observer_;      // guarded by mu_
  std::vector<gateway_protocol::ActivateJobsRequest> activations_;  // guarded by mu_
  std::vector<gateway_protocol::CompleteJobRequest> completions_;   // guarded by mu_
  std::vector<gateway_protocol::FailJobRequest> failures_;          // guarded by mu_
  std::vector<gateway_protocol::ThrowErrorRequest> throws_;         // guarded by mu_
  std::vector<RecordedCall> calls_;                                 // guarded by mu_
  std::vector<Handout> handouts_;                                   // guarded by mu_
  bool stream_unimplemented_ = false;                               // guarded by mu_
  std::map<uint64_t, JobStream*> streams_;                          // guarded by mu_: open job streams by id
  uint64_t next_stream_id_ = 1;                                     // guarded by mu_
  uint64_t last_push_stream_ = 0;                                   // guarded by mu_: for the turns
  uint64_t jobs_added_ = 0;                                         // guarded by mu_
  // Keys of jobs added while every stream of their type was busy, oldest first.
  std::deque<int64_t> unpushed_;                                               // guarded by mu_
  std::vector<gateway_protocol::StreamActivatedJobsRequest> stream_requests_;  // guarded by mu_
};

}  // namespace quillon::gatewaydouble
