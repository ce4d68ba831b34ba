// Monitoring through the built binary: counters against jobs of known
// outcomes, readiness against a gateway and a Redis that go away and come
// back, the drain, the per-job log line and the start-up refusals.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillon/revision.h"
#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"
#include "tests/support/tcp_client.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Sample;
using testsupport::UrlConfig;
using testsupport::WaitFor;

class MetricsTest : public testsupport::E2eTest {
 protected:
  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    port_ = testsupport::FreePort();
  }

  void StartService(std::map<std::string, std::string> env, const std::string& extra = "") {
    env.emplace("QUILLON_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_));
    E2eTest::StartService(env, extra);
  }

  // Jobs of one process instance.
  gateway_protocol::ActivatedJob Job(const std::string& headers, const std::string& variables) {
    auto job = testsupport::JobWithHeaders(headers, variables);
    job.set_processinstancekey(4242);
    return job;
  }
  // A job whose custom header "config" is config.
  int64_t AddJob(const std::string& config, const std::string& variables = testsupport::kProjectVariables) {
    auto job = testsupport::TaskJob(config, variables);
    job.set_processinstancekey(4242);
    return gateway().AddJob(std::move(job));
  }
  std::string To(const std::string& path) { return testsupport::UrlConfig(endpoint_.url(path)); }

  httplib::Result Get(const std::string& path) {
    httplib::Client http("127.0.0.1", port_);
    http.set_connection_timeout(2);
    http.set_read_timeout(5);
    return http.Get(path.c_str());
  }
  std::string Scrape() {
    auto res = Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
  }
  // Waits until /readyz answers status with a body that starts with prefix.
  bool WaitReady(int status, const std::string& prefix, milliseconds timeout) {
    return WaitFor(
        [&] {
          auto res = Get("/readyz");
          last_readyz_ = res ? std::to_string(res->status) + " " + res->body : "no answer";
          return res && res->status == status && res->body.rfind(prefix, 0) == 0;
        },
        timeout);
  }

  testsupport::HttpServer endpoint_;
  int port_ = 0;
  const double test_start_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string last_readyz_;
};

TEST_F(MetricsTest, CountersMatchJobsOfKnownOutcomes) {
  testsupport::HttpServer platform;
  ASSERT_FALSE(platform.Start());
  platform.SetHandler([](const testsupport::RecordedRequest& req) {
    if (req.Header("X-Request-Project") == "p2") return testsupport::Reply{.status = 500, .body = "down"};
    return testsupport::Reply{.content_type = "application/json",
                              .body = R"([{"uid":"maxTemp","type":"number","value":80}])"};
  });
  for (const char* project : {"p1", "p2"}) ASSERT_FALSE(world_.StoreToken(project, "tok"));
  endpoint_.SetReply("POST", "/missing", {.status = 404});
  endpoint_.SetReply("POST", "/broken", {.status = 503});
  StartService({{"QUILLON_JOB_LOG", "true"}}, "API:\n  Host: " + platform.host() + "\n");

  const std::string secret = R"({"#project":"p1","password":"s3cr3t-value"})";
  std::vector<int64_t> ok_keys;
  for (int i = 0; i < 3; ++i) ok_keys.push_back(AddJob(To("/ok"), secret));
  const int64_t not_found = AddJob(To("/missing"));
  AddJob(To("/broken"));
  const int64_t unreachable = AddJob(R"({"url":"http://127.0.0.1:1/"})");
  gateway().AddJob(Job(R"({"config":1})", R"({"#project":"p1"})"));     // headers
  gateway().AddJob(Job(R"({"other":"x"})", R"({"#project":"p1"})"));    // config
  gateway().AddJob(Job(R"({"config":"{}"})", R"([1])"));                // variables
  gateway().AddJob(Job(R"({"config":"{}"})", R"({"#Project":"p1"})"));  // project
  AddJob("url=x");                                                      // config_decode
  AddJob(R"({"url":"${size}"})");                                       // references
  AddJob("null");                                                       // task, nothing sent
  const std::string lookup = UrlConfig(endpoint_.url("/ok"), R"(,"template":"${#$systemVariable.maxTemp}")");
  AddJob(lookup);
  AddJob(lookup);
  AddJob(lookup, R"({"#project":"p2"})");  // references: the platform answers 500
  ASSERT_TRUE(WaitSettled(16, seconds(30))) << service_->Stderr();

  // A completion the gateway refuses, then a failure it refuses.
  gateway().SetCompleteStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  AddJob(To("/ok"));
  ASSERT_TRUE(gateway().WaitForFailures(10, seconds(15)));
  gateway().SetCompleteStatus(grpc::Status::OK);
  gateway().SetFailStatus(grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  gateway().AddJob(Job(R"({"other":"x"})", R"({"#project":"p1"})"));
  ASSERT_TRUE(gateway().WaitForFailures(11, seconds(15)));

  const std::map<std::string, double> want = {
      {R"(quillon_jobs_activated_total{via="poll"})", 18},
      {R"(quillon_jobs_activated_total{via="stream"})", 0},
      {"quillon_worker_stream_open", 0},
      {"quillon_jobs_completed_total", 7},
      {R"(quillon_jobs_failed_total{stage="headers"})", 1},
      {R"(quillon_jobs_failed_total{stage="config"})", 2},
      {R"(quillon_jobs_failed_total{stage="variables"})", 1},
      {R"(quillon_jobs_failed_total{stage="project"})", 1},
      {R"(quillon_jobs_failed_total{stage="config_decode"})", 1},
      {R"(quillon_jobs_failed_total{stage="references"})", 2},
      {R"(quillon_jobs_failed_total{stage="task"})", 2},
      {R"(quillon_jobs_failed_total{stage="complete"})", 1},
      {R"(quillon_jobs_failed_total{stage="interrupted"})", 0},
      {R"(quillon_jobs_failed_total{stage="expired"})", 0},
      {R"(quillon_job_commands_failed_total{command="complete"})", 1},
      {R"(quillon_job_commands_failed_total{command="fail"})", 1},
      {"quillon_jobs_in_hand", 0},
      {"quillon_job_duration_seconds_count", 18},
      {"quillon_http_task_duration_seconds_count", 9},
      {R"(quillon_http_task_responses_total{class="2xx"})", 6},
      {R"(quillon_http_task_responses_total{class="4xx"})", 1},
      {R"(quillon_http_task_responses_total{class="5xx"})", 1},
      {R"(quillon_http_task_responses_total{class="error"})", 1},
      {R"(quillon_platform_requests_total{service="core",outcome="ok"})", 2},
      {R"(quillon_platform_requests_total{service="core",outcome="error"})", 1},
      {R"(quillon_token_lookups_total{source="redis"})", 2},
      {R"(quillon_token_lookups_total{source="cache"})", 1},
      {"quillon_redis_errors_total", 0},
      {"quillon_activation_failures_total", 0},
      {"quillon_activation_backoff_seconds", 0},
      {"quillon_worker_max_jobs_active", 32},
      {"quillon_worker_concurrency", 4},
      {R"(quillon_build_info{version="v3.0.2",revision=")" + std::string(kRevision) + "\"}", 1},
  };
  std::string scrape;
  // The last job's report reaches the counters just after the gateway saw
  // it, one series after another, and a scrape is no snapshot: the job
  // leaves the hand after all of them, and a scrape begun after that sees
  // them all.
  WaitFor(
      [&] {
        scrape = Scrape();
        return Sample(scrape, R"(quillon_job_commands_failed_total{command="fail"})") == 1 &&
               Sample(scrape, "quillon_job_duration_seconds_count") == 18 &&
               Sample(scrape, "quillon_jobs_in_hand") == 0;
      },
      seconds(10));
  scrape = Scrape();
  for (const auto& [series, value] : want) EXPECT_EQ(Sample(scrape, series), value) << series << "\n" << scrape;
  // The commit id given at build time, or "unknown".
  EXPECT_THAT(std::string(kRevision), testing::MatchesRegex("[0-9a-f]{40}|unknown"));
  // Jobs came, so an activation succeeded, at a time between this test's start and now.
  const double last_ok = Sample(scrape, "quillon_last_successful_activation_timestamp_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(last_ok, test_start_);
  EXPECT_LE(last_ok, now);
  for (const char* process :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_GT(Sample(scrape, process), 0) << process;
  }

  // A real client's view of the format.
  const std::string file = dir() + "/scrape.txt";
  std::ofstream(file) << scrape;
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // One line per finished job, with keys and figures but no variable values.
  const std::string err = service_->Stderr();
  const std::vector<std::string> lines = testsupport::LinesWith(err, "job finished");
  EXPECT_EQ(lines.size(), 18u) << err;
  auto line_of = [&](int64_t key) {
    for (const auto& l : lines) {
      if (l.find("job_key=" + std::to_string(key) + " ") != std::string::npos) return l;
    }
    return std::string();
  };
  const std::string ok_line = line_of(ok_keys[0]);
  for (const char* field : {"bpmn_process_id=proc", "element_id=Task_1", "process_instance_key=4242",
                            "outcome=completed", "http_status=200", "duration_ms="}) {
    EXPECT_THAT(ok_line, HasSubstr(field)) << ok_line;
  }
  EXPECT_THAT(ok_line, testing::Not(HasSubstr("stage=")));
  EXPECT_THAT(line_of(not_found), HasSubstr("http_status=404"));
  const std::string failed_line = line_of(unreachable);
  EXPECT_THAT(failed_line, HasSubstr("outcome=failed"));
  EXPECT_THAT(failed_line, HasSubstr("stage=task"));
  EXPECT_THAT(failed_line, testing::Not(HasSubstr("http_status")));
  EXPECT_THAT(err, testing::Not(HasSubstr("s3cr3t-value")));
}

TEST_F(MetricsTest, ReadinessFollowsGatewayRedisAndTheDrain) {
  endpoint_.SetReply("POST", "/slow", {.delay = seconds(4)});
  StartService({});
  AddJob(To("/fast"));  // the first activation returns at once
  ASSERT_TRUE(WaitReady(200, "ok", seconds(15))) << last_readyz_ << service_->Stderr();

  // The gateway goes away, and comes back on the same port.
  world_.StopGateway();
  EXPECT_TRUE(WaitReady(503, "gateway: ", seconds(15))) << last_readyz_;
  EXPECT_EQ(Get("/healthz")->status, 200);
  ASSERT_FALSE(world_.RestartGateway());
  AddJob(To("/fast"));
  EXPECT_TRUE(WaitReady(200, "ok", seconds(30))) << last_readyz_;
  const std::string scrape = Scrape();
  EXPECT_GT(Sample(scrape, "quillon_activation_failures_total"), 0);
  EXPECT_EQ(Sample(scrape, "quillon_activation_backoff_seconds"), 0);

  // Redis goes away and comes back.
  redis().Stop();
  EXPECT_TRUE(WaitReady(503, "redis: ", seconds(10))) << last_readyz_;
  ASSERT_FALSE(redis().Restart());
  EXPECT_TRUE(WaitReady(200, "ok", seconds(10))) << last_readyz_;

  // A job in hand holds the drain: meanwhile the service says it is stopping.
  AddJob(To("/slow"));
  ASSERT_TRUE(endpoint_.WaitForRequests(3, seconds(10)));
  EXPECT_EQ(Sample(Scrape(), "quillon_jobs_in_hand"), 1);
  service_->Signal(SIGTERM);
  EXPECT_TRUE(WaitReady(503, "stopping", seconds(3))) << last_readyz_;
  EXPECT_EQ(Get("/healthz")->status, 200);
  EXPECT_EQ(service_->Wait(seconds(20)), 0) << service_->Stderr();
  EXPECT_TRUE(gateway().WaitForCompletions(2, seconds(1)));
  EXPECT_FALSE(Get("/healthz"));
}

// Clients that would each take a listener down that trusts its peers: idle
// connections beyond the descriptor limit, slow heads that would hold every
// handler, and a request line without end. The service stays up, /healthz
// and /metrics answer within a second throughout, and jobs keep completing.
TEST_F(MetricsTest, ListenerOutlastsIdleSlowAndEndlessClients) {
  constexpr int kMaxConnections = 32;
  StartService({{"QUILLON_METRICS_MAX_CONNECTIONS", std::to_string(kMaxConnections)},
                {"QUILLON_METRICS_READ_TIMEOUT", "1000"},
                {"QUILLON_METRICS_HEAD_TIMEOUT", "2000"}});
  ASSERT_TRUE(service_->WaitStderr("监控服务监听")) << service_->Stderr();
  // A descriptor limit the idle connections below would pass many times over.
  constexpr rlim_t kFdLimit = 256;
  const rlimit limit{kFdLimit, kFdLimit};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::vector<std::string> probe_failures;  // written by the probe thread until done
  std::vector<std::thread> threads;         // joined on every way out
  struct Joiner {
    std::atomic<bool>* done;
    std::vector<std::thread>* threads;
    ~Joiner() {
      *done = true;
      for (auto& t : *threads) t.join();
    }
  } joiner{&done, &threads};
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const char* path = i % 2 == 0 ? "/healthz" : "/metrics";
      const auto start = std::chrono::steady_clock::now();
      testsupport::TcpClient probe;
      std::string answer;
      if (probe.Connect(port_, seconds(1))) {
        probe.Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        answer = probe.ReadAnswer(seconds(1));
      }
      const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || took >= seconds(1)) {
        probe_failures.push_back(std::string(path) + " after " + std::to_string(took.count()) +
                                 " ms: " + answer.substr(0, 40));
      }
      ++probes;
      std::this_thread::sleep_for(milliseconds(100));  // a probe's period, not a wait for a condition
    }
  });

  // Idle connections, far more than the descriptor limit. A listener that
  // keeps them all runs out of descriptors and stops accepting.
  std::vector<testsupport::TcpClient> idle(2 * kFdLimit);
  size_t idle_refused = 0;
  for (auto& c : idle) {
    if (!c.Connect(port_, milliseconds(500)) && ++idle_refused == 3) break;
  }

  // Two heads that come one byte every half second (newer than the idle
  // connections, so not displaced by the probes): the head bound ends them.
  std::atomic<int> slow_cut{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      testsupport::TcpClient c;
      if (!c.Connect(port_)) return;
      std::string text;
      for (char byte : std::string("GET /metrics HTTP/1.1\r\nX-Slow: yes\r\n\r\n")) {
        if (c.WaitClosed(milliseconds(500), &text)) break;
        c.Send(std::string(1, byte));
      }
      if (c.WaitClosed(seconds(3), &text) && text.rfind("HTTP/1.1 408 ", 0) == 0) ++slow_cut;
    });
  }

  // A request line that never ends: cut at the head bound, not read on.
  testsupport::TcpClient endless;
  const std::string piece(64 * 1024, 'a');
  uint64_t sent = 0;
  for (bool ok = endless.Connect(port_, seconds(1)) && endless.Send("GET /"); ok && sent < (uint64_t{256} << 20);
       sent += piece.size()) {
    ok = endless.Send(piece);
  }

  std::vector<int64_t> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(AddJob(To("/during")));
  EXPECT_TRUE(gateway().WaitForCompletions(keys.size(), seconds(20))) << service_->Stderr();
  WaitFor([&] { return probes >= 40 && slow_cut == 2; }, seconds(10));
  done = true;
  for (auto& t : threads) t.join();
  threads.clear();

  EXPECT_EQ(idle_refused, 0u);
  EXPECT_THAT(probe_failures, testing::IsEmpty());
  EXPECT_GE(probes, 40);
  EXPECT_EQ(slow_cut, 2);
  EXPECT_LT(sent, uint64_t{16} << 20) << "the endless request line was read on";
  EXPECT_TRUE(gateway().Failures().empty());
  const std::string scrape = Scrape();
  EXPECT_LT(Sample(scrape, "process_open_fds"), kFdLimit - kMaxConnections) << scrape;
  EXPECT_EQ(::kill(service_->pid(), 0), 0) << service_->Stderr();
}

TEST_F(MetricsTest, StartIsRefusedForABadSettingOrATakenAddress) {
  const int taken_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken_fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"taken address", {{"QUILLON_METRICS_ADDR", taken}}, "QUILLON_METRICS_ADDR: cannot listen on " + taken},
      {"no port", {{"QUILLON_METRICS_ADDR", "127.0.0.1"}}, "QUILLON_METRICS_ADDR: want host:port"},
      {"bad job log", {{"QUILLON_JOB_LOG", "yes"}}, "QUILLON_JOB_LOG must be true or false"},
      {"no connections",
       {{"QUILLON_METRICS_MAX_CONNECTIONS", "0"}},
       "QUILLON_METRICS_MAX_CONNECTIONS must be a whole number of connections from 1 to 1024"},
      {"read timeout in seconds",
       {{"QUILLON_METRICS_READ_TIMEOUT", "5s"}},
       "QUILLON_METRICS_READ_TIMEOUT must be a whole number of milliseconds"},
      {"head timeout too long",
       {{"QUILLON_METRICS_HEAD_TIMEOUT", "3600001"}},
       "QUILLON_METRICS_HEAD_TIMEOUT must be a whole number of milliseconds from 1 to 3600000"},
  };
  const std::string path = world_.WriteConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = world_.Launch(c.env, path);
    EXPECT_EQ(service->Wait(seconds(15)), 1);
    EXPECT_THAT(service->Stderr(), HasSubstr(c.message));
  }
  ::close(taken_fd);
}

}  // namespace
}  // namespace quillon
