/*
 * Tests the metrics library and the monitoring files shipped with it. The registry is checked for
 * its text exposition and for updates racing a scraper; value formatting, process figures and
 * listen-address parsing are checked case by case. The HTTP server is driven by raw TCP clients
 * and an httplib client, covering its routes and methods, readiness and stopping, and its bounds
 * on slow, oversized or excess connections. Finally promtool validates the alert rules and config
 * and runs the rule tests, and the Grafana dashboard is parsed as JSON and searched for the key
 * metric names.
 */
#include "lib/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/value.h"
#include "lib/metrics/process.h"
#include "lib/metrics/server.h"
#include "tests/support/tcp_client.h"

namespace quillon::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;

// Falls back to the working directory when QUILLON_SOURCE_DIR is unset, so the promtool and
// dashboard tests find etc/ and tests/ relative to it.
std::string SourceDir() {
  const char* dir = std::getenv("QUILLON_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs a shell command, feeding it input; returns its exit status and output.
int RunCommand(const std::string& command, const std::string& input, std::string* output) {
  // mkstemp rewrites the trailing XXXXXX in place with a unique suffix, so the template must be a
  // writable array, not a string literal.
  char path[] = "/tmp/quillon-metrics-in.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  [[maybe_unused]] ssize_t n = ::write(fd, input.data(), input.size());
  ::close(fd);
  // The input reaches the command as stdin from the temporary file, and stderr is merged into
  // stdout so a failing command's messages end up in the assertion output.
  FILE* p = ::popen((command + " < " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, got);
  // pclose returns a wait status, not an exit code; a command ended by a signal is reported as -1,
  // the same value as a failed mkstemp.
  const int status = ::pclose(p);
  std::remove(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RegistryTest, ExposesEveryTypeInTheTextFormat) {
  Registry r;
  auto& jobs = r.AddCounter("t_jobs_total", "Jobs.\nSecond line with a \\ backslash.", {"stage"});
  jobs.With({"task"}).Inc(3);
  jobs.With({"a\"b\\c\nd"}).Inc();
  r.AddGauge("t_in_hand", "In hand.").With().Set(2.5);
  auto& h = r.AddHistogram("t_duration_seconds", "Durations.", {}, {0.1, 1});
  for (double v : {0.05, 0.1, 0.5, 7.0}) h.With().Observe(v);

  // Help text escapes newline and backslash, and label values also escape the double quote. The
  // series are listed by label value, so the quoted one comes before "task" even though it was
  // added second. Buckets are cumulative: 0.05 and 0.1 fall in le=0.1 (2), 0.5 adds to le=1 (3),
  // 7.0 only reaches +Inf (4). The sum is 0.05+0.1+0.5+7.0 = 7.65.
  EXPECT_EQ(r.Expose(),
            "# HELP t_jobs_total Jobs.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE t_jobs_total counter\n"
            "t_jobs_total{stage=\"a\\\"b\\\\c\\nd\"} 1\n"
            "t_jobs_total{stage=\"task\"} 3\n"
            "# HELP t_in_hand In hand.\n"
            "# TYPE t_in_hand gauge\n"
            "t_in_hand 2.5\n"
            "# HELP t_duration_seconds Durations.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{le=\"0.1\"} 2\n"
            "t_duration_seconds_bucket{le=\"1\"} 3\n"
            "t_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_duration_seconds_sum 7.65\n"
            "t_duration_seconds_count 4\n");
}

TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  Counter& c = r.AddCounter("t_total", "t").With();
  Histogram& h = r.AddHistogram("t_seconds", "t").With();
  std::vector<std::thread> threads;
  std::atomic<bool> scraping{true};
  // Scrapes in a tight loop while the writers run, so Expose reads counters and buckets that are
  // being updated at the same time.
  std::thread scraper([&] {
    while (scraping) (void)r.Expose();
  });
  // Four threads of 10000 updates each give the expected 40000 for the counter, the histogram
  // count and the +Inf bucket.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(0.001 * (i % 100));
      }
    });
  }
  for (auto& t : threads) t.join();
  scraping = false;
  scraper.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.Read().count, 40000u);
  EXPECT_THAT(r.Expose(), HasSubstr("t_seconds_bucket{le=\"+Inf\"} 40000\n"));
}

TEST(FormatTest, Values) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(0.005), "0.005");
  // Large magnitudes switch to exponent form, and infinities and NaN use the text format's
  // spellings rather than printf's inf/nan.
  EXPECT_EQ(FormatValue(1e21), "1e+21");
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

TEST(ProcessTest, FiguresOfThisProcess) {
  const ProcessStats s = ReadProcessStats();
  // Every field is optional; all are asserted present before any of them is dereferenced below.
  ASSERT_TRUE(s.cpu_seconds && s.resident_bytes && s.virtual_bytes && s.open_fds && s.max_fds && s.start_time_seconds);
  EXPECT_GE(*s.cpu_seconds, 0);
  EXPECT_GT(*s.resident_bytes, 1 << 20);
  EXPECT_GE(*s.virtual_bytes, *s.resident_bytes);
  EXPECT_GE(*s.open_fds, 3);  // the standard streams
  EXPECT_GE(*s.max_fds, *s.open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*s.start_time_seconds, now + 1);
  // Assumes the test process started less than an hour ago.
  EXPECT_GT(*s.start_time_seconds, now - 3600);
}

TEST(ListenAddressTest, Parse) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: an error
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {":9464", "0.0.0.0", 9464},
      {"[::1]:80", "::1", 80},
      {"localhost:0", "localhost", 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:99999999999", nullptr, 0},
      {"::1:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseListenAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ServerTest, RoutesMethodsReadinessAndBindFailure) {
  std::atomic<bool> ready{false};
  // The third function is the readiness check: an empty string means ready, and any other text is
  // the reason for not being ready.
  auto server = Server::Listen({{"127.0.0.1", 0},
                                [] { return std::string("t_total 1\n"); },
                                [&] { return ready ? std::string() : std::string("gateway: down\nmore"); }});
  ASSERT_TRUE(server.ok()) << server.error().message();
  httplib::Client http("127.0.0.1", (*server)->port());

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "t_total 1\n");
  EXPECT_EQ(metrics->get_header_value("Content-Type"), kContentType);
  EXPECT_EQ(http.Get("/healthz")->body, "ok\n");

  auto not_ready = http.Get("/readyz");
  EXPECT_EQ(not_ready->status, 503);
  // The reason is sent as the 503 body with a newline appended.
  EXPECT_EQ(not_ready->body, "gateway: down\nmore\n");
  ready = true;
  EXPECT_EQ(http.Get("/readyz")->status, 200);

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // Paths match exactly, so a trailing slash gives 404. An unknown path is 404 whatever the
  // method, and a known path with any method but GET is 405, HEAD included.
  const std::vector<Case> cases = {
      {"GET", "/", 404},       {"GET", "/metrics/", 404},   {"POST", "/nowhere", 404}, {"POST", "/metrics", 405},
      {"PUT", "/readyz", 405}, {"DELETE", "/healthz", 405}, {"HEAD", "/metrics", 405}, {"OPTIONS", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = http.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET");
    }
  }

  (*server)->SetStopping();
  auto stopping = http.Get("/readyz");
  EXPECT_EQ(stopping->status, 503);
  EXPECT_EQ(stopping->body, "stopping\n");
  EXPECT_EQ(http.Get("/healthz")->status, 200);

  // The same address again: taken.
  auto second = Server::Listen({{"127.0.0.1", (*server)->port()}, nullptr, nullptr});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("cannot listen on 127.0.0.1:"));

  (*server)->Stop();
  // Once stopped, the server no longer answers, and httplib returns an empty result.
  EXPECT_FALSE(http.Get("/healthz"));
}

// What the listener holds each connection to, at a scale that runs in a second.
ServerLimits SmallLimits() {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.read_timeout = milliseconds(300);
  // The head bound is twice the read bound, so a client that sends a byte before each read timeout
  // is still cut off by the head bound.
  limits.head_timeout = milliseconds(600);
  limits.max_head_bytes = 1024;
  return limits;
}

// On failure this records a non-fatal failure and returns nullptr, so each caller follows it with
// ASSERT_TRUE(server).
std::unique_ptr<Server> ListenWith(ServerLimits limits, std::function<std::string()> not_ready = nullptr) {
  auto server =
      Server::Listen({{"127.0.0.1", 0}, [] { return std::string("t_total 1\n"); }, std::move(not_ready), limits});
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(server).value() : nullptr;
}

TEST(ServerBoundsTest, HeadsThatAreSlowStalledEndlessOrMalformedEndTheirConnection) {
  auto server = ListenWith(SmallLimits());
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string first;     // sent at once
    std::string trickle;   // then one byte every 100 ms, never finishing the head
    const char* answer;    // the status line's start; empty: closed without an answer
    milliseconds at_most;  // from the connection to its end
  };
  const std::vector<Case> cases = {
      {"silent", "", "", "", milliseconds(1500)},
      {"stalled head", "GET /hea", "", "HTTP/1.1 408 ", milliseconds(1500)},
      {"slow head", "GET /healthz HTTP/1.1\r\n", std::string(40, 'x'), "HTTP/1.1 408 ", milliseconds(2000)},
      {"endless line", "GET /" + std::string(4096, 'a'), "", "HTTP/1.1 431 ", milliseconds(1500)},
      {"not HTTP", "hello there\r\n\r\n", "", "HTTP/1.1 400 ", milliseconds(1500)},
      {"bad header", "GET /healthz HTTP/1.1\r\nno colon\r\n\r\n", "", "HTTP/1.1 400 ", milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    testsupport::TcpClient client;
    ASSERT_TRUE(client.Connect(server->port()));
    client.Send(c.first);
    std::string text;
    bool closed = false;
    for (char byte : c.trickle) {
      // The 100 ms wait doubles as the pause between trickled bytes, and the loop stops early once
      // the server has closed.
      if ((closed = client.WaitClosed(milliseconds(100), &text))) break;
      client.Send(std::string(1, byte));
    }
    if (!closed) closed = client.WaitClosed(c.at_most, &text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_LT(took, c.at_most);
    EXPECT_THAT(text, StartsWith(c.answer));
    if (!c.trickle.empty()) {
      // For trickled cases a close before 600 ms would mean the read timeout, not the head bound,
      // ended the connection.
      EXPECT_GE(took, SmallLimits().head_timeout);  // the head bound cut it, not the read one
    }
  }
  // Meanwhile nothing else changed.
  testsupport::TcpClient probe;
  ASSERT_TRUE(probe.Connect(server->port()));
  probe.Send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_THAT(probe.ReadAnswer(seconds(1)), StartsWith("HTTP/1.1 200 "));
}

TEST(ServerBoundsTest, ConnectionsOverTheCapDisplaceTheOldestIdleOnes) {
  auto server = ListenWith(SmallLimits());
  ASSERT_TRUE(server);
  // Ten idle connections plus the probe make 11 against max_connections of 4.
  std::vector<testsupport::TcpClient> idle(10);
  for (auto& c : idle) ASSERT_TRUE(c.Connect(server->port()));
  testsupport::TcpClient probe;
  ASSERT_TRUE(probe.Connect(server->port()));
  probe.Send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_THAT(probe.ReadAnswer(seconds(1)), StartsWith("HTTP/1.1 200 "));
  // 11 connections for 4 places: the 7 oldest went, the probe and the 3 newest stay.
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    // Survivors are checked with a zero wait: they must still be open at this moment, while the
    // seven oldest get a second to close.
    EXPECT_EQ(idle[i].WaitClosed(i < 7 ? seconds(1) : milliseconds(0)), i < 7);
  }
  // The probe's connection is kept for its next request.
  probe.Send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_THAT(probe.ReadAnswer(seconds(1)), HasSubstr("t_total 1"));
}

TEST(ServerBoundsTest, ASlowReadinessCheckDelaysNoOtherAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int checks = 0;
  // The check counts its calls and blocks until released, which keeps every /readyz request
  // waiting.
  auto server = ListenWith(ServerLimits(), [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++checks;
    cv.wait(lock, [&] { return released; });
    return std::string();
  });
  ASSERT_TRUE(server);
  std::vector<testsupport::TcpClient> ready(5);
  for (auto& c : ready) {
    ASSERT_TRUE(c.Connect(server->port()));
    c.Send("GET /readyz HTTP/1.1\r\n\r\n");
  }
  // While the check hangs, the other paths answer, pipelined ones included.
  testsupport::TcpClient other;
  ASSERT_TRUE(other.Connect(server->port()));
  // Three pipelined requests on one connection; the last is HTTP/1.0 without keep-alive, so the
  // server closes after answering it.
  other.Send("GET /healthz HTTP/1.1\r\n\r\nGET /metrics?x=1 HTTP/1.1\r\n\r\nGET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_THAT(other.ReadAnswer(seconds(1)), StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(other.ReadAnswer(seconds(1)), HasSubstr("t_total 1"));
  const std::string last = other.ReadAnswer(seconds(1));
  EXPECT_THAT(last, HasSubstr("Connection: close"));
  EXPECT_TRUE(other.WaitClosed(seconds(1)));  // HTTP/1.0 without keep-alive

  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : ready) EXPECT_THAT(c.ReadAnswer(seconds(2)), StartsWith("HTTP/1.1 200 "));
  // The requests that came during the hanging check shared the next one.
  std::lock_guard<std::mutex> lock(mu);
  // Five requests arrived while one check hung; at most two calls mean the waiting requests shared
  // a result instead of each running the check.
  EXPECT_LE(checks, 2);
}

TEST(PromtoolTest, AlertRulesPass) {
  std::string out;
  // Requires promtool on PATH; a non-zero exit fails the test and prints its merged output.
  EXPECT_EQ(RunCommand("promtool check rules " + SourceDir() + "/etc/prometheus/alerts.yml", "", &out), 0) << out;
  out.clear();
  EXPECT_EQ(
      RunCommand("promtool check config --syntax-only " + SourceDir() + "/etc/prometheus/prometheus.yml", "", &out), 0)
      << out;
}

// promtool's rule unit tests pass, and they make every shipped alert fire
// and also show it quiet (before it fires or after the series recover).
TEST(PromtoolTest, EveryAlertFiresAndResolvesInTheRuleTests) {
  const std::string tests = SourceDir() + "/tests/metrics/alerts_test.yml";
  std::string out;
  EXPECT_EQ(RunCommand("promtool test rules " + tests, "", &out), 0) << out;

  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Gathers the first capture group of every match into a set, so duplicates collapse and each
  // name counts once.
  auto names = [](const std::string& text, const std::regex& re) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found.insert((*it)[1]);
    return found;
  };
  const std::set<std::string> alerts =
      names(read(SourceDir() + "/etc/prometheus/alerts.yml"), std::regex(R"(- alert: (\w+))"));
  const std::string text = read(tests);
  // A firing case is an alertname followed by an exp_alerts list whose first entry has exp_labels;
  // a quiet one has an empty list.
  const std::set<std::string> firing = names(text, std::regex(R"(alertname: (\w+)\n\s+exp_alerts:\n\s+- exp_labels)"));
  const std::set<std::string> quiet = names(text, std::regex(R"(alertname: (\w+)\n\s+exp_alerts: \[\])"));
  // Guards the loop below: if the alert regex matched fewer names, the per-alert checks would
  // prove little.
  ASSERT_GE(alerts.size(), 5u);
  for (const std::string& alert : alerts) {
    EXPECT_EQ(firing.count(alert), 1u) << alert << " never fires in " << tests;
    EXPECT_EQ(quiet.count(alert), 1u) << alert << " is never shown quiet in " << tests;
  }
}

TEST(PromtoolTest, DashboardIsJsonWithThePanels) {
  std::ifstream in(SourceDir() + "/etc/prometheus/grafana-dashboard.json");
  std::stringstream ss;
  ss << in.rdbuf();
  json::Value doc;
  // Unmarshal returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(ss.str(), &doc)) << "the dashboard is not JSON";
  const json::Value* panels = doc.Find("panels");
  ASSERT_TRUE(panels != nullptr && panels->is_array());
  std::string exprs;
  for (const json::Value& p : panels->as_array()) {
    const json::Value* targets = p.Find("targets");
    // Panels without a targets array are skipped, so only query expressions are gathered.
    if (targets == nullptr || !targets->is_array()) continue;
    for (const json::Value& t : targets->as_array()) {
      if (const json::Value* e = t.Find("expr"); e != nullptr && e->is_string()) exprs += e->as_string() + "\n";
    }
  }
  for (const char* metric : {"quillon_jobs_completed_total", "quillon_jobs_failed_total",
                             "quillon_job_duration_seconds_bucket", "quillon_jobs_in_hand"}) {
    EXPECT_THAT(exprs, HasSubstr(metric));
  }
}

}  // namespace
}  // namespace quillon::metrics
