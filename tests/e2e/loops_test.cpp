// Many jobs in flight on a few threads, through the built binary: the thread
// count at a high concurrency, jobs without platform references going on
// while Redis is stalled, and a bounded shutdown with thousands of jobs held
// by an endpoint that never answers.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Entries of a /proc directory ("task", "fd") of pid; -1 when unreadable.
int ProcEntries(int pid, const std::string& what) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// CPU time (ns, from schedstat) of each thread of pid whose name starts
// with prefix.
std::vector<uint64_t> ThreadRuntimes(int pid, const std::string& prefix) {
  std::vector<uint64_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(base + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(base + e->d_name + "/schedstat");
    uint64_t ns = 0;
    stat >> ns;
    out.push_back(ns);
  }
  closedir(dir);
  return out;
}

class LoopsTest : public testsupport::E2eTest {
 protected:
  // The delaying endpoint (one epoll thread for every connection): each
  // request answered delay after it arrived. Returns its host:port.
  std::string StartDelayServer(milliseconds delay) {
    testsupport::Process::Options options;
    options.args = {"--port", "0", "--delay-ms", std::to_string(delay.count())};
    delay_ = std::make_unique<testsupport::Process>(QUILLON_DELAYSERVER, std::move(options));
    EXPECT_TRUE(delay_->WaitStdout("listening ")) << delay_->Stderr();
    const std::string out = delay_->Stdout();
    const size_t at = out.find("listening ") + 10;
    return out.substr(at, out.find_first_of("\r\n", at) - at);
  }

  // n jobs on url without a time limit.
  void AddJobs(int n, const std::string& url) {
    for (int i = 0; i < n; ++i) AddJob(testsupport::UrlConfig(url, R"(,"timeout":-1)"));
  }

  // Starts the service with env against an instant endpoint and waits (up to
  // a minute) until n jobs on it have completed.
  bool RunInstantJobs(const std::map<std::string, std::string>& env, int n) {
    const std::string endpoint = StartDelayServer(milliseconds(0));
    StartService(env);
    AddJobs(n, "http://" + endpoint + "/job");
    return gateway().WaitForCompletions(n, seconds(60));
  }

  // Waits until the service holds at least n descriptors (a job in flight
  // holds its connection's socket).
  bool WaitForSockets(int n, milliseconds timeout) {
    return testsupport::WaitFor([&] { return ProcEntries(service_->pid(), "fd") >= n; }, timeout);
  }

  std::unique_ptr<testsupport::Process> delay_;
};

// The metrics listener is off (QUILLON_METRICS_ADDR unset), so every thread
// of the process counts.
TEST_F(LoopsTest, ThreadsStayFewWithAThousandJobsInFlight) {
  const std::string endpoint = StartDelayServer(seconds(4));
  StartService({{"QUILLON_WORKER_CONCURRENCY", "1024"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "1024"}});
  AddJobs(1024, "http://" + endpoint + "/slow");
  ASSERT_TRUE(WaitForSockets(1024, seconds(30))) << ProcEntries(service_->pid(), "fd");
  const int threads = ProcEntries(service_->pid(), "task");
  RecordProperty("threads", threads);
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 16);
  ASSERT_TRUE(gateway().WaitForCompletions(1024, seconds(60))) << gateway().Completions().size();
  EXPECT_TRUE(gateway().Failures().empty());
}

// A job settled on a loop may hand its place to a job on the same loop, but
// not so that the jobs gather on one loop: with an instant endpoint (where a
// loop never sleeps long) every loop takes a fair share of the work.
TEST_F(LoopsTest, JobsSpreadOverTheLoops) {
  ASSERT_TRUE(RunInstantJobs({{"QUILLON_WORKER_CONCURRENCY", "4"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "32"}}, 4000))
      << gateway().Completions().size();
  const std::vector<uint64_t> loops = ThreadRuntimes(service_->pid(), "quillon-job");
  if (loops.size() < 2) GTEST_SKIP() << "one job loop on this machine";
  const uint64_t most = *std::max_element(loops.begin(), loops.end());
  for (uint64_t ns : loops) EXPECT_GE(ns * 4, most) << testing::PrintToString(loops);
}

// QUILLON_WORKER_LOOPS sets the number of job loops, whatever the CPUs, and
// shows in the settings line.
TEST_F(LoopsTest, TheLoopCountFollowsItsSetting) {
  ASSERT_TRUE(RunInstantJobs({{"QUILLON_WORKER_LOOPS", "3"}, {"QUILLON_WORKER_CONCURRENCY", "8"}}, 200))
      << gateway().Completions().size();
  EXPECT_EQ(ThreadRuntimes(service_->pid(), "quillon-job").size(), 3u);
  EXPECT_THAT(service_->Stderr(), HasSubstr("concurrency=8"));
  EXPECT_THAT(service_->Stderr(), HasSubstr(" loops=3"));
  EXPECT_TRUE(gateway().Failures().empty());
}

// Jobs that need no platform record never wait for Redis: they complete
// while the jobs that need the project's token wait for a stopped Redis,
// which then comes back.
TEST_F(LoopsTest, AStalledRedisHoldsOnlyTheJobsThatNeedIt) {
  testsupport::HttpServer platform;
  ASSERT_FALSE(platform.Start());
  platform.SetReply("GET", "/core/node/_id/d1",
                    {.content_type = "application/json", .body = R"({"id":"d1","name":"pump"})"});
  testsupport::HttpServer endpoint;
  ASSERT_FALSE(endpoint.Start());
  ASSERT_FALSE(world_.StoreToken("p1", "tok1"));
  StartService({{"QUILLON_WORKER_CONCURRENCY", "32"}, {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "32"}},
               "API:\n  Host: " + platform.host() + "\n");

  // Polling: the start-up's own use of Redis is over.
  ASSERT_TRUE(gateway().WaitUntil([&] { return !gateway().Activations().empty(); }, seconds(10)));
  ASSERT_EQ(kill(redis().pid(), SIGSTOP), 0);
  const std::string referring = R"({"#project":"p1","ev":{"#$node":{"_tableName":"node","id":"d1"}}})";
  constexpr int kReferring = 8;
  for (int i = 0; i < kReferring; ++i) {
    AddJob(testsupport::UrlConfig(endpoint.url("/ref/${ev.#$node.name}")), referring);
  }
  // The referring jobs are in hand (waiting for the token) before the plain ones come.
  ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Handouts().size() >= kReferring; }, seconds(10)));
  constexpr int kPlain = 16;
  for (int i = 0; i < kPlain; ++i) AddJob(testsupport::UrlConfig(endpoint.url("/plain")));
  const bool plain_done = gateway().WaitForCompletions(kPlain, seconds(2));
  const size_t settled_then = gateway().Completions().size() + gateway().Failures().size();
  ASSERT_EQ(kill(redis().pid(), SIGCONT), 0);
  EXPECT_TRUE(plain_done) << gateway().Completions().size() << "\n" << service_->Stderr();
  EXPECT_EQ(settled_then, static_cast<size_t>(kPlain)) << "a job with a reference ended while Redis was stopped";
  EXPECT_TRUE(platform.Requests().empty());

  ASSERT_TRUE(WaitSettled(kPlain + kReferring, seconds(30))) << service_->Stderr();
  size_t referred = 0;
  for (const auto& req : endpoint.Requests()) referred += req.path == "/ref/pump" ? 1 : 0;
  EXPECT_EQ(referred + gateway().Failures().size(), static_cast<size_t>(kReferring));
}

// 4,096 jobs held by an endpoint that never answers: the grace period ends
// them all at once, and the service is gone within it plus 2 s.
TEST_F(LoopsTest, ShutdownWithFourThousandJobsInFlightStaysWithinTheGrace) {
  const std::string endpoint = StartDelayServer(std::chrono::hours(1));
  StartService({{"QUILLON_WORKER_CONCURRENCY", "4096"},
                {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "4096"},
                {"QUILLON_SHUTDOWN_TIMEOUT", "3"}});
  AddJobs(4096, "http://" + endpoint + "/never");
  ASSERT_TRUE(WaitForSockets(4096, seconds(60))) << ProcEntries(service_->pid(), "fd");
  const testsupport::Exit exit = testsupport::SignalAndWait(*service_, SIGTERM, seconds(60));
  EXPECT_EQ(exit.status, 0) << service_->Stderr();
  RecordProperty("exit ms", static_cast<int>(exit.took.count()));
  EXPECT_LE(exit.took, seconds(3 + 2) + testsupport::kTimingSlack);
  EXPECT_THAT(service_->Stderr(), HasSubstr("服务退出"));
  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_TRUE(gateway().Completions().empty());
}

}  // namespace
}  // namespace quillon
