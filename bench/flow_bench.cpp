// Per-job cost of reference resolution: a configuration with 10 references
// expanded against a variables document of a given size, and a whole pipeline
// run (decode, encode, resolve, complete) with fakes for the gateway and the
// platform.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "lib/flow/convert.h"
#include "lib/flow/flow.h"
#include "lib/json/document.h"
#include "lib/json/json.h"
#include "tests/flow/fake_api_client.h"

namespace quillon::flow {
namespace {

// A variables document of about `bytes` bytes: "#project", a few named
// members that the configuration refers to, and filler records between them
// so that lookups have to skip real JSON.
std::string Variables(size_t bytes) {
  std::string filler = "[";
  for (int i = 0; filler.size() < bytes; ++i) {
    if (i > 0) filler += ",";
    char rec[256];
    std::snprintf(rec, sizeof rec,
                  R"({"id":"dev-%05d","name":"Pump \"%d\" <east>","temp":%d.25,"on":%s,"tags":["a","b","c"],)"
                  R"("meta":{"site":"plant-%d","line":%d}})",
                  i, i, 20 + i % 50, i % 2 ? "true" : "false", i % 7, i % 3);
    filler += rec;
  }
  filler += "]";
  std::string text = R"({"#project":"p1","alarm":{"level":3,"text":"over temperature"},"count":5,)"
                     R"("device":{"id":"d17","name":"Pump 1","ports":[80,443]},"filler":)" +
                     filler + R"(,"url":"http://example.invalid/api","zone":{"name":"north"}})";
  json::Value v;
  if (json::Unmarshal(text, &v)) std::abort();
  return json::Marshal(v).value();
}

// The same document as another encoder may write it: members in reverse
// order of their names at every level, with spaces.
void WriteReversed(const json::Value& v, std::string& out) {
  if (const json::Object* members = v.if_object()) {
    out += "{ ";
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
      if (it != members->rbegin()) out += ", ";
      json::AppendString(out, it->first);
      out += ": ";
      WriteReversed(it->second, out);
    }
    out += " }";
  } else if (const json::Array* elements = v.if_array()) {
    out += "[";
    for (size_t i = 0; i < elements->size(); ++i) {
      if (i > 0) out += ", ";
      WriteReversed((*elements)[i], out);
    }
    out += "]";
  } else if (json::AppendValue(out, v)) {
    std::abort();
  }
}

std::string ReversedVariables(size_t bytes) {
  json::Value v;
  if (json::Unmarshal(Variables(bytes), &v)) std::abort();
  std::string out;
  WriteReversed(v, out);
  return out;
}

// Ten references: whole-string values and references inside text, some near
// the front of the document and some behind the filler.
json::Value Configuration() {
  json::Value v;
  Error err = json::Unmarshal(R"({
    "url": "${url}/devices/${device.id}",
    "method": "POST",
    "timeout": "${count}",
    "headers": [{"name": "x-zone", "value": "${zone.name}"}, {"name": "x-level", "value": "${alarm.level}"}],
    "query": [{"name": "port", "value": "${device.ports.1}"}],
    "body": "{\"device\":\"${device.name}\",\"text\":\"${alarm.text}\",\"project\":\"${#project}\"}",
    "extra": "${filler.3.meta}"
  })",
                              &v);
  if (err) std::abort();
  return v;
}

// Resolves the configuration against variables in each iteration.
void RunConvert(benchmark::State& state, const json::DocumentView& variables) {
  const json::Value config = Configuration();
  testsupport::FakeApiClient api;
  Context ctx;
  for (auto _ : state) {
    json::Value tree = config.Clone();
    Error err = ConvertVariable(ctx, api, variables, &tree);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetLabel(std::to_string(variables.text().size()) + " B document");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(variables.text().size()));
}

void BM_ConvertVariable(benchmark::State& state) { RunConvert(state, Variables(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_ConvertVariable)->Arg(5 << 10)->Arg(20 << 10)->Arg(80 << 10)->Unit(benchmark::kMicrosecond);

// The same against the document as the pipeline holds it (json::Document:
// the first member of each path found through its index).
void BM_ConvertVariableDocument(benchmark::State& state) {
  RunConvert(state, json::Document::Parse(Variables(static_cast<size_t>(state.range(0)))).value());
}
BENCHMARK(BM_ConvertVariableDocument)->Arg(20 << 10)->Arg(80 << 10)->Unit(benchmark::kMicrosecond);

class NullJobClient : public zeebe::JobClient {
 public:
  Error CompleteJob(const Context&, int64_t, std::string variables_json) override {
    benchmark::DoNotOptimize(variables_json);
    return Error();
  }
  Error FailJob(const Context&, int64_t, int32_t, std::string) override { return Error("unexpected failure"); }
};

// A whole job: headers and variables decoded, the document encoded, the
// configuration resolved, the task function called and the job completed.
// variables: the job's variables text.
void RunFlowJob(benchmark::State& state, std::string variables) {
  zeebe::ActivatedJob job;
  job.key = 1;
  job.bpmnProcessId = "bench";
  job.elementId = "Task_1";
  job.retries = 3;
  job.variables = std::move(variables);
  json::Object headers;
  headers.emplace("config", json::Value(json::Marshal(Configuration()).value()));
  job.customHeaders = json::Marshal(json::Value(std::move(headers))).value();

  NullJobClient jobs;
  testsupport::FakeApiClient api;
  Context ctx;
  bool failed = false;
  Handler task = [&failed](const Context&, const std::string& project, json::Value& data,
                           std::optional<json::Object>* result) {
    if (project != "p1" || !data.is_object()) failed = true;
    json::Object out;
    out.emplace("status", json::Value(200));
    *result = std::move(out);
    return Error();
  };
  for (auto _ : state) {
    Flow(ctx, jobs, job, api, task);
  }
  if (failed) state.SkipWithError("task function saw the wrong input");
  state.SetLabel(std::to_string(job.variables.size()) + " B variables");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(job.variables.size()));
}

void BM_FlowJob(benchmark::State& state) { RunFlowJob(state, Variables(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_FlowJob)->Arg(5 << 10)->Arg(20 << 10)->Arg(80 << 10)->Unit(benchmark::kMicrosecond);

// The same with the variables as another encoder may write them.
void BM_FlowJobUnsorted(benchmark::State& state) {
  RunFlowJob(state, ReversedVariables(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FlowJobUnsorted)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillon::flow

BENCHMARK_MAIN();
