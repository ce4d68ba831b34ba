// quillon-devgateway: a local gateway serving jobs from a JSON file.
//
//   quillon-devgateway --jobs jobs.json [--port 0] [--host 127.0.0.1] [--exit-when-done]
//
// jobs.json is a list of jobs: {"type", "bpmnProcessId", "elementId",
// "customHeaders" (object or JSON text), "variables" (object or JSON text),
// "retries", optional "key"}. The first stdout line is "listening HOST:PORT";
// then each completion, failure and thrown error is one JSON line:
//   {"event":"complete","key":K,"variables":{...}}
//   {"event":"fail","key":K,"retries":R,"errorMessage":"..."}
//   {"event":"throw","key":K,"errorCode":"...","errorMessage":"...","variables":{...}}
// (with "retryBackOff":MS when the failure asks for a wait).
// With --exit-when-done the tool ends once every job was completed, failed or thrown.
#include <absl/synchronization/mutex.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "lib/json/json.h"
#include "tools/gateway/gateway_double.h"

namespace {

using quillon::Error;
namespace json = quillon::json;

void Usage() {
  std::fprintf(stderr, "usage: quillon-devgateway --jobs FILE [--port N] [--host ADDR] [--exit-when-done]\n");
}

// An object member given as an object or as JSON text, as text.
quillon::Result<std::string> TextOrJson(const json::Value* v, const char* what) {
  if (v == nullptr || v->is_null()) return std::string("{}");
  if (v->is_string()) return v->as_string();
  if (v->is_object()) return json::Marshal(*v);
  return Error(std::string(what) + " must be an object or a JSON text");
}

quillon::Result<std::vector<gateway_protocol::ActivatedJob>> LoadJobs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  json::Value doc;
  if (Error err = json::Unmarshal(ss.str(), &doc)) return quillon::Wrap(path, err);
  if (!doc.is_array()) return Error(path + ": expected a list of jobs");
  std::vector<gateway_protocol::ActivatedJob> jobs;
  int index = 0;
  for (const json::Value& j : doc.as_array()) {
    const std::string where = path + ": job " + std::to_string(index++);
    if (!j.is_object()) return Error(where + ": expected an object");
    gateway_protocol::ActivatedJob job;
    auto str = [&](const char* name) -> std::string {
      const json::Value* v = j.Find(name);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    auto num = [&](const char* name, double def) -> double {
      const json::Value* v = j.Find(name);
      return v != nullptr && v->is_number() ? v->as_number() : def;
    };
    job.set_type(str("type"));
    if (job.type().empty()) return Error(where + ": missing type");
    job.set_bpmnprocessid(str("bpmnProcessId"));
    job.set_elementid(str("elementId"));
    job.set_retries(static_cast<int32_t>(num("retries", 3)));
    job.set_key(static_cast<int64_t>(num("key", 0)));
    job.set_processinstancekey(static_cast<int64_t>(num("processInstanceKey", 0)));
    auto headers = TextOrJson(j.Find("customHeaders"), "customHeaders");
    if (!headers.ok()) return quillon::Wrap(where, headers.error());
    job.set_customheaders(*headers);
    auto vars = TextOrJson(j.Find("variables"), "variables");
    if (!vars.ok()) return quillon::Wrap(where, vars.error());
    job.set_variables(*vars);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::string EventLine(const quillon::gatewaydouble::CommandEvent& ev) {
  using Kind = quillon::gatewaydouble::CommandEvent::Kind;
  // Variables as JSON; text that is not JSON is kept as text.
  auto variables = [](const std::string& text) {
    json::Value vars;
    if (json::Unmarshal(text, &vars)) vars = json::Value(text);
    return vars;
  };
  json::Object o;
  if (ev.kind == Kind::kComplete) {
    o["event"] = json::Value("complete");
    o["key"] = json::Value(ev.complete.jobkey());
    o["variables"] = variables(ev.complete.variables());
  } else if (ev.kind == Kind::kThrow) {
    o["event"] = json::Value("throw");
    o["key"] = json::Value(ev.thrown.jobkey());
    o["errorCode"] = json::Value(ev.thrown.errorcode());
    o["errorMessage"] = json::Value(ev.thrown.errormessage());
    if (!ev.thrown.variables().empty()) o["variables"] = variables(ev.thrown.variables());
  } else {
    o["event"] = json::Value("fail");
    o["key"] = json::Value(ev.fail.jobkey());
    o["retries"] = json::Value(ev.fail.retries());
    o["errorMessage"] = json::Value(ev.fail.errormessage());
    if (ev.fail.retrybackoff() != 0) o["retryBackOff"] = json::Value(ev.fail.retrybackoff());
  }
  auto text = json::Marshal(json::Value(std::move(o)));
  return text.ok() ? *text : std::string("{}");
}

}  // namespace

int main(int argc, char** argv) {
  std::string jobs_path;
  std::string host = "127.0.0.1";
  int port = 0;
  bool exit_when_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--jobs") {
      jobs_path = value();
    } else if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--host") {
      host = value();
    } else if (a == "--exit-when-done") {
      exit_when_done = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  if (jobs_path.empty()) {
    Usage();
    return 2;
  }
  auto jobs = LoadJobs(jobs_path);
  if (!jobs.ok()) {
    std::fprintf(stderr, "quillon-devgateway: %s\n", jobs.error().message().c_str());
    return 1;
  }

  // Stop on SIGINT/SIGTERM: block them here and wait for them on this thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);  // sent to ourselves when all jobs are done
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quillon::gatewaydouble::Options opts;
  opts.host = host;
  opts.port = port;
  quillon::gatewaydouble::GatewayDouble gateway(opts);
  std::mutex out_mu;
  gateway.SetCommandObserver([&](const quillon::gatewaydouble::CommandEvent& ev) {
    const std::string line = EventLine(ev);
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(out_mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      done = exit_when_done && gateway.OpenJobs() == 0;
    }
    if (done) kill(getpid(), SIGUSR1);
  });
  for (auto& job : *jobs) gateway.AddJob(std::move(job));
  // Abseil's deadlock detection (on in the system's build) would cost the
  // double a lock graph update on every gRPC mutex operation, taken from the
  // cores it shares with the service under test.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (Error err = gateway.Start()) {
    std::fprintf(stderr, "quillon-devgateway: %s\n", err.message().c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("listening %s\n", gateway.address().c_str());
    std::fflush(stdout);
  }
  if (exit_when_done && gateway.OpenJobs() == 0) {
    gateway.Stop();
    return 0;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  gateway.Stop();
  return 0;
}
