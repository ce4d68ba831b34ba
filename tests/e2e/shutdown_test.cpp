// Faults around the service's lifetime, through the built binary: bounded
// shutdown, a gateway that holds commands or goes away, large and malformed
// batches, a reader of standard error that goes away.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testsupport::CountOf;
using testsupport::UrlConfig;

class ShutdownTest : public testsupport::E2eTest {
 protected:
  void StartServers() override { ASSERT_FALSE(endpoint_.Start()); }

  int64_t AddJob(const std::string& config) { return E2eTest::AddJob(config); }

  // Sends sig and returns how long the service took to exit with status 0
  // (a minute or more when it did not).
  milliseconds ExitAfter(int sig) {
    const testsupport::Exit exit = testsupport::SignalAndWait(*service_, sig, seconds(60));
    EXPECT_EQ(exit.status, 0) << service_->Stderr();
    return exit.status == 0 ? exit.took : seconds(60);
  }

  testsupport::HttpServer endpoint_;
};

// Four jobs without a time limit on an endpoint that never answers hold every
// handler; the grace period or a second signal ends them without failing them.
TEST_F(ShutdownTest, JobsOnANeverAnsweringEndpointAreCancelledAfterGraceOrASecondSignal) {
  endpoint_.SetReply({.delay = std::chrono::hours(1)});
  struct Case {
    const char* name;
    const char* grace;
    bool second_signal;
    milliseconds bound;  // from the signal that should end the wait
  };
  const std::vector<Case> cases = {
      {"grace period runs out", "3", false, seconds(3 + 2)},
      {"second signal", "30", true, seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.Clear();
    StartService({{"QUILLON_SHUTDOWN_TIMEOUT", c.grace}});
    std::vector<int64_t> keys;
    for (int i = 0; i < 4; ++i) keys.push_back(AddJob(UrlConfig(endpoint_.url("/never"), R"(,"timeout":-1)")));
    ASSERT_TRUE(endpoint_.WaitForRequests(4, seconds(10)));
    if (c.second_signal) {
      service_->Signal(SIGTERM);
      ASSERT_TRUE(service_->WaitStderr("接收到信号[terminated]"));
      std::this_thread::sleep_for(seconds(1));  // still draining: the jobs are held
    }
    const milliseconds took = ExitAfter(SIGTERM);
    EXPECT_LE(took, c.bound);
    RecordProperty(std::string(c.name) + " exit ms", static_cast<int>(took.count()));
    const std::string err = service_->Stderr();
    for (int64_t key : keys) EXPECT_THAT(err, HasSubstr(std::to_string(key))) << err;
    EXPECT_THAT(err, HasSubstr("服务退出"));
    // Cancelled jobs are not failed: they return to the engine when their activation times out.
    EXPECT_TRUE(gateway().Failures().empty());
    EXPECT_TRUE(gateway().Completions().empty());
    StopService();
    ASSERT_FALSE(world_.RestartGateway(/*same_port=*/false));
  }
}

TEST_F(ShutdownTest, GatewayHoldingCommandsDoesNotHoldTheExit) {
  gateway().SetHangCommands(true);
  StartService({{"QUILLON_SHUTDOWN_TIMEOUT", "3"}});
  AddJob(UrlConfig(endpoint_.url("/fast")));
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10)));  // arrived, held
  const milliseconds took = ExitAfter(SIGTERM);
  EXPECT_LE(took, seconds(3 + 2));
  RecordProperty("exit ms", static_cast<int>(took.count()));
  EXPECT_THAT(service_->Stderr(), HasSubstr("服务退出"));
}

TEST_F(ShutdownTest, BatchesOverFourMiBAndWithInvalidUtf8AreHandled) {
  StartService();
  const std::string config = UrlConfig(endpoint_.url("/fast"));
  // Five jobs of 1 MiB each: one batch over gRPC's default receive limit.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 5; ++i)
    gateway().AddJob(testsupport::TaskJob(config, R"({"#project":"p1","big":")" + big + R"("})"));
  ASSERT_TRUE(gateway().WaitForCompletions(5, seconds(30))) << service_->Stderr();

  // One job with bytes that are not UTF-8 among good ones: each is settled on its own.
  const int64_t bad = gateway().AddJob(testsupport::TaskJob(config, "{\"#project\":\"p1\",\"v\":\"\xff\xfe\"}"));
  for (int i = 0; i < 2; ++i) AddJob(config);
  ASSERT_TRUE(WaitSettled(8, seconds(30))) << service_->Stderr();
  EXPECT_EQ(gateway().OpenJobs(), 0u);
  bool settled = false;
  for (const auto& c : gateway().Completions()) settled |= c.jobkey() == bad;
  for (const auto& f : gateway().Failures()) settled |= f.jobkey() == bad;
  EXPECT_TRUE(settled);
  EXPECT_THAT(service_->Stderr(), testing::Not(HasSubstr("Failed to activate jobs")));
}

// The service's standard error is a pipe whose reader is gone: writes fail
// with EPIPE, and the service goes on working.
TEST_F(ShutdownTest, SurvivesAClosedStandardError) {
  const std::string path = world_.WriteConfig();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(QUILLON_BINARY, QUILLON_BINARY, "-c", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[256];
  ASSERT_GT(::read(fds[0], buf, sizeof buf), 0);  // the start-up line
  ::close(fds[0]);
  // Every activation failure and every job failure is a line on stderr now.
  gateway().SetActivateStatus(grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  ASSERT_TRUE(gateway().WaitForActivations(3, seconds(10)));
  gateway().SetActivateStatus(grpc::Status::OK);
  AddJob(R"({"other":"x"})");  // fails: logged
  AddJob(UrlConfig(endpoint_.url("/fast")));
  EXPECT_TRUE(gateway().WaitForCompletions(1, seconds(15)));
  EXPECT_TRUE(gateway().WaitForFailures(1, seconds(15)));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the service ended";
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A gateway that is down for a minute: few lines, and work resumes promptly.
TEST_F(ShutdownTest, MinuteLongGatewayOutage) {
  StartService();
  AddJob(UrlConfig(endpoint_.url("/fast")));
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10)));
  world_.StopGateway();
  std::this_thread::sleep_for(seconds(60));
  const size_t lines = CountOf(service_->Stderr(), "Failed to activate jobs for worker");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 20u) << service_->Stderr();
  RecordProperty("failure lines", static_cast<int>(lines));

  ASSERT_FALSE(world_.RestartGateway());
  const auto back = steady_clock::now();
  AddJob(UrlConfig(endpoint_.url("/fast")));
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(30)));
  const auto resumed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - back);
  EXPECT_LE(resumed, seconds(6)) << service_->Stderr();
  RecordProperty("resumed ms", static_cast<int>(resumed.count()));
  EXPECT_EQ(ExitAfter(SIGTERM) < seconds(60), true);
}

}  // namespace
}  // namespace quillon
