/*
 * Runs a program as a child process and captures its standard output and error through two pipes,
 * each drained by its own reader thread. The readers append to strings guarded by mu_ and notify
 * cv_, so WaitStdout and WaitStderr can block until the text appears or the stream closes. Wait
 * polls waitpid and joins the readers once the child has ended. The destructor kills and reaps a
 * child that Wait never reaped, then joins the readers and closes the read ends. WaitBlocked and
 * PeakRssKiB read /proc/<pid>/status, so they work only on Linux.
 */
#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillon::testsupport {

Process::Process(const std::string& program, const Options& opts) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // The child's environment starts from just these two entries; nothing else of the parent's is
  // inherited except the sanitizer options below, and opts.env entries are added after them.
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "TZ=UTC0"};
  // A sanitized build passes its runtime options (suppressions, report files) on.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env_s.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // argv and envp point into argv_s and env_s, so neither vector may change before execve.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // If a pipe cannot be made, pid_ stays -1 and no child or reader thread is started.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    // The signal mask survives both fork and exec, so it is cleared here; a mask that WaitBlocked
    // later sees is then one the child set itself.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir exits with 127, as a failed execve does, so Wait returns 127 in both cases.
    // execve does not search PATH, so program must be a path.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed above, so each reader reaches end of file once the child closes its
  // output.
  out_.fd = out[0];
  err_.fd = err[0];
  out_.reader = std::thread([this] { Read(&out_); });
  err_.reader = std::thread([this] { Read(&err_); });
}

Process::~Process() {
  // Only a child that Wait has not reaped is killed here.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Each reader is joined before its descriptor is closed, so no reader ever reads from a closed
  // descriptor.
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) ::close(s->fd);
  }
}

void Process::Read(Stream* s) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s->fd, buf, sizeof(buf));
    // An interrupted read is retried; any other error, like end of file, marks the stream closed.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      s->closed = true;
      cv_.notify_all();
      return;
    }
    s->text.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

// wait_for also returns true when the stream closed, so the search is repeated: output that ends
// without the text returns false at once instead of waiting out the timeout.
bool Process::WaitText(Stream* s, const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return s->text.find(text) != std::string::npos || s->closed; }) &&
         s->text.find(text) != std::string::npos;
}

bool Process::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitText(&out_, text, timeout);
}

bool Process::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitText(&err_, text, timeout);
}

bool Process::WaitBlocked(std::initializer_list<int> signals, std::chrono::milliseconds timeout) {
  unsigned long long want = 0;
  // SigBlk is a hex mask with signal 1 at bit 0, so SIGTERM (15) sets bit 14, 0x4000.
  for (int sig : signals) want |= 1ULL << (sig - 1);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) {
        // stoull skips the tab after "SigBlk:" and parses base 16.
        unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        if ((blocked & want) == want) return true;
      }
    }
    // /proc offers no notification; poll the mask.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    // waitpid has no timeout; poll the child's state.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  // After a normal exit the pipes reach end of file, so the joins return.
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
  }
  // A child ended by a signal also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.text;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.text;
}

int64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the leading spaces and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace quillon::testsupport
