// The job worker's job stream against a small gateway whose stream the test
// drives: jobs pushed on command, the stream ended with a chosen status, the
// stream requests and their times recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/zeebe/client.h"
#include "proto/gateway.grpc.pb.h"
#include "tests/zeebe/test_util.h"
#include "tools/gateway/gateway_double.h"

namespace quillon::zeebe {
namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::JobPark;
using testsupport::MakeJob;
using testsupport::StderrCapture;

// Polls get no jobs (an empty answer after a short wait); the stream sends
// what Push() queues.
class StreamGateway final : public gateway_protocol::Gateway::Service {
 public:
  StreamGateway() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // stopping_ is set and the condition variable notified before Shutdown. That wakes the handlers
  // waiting in ActivateJobs and StreamActivatedJobs so they return. Shutdown then waits up to 2 s
  // for in-flight calls before cancelling them.
  ~StreamGateway() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Keys are handed out first in, first out by whichever stream handler wakes next. A key pushed
  // while no stream is open waits in pending_ until one opens.
  void Push(int64_t key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(key);
    }
    cv_.notify_all();
  }
  // Ends the open stream with status.
  void End(grpc::Status status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      end_ = std::move(status);
    }
    cv_.notify_all();
  }
  // The predicate runs under mu_, so it may read the public fields directly. Every notify_all in
  // this class re-checks it.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  // Guarded by mu_ (read in WaitFor's predicates or through the accessors).
  std::vector<gateway_protocol::StreamActivatedJobsRequest> requests;
  // Paired by index with ended_at: opened_at[i + 1] - ended_at[i] is the pause between the end of
  // stream i and the next open.
  std::vector<std::chrono::steady_clock::time_point> opened_at;
  std::vector<std::chrono::steady_clock::time_point> ended_at;
  std::vector<int64_t> completed;
  std::vector<int32_t> asked;  // maxJobsToActivate of each poll
  // Streams currently inside StreamActivatedJobs; it falls back to 0 once the worker's stream is
  // cancelled.
  int open = 0;
  // Counts writes that gRPC accepted. This can run ahead of what the worker has read, which is how
  // ten jobs count as written while only two are taken.
  int written = 0;

  std::mutex mu_;

  // Records the size of each poll and holds it up to 50 ms, or less on shutdown or cancellation.
  // It then answers OK without writing a job, so polls never deliver work here.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>*) override {
    std::unique_lock<std::mutex> lock(mu_);
    asked.push_back(req->maxjobstoactivate());
    cv_.wait_for(lock, 50ms, [&] { return stopping_ || ctx->IsCancelled(); });
    return grpc::Status::OK;
  }
  // The notify wakes WaitFor predicates that count completed. The call always succeeds, whatever
  // the key.
  grpc::Status CompleteJob(grpc::ServerContext*, const gateway_protocol::CompleteJobRequest* req,
                           gateway_protocol::CompleteJobResponse*) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      completed.push_back(req->jobkey());
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // Each call records its request and open time and bumps open. It then loops, sending queued jobs
  // until shutdown, cancellation, an End() status or a failed write.
  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req,
                                   grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) override {
    std::unique_lock<std::mutex> lock(mu_);
    requests.push_back(*req);
    opened_at.push_back(std::chrono::steady_clock::now());
    ++open;
    cv_.notify_all();
    grpc::Status status = grpc::Status::OK;
    while (true) {
      // The sync API tells of a cancelled call only when asked: look now and then.
      cv_.wait_for(lock, 10ms, [&] { return stopping_ || end_ || !pending_.empty(); });
      // Shutdown and cancellation are checked before end_. A stream cancelled by the client
      // therefore leaves a pending End() status for the next stream to return.
      if (stopping_ || ctx->IsCancelled()) break;
      if (end_) {
        status = *end_;
        end_.reset();
        break;
      }
      // A 10 ms timeout with nothing queued only loops back to look for cancellation again.
      if (pending_.empty()) continue;
      auto job = MakeJob(req->type(), 3, pending_.front());
      pending_.pop_front();
      // mu_ is released around Write because a write can block on flow control. Holding it would
      // stall Push, WaitFor and the other handlers meanwhile.
      lock.unlock();
      const bool ok = writer->Write(job);
      lock.lock();
      // A failed write ends the stream; the job already popped from pending_ is not queued again.
      if (!ok) break;
      ++written;
      cv_.notify_all();
    }
    // The decrement and end time are recorded under the lock before the status is returned, so a
    // waiter seeing open == 0 also sees the matching ended_at entry.
    --open;
    ended_at.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return status;
  }

 private:
  int port_ = 0;
  std::condition_variable cv_;
  std::deque<int64_t> pending_;
  std::optional<grpc::Status> end_;
  bool stopping_ = false;
  std::unique_ptr<grpc::Server> server_;
};

// Counts what the worker reports.
class Counts final : public WorkerObserver {
 public:
  void ActivationEnded(bool, std::string_view) override {}
  // Jobs are counted by the source the worker names: stream deliveries and poll deliveries are
  // kept apart.
  void JobsActivated(int n, JobSource via) override { (via == JobSource::kStream ? streamed : polled) += n; }
  // A lock-free running maximum. On failure compare_exchange_weak reloads seen, and the loop stops
  // once n is no larger. Example: seen 1 and n 2 store 2; a later n 1 changes nothing.
  void JobsInHand(int n) override {
    int seen = most_in_hand.load();
    while (n > seen && !most_in_hand.compare_exchange_weak(seen, n)) {
    }
  }
  void Backoff(std::chrono::milliseconds) override {}
  // Holds only the last state reported, so it is false after Close has shut the stream.
  void StreamOpen(bool is_open) override { open = is_open; }
  std::atomic<int> streamed{0};
  std::atomic<int> polled{0};
  std::atomic<int> most_in_hand{0};
  std::atomic<bool> open{false};
};

// gateway_ is declared before client_, so members are destroyed in reverse order and the gateway
// outlives the client that TearDown closes.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = testsupport::PlainClient(gateway_.address()); }
  void TearDown() override { EXPECT_FALSE(client_->Close()); }

  JobWorkerConfig Config(JobHandler handler) {
    JobWorkerConfig cfg = testsupport::WorkerConfig("http", std::move(handler));
    cfg.stream = true;
    cfg.observer = counts_;
    return cfg;
  }
  // requests only grows, so this counts stream openings so far, not streams open now.
  bool WaitStreams(size_t n) {
    return gateway_.WaitFor([&] { return gateway_.requests.size() >= n; }, 10s);
  }

  StreamGateway gateway_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST_F(StreamTest, PushedJobsGoThroughTheHandlerWithTheWorkerSettings) {
  JobWorkerConfig cfg = Config(testsupport::CompleteEach(client_->Jobs()));
  cfg.name = "w1";
  cfg.timeout_ms = 45000;
  cfg.fetch_variables = {"a", "b"};
  auto worker = client_->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(WaitStreams(1));
  // The keys are pushed only after the stream is open, so every job arrives over the stream and
  // none by poll.
  for (int64_t key = 1; key <= 5; ++key) gateway_.Push(key);
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.completed.size() == 5; }, 10s));
  EXPECT_TRUE(counts_->open);
  worker->Close();
  worker->AwaitClose();
  EXPECT_FALSE(counts_->open);
  // Closing cancelled the stream.
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.open == 0; }, 10s));

  std::lock_guard<std::mutex> lock(gateway_.mu_);
  const auto& req = gateway_.requests.at(0);
  EXPECT_EQ(req.type(), "http");
  EXPECT_EQ(req.worker(), "w1");
  EXPECT_EQ(req.timeout(), 45000);
  ASSERT_EQ(req.fetchvariable_size(), 2);
  EXPECT_EQ(req.fetchvariable(1), "b");
  EXPECT_EQ(req.tenantids_size(), 0);
  // The set of distinct keys must match the five pushes, so no job was completed twice.
  EXPECT_EQ(std::set<int64_t>(gateway_.completed.begin(), gateway_.completed.end()).size(), 5u);
  EXPECT_EQ(counts_->streamed.load(), 5);
  EXPECT_EQ(counts_->polled.load(), 0);
  // A single request shows the stream was never reopened during the run.
  EXPECT_EQ(gateway_.requests.size(), 1u);
}

TEST_F(StreamTest, ReadsOnlyWhileThereIsRoomUnderTheCap) {
  JobPark park;
  JobWorkerConfig cfg = Config(park.Handler());
  cfg.concurrency = 2;
  cfg.max_jobs_active = 4;
  auto worker = client_->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(WaitStreams(1));
  for (int64_t key = 1; key <= 10; ++key) gateway_.Push(key);
  ASSERT_TRUE(park.WaitInFlight(2, 10s));
  // The gateway got all ten out; the worker must not take more than its cap.
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.written == 10; }, 10s));
  // The parked handlers keep both concurrency slots busy. The pause gives a read past that limit
  // time to show up in the counts.
  std::this_thread::sleep_for(200ms);  // room for a wrong read to show
  // Only two jobs are taken from the stream although the gateway wrote ten and max_jobs_active is
  // 4.
  EXPECT_EQ(counts_->streamed.load(), 2);
  EXPECT_EQ(counts_->most_in_hand.load(), 2);

  // Room again: reading resumes, and every job read is handled.
  park.Open(client_->Jobs());
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.completed.size() == 10; }, 10s));
  EXPECT_EQ(park.total(), 10);
  EXPECT_LE(park.most_in_flight(), 2);
  EXPECT_LE(counts_->most_in_hand.load(), 2);
  worker->Close();
  worker->AwaitClose();
  // Polls leave the stream's places free: never more than max_jobs_active in all.
  std::lock_guard<std::mutex> lock(gateway_.mu_);
  for (int32_t asked : gateway_.asked) EXPECT_LE(asked, 2);
}

TEST_F(StreamTest, AnEndedStreamIsOpenedAgainAfterABackoffAndReported) {
  struct Case {
    grpc::Status status;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {grpc::Status::OK, "ended: rpc error: code = OK"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarts"),
       "ended: rpc error: code = Unavailable desc = gateway restarts"},
      {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams"),
       "ended: rpc error: code = ResourceExhausted desc = too many streams"},
  };
  StderrCapture err;
  auto worker = client_->OpenJobWorker(Config(testsupport::CompleteEach(client_->Jobs())));
  // Each round waits for stream i + 1, ends it with the case's status and waits for stream i + 2.
  // Three rounds plus the final close give the four ended_at entries checked below.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reported);
    ASSERT_TRUE(WaitStreams(i + 1));
    gateway_.End(cases[i].status);
    ASSERT_TRUE(WaitStreams(i + 2));
  }
  // Still a working stream.
  gateway_.Push(42);
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.completed.size() == 1; }, 10s));
  worker->Close();
  worker->AwaitClose();
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.open == 0; }, 10s));

  const std::string text = err.Text();
  // The first end is reported at once, the next ones within 4 s are held back.
  EXPECT_EQ(CountOf(text, "Job stream for worker 'default' ended: "), 1u) << text;
  EXPECT_NE(text.find(cases[0].reported), std::string::npos) << text;
  std::lock_guard<std::mutex> lock(gateway_.mu_);
  ASSERT_EQ(gateway_.ended_at.size(), 4u);
  // Back-off with jitter: 100 ms, then 200 ms, then 400 ms, each at least half of it.
  const std::chrono::milliseconds floor[] = {50ms, 100ms, 200ms};
  for (size_t i = 0; i < 3; ++i) {
    // The floors are half of each back-off step: 100, 200 and 400 ms become 50, 100 and 200 ms.
    EXPECT_GE(gateway_.opened_at[i + 1] - gateway_.ended_at[i], floor[i]) << i;
  }
}

TEST(StreamUnimplementedTest, OneWarningAndPollingAlone) {
  gatewaydouble::GatewayDouble gateway;
  gateway.SetStreamUnimplemented(true);
  ASSERT_FALSE(gateway.Start());
  auto client = testsupport::PlainClient(gateway.address());
  StderrCapture err;
  auto counts = std::make_shared<Counts>();
  JobWorkerConfig cfg = testsupport::WorkerConfig("http", testsupport::CompleteEach(client->Jobs()));
  cfg.stream = true;
  cfg.observer = counts;
  cfg.poll_interval_ms = 20;
  cfg.request_timeout_ms = 20;  // many polls: none of them opens a stream again
  auto worker = client->OpenJobWorker(std::move(cfg));
  for (int i = 0; i < 4; ++i) gateway.AddJob(MakeJob("http"));
  ASSERT_TRUE(gateway.WaitForCompletions(4, 10s));
  // Ten more polls after the completions show the worker keeps polling with the stream refused,
  // without trying it again.
  ASSERT_TRUE(gateway.WaitForActivations(gateway.Activations().size() + 10, 10s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_FALSE(client->Close());

  const std::string text = err.Text();
  EXPECT_EQ(CountOf(text, "The gateway does not support job streaming"), 1u) << text;
  EXPECT_EQ(CountOf(text, "Job stream for worker"), 0u) << text;
  EXPECT_EQ(counts->polled.load(), 4);
  // The gateway answers the stream as unimplemented, so StreamOpen never reports true.
  EXPECT_FALSE(counts->open);
  // Without the stream, the polls ask for every free place again.
  EXPECT_EQ(gateway.Activations().back().maxjobstoactivate(), 32);
}

}  // namespace
}  // namespace quillon::zeebe
