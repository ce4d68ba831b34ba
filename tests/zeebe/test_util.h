// Helpers for the gateway client tests: stderr capture, temp dirs, free ports,
// a worker client against the gateway double.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
