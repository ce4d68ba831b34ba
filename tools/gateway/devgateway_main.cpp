// quillon-devgateway: a local gateway serving jobs from a JSON file, and
// jobs added while it runs.
//
//   quillon-devgateway [--jobs jobs.json] [--add-jobs PATH] [--stamp-variable NAME]
//                      [--no-stream] [--port 0] [--host 127.0.0.1] [--exit-when-done]
//
// jobs.json is a list of jobs: {"type", "bpmnProcessId", "elementId",
// "customHeaders" (object or JSON text), "variables" (object or JSON text),
// "retries", optional "key"}. The first stdout line is "listening HOST:PORT";
// then each completion, failure and thrown error is one JSON line:
//   {"event":"complete","key":K,"variables":{...}}
//   {"event":"fail","key":K,"retries":R,"errorMessage":"..."}
//   {"event":"throw","key":K,"errorCode":"...","errorMessage":"...","variables":{...}}
// (with "retryBackOff":MS when the failure asks for a wait). The last line,
// when the tool ends, counts what happened:
//   stats {"activateJobsCalls":N,"jobStreams":N,"pushed":N,"polled":N,"returned":N}
//
// --add-jobs PATH adds jobs while the tool runs: each line read from PATH is
// one job object, or a list of them, as in jobs.json; a line that is not is
// reported on stderr and skipped. PATH is a FIFO (made when missing, removed
// at the end if made here; writers may come and go, e.g.
// `echo '{"type":"http-task"}' >PATH`) or "-" for standard input. A job added
// while a StreamActivatedJobs call of its type is open is pushed on it.
// --stamp-variable NAME sets the process variable NAME of every job (an
// object's) to the time it is added, in microseconds since the Unix epoch as
// a text. --no-stream answers StreamActivatedJobs with UNIMPLEMENTED, as a
// gateway older than the method does. Job streams opening and ending are
// reported on stderr:
//   job stream 1 opened: type http-task, worker quillon, timeout 300000 ms
//   job stream 1 ended: UNAVAILABLE gateway stopping
// With --exit-when-done the tool ends once every job was completed, failed or
// thrown and the standard input of --add-jobs - has ended.
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "lib/json/json.h"
#include "tools/gateway/gateway_double.h"

namespace {

using quillon::Error;
namespace json = quillon::json;

void Usage() {
  std::fprintf(stderr,
               "usage: quillon-devgateway [--jobs FILE] [--add-jobs FIFO|-] [--stamp-variable NAME] [--no-stream]\n"
               "                          [--port N] [--host ADDR] [--exit-when-done]\n");
}

// An object member given as an object or as JSON text, as text.
quillon::Result<std::string> TextOrJson(const json::Value* v, const char* what) {
  if (v == nullptr || v->is_null()) return std::string("{}");
  if (v->is_string()) return v->as_string();
  if (v->is_object()) return json::Marshal(*v);
  return Error(std::string(what) + " must be an object or a JSON text");
}

quillon::Result<gateway_protocol::ActivatedJob> ParseJob(const json::Value& j, const std::string& where) {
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
  return job;
}

// The jobs of a list, or of one object when one_may_stand_alone.
quillon::Result<std::vector<gateway_protocol::ActivatedJob>> ParseJobs(const json::Value& doc, const std::string& where,
                                                                       bool one_may_stand_alone) {
  std::vector<gateway_protocol::ActivatedJob> jobs;
  if (one_may_stand_alone && doc.is_object()) {
    auto job = ParseJob(doc, where);
    if (!job.ok()) return job.error();
    jobs.push_back(std::move(*job));
    return jobs;
  }
  if (!doc.is_array()) return Error(where + ": expected a list of jobs");
  int index = 0;
  for (const json::Value& j : doc.as_array()) {
    auto job = ParseJob(j, where + ": job " + std::to_string(index++));
    if (!job.ok()) return job.error();
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

quillon::Result<std::vector<gateway_protocol::ActivatedJob>> LoadJobs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  json::Value doc;
  if (Error err = json::Unmarshal(ss.str(), &doc)) return quillon::Wrap(path, err);
  return ParseJobs(doc, path, false);
}

// Sets the variable name of the job (when its variables are an object) to
// now, in microseconds since the Unix epoch, as a text: numbers that large
// would print in exponent form in a request.
void Stamp(gateway_protocol::ActivatedJob& job, const std::string& name) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  json::Value vars;
  if (json::Unmarshal(job.variables(), &vars) || !vars.is_object()) return;
  vars.as_object()[name] =
      json::Value(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  if (auto text = json::Marshal(vars); text.ok()) job.set_variables(*text);
}

// The input of --add-jobs: "-" or a FIFO, made when missing. Opened for
// reading and writing, a FIFO never reports an end when its writers leave.
struct AddJobsInput {
  int fd = -1;
  bool made = false;  // the FIFO was made here
};

quillon::Result<AddJobsInput> OpenAddJobs(const std::string& path) {
  if (path == "-") return AddJobsInput{0, false};
  bool made = false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || mkfifo(path.c_str(), 0600) != 0) {
      return Error("cannot make the FIFO " + path + ": " + std::strerror(errno));
    }
    made = true;
  } else if (!S_ISFIFO(st.st_mode)) {
    return Error(path + " is not a FIFO");
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    if (made) unlink(path.c_str());
    return Error("cannot open " + path + ": " + why);
  }
  return AddJobsInput{fd, made};
}

// Calls on_line for each line read from fd until it ends or stop_fd is
// readable. A line longer than kMaxLine is dropped.
void ReadLines(int fd, int stop_fd, const std::function<void(std::string_view)>& on_line) {
  constexpr size_t kMaxLine = 16 << 20;
  std::string pending;
  bool dropping = false;
  char buf[64 << 10];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (!dropping) {
        pending.append(chunk.substr(0, nl));
        on_line(pending);
      }
      pending.clear();
      dropping = false;
    }
    if (dropping) continue;
    pending.append(chunk);
    if (pending.size() > kMaxLine) {
      std::fprintf(stderr, "quillon-devgateway: added line longer than %zu bytes dropped\n", kMaxLine);
      pending.clear();
      dropping = true;
    }
  }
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

std::string StatusName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "code " + std::to_string(static_cast<int>(code));
  }
}

// The counts of the closing "stats" line.
std::string StatsLine(const quillon::gatewaydouble::GatewayDouble& gateway) {
  size_t pushed = 0, polled = 0, returned = 0;
  for (const auto& h : gateway.HandoutRecords()) {
    if (h.returned) {
      ++returned;
    } else if (h.via == quillon::gatewaydouble::Via::kStream) {
      ++pushed;
    } else {
      ++polled;
    }
  }
  json::Object o;
  o["activateJobsCalls"] = json::Value(static_cast<double>(gateway.Activations().size()));
  o["jobStreams"] = json::Value(static_cast<double>(gateway.StreamRequests().size()));
  o["pushed"] = json::Value(static_cast<double>(pushed));
  o["polled"] = json::Value(static_cast<double>(polled));
  o["returned"] = json::Value(static_cast<double>(returned));
  auto text = json::Marshal(json::Value(std::move(o)));
  return "stats " + (text.ok() ? *text : std::string("{}"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string jobs_path;
  std::string add_jobs_path;
  std::string stamp_variable;
  std::string host = "127.0.0.1";
  int port = 0;
  bool exit_when_done = false;
  bool no_stream = false;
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
    } else if (a == "--add-jobs") {
      add_jobs_path = value();
    } else if (a == "--stamp-variable") {
      stamp_variable = value();
    } else if (a == "--no-stream") {
      no_stream = true;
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
  if (jobs_path.empty() && add_jobs_path.empty()) {
    Usage();
    return 2;
  }
  std::vector<gateway_protocol::ActivatedJob> jobs;
  if (!jobs_path.empty()) {
    auto loaded = LoadJobs(jobs_path);
    if (!loaded.ok()) {
      std::fprintf(stderr, "quillon-devgateway: %s\n", loaded.error().message().c_str());
      return 1;
    }
    jobs = std::move(*loaded);
  }
  AddJobsInput input;
  if (!add_jobs_path.empty()) {
    auto opened = OpenAddJobs(add_jobs_path);
    if (!opened.ok()) {
      std::fprintf(stderr, "quillon-devgateway: %s\n", opened.error().message().c_str());
      return 1;
    }
    input = *opened;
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
  gateway.SetStreamUnimplemented(no_stream);
  // Jobs may still be added: standard input has not ended (a FIFO never does).
  std::atomic<bool> more_may_come(input.fd >= 0);
  std::mutex out_mu;
  gateway.SetCommandObserver([&](const quillon::gatewaydouble::CommandEvent& ev) {
    const std::string line = EventLine(ev);
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(out_mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      done = exit_when_done && !more_may_come && gateway.OpenJobs() == 0;
    }
    if (done) kill(getpid(), SIGUSR1);
  });
  gateway.SetJobStreamObserver([&](const quillon::gatewaydouble::JobStreamEvent& ev) {
    std::lock_guard<std::mutex> lock(out_mu);
    if (ev.opened) {
      std::fprintf(stderr, "job stream %llu opened: type %s, worker %s, timeout %lld ms\n",
                   static_cast<unsigned long long>(ev.id), ev.request.type().c_str(), ev.request.worker().c_str(),
                   static_cast<long long>(ev.request.timeout()));
    } else {
      std::fprintf(stderr, "job stream %llu ended: %s %s\n", static_cast<unsigned long long>(ev.id),
                   StatusName(ev.status.error_code()).c_str(), ev.status.error_message().c_str());
    }
  });
  auto add = [&](gateway_protocol::ActivatedJob job) {
    if (!stamp_variable.empty()) Stamp(job, stamp_variable);
    gateway.AddJob(std::move(job));
  };
  for (auto& job : jobs) add(std::move(job));
  // Abseil's deadlock detection (on in the system's build) would cost the
  // double a lock graph update on every gRPC mutex operation, taken from the
  // cores it shares with the service under test.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (Error err = gateway.Start()) {
    std::fprintf(stderr, "quillon-devgateway: %s\n", err.message().c_str());
    if (input.made) unlink(add_jobs_path.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("listening %s\n", gateway.address().c_str());
    std::fflush(stdout);
  }

  int stop_pipe[2] = {-1, -1};
  std::thread reader;
  if (input.fd >= 0) {
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
      std::perror("quillon-devgateway: pipe");
      return 1;
    }
    reader = std::thread([&] {
      size_t line_no = 0;
      ReadLines(input.fd, stop_pipe[0], [&](std::string_view line) {
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        const std::string where = add_jobs_path + ": line " + std::to_string(line_no);
        json::Value doc;
        Error err = json::Unmarshal(line, &doc);
        auto parsed = err ? quillon::Result<std::vector<gateway_protocol::ActivatedJob>>(quillon::Wrap(where, err))
                          : ParseJobs(doc, where, true);
        if (!parsed.ok()) {
          std::fprintf(stderr, "quillon-devgateway: %s\n", parsed.error().message().c_str());
          return;
        }
        for (auto& job : *parsed) add(std::move(job));
      });
      more_may_come = false;
      if (exit_when_done && gateway.OpenJobs() == 0) kill(getpid(), SIGUSR1);
    });
  }

  if (!exit_when_done || more_may_come || gateway.OpenJobs() != 0) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  if (reader.joinable()) {
    const char stop = 1;
    if (write(stop_pipe[1], &stop, 1) != 1) std::perror("quillon-devgateway: stop");
    reader.join();
  }
  gateway.Stop();
  if (input.made) unlink(add_jobs_path.c_str());
  {
    const std::string stats = StatsLine(gateway);
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("%s\n", stats.c_str());
    std::fflush(stdout);
  }
  return 0;
}
