// Memory and rate of HTTP exchanges held in flight on one loop.
//
//   http_inflight_bench [--inflight N] [--total T] [--delay-ms MS] [--method POST|GET]
//                       [--loops K] [--server PATH]
//
// Starts the delaying endpoint (quillon-delayserver, which answers each
// request MS milliseconds after it arrived; default 1000), keeps N exchanges
// in flight on K loops (default 1; a new one starts as soon as one ends)
// until T have ended (default 3 N), and prints the exchanges per second, the
// median and 99th percentile of an exchange's time, this process's CPU time
// per 1000 exchanges, and its peak RSS above its level before the first
// exchange, per exchange in flight. The soft limit of open files is raised as far as N needs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/async.h"
#include "lib/loop/loop.h"

extern char** environ;

namespace {

using quillon::Context;
using quillon::Result;
using quillon::SteadyClock;
namespace http = quillon::http;
namespace loop = quillon::loop;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User and system CPU time of this process so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts the endpoint and returns its pid and port (0 on failure).
int StartServer(const std::string& path, long delay_ms, pid_t* pid) {
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string delay = std::to_string(delay_ms);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()),
                             const_cast<char*>("--port"),
                             const_cast<char*>("0"),
                             const_cast<char*>("--delay-ms"),
                             delay.data(),
                             nullptr};
  int rc = posix_spawn(pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return 0;
  }
  std::string text;
  char c;
  while (text.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) text.push_back(c);
  close(out[0]);
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
}

// The exchanges of one loop; touched on that loop's thread only.
struct Run {
  loop::Loop* loop;
  http::Request request;
  size_t total;
  size_t started = 0;
  size_t ended = 0;
  size_t failed = 0;
  std::string first_error{};
  std::vector<double> seconds{};  // of each exchange
  std::promise<void> finished{};

  void StartOne() {
    ++started;
    const auto t0 = SteadyClock::now();
    http::Start(*loop, Context(), request, [this, t0](Result<http::Response> r) {
      seconds.push_back(std::chrono::duration<double>(SteadyClock::now() - t0).count());
      ++ended;
      if (!r.ok() || r->status != 200) {
        if (failed++ == 0) first_error = r.ok() ? "status " + std::to_string(r->status) : r.error().message();
      }
      if (started < total) StartOne();
      if (ended == total) finished.set_value();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t inflight = 1024;
  size_t total = 0;
  long delay_ms = 1000;
  std::string method = "POST";
  std::string server = QUILLON_DELAYSERVER;
  size_t loop_count = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--inflight") {
      inflight = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (opt == "--total") {
      total = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (opt == "--delay-ms") {
      delay_ms = std::atol(argv[i + 1]);
    } else if (opt == "--method") {
      method = argv[i + 1];
    } else if (opt == "--loops") {
      loop_count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (opt == "--server") {
      server = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (inflight == 0) return 2;
  if (total == 0) total = 3 * inflight;

  // Each exchange holds a socket; the endpoint, started from here, as many.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t want = inflight + 256;
  if (files.rlim_cur < want) {
    files.rlim_cur = std::min(want, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGPIPE, SIG_IGN);

  pid_t server_pid = -1;
  const int port = StartServer(server, delay_ms, &server_pid);
  if (port == 0) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }

  loop::LoopGroup loops(loop_count, "bench-loop");
  if (quillon::Error err = loops.Start()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  http::Request request{.method = method,
                        .url = "http://127.0.0.1:" + std::to_string(port) + "/job",
                        .headers = {{"Content-Type", "application/json"}},
                        .timeout = std::chrono::seconds(30),
                        .discard_body = true};
  if (method != "GET") request.body = R"({"id":42,"name":"bench"})";

  // One exchange on each loop first, so that libcurl's and the loop's
  // one-time set-up is not counted per exchange.
  for (size_t i = 0; i < loops.size(); ++i) {
    Run warm{&loops.at(i), request, 1};
    loops.at(i).Post([&] { warm.StartOne(); });
    warm.finished.get_future().wait();
    if (warm.failed != 0) std::fprintf(stderr, "warm-up failed: %s\n", warm.first_error.c_str());
  }
  // Resets VmHWM to the current RSS.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long base_kib = StatusKiB("VmRSS");

  // Each loop holds its share of the exchanges.
  std::vector<std::unique_ptr<Run>> runs;
  for (size_t i = 0; i < loops.size(); ++i) {
    const size_t share = total / loops.size() + (i < total % loops.size() ? 1 : 0);
    runs.push_back(std::make_unique<Run>(Run{&loops.at(i), request, share}));
  }
  const double cpu0 = CpuSeconds();
  const auto start = SteadyClock::now();
  for (size_t i = 0; i < loops.size(); ++i) {
    const size_t held = inflight / loops.size() + (i < inflight % loops.size() ? 1 : 0);
    Run* run = runs[i].get();
    loops.at(i).Post([run, held] {
      for (size_t n = 0; n < held && run->started < run->total; ++n) run->StartOne();
    });
  }
  for (auto& run : runs) run->finished.get_future().wait();
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const long peak_kib = StatusKiB("VmHWM");
  const double cpu = CpuSeconds() - cpu0;

  loops.Stop();
  loops.Join();
  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);

  size_t failed = 0;
  std::vector<double> seconds;
  for (auto& run : runs) {
    if (failed == 0 && run->failed != 0) std::printf("first failure: %s\n", run->first_error.c_str());
    failed += run->failed;
    seconds.insert(seconds.end(), run->seconds.begin(), run->seconds.end());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("in flight %zu on %zu loop(s), exchanges %zu (%zu failed), delay %ld ms, %s\n", inflight, loops.size(),
              total, failed, delay_ms, method.c_str());
  std::printf("exchanges/s       %.0f (at most %.0f)\n", static_cast<double>(total) / secs,
              delay_ms > 0 ? static_cast<double>(inflight) * 1000.0 / static_cast<double>(delay_ms) : 0.0);
  std::printf("exchange time     median %.3f s, 99%% %.3f s\n", seconds[seconds.size() / 2],
              seconds[seconds.size() * 99 / 100]);
  std::printf("CPU per 1000      %.3f s\n", cpu * 1000 / static_cast<double>(total));
  std::printf("RSS before        %ld KiB\n", base_kib);
  std::printf("peak RSS          %ld KiB\n", peak_kib);
  std::printf("per exchange      %.1f KiB\n", static_cast<double>(peak_kib - base_kib) / static_cast<double>(inflight));
  return failed == 0 ? 0 : 1;
}
