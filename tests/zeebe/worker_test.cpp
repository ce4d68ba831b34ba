// The job worker and the job commands against a real gRPC gateway double.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/zeebe/client.h"
#include "lib/zeebe/grpc_client.h"
#include "tests/zeebe/test_util.h"

namespace quillon::zeebe {
namespace {

using namespace std::chrono_literals;
using gatewaydouble::GatewayDouble;
using testing::MakeJob;
using testing::StderrCapture;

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
    client_ = testing::PlainClient(gateway_.address());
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
  auto worker = client_->OpenJobWorker(
      Config([](JobClient& c, const ActivatedJob& job) { c.CompleteJob(Context(), job.key, job.variables); }));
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
  auto worker = client_->OpenJobWorker(Config([&](JobClient& c, const ActivatedJob& j) {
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
  auto worker = client_->OpenJobWorker(Config([&](JobClient& client, const ActivatedJob& job) {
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
  auto worker = client_->OpenJobWorker(Config([&](JobClient& c, const ActivatedJob& job) {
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

TEST_F(WorkerTest, CloseWaitsForJobsInHandAndDropsQueuedOnes) {
  for (int i = 0; i < 10; ++i) gateway_.AddJob(MakeJob("http"));
  Gate gate;
  auto worker = client_->OpenJobWorker(Config([&](JobClient& c, const ActivatedJob& job) {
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
  auto worker = client_->OpenJobWorker(Config([](JobClient&, const ActivatedJob&) {}));
  ASSERT_TRUE(gateway_.WaitForActivations(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  worker->Close();
  worker->AwaitClose();
  // The long poll lasts 10 s; closing must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WorkerTest, ActivationFailuresGoToStderrExceptBackPressure) {
  struct Case {
    const char* name;
    grpc::Status status;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"stream ended", grpc::Status::OK, false},
      {"back-pressure", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"), false},
      {"internal", grpc::Status(grpc::StatusCode::INTERNAL, "broken 100%"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.SetActivateStatus(c.status);
    StderrCapture err;
    auto cfg = Config([](JobClient&, const ActivatedJob&) {});
    cfg.name = "w1";
    cfg.request_timeout_ms = -1;  // no long poll: every poll ends at once
    const size_t before = gateway_.Activations().size();
    auto worker = client_->OpenJobWorker(std::move(cfg));
    ASSERT_TRUE(gateway_.WaitForActivations(before + 3, 10s));
    if (c.logged) {
      ASSERT_TRUE(err.WaitFor([](const std::string& t) { return testing::CountOf(t, "\n") >= 3; }, 5s));
      worker->Close();
      for (const std::string& l : err.Lines()) {
        EXPECT_TRUE(
            IsStampedLine(l, "Failed to activate jobs for worker 'w1': rpc error: code = Internal desc = broken 100%"))
            << l;
        EXPECT_TRUE(l.ends_with("broken 100%")) << l;
      }
    } else {
      worker->Close();
      EXPECT_EQ(err.Text(), "");
    }
  }
}

TEST(WorkerUnreachableTest, UnreachableGatewayIsLoggedAtEveryPoll) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto client = testing::PlainClient(address);
  StderrCapture err;
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [](JobClient&, const ActivatedJob&) {};
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(err.WaitFor([](const std::string& t) { return testing::CountOf(t, "\n") >= 3; }, 10s));
  worker->Close();
  worker->AwaitClose();
  for (const std::string& l : err.Lines()) {
    EXPECT_TRUE(IsStampedLine(l, "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = "))
        << l;
  }
  EXPECT_FALSE(client->Close());
}

TEST(WorkerRestartTest, WorkerResumesWhenTheGatewayComesBack) {
  auto first = std::make_unique<GatewayDouble>();
  ASSERT_FALSE(first->Start());
  const int port = first->port();
  first->AddJob(MakeJob("http"));
  auto client = testing::PlainClient(first->address());
  std::atomic<int> handled{0};
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [&](JobClient& c, const ActivatedJob& job) {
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
  auto client = testing::PlainClient(gateway.address());
  StderrCapture err;
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [](JobClient& c, const ActivatedJob& job) { c.CompleteJob(Context(), job.key, "{}"); };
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
