// Worker settings and scale through the built binary: refused values, the
// settings line, several instances sharing one job type, and a drain at high
// concurrency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testsupport::CountOf;
using testsupport::Process;

class ScaleTest : public testsupport::E2eTest {
 protected:
  // Every instance reads the same file, written once.
  std::unique_ptr<Process> Service(const std::map<std::string, std::string>& env) {
    if (config_.empty()) config_ = world_.WriteConfig();
    return world_.Launch(env, config_);
  }

  int64_t AddJob(const std::string& url) { return E2eTest::AddJob(testsupport::UrlConfig(url, R"(,"timeout":-1)")); }

  std::string config_;
};

TEST_F(ScaleTest, BadWorkerSettingRefusesToStart) {
  struct Case {
    const char* var;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"QUILLON_WORKER_CONCURRENCY", "0"},
      {"QUILLON_WORKER_POLL_THRESHOLD", "1.5"},
      {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "lots"},
      {"QUILLON_WORKER_LOOPS", "65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    auto service = Service({{c.var, c.value}});
    EXPECT_EQ(service->Wait(seconds(15)), 1);
    EXPECT_THAT(service->Stderr(), HasSubstr(std::string(c.var) + " must be "));
    // The log line quotes the message: the value appears as got \"<value>\".
    EXPECT_THAT(service->Stderr(), HasSubstr(std::string("got \\\"") + c.value + "\\\""));
  }
  EXPECT_TRUE(gateway().Activations().empty());
}

TEST_F(ScaleTest, SettingsLineOnlyWhenASettingIsGiven) {
  {
    auto service = Service({});
    ASSERT_TRUE(gateway().WaitForActivations(1, seconds(15))) << service->Stderr();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(seconds(15)), 0);
    EXPECT_THAT(service->Stderr(), testing::Not(HasSubstr("job worker settings")));
  }
  auto service = Service({{"QUILLON_WORKER_NAME", "node-a"}, {"QUILLON_WORKER_CONCURRENCY", "8"}});
  ASSERT_TRUE(gateway().WaitUntil(
      [&] {
        const auto a = gateway().Activations();
        return !a.empty() && a.back().worker() == "node-a";
      },
      seconds(15)))
      << service->Stderr();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(15)), 0);
  const std::string err = service->Stderr();
  EXPECT_EQ(CountOf(err, "job worker settings"), 1u) << err;
  EXPECT_THAT(err, HasSubstr("name=node-a maxJobsActive=32 concurrency=8 pollInterval=100ms pollThreshold=0.3 "
                             "timeout=300000ms requestTimeout=10000ms fetchVariables=(all)"));
}

// Three instances on one job type: every job is handed out once and completed
// once, and each instance does part of the work.
TEST_F(ScaleTest, ThreeInstancesShareTheJobsEachOnce) {
  testsupport::HttpServer endpoint;
  ASSERT_FALSE(endpoint.Start());
  constexpr int kJobs = 3000;
  const std::vector<std::string> names = {"node-a", "node-b", "node-c"};
  std::vector<std::unique_ptr<Process>> services;
  for (const std::string& name : names) {
    services.push_back(Service({{"QUILLON_WORKER_NAME", name},
                                {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "8"},
                                {"QUILLON_WORKER_CONCURRENCY", "8"},
                                {"QUILLON_WORKER_REQUEST_TIMEOUT", "2000"}}));
  }
  ASSERT_TRUE(gateway().WaitUntil(
      [&] {
        std::set<std::string> polling;
        for (const auto& a : gateway().Activations()) polling.insert(a.worker());
        return polling.size() == names.size();
      },
      seconds(20)));
  for (int i = 0; i < kJobs; ++i) AddJob(endpoint.url("/job"));
  ASSERT_TRUE(gateway().WaitForCompletions(kJobs, seconds(180))) << gateway().Completions().size();
  for (auto& s : services) s->Signal(SIGTERM);
  for (auto& s : services) EXPECT_EQ(s->Wait(seconds(20)), 0) << s->Stderr();

  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_EQ(gateway().OpenJobs(), 0u);
  std::map<int64_t, int> completed;
  for (const auto& c : gateway().Completions()) ++completed[c.jobkey()];
  EXPECT_EQ(completed.size(), static_cast<size_t>(kJobs));
  for (const auto& [key, n] : completed) EXPECT_EQ(n, 1) << key;
  std::map<int64_t, int> handed;
  std::map<std::string, int> per_worker;
  for (const auto& [key, worker] : gateway().Handouts()) {
    ++handed[key];
    ++per_worker[worker];
  }
  for (const auto& [key, n] : handed) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(endpoint.RequestCount(), static_cast<size_t>(kJobs));
  for (const std::string& name : names) {
    EXPECT_GT(per_worker[name], 0) << name;
    RecordProperty(name + " jobs", per_worker[name]);
  }
}

// The soft open-file limit is raised to the hard one at start (prlimit sets
// both before exec), and a concurrency that even the hard limit cannot hold
// is reported once.
TEST_F(ScaleTest, OpenFileLimitIsRaisedAndAShortOneIsReported) {
  struct Case {
    const char* nofile;  // soft:hard
    const char* concurrency;
    const char* limit;    // soft and hard after the start
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"256:512", "4", "512", ""},
      {"256:512", "128", "512",
       "open file limit 512 is below the 832 descriptors that QUILLON_WORKER_CONCURRENCY=128 may need"},
      // At 512 handlers and 1024 descriptors, a third of the jobs failed with "could not connect".
      {"1024:1024", "512", "1024",
       "open file limit 1024 is below the 3136 descriptors that QUILLON_WORKER_CONCURRENCY=512 may need"},
  };
  const std::string config = world_.WriteConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nofile) + " concurrency " + c.concurrency);
    Process service("/usr/bin/prlimit", {.args = {std::string("--nofile=") + c.nofile, QUILLON_BINARY, "-c", config},
                                         .cwd = dir(),
                                         .env = {{"QUILLON_WORKER_CONCURRENCY", c.concurrency}}});
    // Logged after the limit is set.
    ASSERT_TRUE(service.WaitStderr("job worker settings")) << service.Stderr();
    std::ifstream limits("/proc/" + std::to_string(service.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    EXPECT_THAT(line, MatchesRegex(std::string("Max open files +") + c.limit + " +" + c.limit + " +files *"));
    const std::string err = service.Stderr();
    if (*c.warning == '\0') {
      EXPECT_THAT(err, Not(HasSubstr("open file limit")));
    } else {
      EXPECT_EQ(CountOf(err, c.warning), 1u) << err;
      EXPECT_THAT(err, HasSubstr("level=warning"));
    }
    EXPECT_EQ(testsupport::SignalAndWait(service, SIGTERM, seconds(15)).status, 0);
  }
}

// 64 handlers busy at the stop signal: the service drains them and exits
// well within the grace period; with an endpoint that never answers, the
// grace period bounds the exit.
TEST_F(ScaleTest, ConcurrencySixtyFourDrainsWithinGrace) {
  struct Case {
    const char* name;
    milliseconds delay;
    const char* grace;
    milliseconds bound;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"slow endpoint drains", milliseconds(1500), "20", seconds(1) + milliseconds(1500) + seconds(3), true},
      {"endpoint never answers", std::chrono::hours(1), "2", seconds(2 + 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer endpoint({.raw = true});
    ASSERT_FALSE(endpoint.Start());
    endpoint.SetReply({.delay = c.delay});
    auto service = Service({{"QUILLON_WORKER_CONCURRENCY", "64"},
                            {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "64"},
                            {"QUILLON_SHUTDOWN_TIMEOUT", c.grace}});
    const size_t done_before = gateway().Completions().size();
    for (int i = 0; i < 64; ++i) AddJob(endpoint.url("/slow"));
    ASSERT_TRUE(endpoint.WaitForRequests(64, seconds(20))) << service->Stderr();
    const testsupport::Exit exit = testsupport::SignalAndWait(*service, SIGTERM, seconds(60));
    EXPECT_EQ(exit.status, 0) << service->Stderr();
    const milliseconds took = exit.took;
    EXPECT_LE(took, c.bound);
    RecordProperty(std::string(c.name) + " exit ms", static_cast<int>(took.count()));
    EXPECT_EQ(gateway().Completions().size() - done_before, c.completed ? 64u : 0u);
    EXPECT_TRUE(gateway().Failures().empty());
    EXPECT_THAT(service->Stderr(), HasSubstr("服务退出"));
    endpoint.Stop();
  }
}

}  // namespace
}  // namespace quillon
