// The job worker and the job commands against a real gRPC gateway double.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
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
using testsupport::CompleteEach;
using testsupport::JobPark;
using testsupport::MakeJob;
using testsupport::SettleWhenDone;
using testsupport::StderrCapture;

// "2021/11/17 18:29:20 " followed by text that starts with prefix.
bool IsStampedLine(const std::string& line, const std::string& prefix) {
  // Each 'd' in kShape stands for any ASCII digit and every other character must match exactly, so
  // "2021/11/17 18:29:20 Failed..." passes while "2021-11-17 ..." fails at the first dash.
  static const std::string kShape = "dddd/dd/dd dd:dd:dd ";
  // A line shorter than the twenty-character stamp cannot carry it, and this check also keeps the
  // indexing below inside the string.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    // A digit slot rejects anything outside '0'..'9'; a literal slot rejects any character that
    // differs from the template.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  // std::string::compare clamps the length to what is left after the stamp, so a line that ends
  // before the whole prefix compares unequal and is rejected.
  return line.compare(kShape.size(), prefix.size(), prefix) == 0;
}

// Every test gets its own gateway double, started in SetUp, and a plaintext client to it; TearDown
// closes that client unless the test already closed it and reset the pointer.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns a truthy value on failure, so ASSERT_FALSE stops the test before a client is
    // made against a gateway that is not listening.
    ASSERT_FALSE(gateway_.Start());
    client_ = testsupport::PlainClient(gateway_.address());
  }
  void TearDown() override {
    // CommandsAfterCloseFail closes and resets client_ itself; the null check keeps TearDown from
    // closing a second time, which reports an error.
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }

  // Only the job type and the handler are set, so every other field keeps the JobWorkerConfig
  // default, and ActivationRequestCarriesTheWorkerSettings reads those defaults back from the
  // request.
  JobWorkerConfig Config(JobHandler handler) {
    JobWorkerConfig cfg;
    cfg.job_type = "http";
    cfg.handler = std::move(handler);
    return cfg;
  }

  GatewayDouble gateway_;
  std::shared_ptr<Client> client_;
};

// A job command in one of its two forms; the asynchronous one is waited for
// here and must end on another thread.
enum class Form { kBlocking, kAsync };

// The blocking form returns its result directly. The async form hands the command a done callback
// that fulfils a promise while the caller blocks on its future. The callback also checks that it
// runs on a thread other than the caller's.
Error Run(Form form, const std::function<Error()>& blocking, const std::function<void(CommandDone)>& async) {
  if (form == Form::kBlocking) return blocking();
  // The promise lives in a shared_ptr so that every copy of the callback, wherever it is finally
  // destroyed, points at the same live promise.
  auto result = std::make_shared<std::promise<Error>>();
  const auto caller = std::this_thread::get_id();
  async([result, caller](Error err) {
    EXPECT_NE(std::this_thread::get_id(), caller) << "done ran on the caller's thread";
    result->set_value(std::move(err));
  });
  // This blocks until done runs; a command that never called done would hang the test, and calling
  // done twice would make set_value throw std::future_error.
  return result->get_future().get();
}

// Sends the same completion as a returned error or through a done callback, depending on form.
Error Complete(Form form, JobClient& jobs, const Context& ctx, int64_t key, const std::string& variables) {
  return Run(
      form, [&] { return jobs.CompleteJob(ctx, key, variables); },
      [&](CommandDone done) { jobs.CompleteJob(ctx, key, variables, std::move(done)); });
}

// The async overload takes an explicit retry back-off, here 0 ms, so both forms send the same
// failure.
Error Fail(Form form, JobClient& jobs, const Context& ctx, const ActivatedJob& job, const std::string& message) {
  return Run(
      form, [&] { return FailJob(ctx, jobs, job, message); },
      [&](CommandDone done) { FailJob(ctx, jobs, job, message, 0ms, std::move(done)); });
}

// Both forms send the fixed message "thrown" and empty variables; only the error code varies
// between callers.
Error Throw(Form form, JobClient& jobs, const Context& ctx, const ActivatedJob& job, const std::string& code) {
  return Run(
      form, [&] { return ThrowError(ctx, jobs, job, code, "thrown", ""); },
      [&](CommandDone done) { ThrowError(ctx, jobs, job, code, "thrown", "", std::move(done)); });
}

// Blocking runs first, then async, so each assertion covers the same gateway state in both forms.
const std::vector<Form> kForms = {Form::kBlocking, Form::kAsync};

const char* Name(Form form) { return form == Form::kBlocking ? "blocking" : "async"; }

// With every setting left at its default, the first activation request and its call metadata show
// what the worker sends when it is given nothing but a type and a handler.
TEST_F(WorkerTest, ActivationRequestCarriesTheWorkerSettings) {
  gateway_.AddJob(MakeJob("http"));
  auto worker = client_->OpenJobWorker(Config([this](const Context&, ActivatedJob job, JobDone done) {
    // The handler completes with the job's own variables, so the stored completion echoes what
    // MakeJob set, as the last assertion checks.
    client_->Jobs().CompleteJob(Context(), job.key, job.variables, SettleWhenDone(std::move(done)));
  }));
  // Waiting for the completion proves that at least one activation happened before the worker is
  // closed.
  ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
  worker->Close();
  worker->AwaitClose();

  const auto activations = gateway_.Activations();
  ASSERT_FALSE(activations.empty());
  const auto& req = activations.front();
  EXPECT_EQ(req.type(), "http");
  EXPECT_EQ(req.worker(), "default");
  // The defaults: a job timeout of 300000 ms, 32 jobs per request, and a long poll of 10000 ms,
  // with no fetch variables and no tenant filter.
  EXPECT_EQ(req.timeout(), 300000);
  EXPECT_EQ(req.maxjobstoactivate(), 32);
  EXPECT_EQ(req.fetchvariable_size(), 0);
  EXPECT_EQ(req.requesttimeout(), 10000);
  EXPECT_EQ(req.tenantids_size(), 0);

  const auto calls = gateway_.Calls();
  ASSERT_EQ(calls.front().method, "ActivateJobs");
  // Long poll of 10 s plus 10 s of slack (gRPC sends it rounded up to 100 ms).
  EXPECT_GT(calls.front().deadline_in, 18s);
  EXPECT_LE(calls.front().deadline_in, 20s + 100ms);
  // rfind with position 0 matches only at the start, so this is a starts-with test on the user
  // agent.
  EXPECT_EQ(calls.front().user_agent.rfind("quillon/3.0.2", 0), 0u) << calls.front().user_agent;
  // The client was given no credentials, so the call carries no authorization metadata.
  EXPECT_TRUE(calls.front().authorization.empty());
  EXPECT_EQ(gateway_.Completions().at(0).variables(), R"({"#project":"p1"})");
}

TEST_F(WorkerTest, HandlerSeesTheActivatedJob) {
  // Retries 5 and key 777 differ from the MakeJob defaults, so the handler's copy shows that these
  // fields are really mapped.
  auto job = MakeJob("http", 5, 777);
  job.set_processinstancekey(11);
  job.set_processdefinitionversion(2);
  job.set_processdefinitionkey(12);
  job.set_elementinstancekey(13);
  job.set_tenantid("<default>");
  gateway_.AddJob(job);
  std::mutex mu;
  std::vector<ActivatedJob> seen;
  auto worker = client_->OpenJobWorker(Config([&](const Context& ctx, ActivatedJob j, JobDone done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(j);
    }
    client_->Jobs().CompleteJob(ctx, j.key, "{}", SettleWhenDone(std::move(done)));
  }));
  ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
  worker->Close();
  worker->AwaitClose();
  // seen is read here after AwaitClose, which waits for the handler's job, so no further push can
  // race with the read.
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
  // The deadline is set by the gateway double, so only its presence is checked, not its value.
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
    // The back-off defaults to 0, so only key 105 asks for a delayed retry.
    std::chrono::milliseconds backoff{0};
  };
  // The second message mixes non-ASCII text, percent escapes and printf-like %s and %d; it must
  // arrive byte for byte, which shows the message is not run through any formatting.
  const std::vector<Case> cases = {
      {101, 3, true, R"({"#project":"p1","Task_1":{"status":200}})"},
      {102, 3, false, "处理结果错误: 发送数据请求错误: Get \"http://x/a%20b\": 100% failed %s %d"},
      {103, 1, false, "last try"},
      {104, 0, false, "no retries left"},
      {105, 2, false, "later", 1500ms},
  };
  // Keys 101 to 105 tie each gateway job to exactly one case, which the handler finds by key.
  for (const Case& c : cases) gateway_.AddJob(MakeJob("http", c.retries, c.key));
  auto worker = client_->OpenJobWorker(Config([&](const Context&, ActivatedJob job, JobDone done) {
    for (const Case& c : cases) {
      if (c.key != job.key) continue;
      // The wrapper first expects the command to have succeeded, then settles the job; one settle
      // value is made per matching case.
      auto settle = SettleWhenDone(std::move(done), [](const Error& err) { EXPECT_FALSE(err) << err.message(); });
      if (c.complete) {
        client_->Jobs().CompleteJob(Context(), job.key, c.text, std::move(settle));
      } else {
        FailJob(Context(), client_->Jobs(), job, c.text, c.backoff, std::move(settle));
      }
    }
  }));
  // Completions and failures are counted together because each case ends as exactly one of the
  // two.
  ASSERT_TRUE(gateway_.WaitUntil(
      [&] { return gateway_.Completions().size() + gateway_.Failures().size() >= cases.size(); }, 10s));
  worker->Close();
  worker->AwaitClose();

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
      // A failure reports one retry fewer than the job had: 3 becomes 2, 1 becomes 0, and 0
      // becomes -1.
      EXPECT_EQ(it->retries(), c.retries - 1);
      EXPECT_EQ(it->errormessage(), c.text);
      EXPECT_EQ(it->retrybackoff(), c.backoff.count());
      // Failures are sent without variables.
      EXPECT_EQ(it->variables(), "");
    }
  }
  // Every job was either completed or failed, so the gateway double holds no job open.
  EXPECT_EQ(gateway_.OpenJobs(), 0u);
}

// Each command type gets its own refusal status. The job is built by hand because the commands are
// called directly here, with no worker involved.
TEST_F(WorkerTest, RefusedCommandsGiveTheGatewaysReason) {
  gateway_.AddJob(MakeJob("http", 3, 42));
  gateway_.SetFailStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job"));
  gateway_.SetCompleteStatus(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not activated"));
  gateway_.SetThrowStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no error code"));
  ActivatedJob job;
  job.key = 42;
  job.retries = 3;
  for (Form form : kForms) {
    SCOPED_TRACE(Name(form));
    Error err = Fail(form, client_->Jobs(), Context(), job, "boom");
    // Fail and throw errors are prefixed with the command and the job key; the gRPC status appears
    // as "code = <CamelCase name> desc = <text>".
    EXPECT_EQ(err.message(), "fail job 42: rpc error: code = NotFound desc = no such job");
    err = Complete(form, client_->Jobs(), Context(), 42, "{}");
    // A completion error carries no prefix, only the status text.
    EXPECT_EQ(err.message(), "rpc error: code = FailedPrecondition desc = not activated");
    // Is matches the upper-case status-code name, not the message text.
    EXPECT_TRUE(err.Is("FAILED_PRECONDITION"));
    err = Throw(form, client_->Jobs(), Context(), job, "");
    EXPECT_EQ(err.message(), "throw error 42: rpc error: code = InvalidArgument desc = no error code");
  }
}

// Once the client is closed, every command in both forms ends with Canceled and the closing
// message, prefixed as usual for fail and throw.
TEST_F(WorkerTest, CommandsAfterCloseFail) {
  ASSERT_FALSE(client_->Close());
  ActivatedJob job;
  job.key = 7;
  job.retries = 1;
  for (Form form : kForms) {
    SCOPED_TRACE(Name(form));
    EXPECT_EQ(Complete(form, client_->Jobs(), Context(), 1, "{}").message(),
              "rpc error: code = Canceled desc = grpc: the client connection is closing");
    EXPECT_EQ(Fail(form, client_->Jobs(), Context(), job, "x").message(),
              "fail job 7: rpc error: code = Canceled desc = grpc: the client connection is closing");
    EXPECT_EQ(Throw(form, client_->Jobs(), Context(), job, "E").message(),
              "throw error 7: rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
  // Closing twice is an error the clean-up reports.
  EXPECT_TRUE(client_->Close());
  // The pointer is dropped so that TearDown does not close the client a third time.
  client_.reset();
}

// With 80 jobs waiting and the default of 32 per request, the gateway still has work when the
// worker stops asking for more.
TEST_F(WorkerTest, HoldsAtMost32JobsAndRunsFourAtOnce) {
  constexpr int kJobs = 80;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark park;
  auto worker = client_->OpenJobWorker(Config(park.Handler()));

  // The default concurrency of four puts four jobs in the park; the other 28 of the 32 activated
  // wait in the worker's queue.
  ASSERT_TRUE(park.WaitInFlight(4, 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.ActivatedJobs() == 32; }, 10s));
  // The activation count is taken as a baseline once the worker holds all 32 jobs.
  const size_t polls = gateway_.Activations().size();
  // Holding 32 jobs (above the threshold of 10) the worker does not poll, though
  // its 100 ms interval passes several times here.
  EXPECT_FALSE(gateway_.WaitForActivations(polls + 1, 400ms));
  EXPECT_EQ(park.in_flight(), 4);
  EXPECT_EQ(gateway_.ActivatedJobs(), 32u);

  // Open completes the four parked jobs and every job dispatched after them, so the whole backlog
  // drains.
  park.Open(client_->Jobs());
  // All 80 completions need several activations, each one asking again only once few enough jobs
  // are held.
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 20s));
  worker->Close();
  worker->AwaitClose();
  // The four places were filled and never exceeded across the whole run.
  EXPECT_EQ(park.most_in_flight(), 4);
  EXPECT_EQ(gateway_.MostActivatedAtOnce(), 32u);
  for (const auto& req : gateway_.Activations()) {
    // Asked only when holding 10 jobs or fewer: 32 - held.
    EXPECT_GE(req.maxjobstoactivate(), 22);
    EXPECT_LE(req.maxjobstoactivate(), 32);
  }
}

// Settings as the service reads them reach the gateway, and concurrency N
// runs N jobs at once, never more, from 1 to thousands.
TEST_F(WorkerTest, SettingsShapeTheRequestsAndTheJobsInFlight) {
  // env is fed to ApplyWorkerEnvironment as the process environment would be; concurrency and
  // max_jobs are the values expected from it, and jobs is the size of the backlog.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int concurrency;
    int max_jobs;
    int jobs;
  };
  // Each backlog is larger than max_jobs (6 > 1, 41 > 20, 133 > 64, 4200 > 4160), so the limit is
  // actually reached. In the last case 64 of the 4160 jobs wait beyond the 4096 places.
  const std::vector<Case> cases = {
      {"one at a time", {{"QUILLON_WORKER_CONCURRENCY", "1"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "1"}}, 1, 1, 6},
      {"fewer in flight than held",
       {{"QUILLON_WORKER_CONCURRENCY", "16"},
        {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "20"},
        {"QUILLON_WORKER_NAME", "node-b"},
        {"QUILLON_WORKER_TIMEOUT", "60000"},
        {"QUILLON_WORKER_REQUEST_TIMEOUT", "2000"},
        {"QUILLON_WORKER_POLL_INTERVAL", "50"},
        {"QUILLON_WORKER_POLL_THRESHOLD", "0.5"},
        {"QUILLON_WORKER_FETCH_VARIABLES", "#project,order"}},
       16,
       20,
       41},
      {"many at once", {{"QUILLON_WORKER_CONCURRENCY", "64"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "64"}}, 64, 64, 133},
      {"thousands at once",
       {{"QUILLON_WORKER_CONCURRENCY", "4096"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "4160"}},
       4096,
       4160,
       4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own gateway double and client, so the counts start from zero; the
    // fixture's gateway stays unused here.
    GatewayDouble gateway;
    ASSERT_FALSE(gateway.Start());
    auto client = testsupport::PlainClient(gateway.address());
    for (int i = 0; i < c.jobs; ++i) gateway.AddJob(MakeJob("http"));
    JobWorkerConfig cfg;
    bool any_set = false;
    // Unset names read as an empty string. ApplyWorkerEnvironment reports failure as a truthy
    // value, which would stop the case before a worker opens.
    ASSERT_FALSE(ApplyWorkerEnvironment(&cfg, &any_set, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    }));
    JobPark park;
    cfg.job_type = "http";
    cfg.handler = park.Handler();
    auto worker = client->OpenJobWorker(cfg);
    // First every place fills, then the activated count must settle at exactly max_jobs, the most
    // the worker may hold.
    ASSERT_TRUE(park.WaitInFlight(c.concurrency, 20s));
    ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.ActivatedJobs() == static_cast<size_t>(c.max_jobs); }, 10s));
    // Held at the limit: no job more starts, no job more is asked for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(park.in_flight(), c.concurrency);
    EXPECT_EQ(gateway.ActivatedJobs(), static_cast<size_t>(c.max_jobs));
    park.Open(client->Jobs());
    ASSERT_TRUE(gateway.WaitForCompletions(static_cast<size_t>(c.jobs), 60s));
    worker->Close();
    worker->AwaitClose();
    // Equal, not merely at most: the configured number of places was used in full and never
    // exceeded.
    EXPECT_EQ(park.most_in_flight(), c.concurrency);
    EXPECT_LE(gateway.MostActivatedAtOnce(), static_cast<size_t>(c.max_jobs));

    const auto activations = gateway.Activations();
    ASSERT_FALSE(activations.empty());
    EXPECT_EQ(activations.front().maxjobstoactivate(), c.max_jobs);
    // The first request is always a long poll, so it must carry the configured request timeout.
    EXPECT_EQ(activations.front().requesttimeout(), cfg.request_timeout_ms);
    for (const auto& req : activations) {
      EXPECT_EQ(req.type(), "http");
      EXPECT_EQ(req.worker(), cfg.name);
      EXPECT_EQ(req.timeout(), cfg.timeout_ms);
      // The long poll; a settled job asking for its successor (concurrency 8 or more) does not long-poll.
      if (req.requesttimeout() != -1 || c.concurrency < 8) {
        EXPECT_EQ(req.requesttimeout(), cfg.request_timeout_ms);
      }
      // The repeated proto field is copied into a vector so that names and order are compared as a
      // whole against what the config holds.
      EXPECT_EQ(std::vector<std::string>(req.fetchvariable().begin(), req.fetchvariable().end()), cfg.fetch_variables);
      EXPECT_LE(req.maxjobstoactivate(), c.max_jobs);
    }
    // Each case closes its own client before the next case starts a fresh gateway.
    EXPECT_FALSE(client->Close());
  }
}

// With concurrency 8 or more, a settled job asks for its successor itself.
// Those calls and the long poll overlap, yet together they never hold more
// than the limit at the gateway, and every job is handled once.
TEST_F(WorkerTest, SettledJobsAskForSuccessorsWithinTheLimit) {
  // 1500 jobs at a limit of 24 need at least 63 full rounds (1500 / 24 = 62.5), enough for
  // successor requests and long polls to overlap often.
  constexpr int kJobs = 1500;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  std::mutex mu;
  std::set<int64_t> seen;
  int repeated = 0;
  JobWorkerConfig cfg = Config([&](const Context& ctx, ActivatedJob job, JobDone done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // insert reports false for a key already seen, which counts a second hand-out of the same
      // job.
      if (!seen.insert(job.key).second) ++repeated;
    }
    client_->Jobs().CompleteJob(ctx, job.key, "{}", SettleWhenDone(std::move(done)));
  });
  cfg.concurrency = 24;
  cfg.max_jobs_active = 24;
  auto worker = client_->OpenJobWorker(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 30s)) << gateway_.Completions().size();
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
  EXPECT_LE(gateway_.MostActivatedAtOnce(), 24u);
  // The first check bounds the gateway's peak; the second shows the overlapping requests still
  // reached the full limit.
  EXPECT_EQ(gateway_.MostActivatedAtOnce(), 24u);  // and the limit is used
  size_t without_long_poll = 0;
  for (const auto& req : gateway_.Activations()) {
    EXPECT_GE(req.maxjobstoactivate(), 1);
    EXPECT_LE(req.maxjobstoactivate(), 24);
    // A request timeout of -1 marks a request sent without a long poll.
    if (req.requesttimeout() == -1) ++without_long_poll;
  }
  // At least one request of that kind shows that settled jobs did ask for their successors.
  EXPECT_GT(without_long_poll, 0u);
}

// Seven of eight places held by slow jobs: the free one keeps getting work
// although the jobs held stay above the poll threshold.
TEST_F(WorkerTest, FreePlaceGetsJobsAboveTheThreshold) {
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark slow;
  std::atomic<int> started{0};
  JobWorkerConfig cfg = Config([&](const Context& ctx, ActivatedJob job, JobDone done) {
    // fetch_add returns the previous count, so calls 0 to 6 park their jobs and every later call
    // completes its job at once.
    if (started.fetch_add(1) < 7) return slow.Add(ctx, std::move(job), std::move(done));
    client_->Jobs().CompleteJob(ctx, job.key, "{}", SettleWhenDone(std::move(done)));
  });
  cfg.concurrency = 8;
  cfg.max_jobs_active = 8;  // threshold round(8 * 0.3) = 2
  auto worker = client_->OpenJobWorker(cfg);
  // 13 jobs (20 - 7) pass through the single free place while seven held jobs stay above the
  // threshold of 2.
  EXPECT_TRUE(gateway_.WaitForCompletions(kJobs - 7, 10s)) << gateway_.Completions().size();
  // Exactly the first seven jobs are still parked, none of them settled.
  EXPECT_EQ(slow.in_flight(), 7);
  for (const auto& req : gateway_.Activations()) EXPECT_LE(req.maxjobstoactivate(), 8);
  // Releasing the seven lets the remaining completions arrive.
  slow.Open(client_->Jobs());
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 10s));
  worker->Close();
  worker->AwaitClose();
}

// Jobs spread over three workers of three clients are each completed once.
TEST_F(WorkerTest, ThreeWorkersCompleteEachJobOnce) {
  // 600 jobs are offered to three workers with their own clients, each holding up to 16, so they
  // compete for the same backlog.
  constexpr int kJobs = 600;
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  std::mutex mu;
  std::map<int64_t, int> runs;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::unique_ptr<JobWorker>> workers;
  for (int w = 0; w < 3; ++w) {
    clients.push_back(testsupport::PlainClient(gateway_.address()));
    JobClient& jobs = clients.back()->Jobs();
    JobWorkerConfig cfg = Config([&](const Context& ctx, ActivatedJob job, JobDone done) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++runs[job.key];
      }
      jobs.CompleteJob(ctx, job.key, "{}", SettleWhenDone(std::move(done)));
    });
    // Distinct names let the gateway's hand-out record show which worker got each job; three names
    // prove that all three got work.
    cfg.name = "w" + std::to_string(w);
    cfg.concurrency = 8;
    cfg.max_jobs_active = 16;
    workers.push_back(clients.back()->OpenJobWorker(cfg));
  }
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, 30s)) << gateway_.Completions().size();
  // All three are told to stop before any is awaited, so they shut down together.
  for (auto& w : workers) w->Close();
  for (auto& w : workers) w->AwaitClose();
  std::set<std::string> names;
  std::map<int64_t, int> handouts;
  // Each entry pairs a job key with the name of the worker it was given to.
  for (const auto& [key, name] : gateway_.Handouts()) {
    ++handouts[key];
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  std::set<int64_t> completed;
  // A failed insert means the same job was completed twice; the key is printed.
  for (const auto& c : gateway_.Completions()) EXPECT_TRUE(completed.insert(c.jobkey()).second) << c.jobkey();
  EXPECT_EQ(completed.size(), static_cast<size_t>(kJobs));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(runs.size(), static_cast<size_t>(kJobs));
  for (const auto& [key, n] : runs) EXPECT_EQ(n, 1) << key;
  // Runs count handler calls and hand-outs count gateway deliveries; both must be exactly one per
  // key.
  for (const auto& [key, n] : handouts) EXPECT_EQ(n, 1) << key;
  for (auto& c : clients) EXPECT_FALSE(c->Close());
}

// Ten jobs and the default four places: four are parked in flight and six wait in the worker's
// queue.
TEST_F(WorkerTest, CloseDropsQueuedJobsAndAwaitCloseWaitsForJobsInFlight) {
  for (int i = 0; i < 10; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark park;
  auto worker = client_->OpenJobWorker(Config(park.Handler()));
  ASSERT_TRUE(park.WaitInFlight(4, 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.ActivatedJobs() == 10; }, 10s));

  worker->Close();  // at once
  std::atomic<bool> closed{false};
  std::thread awaiter([&] {
    worker->AwaitClose();
    closed = true;
  });
  // AwaitClose waits for the four jobs in flight.
  EXPECT_FALSE(gateway_.WaitUntil([&] { return closed.load(); }, 300ms));
  // Completing the four parked jobs is what lets AwaitClose return.
  park.Open(client_->Jobs());
  awaiter.join();
  EXPECT_EQ(gateway_.Completions().size(), 4u);
  // Only the four in flight reached the handler, and only those four completions reached the
  // gateway.
  EXPECT_EQ(park.total(), 4);  // the six queued jobs were dropped
  const size_t polls = gateway_.Activations().size();
  // A closed worker sends no further activation.
  EXPECT_FALSE(gateway_.WaitForActivations(polls + 1, 300ms));
}

// No jobs exist, so the first activation stays open as a long poll; the handler is never called.
TEST_F(WorkerTest, CloseCancelsTheOpenLongPoll) {
  auto worker = client_->OpenJobWorker(Config([](const Context&, ActivatedJob, JobDone) {}));
  // The poll must be open at the gateway before Close can be shown to cancel it.
  ASSERT_TRUE(gateway_.WaitForActivations(1, 10s));
  const auto start = std::chrono::steady_clock::now();
  worker->Close();
  worker->AwaitClose();
  // The long poll lasts 10 s; closing must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Each case sets the gateway's answer to activations and watches two seconds of polling and
// logging.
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
    // The status applies to every activation in this case; a new capture per case keeps the lines
    // of one case out of the next.
    gateway_.SetActivateStatus(c.status);
    StderrCapture err;
    auto cfg = Config([](const Context&, ActivatedJob, JobDone) {});
    cfg.name = "w1";
    cfg.request_timeout_ms = -1;  // no long poll: every poll ends at once
    const size_t before = gateway_.Activations().size();
    auto worker = client_->OpenJobWorker(std::move(cfg));
    // Two seconds give the 100 ms poll interval and the back-off room to show their counts.
    std::this_thread::sleep_for(2s);
    worker->Close();
    worker->AwaitClose();
    const size_t polls = gateway_.Activations().size() - before;
    // An OK status that ends the stream counts as a normal empty poll: nothing is logged and the
    // next poll follows after the usual interval.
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
    // The stamp opens the line and the expected text follows it directly.
    EXPECT_TRUE(IsStampedLine(err.Lines()[0], c.line)) << err.Lines()[0];
    // Together with the check above, this shows nothing is appended after the gateway's text.
    EXPECT_TRUE(err.Lines()[0].ends_with(c.line)) << err.Lines()[0];
  }
}

// The port has nothing listening, so every activation fails with Unavailable and a report is due
// repeatedly.
TEST(WorkerUnreachableTest, LongOutageIsReportedWithTheCountOfFailuresNotShown) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto client = testsupport::PlainClient(address);
  StderrCapture err;
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [](const Context&, ActivatedJob, JobDone) {};
  auto worker = client->OpenJobWorker(std::move(cfg));
  // Two newlines mean two complete reports; 15 s leaves room for the hold-back between reports.
  ASSERT_TRUE(err.WaitFor([](const std::string& t) { return testsupport::CountOf(t, "\n") >= 2; }, 15s)) << err.Text();
  worker->Close();
  worker->AwaitClose();
  const auto lines = err.Lines();
  for (const std::string& l : lines) {
    // Only the prefix is fixed; the description of the connection failure after it may vary.
    EXPECT_TRUE(IsStampedLine(l, "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = "))
        << l;
  }
  // The first report stands alone, with no count of suppressed failures.
  EXPECT_EQ(lines[0].find("more failures"), std::string::npos) << lines[0];
  // The second report counts the failures that were held back since the first one.
  EXPECT_NE(lines[1].find(" more failures since the last report)"), std::string::npos) << lines[1];
  EXPECT_FALSE(client->Close());
}

// 64 << 10 is 65536 bytes, while the job's variables alone are 100 << 10 = 102400 bytes, so any
// batch holding this job exceeds the client's limit.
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
  auto worker = (*small)->OpenJobWorker(Config([&](const Context&, ActivatedJob, JobDone) { ++handled; }));
  // The report must name the environment setting that raises the limit, so waiting for that name
  // waits for the report.
  ASSERT_TRUE(err.WaitFor(
      [](const std::string& t) { return t.find("QUILLON_GATEWAY_MAX_MESSAGE_SIZE") != std::string::npos; }, 10s))
      << err.Text();
  worker->Close();
  worker->AwaitClose();
  EXPECT_NE(err.Text().find("code = ResourceExhausted"), std::string::npos) << err.Text();
  // The oversized batch never reached the handler.
  EXPECT_EQ(handled.load(), 0);
  EXPECT_FALSE((*small)->Close());
}

// Job 0 is valid, job 1 has bytes that are not UTF-8 in its variables, and job 2 has a multi-byte
// sequence cut short in its headers.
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
  auto worker = client_->OpenJobWorker(Config([&](const Context& ctx, ActivatedJob job, JobDone done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Variables and headers are joined so that one string shows both raw fields of a job.
      seen.push_back(job.variables + job.customHeaders);
    }
    client_->Jobs().CompleteJob(ctx, job.key, "{}", SettleWhenDone(std::move(done)));
  }));
  ASSERT_TRUE(gateway_.WaitForCompletions(3, 10s));
  worker->Close();
  worker->AwaitClose();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), 3u);
  // The job with the invalid variables arrives with those bytes unchanged and the default headers;
  // all three jobs were handled.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "{\"v\":\"\xff\xfe\"}{\"config\":\"{}\"}"), seen.end());
}

// The worker's context is a cancellable parent, so the contexts of the jobs it hands out follow
// that parent.
TEST_F(WorkerTest, StoppingTheWorkerContextCancelsTheJobsInFlight) {
  for (int i = 0; i < 2; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark park;
  auto [parent, cancel_parent] = WithCancel(Context());
  auto cfg = Config(park.Handler());
  cfg.context = parent;
  auto worker = client_->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(park.WaitInFlight(2, 10s));
  // Close alone cancels no job: AwaitClose stays blocked and the parked contexts are not done.
  worker->Close();
  std::atomic<bool> closed{false};
  std::thread awaiter([&] {
    worker->AwaitClose();
    closed = true;
  });
  EXPECT_FALSE(gateway_.WaitUntil([&] { return closed.load(); }, 200ms));
  for (const Context& ctx : park.HeldContexts()) EXPECT_FALSE(ctx.Done());
  // Cancelling the parent reaches each context held in the park at once.
  cancel_parent();
  for (const Context& ctx : park.HeldContexts()) EXPECT_TRUE(ctx.Cancelled());
  // A command with a stopped context is not sent.
  park.Open(client_->Jobs());
  awaiter.join();
  // Both completions end with the context's cancellation as their error.
  EXPECT_EQ(park.Errors(), std::vector<std::string>(2, "rpc error: code = Canceled desc = context canceled"));
  EXPECT_TRUE(gateway_.Completions().empty());
}

// CancelJobs stops the jobs in flight and those dispatched after it; the
// worker asks for no job more.
TEST_F(WorkerTest, CancelJobsStopsTheJobsInFlightAndLaterOnes) {
  // Two places and a limit of four: two jobs are parked and two wait in the worker's queue.
  for (int i = 0; i < 4; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark park;
  auto cfg = Config(park.Handler());
  cfg.concurrency = 2;
  cfg.max_jobs_active = 4;
  auto worker = client_->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(park.WaitInFlight(2, 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.ActivatedJobs() == 4; }, 10s));
  const size_t polls = gateway_.Activations().size();
  // CancelJobs is called while two jobs are parked and two queued; their contexts are stopped on
  // the spot.
  worker->CancelJobs();
  for (const Context& ctx : park.HeldContexts()) EXPECT_TRUE(ctx.Cancelled());
  park.Open(client_->Jobs());  // the two queued jobs follow, stopped as well
  // The queued jobs reach the handler after the cancel, and each completion ends with a
  // cancellation error.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return park.Errors().size() == 4; }, 10s));
  EXPECT_EQ(park.Errors(), std::vector<std::string>(4, "rpc error: code = Canceled desc = context canceled"));
  EXPECT_EQ(park.total(), 4);
  // After CancelJobs the worker sends no further activation.
  EXPECT_FALSE(gateway_.WaitForActivations(polls + 1, 300ms));
  worker->Close();
  worker->AwaitClose();
  // No cancelled command reached the gateway.
  EXPECT_TRUE(gateway_.Completions().empty());
}

// The handle may be dropped inside the worker's own callbacks: in the
// handler, or where a job is settled. Nothing of the worker may run on freed
// memory afterwards (AddressSanitizer watches).
TEST_F(WorkerTest, WorkerMayBeDroppedFromItsOwnCallbacks) {
  // The handle is dropped either in the handler before the job is completed, or in the
  // completion's callback.
  enum class Where { kHandler, kSettled };
  for (Where where : {Where::kHandler, Where::kSettled}) {
    SCOPED_TRACE(where == Where::kHandler ? "in the handler" : "where its job is settled");
    for (int i = 0; i < 5; ++i) gateway_.AddJob(MakeJob("http"));
    // Completions pile up across both rounds on the shared gateway, so counts are taken relative
    // to this baseline.
    const size_t before = gateway_.Completions().size();
    std::mutex mu;
    std::unique_ptr<JobWorker> worker;
    std::atomic<int> dropped{0};
    // drop moves the handle out under mu, so only the first caller gets it; that caller destroys
    // the worker on its own callback thread when w goes out of scope, and dropped counts only that
    // one.
    auto drop = [&] {
      std::unique_ptr<JobWorker> w;
      {
        std::lock_guard<std::mutex> lock(mu);
        w = std::move(worker);
      }
      if (w) ++dropped;
    };
    auto cfg = Config([&](const Context& ctx, ActivatedJob job, JobDone done) {
      if (where == Where::kHandler) drop();
      // Dropped first: settling the job then reaches a worker whose handle is gone.
      client_->Jobs().CompleteJob(ctx, job.key, "{}", [&, settle = std::make_shared<JobDone>(std::move(done))](Error) {
        drop();
        (*settle)();
      });
    });
    cfg.concurrency = 2;
    {
      // Holding mu while opening makes a handler that runs early wait in drop until the handle has
      // been stored.
      std::lock_guard<std::mutex> lock(mu);
      worker = client_->OpenJobWorker(std::move(cfg));
    }
    // Exactly one drop happens, whichever callback gets there first.
    ASSERT_TRUE(gateway_.WaitUntil([&] { return dropped.load() == 1; }, 10s));
    // The jobs dispatched before the drop still end (one from the handler,
    // one or two where they are settled); no job more starts.
    ASSERT_TRUE(gateway_.WaitForCompletions(before + 1, 10s));
    // At most two completions fit, one per place; a third would mean a job started after the drop.
    EXPECT_FALSE(gateway_.WaitForCompletions(before + 3, 300ms));
    const size_t done = gateway_.Completions().size() - before;
    if (where == Where::kHandler) {
      // When the handler drops, the job it was handling is the only one completed.
      EXPECT_EQ(done, 1u);
    }
  }
}

// Jobs in flight cost no thread: the process runs as many threads with
// thousands of jobs in flight as it did with one.
TEST_F(WorkerTest, ThreadCountDoesNotGrowWithTheJobsInFlight) {
  // Each entry in /proc/self/task is one thread of the process; "." and ".." are skipped.
  auto threads = [] {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
      closedir(dir);
    }
    return n;
  };
  // Concurrency and the active limit both equal the backlog, so all 4096 jobs can be in flight at
  // once.
  constexpr int kJobs = 4096;
  // One job first, so that gRPC's own threads are there before counting.
  gateway_.AddJob(MakeJob("http"));
  {
    // The warm-up worker lives in its own scope and is closed before the baseline is taken.
    auto warm = client_->OpenJobWorker(Config(CompleteEach(client_->Jobs())));
    ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
    warm->Close();
    warm->AwaitClose();
  }
  // The baseline is taken after the warm-up, with no worker open.
  const int before = threads();
  for (int i = 0; i < kJobs; ++i) gateway_.AddJob(MakeJob("http"));
  JobPark park;
  auto cfg = Config(park.Handler());
  cfg.concurrency = kJobs;
  cfg.max_jobs_active = kJobs;
  auto worker = client_->OpenJobWorker(std::move(cfg));
  // All 4096 jobs are parked unsettled when the threads are counted.
  ASSERT_TRUE(park.WaitInFlight(kJobs, 30s));
  const int during = threads();
  park.Open(client_->Jobs());
  // kJobs + 1 counts the warm-up completion as well.
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs + 1, 60s));
  worker->Close();
  worker->AwaitClose();
  // gRPC may add a few threads of its own under load; a thread per job would be thousands.
  EXPECT_LE(during, before + 8) << "before " << before;
}

// With commands hanging at the gateway, only the context can end them, so each case shows how the
// context cuts a command short.
TEST_F(WorkerTest, CommandsEndWithTheirContext) {
  gateway_.SetHangCommands(true);
  struct Case {
    const char* name;
    // make builds the context and may leave in later a cancel to run once the call is seen at the
    // gateway.
    std::function<Context(std::function<void()>* later)> make;
    const char* error;
    // The case where the context is cancelled before sending expects the command to end without
    // any call reaching the gateway.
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
         // The context is done before the command starts.
         cancel();
         return ctx;
       },
       "rpc error: code = Canceled desc = context canceled", 0},
  };
  ActivatedJob job;
  job.key = 1;
  job.retries = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Form form : kForms) {
      SCOPED_TRACE(Name(form));
      // 3 cases × 2 forms × 3 commands make 18 runs, each against hanging commands.
      for (const char* command : {"complete", "fail", "throw"}) {
        SCOPED_TRACE(command);
        const std::string name = command;
        const size_t before = gateway_.Calls().size();
        std::function<void()> later;
        Context ctx = c.make(&later);
        std::thread canceller;
        if (later) {
          // The canceller waits until the gateway has seen a new call and then cancels; it is
          // joined below, before the locals it captures go out of scope.
          canceller = std::thread([&] {
            gateway_.WaitUntil([&] { return gateway_.Calls().size() > before; }, 5s);
            later();
          });
        }
        const auto start = std::chrono::steady_clock::now();
        Error err = name == "fail"    ? Fail(form, client_->Jobs(), ctx, job, "x")
                    : name == "throw" ? Throw(form, client_->Jobs(), ctx, job, "E")
                                      : Complete(form, client_->Jobs(), ctx, 1, "{}");
        if (canceller.joinable()) canceller.join();
        // Fail and throw prefix their errors with the command and key 1; complete has no prefix.
        const std::string prefix = name == "fail" ? "fail job 1: " : name == "throw" ? "throw error 1: " : "";
        EXPECT_EQ(err.message(), prefix + c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 30 s command limit
        const auto calls = gateway_.Calls();
        // The exact count separates a command sent and then cut off (1) from one that never left
        // (0).
        ASSERT_EQ(calls.size() - before, c.calls);
        if (c.calls > 0) {
          // The deadline sent follows the context: at most 300 ms plus margin for the timeout
          // case, otherwise within 31 s, the 30 s command limit plus slack.
          EXPECT_LE(calls.back().deadline_in, std::string(c.name) == "deadline" ? 400ms : 31s);
        }
      }
    }
  }
}

// Jobs that end together start their commands together: a few at a time go
// to the gateway, the rest wait, and a stop or a close ends the
// waiting ones at once.
TEST_F(WorkerTest, CommandsInFlightAreCappedAndTheRestWait) {
  // Four places for commands against ten commands per batch, so six of each batch must wait.
  constexpr size_t kCap = 4;
  constexpr int kCommands = 10;
  ClientOptions opts;
  opts.gateway_address = gateway_.address();
  opts.use_plaintext = true;
  opts.max_commands_in_flight = kCap;
  auto created = NewClient(std::move(opts));
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Client> client = *created;

  // Ends collects the error messages of one batch and lets the test wait until a given number have
  // ended.
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    bool WaitFor(size_t n) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, 10s, [&] { return errors.size() >= n; });
    }
  };
  // start sends ten completions for keys first to first + 9; each Ends must outlive its batch, and
  // each is waited for in full.
  auto start = [&](const Context& ctx, Ends& ends, int64_t first) {
    for (int i = 0; i < kCommands; ++i) {
      client->Jobs().CompleteJob(ctx, first + i, "{}", [&ends](Error err) {
        std::lock_guard<std::mutex> lock(ends.mu);
        ends.errors.push_back(err.message());
        ends.cv.notify_all();
      });
    }
  };

  // Held by the gateway: only the cap reaches it; released, all are
  // answered (the keys are unknown to it).
  gateway_.SetHangCommands(true);
  Ends held;
  start(Context(), held, 100);
  // With the gateway holding every command, exactly four arrive, and no fifth comes within 300 ms.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() >= kCap; }, 10s));
  EXPECT_FALSE(gateway_.WaitUntil([&] { return gateway_.Completions().size() > kCap; }, 300ms));
  // Releasing the hang answers the four held commands, and the six waiting ones are sent as places
  // free up.
  gateway_.SetHangCommands(false);
  ASSERT_TRUE(held.WaitFor(kCommands));
  // Keys 100 to 109 were never added, so every answer is NotFound.
  for (const std::string& e : held.errors) EXPECT_NE(e.find("code = NotFound"), std::string::npos) << e;
  std::set<int64_t> keys;
  for (const auto& c : gateway_.Completions()) keys.insert(c.jobkey());
  // All ten distinct keys, 100 to 109, reached the gateway.
  EXPECT_EQ(keys.size(), static_cast<size_t>(kCommands));
  EXPECT_EQ(*keys.begin(), 100);
  EXPECT_EQ(*keys.rbegin(), 100 + kCommands - 1);

  // A stop ends the waiting commands with the ones in flight.
  gateway_.SetHangCommands(true);
  auto [ctx, cancel] = WithCancel(Context());
  Ends stopped;
  start(ctx, stopped, 200);
  // 10 + 4 = 14 requests at the gateway means the stop batch has filled the four places.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() >= kCommands + kCap; }, 10s));
  cancel();
  ASSERT_TRUE(stopped.WaitFor(kCommands));
  // The four in flight and the six waiting all end with the cancellation.
  for (const std::string& e : stopped.errors) EXPECT_EQ(e, "rpc error: code = Canceled desc = context canceled");

  // So does a close, and the places they held are free again.
  Ends closed;
  start(Context(), closed, 300);
  // 10 + 2 × 4 = 18 shows four more commands were sent, so the places held by the cancelled batch
  // were freed.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() >= kCommands + 2 * kCap; }, 10s));
  EXPECT_FALSE(client->Close());
  ASSERT_TRUE(closed.WaitFor(kCommands));
  // Still 18 after the close: none of the six waiting commands were sent.
  EXPECT_EQ(gateway_.Completions().size(), static_cast<size_t>(kCommands + 2 * kCap));
  for (const std::string& e : closed.errors) {
    EXPECT_EQ(e, "rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
}

TEST_F(WorkerTest, FailureMessageIsCutAndMadeValidText) {
  const int64_t key = gateway_.AddJob(MakeJob("http"));
  auto worker = client_->OpenJobWorker(Config([this](const Context& ctx, ActivatedJob job, JobDone done) {
    // The message is 4 + 1 + 7 + 100000 = 100012 bytes, with one byte that is not UTF-8.
    std::string message = "bad \xff byte; " + std::string(100000, 'y');
    // JobClient's FailJob is called directly, with 0 retries, and the command is expected to
    // succeed.
    client_->Jobs().FailJob(ctx, job.key, 0, message,
                            SettleWhenDone(std::move(done), [](const Error& err) { EXPECT_FALSE(err); }));
  }));
  ASSERT_TRUE(gateway_.WaitForFailures(1, 10s));
  worker->Close();
  worker->AwaitClose();
  const auto f = gateway_.Failures().at(0);
  EXPECT_EQ(f.jobkey(), key);
  // The stray byte comes back replaced by a valid sequence, so the stored message is valid text.
  EXPECT_TRUE(f.errormessage().starts_with("bad \xef\xbf\xbd byte; yyy"));
  // The marker reports the original length of 100012 bytes, not the length after the byte was
  // replaced.
  EXPECT_TRUE(f.errormessage().ends_with("yyy ... [cut: 100012 bytes]")) << f.errormessage().substr(4000);
  // The kept text stays near 4096 bytes; the 40 extra bytes leave room for the replacement and the
  // marker.
  EXPECT_LE(f.errormessage().size(), 4096u + 40);
}

// A client dropped while a command is in flight: the command's end, on one
// of gRPC's threads, releases the client and its channel there. gRPC's
// callback threads must survive that for the clients that come later.
TEST(ClientReleaseTest, LastReferenceMayEndOnGrpcsThread) {
  // Nothing listens on the port, so each command ends with Unavailable on one of gRPC's threads.
  const std::string unreachable = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  // A few rounds: what breaks there breaks at random.
  for (int round = 0; round < 30; ++round) {
    // Core is built directly on a channel here, so the test holds its only outside reference and
    // can watch it being freed.
    auto core =
        std::make_shared<internal::Core>(grpc::CreateChannel(unreachable, grpc::InsecureChannelCredentials()), nullptr);
    std::weak_ptr<internal::Core> weak = core;
    std::promise<void> released;
    std::shared_future<void> released_future = released.get_future().share();
    // The callback waits on the future until the test has dropped its reference, so the call holds
    // the last one when the callback returns.
    core->CompleteJob(Context(), 1, "{}", [released_future](Error err) {
      EXPECT_TRUE(err.Is("UNAVAILABLE")) << err.message();
      released_future.wait();  // the last reference is the call's own
    });
    // The reference is dropped before the future is released; the other order would leave the test
    // holding the last reference.
    core.reset();
    released.set_value();
    // The test polls up to 1000 × 10 ms = 10 s for the Core to be freed.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(weak.expired());

    // A client made after the release must still get its answer: Unavailable, not a hang or a
    // crash.
    auto later = testsupport::PlainClient(unreachable);
    EXPECT_EQ(later->Jobs().CompleteJob(Context(), 2, "{}").kind(), "UNAVAILABLE");
    EXPECT_FALSE(later->Close());
  }
}

TEST(WorkerRestartTest, WorkerResumesWhenTheGatewayComesBack) {
  auto first = std::make_unique<GatewayDouble>();
  ASSERT_FALSE(first->Start());
  // The port is kept so that the second gateway listens where the client already points.
  const int port = first->port();
  first->AddJob(MakeJob("http"));
  auto client = testsupport::PlainClient(first->address());
  std::atomic<int> handled{0};
  JobWorkerConfig cfg;
  cfg.job_type = "http";
  cfg.handler = [&](const Context&, ActivatedJob job, JobDone done) {
    client->Jobs().CompleteJob(Context(), job.key, "{}", SettleWhenDone(std::move(done), [&](Error) { ++handled; }));
  };
  StderrCapture err;  // the outage is logged; keep it out of the test output
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(first->WaitForCompletions(1, 10s));
  // Once the first gateway is stopped and destroyed, the worker's polls fail and the failure is
  // logged.
  first->Stop();
  first.reset();
  ASSERT_TRUE(
      err.WaitFor([](const std::string& t) { return t.find("Failed to activate jobs") != std::string::npos; }, 10s));

  gatewaydouble::Options opts;
  opts.port = port;
  // The second gateway reuses the recorded port.
  GatewayDouble second(opts);
  ASSERT_FALSE(second.Start());
  second.AddJob(MakeJob("http"));
  EXPECT_TRUE(second.WaitForCompletions(1, 20s));
  worker->Close();
  worker->AwaitClose();
  // One job was handled by each gateway.
  EXPECT_EQ(handled.load(), 2);
  EXPECT_FALSE(client->Close());
}

TEST(WorkerStreamTest, DroppedStreamIsLoggedAndPollingGoesOn) {
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  auto client = testsupport::PlainClient(gateway.address());
  StderrCapture err;
  auto worker = client->OpenJobWorker(testsupport::WorkerConfig("http", CompleteEach(client->Jobs())));
  ASSERT_TRUE(gateway.WaitForActivations(1, 10s));
  // Dropping the open streams makes the pending call end with Unavailable, which the worker logs
  // before polling again.
  gateway.DropStreams();
  ASSERT_TRUE(err.WaitFor([](const std::string& t) { return t.find("code = Unavailable") != std::string::npos; }, 10s));
  gateway.AddJob(MakeJob("http"));
  // The job added after the drop still reaches the worker and is completed.
  EXPECT_TRUE(gateway.WaitForCompletions(1, 10s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_FALSE(client->Close());
}

// Jobs created before the job stream opened reach the worker by polling
// only: with a stream open, such a backlog still fills every free place in
// a poll or two, not a job per poll.
TEST(WorkerStreamTest, ABacklogFromBeforeTheStreamFillsTheFreePlaces) {
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  // All 20 jobs exist before the worker opens its stream.
  for (int i = 0; i < 20; ++i) gateway.AddJob(MakeJob("http"));
  auto client = testsupport::PlainClient(gateway.address());
  JobPark park;
  JobWorkerConfig cfg = testsupport::WorkerConfig("http", park.Handler());
  // Streaming on, with eight places and a limit of eight.
  cfg.stream = true;
  cfg.concurrency = 8;
  cfg.max_jobs_active = 8;
  auto worker = client->OpenJobWorker(std::move(cfg));
  // One place stays with the stream's pending read.
  ASSERT_TRUE(park.WaitInFlight(7, 10s)) << park.total();
  // At most three polls were needed to fill the seven places.
  EXPECT_LE(gateway.Activations().size(), 3u);
  park.Open(client->Jobs());
  ASSERT_TRUE(gateway.WaitForCompletions(20, 10s));
  worker->Close();
  worker->AwaitClose();
  // Stream and polls together never put more than eight jobs in the park at once.
  EXPECT_LE(park.most_in_flight(), 8);
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace quillon::zeebe
