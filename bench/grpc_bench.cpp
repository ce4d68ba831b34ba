// Job commands (unary calls) from many threads over one channel: gRPC's
// blocking API against its callback API with the caller waiting for the end.
// The HTTP task runs each job in flight on a thread that waits for its
// commands, so this is the cost of a CompleteJob at each concurrency.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "proto/gateway.grpc.pb.h"
#include "tools/gateway/gateway_double.h"

namespace {

using quillon::gatewaydouble::GatewayDouble;

struct World {
  GatewayDouble gateway{quillon::gatewaydouble::Options{}};
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub;
  World() {
    if (quillon::Error err = gateway.Start()) std::abort();
    stub =
        gateway_protocol::Gateway::NewStub(grpc::CreateChannel(gateway.address(), grpc::InsecureChannelCredentials()));
  }
};

World& Shared() {
  static World* world = new World();  // outlives every benchmark thread
  return *world;
}

gateway_protocol::CompleteJobRequest Request() {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(1);
  req.set_variables(R"({"#project":"p1","n":1})");
  return req;
}

// Sends CompleteJob commands in a loop, each through send(stub, call, req, resp).
template <class Send>
void RunCommands(benchmark::State& state, Send send) {
  auto& stub = *Shared().stub;
  const auto req = Request();
  for (auto _ : state) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    gateway_protocol::CompleteJobResponse resp;
    send(stub, call, req, resp);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CompleteBlocking(benchmark::State& state) {
  RunCommands(state, [](auto& stub, grpc::ClientContext& call, const auto& req, auto& resp) {
    benchmark::DoNotOptimize(stub.CompleteJob(&call, req, &resp));
  });
}

void BM_CompleteCallback(benchmark::State& state) {
  RunCommands(state, [](auto& stub, grpc::ClientContext& call, const auto& req, auto& resp) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stub.async()->CompleteJob(&call, &req, &resp, [&](grpc::Status) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  });
}

}  // namespace

BENCHMARK(BM_CompleteBlocking)->ThreadRange(1, 256)->UseRealTime();
BENCHMARK(BM_CompleteCallback)->ThreadRange(1, 256)->UseRealTime();
