/*
 * Helpers for black-box tests of the service binary. Free functions build gateway jobs, search log
 * and metrics text, poll for conditions and write the YAML configuration. ServiceWorld starts
 * redis-server first, then the gateway double, then the temporary directory. After that it writes
 * config.yaml there and launches the binary with it. E2eTest runs ServiceWorld::Start in SetUp,
 * then the suite's StartServers hook, and drops the service process in TearDown.
 */
#include "tests/support/e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "lib/json/json.h"

namespace quillon::testsupport {

// Every job gets the fixed type kJobType, so the service configured by ConfigText picks it up.
gateway_protocol::ActivatedJob JobWithHeaders(const std::string& headers, const std::string& variables, int retries) {
  gateway_protocol::ActivatedJob job;
  job.set_type(kJobType);
  job.set_bpmnprocessid("proc");
  job.set_elementid("Task_1");
  job.set_customheaders(headers);
  job.set_variables(variables);
  job.set_retries(retries);
  return job;
}

// The config text is wrapped as the string value of the "config" member, and that object is
// serialized as the job's custom headers.
gateway_protocol::ActivatedJob TaskJob(const std::string& config, const std::string& variables, int retries) {
  json::Object headers;
  headers.emplace("config", config);
  return JobWithHeaders(*json::Marshal(json::Value(std::move(headers))), variables, retries);
}

std::string UrlConfig(const std::string& url, const std::string& members) {
  return R"({"url":")" + url + "\"" + members + "}";
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes after the end of the previous match, so matches never overlap: "aa" occurs
  // twice in "aaaa", not three times.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

double Sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // A line matches only when it starts with the full series text followed directly by a space.
    // So series "x" does not match "x_total 3" or "x{a=\"b\"} 3", and "x 3" yields 3.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

const gateway_protocol::FailJobRequest* FailureOf(const std::vector<gateway_protocol::FailJobRequest>& failures,
                                                  int64_t key) {
  for (const auto& f : failures) {
    if (f.jobkey() == key) return &f;
  }
  return nullptr;
}

// The deadline is fixed on a steady clock before the first check, so changes to the wall clock do
// not stretch or shorten the wait.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The predicate is checked once more after the deadline, so a condition that became true during
  // the last sleep still counts.
  return pred();
}

// The kernel picks the port because sin_port is left at zero when binding. The socket is closed
// again before returning, so another process may take the port before the caller binds it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Exit SignalAndWait(Process& process, int sig, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  process.Signal(sig);
  Exit exit;
  exit.status = process.Wait(timeout);
  // The elapsed time includes sending the signal and the whole Wait, including a Wait that ends at
  // the timeout.
  exit.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return exit;
}

std::string ConfigText(const ServiceConfig& config) {
  std::string text;
  if (!config.run_mode.empty()) text += "RunMode: " + config.run_mode + "\n";
  // The fixed part names the gateway and one Redis address. The text of config.extra comes after
  // it as it stands, so it must be valid YAML at the top level.
  text += "FlowTypeName: " + std::string(kJobType) + "\nLog:\n  Level: " + std::to_string(config.log_level) +
          "\nZeebe:\n  GatewayAddress: " + config.gateway +
          "\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - " + config.redis + "\n";
  return text + config.extra;
}

TempDir::~TempDir() {
  // An empty path means Create never succeeded, so there is nothing to remove. Errors from the
  // removal are ignored.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Error TempDir::Create(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the buffer in place with a unique suffix, so the
  // changed template becomes the path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
  return {};
}

Error ServiceWorld::Start() {
  // Each step returns its error at once, so a failed Redis start leaves the gateway and the
  // directory unmade.
  if (redis_.Start()) return Wrap("redis", redis_.last_error());
  gateway_ = std::make_unique<gatewaydouble::GatewayDouble>();
  if (Error err = gateway_->Start()) return Wrap("gateway", err);
  gateway_port_ = gateway_->port();
  return dir_.Create();
}

void ServiceWorld::StopGateway() { gateway_->Stop(); }

Error ServiceWorld::RestartGateway(bool same_port) {
  // The old double is stopped before the new one is constructed, so the port it held is free when
  // the new one binds to the same port.
  gateway_->Stop();
  gatewaydouble::Options opts;
  if (same_port) opts.port = gateway_port_;
  gateway_ = std::make_unique<gatewaydouble::GatewayDouble>(opts);
  if (Error err = gateway_->Start()) return Wrap("gateway", err);
  gateway_port_ = gateway_->port();
  return {};
}

std::string ServiceWorld::WriteConfig(const std::string& extra) {
  return WriteConfig(redis_.addr(), gateway_->address(), extra);
}

std::string ServiceWorld::WriteConfig(const std::string& redis_addr, const std::string& gateway_addr,
                                      const std::string& extra) {
  // Written aside and renamed: a service started earlier may be reading the file.
  const std::string path = dir() + "/config.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(path + ".new") << ConfigText({.gateway = gateway_addr,
                                              .redis = redis_addr,
                                              .run_mode = options_.run_mode,
                                              .log_level = options_.log_level,
                                              .extra = extra});
  std::filesystem::rename(path + ".new", path);
  return path;
}

std::unique_ptr<Process> ServiceWorld::Launch(const std::map<std::string, std::string>& env, std::string config) {
  // An empty config argument means the default file for this world's own Redis and gateway.
  if (config.empty()) config = WriteConfig();
  return std::make_unique<Process>(QUILLON_BINARY, Process::Options{.args = {"-c", config}, .cwd = dir(), .env = env});
}

Error ServiceWorld::StoreToken(const std::string& project, const std::string& access_token) {
  auto reply =
      redis_.Command({"HSET", "authToken", project,
                      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + access_token + R"("})"});
  return reply.error();
}

int64_t ServiceWorld::AddJob(const std::string& config, const std::string& variables, int retries) {
  return gateway_->AddJob(TaskJob(config, variables, retries));
}

bool ServiceWorld::WaitSettled(size_t n, std::chrono::milliseconds timeout) {
  // All three kinds of outcome are counted, so a job counts as settled however the service ended
  // it.
  return gateway_->WaitUntil(
      [&] { return gateway_->Completions().size() + gateway_->Failures().size() + gateway_->Throws().size() >= n; },
      timeout);
}

void E2eTest::SetUp() {
  Error err = world_.Start();
  // A failed ASSERT returns from SetUp, so StartServers does not run when the world could not
  // start.
  ASSERT_FALSE(err) << err.message();
  StartServers();
}

// Destroying the Process ends the service before the world's servers are torn down with the
// fixture.
void E2eTest::TearDown() { service_.reset(); }

void E2eTest::StartService(const std::map<std::string, std::string>& env, const std::string& extra) {
  service_ = world_.Launch(env, world_.WriteConfig(extra));
  // The service counts as started only once kStartedLine appears on its stderr. Otherwise the test
  // fails and prints that stderr.
  ASSERT_TRUE(service_->WaitStderr(kStartedLine)) << service_->Stderr();
}

}  // namespace quillon::testsupport
