// The cost of an error made by errors::New: making it (what every non-2xx
// platform response pays) and printing its detailed form (only log lines
// that ask for "%+v" pay that).
#include <benchmark/benchmark.h>

#include <string>

#include "lib/errors/errors.h"
#include "lib/format/format.h"

namespace {

using quillon::errors::New;

[[gnu::noinline]] quillon::Error MakeOne(int depth) {
  if (depth > 0) return MakeOne(depth - 1);
  return New("请求状态:500,响应:boom");
}

void BM_New(benchmark::State& state) {
  for (auto _ : state) {
    quillon::Error err = MakeOne(8);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_New)->Unit(benchmark::kMicrosecond);

void BM_NewAndPrintDetail(benchmark::State& state) {
  for (auto _ : state) {
    quillon::Error err = MakeOne(8);
    std::string text = quillon::format::Format("%+v", err);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NewAndPrintDetail)->Unit(benchmark::kMicrosecond);

}  // namespace
