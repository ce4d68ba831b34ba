// Codec and path reader throughput on a variables document of about 20 KB:
// decoding into a Value, encoding it again, and a sweep of 20 path lookups
// such as one configuration's references make.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/path.h"

namespace quillon::json {
namespace {

// Built once: nested records with escaped strings, integers, fractions,
// booleans and nulls, then re-encoded as the pipeline would.
const std::string& Document() {
  static const std::string doc = [] {
    std::string text = R"({"#project":"p-42","count":5,"flags":{"on":true,"mode":"auto"},"name":"pump \"A\" <east>",)";
    text += R"("devices":[)";
    for (int i = 0; text.size() < 20 * 1024 - 200; ++i) {
      if (i > 0) text += ",";
      char rec[320];
      std::snprintf(rec, sizeof rec,
                    R"({"id":"dev-%05d","name":"Pump %d \u6cf5","temp":%d.25,"on":%s,"limit":null,)"
                    R"("tags":["a","b&c"],"meta":{"site":"plant-%d","line":%d,"ratio":0.000%d}})",
                    i, i, 20 + i % 50, i % 2 ? "true" : "false", i % 7, i % 3, i % 9 + 1);
      text += rec;
    }
    text += R"(],"list":[1,2.5,-3],"none":null,"zlast":{"deep":{"value":"end"}}})";
    Value v;
    if (Unmarshal(text, &v)) std::abort();
    return *Marshal(v);
  }();
  return doc;
}

void BM_Decode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Value v;
    Error err = Unmarshal(doc, &v);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const std::string& doc = Document();
  Value v;
  if (Unmarshal(doc, &v)) std::abort();
  for (auto _ : state) {
    Result<std::string> out = Marshal(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Encode);

void BM_DecodeEncode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Value v;
    if (Unmarshal(doc, &v)) std::abort();
    Result<std::string> out = Marshal(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeEncode);

// 20 references as a configuration holds them, most near the start of the
// document, some at its end, some not found.
void BM_LookupSweep(benchmark::State& state) {
  const std::string& doc = Document();
  const std::vector<std::string> paths = {
      "#project",
      "count",
      "flags.on",
      "flags.mode",
      "name",
      "list.1",
      "list.#",
      "none",
      "devices.0.id",
      "devices.3.meta.site",
      "devices.#",
      "devices.10.tags.1",
      "devices.#(id==\"dev-00040\").temp",
      "zlast.deep.value",
      "missing",
      "flags.x",
      "devices.50.name",
      "devices.1.on",
      "list.0",
      "zlast",
  };
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      LookupResult r = Lookup(doc, p);
      found += r.Found();
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * paths.size()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_LookupSweep);

}  // namespace
}  // namespace quillon::json
