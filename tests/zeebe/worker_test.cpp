// The job worker and the job commands against a real gRPC gateway double.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "lib/zeebe/client.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/internal/core.h"
#include "lib/zeebe/worker_options.h"
#include "tests/zeebe/test_util.h"

namespace quillon::zeebe {
namespace {

using namespace std::chrono_literals;
using gatewaydouble::GatewayDouble;
using testsupport::MakeJob;
using testsupport::StderrCapture;

// "2021/11/17 18:29:20 " followed by text that starts with prefix.
bool IsStampedLine(const std::string& line, const std::string& prefix) {
  static const std::string kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return line.compare(kShape.size(), prefix.size(), prefix) == 0;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gateway_.Start());
    client_ = testsupport::PlainClient(gateway_.address());
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  JobWorkerConfig Config(JobHandler handler) {
    JobWorkerConfig cfg;
    cfg.job_type = "http";
    cfg.handler = std::move(handler);
    return cfg;
  }

  GatewayDouble gateway_;
  std::shared_ptr<Client> client_;
};

// Blocks handlers until opened; counts how many are inside at once.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }
  int max_inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_inside_;
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int max_inside_ = 0;
  int entered_ = 0;
};

TEST_F(WorkerTest, ActivationRequestCarriesTheWorkerSettings) {
  gateway_.AddJob(MakeJob("http"));
  auto worker = client_->OpenJobWorker(Config(
      [](const Context&, JobClient& c, const ActivatedJob& job) { c.CompleteJob(Context(), job.key, job.variables); }));
  ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
  worker->Close();

  const auto activations = gateway_.Activations();
  ASSERT_FALSE(activations.empty());
  const auto& req = activations.front();
  EXPECT_EQ(req.type(), "http");
  EXPECT_EQ(req.worker(), "default");
  EXPECT_EQ(req.timeout(), 300000);
  EXPECT_EQ(req.maxjobstoactivate(), 32);
  EXPECT_EQ(req.fetchvariable_size(), 0);
  EXPECT_EQ(req.requesttimeout(), 10000);
  EXPECT_EQ(req.tenantids_size(), 0);

  const auto calls = gateway_.Calls();
  ASSERT_EQ(calls.front().method, "ActivateJobs");
  // Long poll of 10 s plus 10 s of slack.
  EXPECT_GT(calls.front().deadline_in, 18s);
  EXPECT_LE(calls.front().deadline_in, 20s);
  EXPECT_EQ(calls.front().user_agent.rfind("quillon/3.0.2", 0), 0u) << calls.front().user_agent;
  EXPECT_TRUE(calls.front().authorization.empty());
}

TEST_F(WorkerTest, HandlerSeesTheActivatedJob) {
  auto job = MakeJob("http", 5, 777);
  job.set_processinstancekey(11);
  job.set_processdefinitionversion(2);
  job.set_processdefinitionkey(12);
  job.set_elementinstancekey(13);
  job.set_tenantid("<default>");
  gateway_.AddJob(job);
  std::mutex mu;
  std::vector<ActivatedJob> seen;
  auto worker = client_->OpenJobWorker(Config([&](const Context&, JobClient& c, const ActivatedJob& j) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(j);
    }
    c.CompleteJob(Context(), j.key, "{}");
  }));
  ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
  worker->Close();
  ASSERT_EQ(seen.size(), 1u);
  const ActivatedJob& j = seen[0];
  EXPECT_EQ(j.key, 777);
  EXPECT_EQ(j.type, "http");
  EXPECT_EQ(j.processInstanceKey, 11);
  EXPECT_EQ(j.bpmnProcessId, "proc");
  EXPECT_EQ(j.processDefinitionVersion, 2);
  EXPECT_EQ(j.processDefinitionKey, 12);
  EXPECT_EQ(j.elementId, "Task_1");
  EXPECT_EQ(j.elementInstanceKey, 13);
  EXPECT_EQ(j.customHeaders, R"({"config":"{}"})");
  EXPECT_EQ(j.worker, "default");
  EXPECT_EQ(j.retries, 5);
  EXPECT_GT(j.deadline, 0);
  EXPECT_EQ(j.variables, R"({"#project":"p1"})");
  EXPECT_EQ(j.tenantId, "<default>");
}

TEST_F(WorkerTest, CompleteAndFailReachTheGateway) {
  struct Case {
    int64_t key;
    int32_t retries;
    bool complete;
    std::string text;  // variables or failure message
  };
  const std::vector<Case> cases = {
      {101, 3, true, R"({"#project":"p1","Task_1":{"status":200}})"},
      {102, 3, false, "处理结果错误: 发送数据请求错误: Get \"http://x/a%20b\": 100% failed %s %d"},
      {103, 1, false, "last try"},
      {104, 0, false, "no retries left"},
  };
  for (const Case& c : cases) gateway_.AddJob(MakeJob("http", c.retries, c.key));
  auto worker = client_->OpenJobWorker(Config([&](const Context&, JobClient& client, const ActivatedJob& job) {
    for (const Case& c : cases) {
      if (c.key != job.key) continue;
      Error err = c.complete ? client.CompleteJob(Context(), job.key, c.text) : FailJob(Context(), client, job, c.text);
      EXPECT_FALSE(err) << err.message();
    }
  }));
  ASSERT_TRUE(gateway_.WaitUntil(
      [&] { return gateway_.Completions().size() + gateway_.Failures().size() >= cases.size(); }, 10s));
  worker->Close();

  const auto completions = gateway_.Completions();
  const auto failures = gateway_.Failures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.complete) {
      auto it =
          std::find_if(completions.begin(), completions.end(), [&](const auto& r) { return r.jobkey() == c.key; });
      ASSERT_NE(it, completions.end());
      EXPECT_EQ(it->variables(), c.text);
    } else {
      auto it = std::find_if(failures.begin(), failures.end(), [&](const auto& r) { return r.jobkey() == c.key; });
      ASSERT_NE(it, failures.end());
      EXPECT_EQ(it->retries(), c.retries - 1);
      EXPECT_EQ(it->errormessage(), c.text);
      EXPECT_EQ(it->retrybackoff(), 0);
      EXPECT_EQ(it->variables(), "");
    }
  }
  EXPECT_EQ(gateway_.OpenJobs(), 0u);
}

TEST_F(WorkerTest, RefusedCommandsGiveTheGatewaysReason) {
  gateway_.AddJob(MakeJob("http", 3, 42));
  gateway_.SetFailStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job"));
  gateway_.SetCompleteStatus(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not activated"));
  ActivatedJob job;
  job.key = 42;
  job.retries = 3;
  Error err = FailJob(Context(), client_->Jobs(), job, "boom");
  EXPECT_EQ(err.message(), "fail job 42: rpc error: code = NotFound desc = no such job");
  err = client_->Jobs().CompleteJob(Context(), 42, "{}");
  EXPECT_EQ(err.message(), "rpc error: code = FailedPrecondition desc = not activated");
  EXPECT_TRUE(err.Is("FAILED_PRECONDITION"));
}

TEST_F(WorkerTest, CommandsAfterCloseFail) {
  ASSERT_FALSE(client_->Close());
  Error err = client_->Jobs().CompleteJob(Context(), 1, "{}");
  EXPECT_EQ(err.message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  ActivatedJob job;
  job.key = 7;
  job.retries = 1;
  EXPECT_EQ(FailJob(Context(), client_->Jobs(), job, "x").message(),
            "fail job 7: rpc error: code = Canceled desc = grpc: the client connection is closing");
  // Closing twice is an error the clean-up reports.
  EXPECT_TRUE(client_->Close());
  client_.reset();
}

TEST_F(WorkerTest, HoldsAtMost32JobsAndHandlesFourAtOnce) {
  constexpr int kJobs = 80;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  Gate gate;
  std::atomic<size_t> most_activated{0};
  auto worker = client_->OpenJobWorker(Config([&](const Context&, JobClient& c, const ActivatedJob& job) {
    size_t now = gateway_.ActivatedJobs();
    size_t prev = most_activated.load();
    while (now > prev && !most_activated.compare_exchange_weak(prev, now)) {
    }
    gate.Enter();
    c.CompleteJob(Context(), job.key, "{}");
  }));

  ASSERT_TRUE(gate.WaitInside(4, 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.ActivatedJobs() == 32; }, 10s));
  const size_t polls = gateway_.Activations().size();
  // Holding 32 jobs (above the threshold of 10) the worker does not poll, though
  // its 100 ms interval passes several times here.
  EXPECT_FALSE(gateway_.WaitForActivations(polls + 1, 400ms));
  EXPECT_EQ(gate.inside(), 4);
  EXPECT_EQ(gateway_.ActivatedJobs(), 32u);

  gate.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 20s));
  worker->Close();
  EXPECT_EQ(gate.max_inside(), 4);
  EXPECT_LE(most_activated.load(), 32u);
  for (const auto& req : gateway_.Activations()) {
    // Asked only when holding 10 jobs or fewer: 32 - held.
    EXPECT_GE(req.maxjobstoactivate(), 22);
    EXPECT_LE(req.maxjobstoactivate(), 32);
  }
}

// Settings as the service reads them reach the gateway, and concurrency N
// runs N handlers at once, never more.
TEST_F(WorkerTest, SettingsShapeTheRequestsAndTheHandlersAtOnce) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int concurrency;
    int max_jobs;
  };
  const std::vector<Case> cases = {
      {"one at a time", {{"QUILLON_WORKER_CONCURRENCY", "1"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "1"}}, 1, 1},
      {"fewer handlers than jobs held",
       {{"QUILLON_WORKER_CONCURRENCY", "16"},
        {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "20"},
        {"QUILLON_WORKER_NAME", "node-b"},
        {"QUILLON_WORKER_TIMEOUT", "60000"},
        {"QUILLON_WORKER_REQUEST_TIMEOUT", "2000"},
        {"QUILLON_WORKER_POLL_INTERVAL", "50"},
        {"QUILLON_WORKER_POLL_THRESHOLD", "0.5"},
        {"QUILLON_WORKER_FETCH_VARIABLES", "#project,order"}},
       16,
       20},
      {"many at once", {{"QUILLON_WORKER_CONCURRENCY", "64"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "64"}}, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayDouble gateway;
    ASSERT_FALSE(gateway.Start());
    auto client = testsupport::PlainClient(gateway.address());
    const int jobs = c.max_jobs + c.concurrency + 5;
    for (int i = 0; i < jobs; ++i) gateway.AddJob(MakeJob("http"));
    JobWorkerConfig cfg;
    bool any_set = false;
    ASSERT_FALSE(ApplyWorkerEnvironment(&cfg, &any_set, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    }));
    Gate gate;
    cfg.job_type = "http";
    cfg.handler = [&](const Context&, JobClient& jc, const ActivatedJob& job) {
      gate.Enter();
      jc.CompleteJob(Context(), job.key, "{}");
    };
    auto worker = client->OpenJobWorker(cfg);
    ASSERT_TRUE(gate.WaitInside(c.concurrency, 10s));
    ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.ActivatedJobs() == static_cast<size_t>(c.max_jobs); }, 10s));
    // Held at the limit: no handler more than N starts, no job more is asked for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gate.inside(), c.concurrency);
    EXPECT_EQ(gateway.ActivatedJobs(), static_cast<size_t>(c.max_jobs));
    gate.Open();
    ASSERT_TRUE(gateway.WaitForCompletions(static_cast<size_t>(jobs), 20s));
    worker->Close();
    EXPECT_EQ(gate.max_inside(), c.concurrency);

    const auto activations = gateway.Activations();
    ASSERT_FALSE(activations.empty());
    EXPECT_EQ(activations.front().maxjobstoactivate(), c.max_jobs);
    EXPECT_EQ(activations.front().requesttimeout(), cfg.request_timeout_ms);
    for (const auto& req : activations) {
      EXPECT_EQ(req.type(), "http");
      EXPECT_EQ(req.worker(), cfg.name);
      EXPECT_EQ(req.timeout(), cfg.timeout_ms);
      // The poller long-polls; a handler asking after its job (8 handlers or more) does not.
      if (req.requesttimeout() != -1 || c.concurrency < 8) {
        EXPECT_EQ(req.requesttimeout(), cfg.request_timeout_ms);
      }
      EXPECT_EQ(std::vector<std::string>(req.fetchvariable().begin(), req.fetchvariable().end()), cfg.fetch_variables);
      EXPECT_LE(req.maxjobstoactivate(), c.max_jobs);
    }
    client->Close();
  }
}

// With many handlers, a handler that finishes asks for its successor itself.
// Those calls and the poller's overlap, yet together they never hold more
// than the limit at the gateway, and every job is handled once.
TEST_F(WorkerTest, HandlersAskForSuccessorsWithinTheLimit) {
  constexpr int kJobs = 1500;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  std::mutex mu;
  std::set<int64_t> seen;
  int repeated = 0;
  JobWorkerConfig cfg = Config([&](const Context&, JobClient& c, const ActivatedJob& job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!seen.insert(job.key).second) ++repeated;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(job.key % 3 * 500));
    c.CompleteJob(Context(), job.key, "{}");
  });
  cfg.concurrency = 24;
  cfg.max_jobs_active = 24;
  auto worker = client_->OpenJobWorker(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 30s)) << gateway_.Completions().size();
  worker->Close();
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
  EXPECT_LE(gateway_.MostActivatedAtOnce(), 24u);
  EXPECT_EQ(gateway_.MostActivatedAtOnce(), 24u);  // and the limit is used
  size_t by_handlers = 0;
  for (const auto& req : gateway_.Activations()) {
    EXPECT_GE(req.maxjobstoactivate(), 1);
    EXPECT_LE(req.maxjobstoactivate(), 24);
    if (req.requesttimeout() == -1) ++by_handlers;
  }
  EXPECT_GT(by_handlers, 0u);
}

// Seven of eight handlers stuck on slow jobs: the free one keeps getting
// work although the jobs held stay above the poll threshold.
TEST_F(WorkerTest, FreeHandlerGetsJobsAboveTheThreshold) {
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  Gate gate;
  std::atomic<int> started{0};
  JobWorkerConfig cfg = Config([&](const Context&, JobClient& c, const ActivatedJob& job) {
    if (started.fetch_add(1) < 7) gate.Enter();
    c.CompleteJob(Context(), job.key, "{}");
  });
  cfg.concurrency = 8;
  cfg.max_jobs_active = 8;  // threshold round(8 * 0.3) = 2
  auto worker = client_->OpenJobWorker(cfg);
  EXPECT_TRUE(gateway_.WaitForCompletions(kJobs - 7, 10s)) << gateway_.Completions().size();
  EXPECT_EQ(gate.inside(), 7);
  for (const auto& req : gateway_.Activations()) EXPECT_LE(req.maxjobstoactivate(), 8);
  gate.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 10s));
  worker->Close();
}

TEST_F(WorkerTest, CloseWaitsForJobsInHandAndDropsQueuedOnes) {
  for (int i = 0; i < 10; ++i) gateway_.AddJob(MakeJob("http"));
  Gate gate;
  auto worker = client_->OpenJobWorker(Config([&](const Context&, JobClient& c, const ActivatedJob& job) {
    gate.Enter();
    c.CompleteJob(Context(), job.key, "{}");
  }));
  ASSERT_TRUE(gate.WaitInside(4, 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.ActivatedJobs() == 10; }, 10s));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    worker->Close();
    closed = true;
  });
  // Close must wait for the four handlers.
  EXPECT_FALSE(gateway_.WaitUntil([&] { return closed.load(); }, 300ms));
  gate.Open();
  closer.join();
  worker->AwaitClose();
  EXPECT_EQ(gateway_.Completions().size(), 4u);
  EXPECT_EQ(gate.entered(), 4);  // the six queued jobs were dropped
  const size_t polls = gateway_.Activations().size();
  EXPECT_FALSE(gateway_.WaitForActivations(polls + 1, 300ms));
}

TEST_F(WorkerTest, CloseCancelsTheOpenLongPoll) {
  auto worker = client_->OpenJobWorker(Config([](const Context&, JobClient&, const ActivatedJob&) {}));
  ASSERT_TRUE(gateway_.WaitForActivations(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  worker->Close();
  worker->AwaitClose();
  // The long poll lasts 10 s; closing must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WorkerTest, FailedActivationsAreReportedAndBackedOff) {
  struct Case {
    const char* name;
    grpc::Status status;
    const char* line;  // "": nothing reported, and no back-off
  };
  const std::vector<Case> cases = {
      {"stream ended", grpc::Status::OK, ""},
      {"back-pressure", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"),
       "Failed to activate jobs for worker 'w1': rpc error: code = ResourceExhausted desc = busy"},
      {"internal", grpc::Status(grpc::StatusCode::INTERNAL, "broken 100%"),
       "Failed to activate jobs for worker 'w1': rpc error: code = Internal desc = broken 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.SetActivateStatus(c.status);
    StderrCapture err;
    auto cfg = Config([](const Context&, JobClient&, const ActivatedJob&) {});
    cfg.name = "w1";
    cfg.request_timeout_ms = -1;  // no long poll: every poll ends at once
    const size_t before = gateway_.Activations().size();
    auto worker = client_->OpenJobWorker(std::move(cfg));
    std::this_thread::sleep_for(2s);
    worker->Close();
    const size_t polls = gateway_.Activations().size() - before;
    if (*c.line == '\0') {
      EXPECT_GE(polls, 10u);  // every 100 ms
      EXPECT_EQ(err.Text(), "");
      continue;
    }
    // Back-off: 100, 200, 400, 800 ms (at least half of each) fill 2 s with few polls.
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 8u);
    // The first failure at once, the next ones held back for 4 s.
    ASSERT_EQ(err.Lines().size(), 1u) << err.Text();
    EXPECT_TRUE(IsStampedLine(err.Lines()[0], c.line)) << err.Lines()[0];
    EXPECT_TRUE(err.Lines()[0].ends_with(c.line)) << err.Lines()[0];
  }
}

TEST(WorkerUnreachableTest, LongOutageIsReportedWithTheCountOfFailuresNotShown) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto client = testsupport::PlainClient(address);
  StderrCapture err;
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [](const Context&, JobClient&, const ActivatedJob&) {};
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(err.WaitFor([](const std::string& t) { return testsupport::CountOf(t, "\n") >= 2; }, 15s)) << err.Text();
  worker->Close();
  worker->AwaitClose();
  const auto lines = err.Lines();
  for (const std::string& l : lines) {
    EXPECT_TRUE(IsStampedLine(l, "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = "))
        << l;
  }
  EXPECT_EQ(lines[0].find("more failures"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" more failures since the last report)"), std::string::npos) << lines[1];
  EXPECT_FALSE(client->Close());
}

TEST_F(WorkerTest, OverLimitBatchIsReportedLoudly) {
  ClientOptions opts;
  opts.gateway_address = gateway_.address();
  opts.use_plaintext = true;
  opts.max_message_size = 64 << 10;
  auto small = NewClient(std::move(opts));
  ASSERT_TRUE(small.ok());
  auto job = MakeJob("http");
  job.set_variables("{\"big\":\"" + std::string(100 << 10, 'x') + "\"}");
  gateway_.AddJob(job);
  StderrCapture err;
  std::atomic<int> handled{0};
  auto worker = (*small)->OpenJobWorker(Config([&](const Context&, JobClient&, const ActivatedJob&) { ++handled; }));
  ASSERT_TRUE(err.WaitFor(
      [](const std::string& t) { return t.find("QUILLON_GATEWAY_MAX_MESSAGE_SIZE") != std::string::npos; }, 10s))
      << err.Text();
  worker->Close();
  EXPECT_NE(err.Text().find("code = ResourceExhausted"), std::string::npos) << err.Text();
  EXPECT_EQ(handled.load(), 0);
  (*small)->Close();
}

TEST_F(WorkerTest, JobWithInvalidUtf8IsHandledWithTheRestOfItsBatch) {
  std::vector<int64_t> keys;
  for (int i = 0; i < 3; ++i) {
    auto job = MakeJob("http");
    if (i == 1) job.set_variables("{\"v\":\"\xff\xfe\"}");
    if (i == 2) job.set_customheaders("{\"config\":\"\xc3\"}");
    keys.push_back(gateway_.AddJob(job));
  }
  std::mutex mu;
  std::vector<std::string> seen;
  auto worker = client_->OpenJobWorker(Config([&](const Context& ctx, JobClient& c, const ActivatedJob& job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(job.variables + job.customHeaders);
    }
    c.CompleteJob(ctx, job.key, "{}");
  }));
  ASSERT_TRUE(gateway_.WaitForCompletions(3, 10s));
  worker->Close();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "{\"v\":\"\xff\xfe\"}{\"config\":\"{}\"}"), seen.end());
}

TEST_F(WorkerTest, StoppingTheWorkerContextCancelsTheJobsInHand) {
  for (int i = 0; i < 2; ++i) gateway_.AddJob(MakeJob("http"));
  std::atomic<int> inside{0};
  std::atomic<int> ended_by_cancel{0};
  auto [parent, cancel_parent] = WithCancel(Context());
  auto cfg = Config([&](const Context& ctx, JobClient& c, const ActivatedJob& job) {
    ++inside;
    std::mutex m;
    std::condition_variable cv;
    std::stop_callback wake(ctx.StopToken(), [&] { cv.notify_all(); });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ctx.Cancelled(); });
    ++ended_by_cancel;
    // A command with a stopped context is not sent.
    Error err = c.CompleteJob(ctx, job.key, "{}");
    EXPECT_EQ(err.message(), "rpc error: code = Canceled desc = context canceled");
  });
  cfg.context = parent;
  auto worker = client_->OpenJobWorker(std::move(cfg));
  for (int i = 0; i < 100 && inside < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(inside.load(), 2);
  std::thread closer([&] { worker->Close(); });  // waits for the jobs in hand
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ended_by_cancel.load(), 0);
  cancel_parent();
  closer.join();
  EXPECT_EQ(ended_by_cancel.load(), 2);
  EXPECT_TRUE(gateway_.Completions().empty());
}

TEST_F(WorkerTest, CommandsEndWithTheirContext) {
  gateway_.SetHangCommands(true);
  struct Case {
    const char* name;
    std::function<Context(std::function<void()>* later)> make;
    const char* error;
    size_t calls;  // calls that reach the gateway
  };
  const std::vector<Case> cases = {
      {"deadline", [](std::function<void()>*) { return WithTimeout(Context(), 300ms); },
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded", 1},
      {"cancelled while waiting",
       [](std::function<void()>* later) {
         auto [ctx, cancel] = WithCancel(Context());
         *later = cancel;
         return ctx;
       },
       "rpc error: code = Canceled desc = context canceled", 1},
      {"cancelled before",
       [](std::function<void()>*) {
         auto [ctx, cancel] = WithCancel(Context());
         cancel();
         return ctx;
       },
       "rpc error: code = Canceled desc = context canceled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fail : {false, true}) {
      const size_t before = gateway_.Calls().size();
      std::function<void()> later;
      Context ctx = c.make(&later);
      std::thread canceller;
      if (later) {
        canceller = std::thread([&] {
          gateway_.WaitUntil([&] { return gateway_.Calls().size() > before; }, 5s);
          later();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      Error err = fail ? client_->Jobs().FailJob(ctx, 1, 0, "x") : client_->Jobs().CompleteJob(ctx, 1, "{}");
      if (canceller.joinable()) canceller.join();
      EXPECT_EQ(err.message(), c.error);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 30 s command limit
      const auto calls = gateway_.Calls();
      ASSERT_EQ(calls.size() - before, c.calls);
      if (c.calls > 0) {
        EXPECT_LE(calls.back().deadline_in, std::string(c.name) == "deadline" ? 400ms : 31s);
      }
    }
  }
}

TEST_F(WorkerTest, FailureMessageIsCutAndMadeValidText) {
  const int64_t key = gateway_.AddJob(MakeJob("http"));
  auto worker = client_->OpenJobWorker(Config([](const Context& ctx, JobClient& c, const ActivatedJob& job) {
    std::string message = "bad \xff byte; " + std::string(100000, 'y');
    EXPECT_FALSE(c.FailJob(ctx, job.key, 0, message));
  }));
  ASSERT_TRUE(gateway_.WaitForFailures(1, 10s));
  worker->Close();
  const auto f = gateway_.Failures().at(0);
  EXPECT_EQ(f.jobkey(), key);
  EXPECT_TRUE(f.errormessage().starts_with("bad \xef\xbf\xbd byte; yyy"));
  EXPECT_TRUE(f.errormessage().ends_with("yyy ... [cut: 100012 bytes]")) << f.errormessage().substr(4000);
  EXPECT_LE(f.errormessage().size(), 4096u + 40);
}

// A call that leaves Invoke by an exception must not stay registered: Close
// would cancel a context that no longer exists.
TEST_F(WorkerTest, CallLeftByAnExceptionIsNotCancelledLater) {
  gateway_.AddJob(MakeJob("http"));
  auto core = std::make_shared<internal::Core>(
      grpc::CreateChannel(gateway_.address(), grpc::InsecureChannelCredentials()), nullptr);
  gateway_protocol::ActivateJobsRequest req;
  req.set_type("http");
  req.set_maxjobstoactivate(1);
  req.set_timeout(1000);
  req.set_requesttimeout(1000);
  internal::CancelSlot slot;
  EXPECT_THROW(core->ActivateJobs(Context(), req, std::chrono::system_clock::now() + 10s, &slot,
                                  [](gateway_protocol::ActivateJobsResponse&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  slot.Cancel();
  EXPECT_FALSE(core->Close());
}

TEST(WorkerRestartTest, WorkerResumesWhenTheGatewayComesBack) {
  auto first = std::make_unique<GatewayDouble>();
  ASSERT_FALSE(first->Start());
  const int port = first->port();
  first->AddJob(MakeJob("http"));
  auto client = testsupport::PlainClient(first->address());
  std::atomic<int> handled{0};
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [&](const Context&, JobClient& c, const ActivatedJob& job) {
    c.CompleteJob(Context(), job.key, "{}");
    ++handled;
  };
  StderrCapture err;  // the outage is logged; keep it out of the test output
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(first->WaitForCompletions(1, 10s));
  first->Stop();
  first.reset();
  ASSERT_TRUE(
      err.WaitFor([](const std::string& t) { return t.find("Failed to activate jobs") != std::string::npos; }, 10s));

  gatewaydouble::Options opts;
  opts.port = port;
  GatewayDouble second(opts);
  ASSERT_FALSE(second.Start());
  second.AddJob(MakeJob("http"));
  EXPECT_TRUE(second.WaitForCompletions(1, 20s));
  worker->Close();
  EXPECT_EQ(handled.load(), 2);
  client->Close();
}

TEST(WorkerStreamTest, DroppedStreamIsLoggedAndPollingGoesOn) {
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  auto client = testsupport::PlainClient(gateway.address());
  StderrCapture err;
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [](const Context&, JobClient& c, const ActivatedJob& job) { c.CompleteJob(Context(), job.key, "{}"); };
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(gateway.WaitForActivations(1, 10s));
  gateway.DropStreams();
  ASSERT_TRUE(err.WaitFor([](const std::string& t) { return t.find("code = Unavailable") != std::string::npos; }, 10s));
  gateway.AddJob(MakeJob("http"));
  EXPECT_TRUE(gateway.WaitForCompletions(1, 10s));
  worker->Close();
  client->Close();
}

}  // namespace
}  // namespace quillon::zeebe
