// A plain gRPC client of the gateway's job streams and polls, for the tests
// of the gateway double.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proto/gateway.grpc.pb.h"

namespace quillon::gatewaydouble::testing {

using namespace std::chrono_literals;

inline int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One StreamActivatedJobs call; cancelled when destroyed.
struct JobStreamCall {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<gateway_protocol::ActivatedJob>> reader;

  // The next job; false when the stream ended.
  bool Read(gateway_protocol::ActivatedJob* job) { return reader->Read(job); }
  // Reads to the end and returns the status.
  grpc::Status End() {
    gateway_protocol::ActivatedJob rest;
    while (reader->Read(&rest)) {
    }
    return reader->Finish();
  }
};

class GatewayClient {
 public:
  // args: channel arguments, e.g. to fix the flow control window.
  explicit GatewayClient(const std::string& address, const grpc::ChannelArguments& args = {})
      : stub_(gateway_protocol::Gateway::NewStub(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args))) {}

  std::unique_ptr<JobStreamCall> Open(const gateway_protocol::StreamActivatedJobsRequest& req) {
    auto call = std::make_unique<JobStreamCall>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + 60s);  // a test that goes wrong still ends
    call->reader = stub_->StreamActivatedJobs(&call->ctx, req);
    return call;
  }
  std::unique_ptr<JobStreamCall> Open(const std::string& type, const std::string& worker = "streamer",
                                      int64_t timeout_ms = 60000) {
    gateway_protocol::StreamActivatedJobsRequest req;
    req.set_type(type);
    req.set_worker(worker);
    req.set_timeout(timeout_ms);
    return Open(req);
  }

  // One ActivateJobs call; by default it does not wait for jobs (requestTimeout < 0).
  std::vector<gateway_protocol::ActivatedJob> Poll(const std::string& type, int max_jobs = 32,
                                                   const std::string& worker = "poller",
                                                   int64_t request_timeout_ms = -1) {
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker(worker);
    req.set_timeout(60000);
    req.set_maxjobstoactivate(max_jobs);
    req.set_requesttimeout(request_timeout_ms);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub_->ActivateJobs(&ctx, req);
    std::vector<gateway_protocol::ActivatedJob> jobs;
    gateway_protocol::ActivateJobsResponse resp;
    while (reader->Read(&resp)) jobs.insert(jobs.end(), resp.jobs().begin(), resp.jobs().end());
    reader->Finish();
    return jobs;
  }

 private:
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
};

inline std::vector<int64_t> Keys(const std::vector<gateway_protocol::ActivatedJob>& jobs) {
  std::vector<int64_t> keys;
  for (const auto& j : jobs) keys.push_back(j.key());
  return keys;
}

}  // namespace quillon::gatewaydouble::testing
