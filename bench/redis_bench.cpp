// HGET round trips through the pooled client against a local redis-server,
// next to redis-benchmark's own figure for the same command and concurrency
// (4 connections, no pipelining). The two are measured in alternating rounds
// (REDIS_BENCH_ROUNDS, default 3) so that load from elsewhere on the machine
// hits both alike; the median of the per-round ratios is printed at the end.
//
//   build/bench/redis_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/redisdb/server_client.h"
#include "tests/support/redis_fixture.h"

namespace {

using quillon::Context;
using quillon::redisdb::Options;
using quillon::redisdb::ServerClient;
using quillon::testsupport::RedisServer;

constexpr int kConcurrency = 4;
RedisServer* g_server = nullptr;
ServerClient* g_client = nullptr;

void BM_HGet(benchmark::State& state) {
  Context ctx;
  int64_t errors = 0;
  for (auto _ : state) {
    auto r = g_client->HGet(ctx, "bench:h", "f");
    if (r.err) ++errors;
    benchmark::DoNotOptimize(r.val);
  }
  state.SetItemsProcessed(state.iterations());
  if (errors > 0) state.SkipWithError("HGET failed");
}
BENCHMARK(BM_HGet)->Threads(1)->Threads(kConcurrency)->UseRealTime();

// Captures HGET/sec of the 4-thread run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.threads == kConcurrency && run.counters.count("items_per_second") != 0) {
        rate = run.counters.at("items_per_second").value;
      }
    }
  }
  double rate = 0;
};

// redis-benchmark's requests per second for HGET with kConcurrency clients.
double RedisBenchmarkRate(const RedisServer& server) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(server.port()) + " -c " +
                    std::to_string(kConcurrency) + " -n 100000 --csv HGET bench:h f 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  ::pclose(pipe);
  // "test","rps",...  then  "HGET bench:h f","123456.79",...
  auto line = out.find("\n\"");
  if (line == std::string::npos) return 0;
  auto comma = out.find("\",\"", line);
  if (comma == std::string::npos) return 0;
  return std::atof(out.c_str() + comma + 3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RedisServer server;
  if (quillon::Error err = server.Start()) {
    std::fprintf(stderr, "redis-server: %s\n", err.message().c_str());
    return 1;
  }
  Options opts;
  opts.addrs = {server.addr()};
  opts.pool_size = kConcurrency;
  ServerClient client(opts);
  if (client.HSet(Context(), "bench:h", {{"f", std::string(32, 'x')}}).err) return 1;
  g_server = &server;
  g_client = &client;

  const char* rounds_env = std::getenv("REDIS_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::vector<double> ratios;
  std::printf("HGET/s, %d connections, no pipelining\n", kConcurrency);
  for (int round = 1; round <= rounds; ++round) {
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double theirs = RedisBenchmarkRate(server);
    std::printf("round %d: pooled client (%d threads) %.0f, redis-benchmark -c %d %.0f", round, kConcurrency,
                reporter.rate, kConcurrency, theirs);
    if (theirs > 0 && reporter.rate > 0) {
      ratios.push_back(reporter.rate / theirs);
      std::printf(", ratio %.0f %%", 100.0 * ratios.back());
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio: %.0f %%\n", 100.0 * ratios[ratios.size() / 2]);
  }
  return 0;
}
