// Helpers for the gateway client tests: stderr capture, temp dirs, free ports,
// a worker client against the gateway double, handlers that settle their
// jobs through the asynchronous commands.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/zeebe/client.h"
#include "lib/zeebe/grpc_client.h"
#include "tools/gateway/gateway_double.h"

namespace quillon::zeebe::testsupport {

using namespace std::chrono_literals;

// Sends fd 2 into a pipe while alive and collects what arrives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], 2);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          text_.append(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    });
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);  // closes the pipe's last write end: the reader sees EOF
    close(saved_);
    reader_.join();
    close(read_fd_);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(text_); });
  }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zeebe-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }

 private:
  std::filesystem::path path_;
};

// A loopback port on which nothing listens (bound once, then released).
inline int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline gateway_protocol::ActivatedJob MakeJob(const std::string& type, int32_t retries = 3, int64_t key = 0) {
  gateway_protocol::ActivatedJob job;
  job.set_key(key);
  job.set_type(type);
  job.set_bpmnprocessid("proc");
  job.set_elementid("Task_1");
  job.set_customheaders(R"({"config":"{}"})");
  job.set_variables(R"({"#project":"p1"})");
  job.set_retries(retries);
  return job;
}

// A command callback that settles the job once the command ended, after then(err).
inline CommandDone SettleWhenDone(JobDone done, std::function<void(Error)> then = nullptr) {
  auto held = std::make_shared<JobDone>(std::move(done));
  return [held, then = std::move(then)](Error err) {
    if (then) then(err);
    (*held)();
  };
}

// A handler that completes each job with "{}" and settles it.
inline JobHandler CompleteEach(JobClient& jobs) {
  return [&jobs](const Context& ctx, ActivatedJob job, JobDone done) {
    jobs.CompleteJob(ctx, job.key, "{}", SettleWhenDone(std::move(done)));
  };
}

// Holds the jobs handed to it until Open(); from then on completes them
// (those held and each later one) with the job's own context and settles
// them. Counts the jobs in flight: held, or completing and not settled.
class JobPark {
 public:
  JobHandler Handler() {
    return [this](const Context& ctx, ActivatedJob job, JobDone done) { Add(ctx, std::move(job), std::move(done)); };
  }
  void Add(const Context& ctx, ActivatedJob job, JobDone done) {
    JobClient* jobs = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++in_flight_;
      ++total_;
      most_ = std::max(most_, in_flight_);
      jobs = jobs_;
      if (jobs == nullptr) held_.push_back(Held{ctx, std::move(job), std::move(done)});
    }
    cv_.notify_all();
    if (jobs != nullptr) Complete(*jobs, Held{ctx, std::move(job), std::move(done)});
  }
  void Open(JobClient& jobs) {
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_ = &jobs;
      held.swap(held_);
    }
    for (Held& h : held) Complete(jobs, std::move(h));
  }
  bool WaitInFlight(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return in_flight_ >= n; });
  }
  int in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_flight_;
  }
  int most_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  int total() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  // The contexts of the jobs held now.
  std::vector<Context> HeldContexts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Context> out;
    for (const Held& h : held_) out.push_back(h.ctx);
    return out;
  }
  // The errors of the completions so far, in the order they ended.
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  struct Held {
    Context ctx;
    ActivatedJob job;
    JobDone done;
  };
  void Complete(JobClient& jobs, Held h) {
    jobs.CompleteJob(h.ctx, h.job.key, "{}", SettleWhenDone(std::move(h.done), [this](const Error& err) {
                       {
                         std::lock_guard<std::mutex> lock(mu_);
                         --in_flight_;
                         if (err) errors_.push_back(err.message());
                       }
                       cv_.notify_all();
                     }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  JobClient* jobs_ = nullptr;
  std::vector<Held> held_;
  std::vector<std::string> errors_;
  int in_flight_ = 0;
  int most_ = 0;
  int total_ = 0;
};

inline JobWorkerConfig WorkerConfig(std::string type, JobHandler handler) {
  JobWorkerConfig cfg;
  cfg.job_type = std::move(type);
  cfg.handler = std::move(handler);
  return cfg;
}

inline std::shared_ptr<Client> PlainClient(const std::string& address) {
  ClientOptions opts;
  opts.gateway_address = address;
  opts.use_plaintext = true;
  auto c = NewClient(std::move(opts));
  if (!c.ok()) std::abort();
  return *c;
}

}  // namespace quillon::zeebe::testsupport
