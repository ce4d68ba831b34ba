// The world of a black-box test of the built service: a real redis-server, the
// gateway double, a private directory with the configuration file, and the
// service binary started as a child process.
//
// The pieces are small and composable: free functions build jobs and count
// log lines; ServiceWorld starts Redis and the gateway, writes the
// configuration and launches the service; E2eTest is a GoogleTest fixture
// around one ServiceWorld for the suites that need nothing else. Endpoints
// (HttpServer, StreamServer) stay in the suites: each needs its own kind.
//
//   class MyTest : public quillon::testsupport::E2eTest {};
//   TEST_F(MyTest, CompletesAJob) {
//     StartService();
//     AddJob(UrlConfig(endpoint.url("/x")));
//     ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10))) << service().Stderr();
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/common/error.h"
#include "tests/support/process.h"
#include "tests/support/redis_fixture.h"
#include "tools/gateway/gateway_double.h"

namespace quillon::testsupport {

// The job type the configuration file names, and the variables of a job of project p1.
inline constexpr char kJobType[] = "http-task";
inline constexpr char kProjectVariables[] = R"({"#project":"p1"})";
// The service's start-up line.
inline constexpr char kStartedLine[] = "服务启动";

// A job of the service's type (process "proc", element "Task_1") whose custom
// headers are the JSON text `headers`.
gateway_protocol::ActivatedJob JobWithHeaders(const std::string& headers,
                                              const std::string& variables = kProjectVariables, int retries = 3);
// A job whose custom header "config" is the text `config`.
gateway_protocol::ActivatedJob TaskJob(const std::string& config, const std::string& variables = kProjectVariables,
                                       int retries = 3);
// The text of a task configuration: {"url":"<url>"<members>}, where members
// (if any) starts with a comma.
std::string UrlConfig(const std::string& url, const std::string& members = "");

// How often `what` occurs in text (without overlaps).
size_t CountOf(const std::string& text, const std::string& what);
// The lines of text that contain `what`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what);
// The value of one sample line ("name{labels} value") of a metrics
// exposition; -1 when absent.
double Sample(const std::string& exposition, const std::string& series);
// The failure reported for a job, or nullptr.
const gateway_protocol::FailJobRequest* FailureOf(const std::vector<gateway_protocol::FailJobRequest>& failures,
                                                  int64_t key);

// Polls pred every 50 ms until it holds; false when it still fails after timeout.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// A loopback port that was free a moment ago.
int FreePort();

// How a process ended after a signal: its status as Process::Wait gives it,
// and the time from the signal to its end.
struct Exit {
  int status = -1;
  std::chrono::milliseconds took{0};
};
Exit SignalAndWait(Process& process, int sig, std::chrono::milliseconds timeout);

// The configuration file's text.
struct ServiceConfig {
  std::string gateway;            // host:port
  std::string redis;              // host:port
  std::string run_mode = "test";  // empty: no RunMode line
  int log_level = 4;              // 6: debug lines too
  std::string extra;              // further YAML, appended
};
std::string ConfigText(const ServiceConfig& config);

// A private directory under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  Error Create(const std::string& prefix = "quillon-e2e");
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Redis, the gateway double and a directory for one or more service processes.
class ServiceWorld {
 public:
  struct Options {
    std::string run_mode = "test";  // see ServiceConfig
    int log_level = 4;
  };

  ServiceWorld() = default;
  explicit ServiceWorld(Options options) : options_(std::move(options)) {}
  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;

  // Starts redis-server and the gateway double and creates the directory.
  Error Start();

  // What the next WriteConfig writes.
  Options& options() { return options_; }
  RedisServer& redis() { return redis_; }
  gatewaydouble::GatewayDouble& gateway() { return *gateway_; }
  const std::string& dir() const { return dir_.path(); }

  // Stops the gateway (its records stay readable until the next restart).
  void StopGateway();
  // A fresh gateway double, on the port of the last one or on a new port.
  Error RestartGateway(bool same_port = true);

  // Writes dir()/config.yaml for this world's gateway and Redis (or the
  // addresses given) and returns its path.
  std::string WriteConfig(const std::string& extra = "");
  std::string WriteConfig(const std::string& redis_addr, const std::string& gateway_addr,
                          const std::string& extra = "");
  // Starts the binary with `-c config` (empty: WriteConfig()) in dir() and
  // the environment env; does not wait for it.
  std::unique_ptr<Process> Launch(const std::map<std::string, std::string>& env = {}, std::string config = "");

  // Stores a bearer token for a project in Redis, valid until 2100.
  Error StoreToken(const std::string& project, const std::string& access_token);

  // Adds a task job; returns its key.
  int64_t AddJob(const std::string& config, const std::string& variables = kProjectVariables, int retries = 3);
  // Waits until completions, failures and thrown errors together reach n.
  bool WaitSettled(size_t n, std::chrono::milliseconds timeout);

 private:
  Options options_;
  RedisServer redis_;
  std::unique_ptr<gatewaydouble::GatewayDouble> gateway_;
  int gateway_port_ = 0;
  TempDir dir_;
};

// A test fixture with one ServiceWorld started in SetUp and (at most) one
// service process, killed in TearDown.
class E2eTest : public ::testing::Test {
 protected:
  E2eTest() = default;
  explicit E2eTest(ServiceWorld::Options options) : world_(std::move(options)) {}

  // Starts the world, then the suite's own servers.
  void SetUp() override;
  void TearDown() override;
  // The suite's endpoints; runs after the world has started.
  virtual void StartServers() {}

  RedisServer& redis() { return world_.redis(); }
  gatewaydouble::GatewayDouble& gateway() { return world_.gateway(); }
  const std::string& dir() const { return world_.dir(); }
  Process& service() { return *service_; }

  // Writes the configuration with `extra` appended, starts the service with
  // env and fails the test unless it starts.
  void StartService(const std::map<std::string, std::string>& env = {}, const std::string& extra = "");
  // Kills the service, if any.
  void StopService() { service_.reset(); }
  int64_t AddJob(const std::string& config, const std::string& variables = kProjectVariables, int retries = 3) {
    return world_.AddJob(config, variables, retries);
  }
  bool WaitSettled(size_t n, std::chrono::milliseconds timeout) { return world_.WaitSettled(n, timeout); }

  ServiceWorld world_;
  std::unique_ptr<Process> service_;
};

}  // namespace quillon::testsupport
