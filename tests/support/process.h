// A child process with captured standard output and error, for black-box
// tests of the service binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::testsupport {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;           // without the program
    std::string cwd;                         // empty: inherit
    std::map<std::string, std::string> env;  // added to a clean environment
  };

  Process(const std::string& program, const Options& opts);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the captured stream holds text; false after the timeout.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every signal in the list is blocked by the child.
  bool WaitBlocked(std::initializer_list<int> signals, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Signal(int sig);
  // Waits for the child to end and returns its exit status, or -1 when it
  // did not end in time (it is then killed) or was killed by a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::string Stdout();
  std::string Stderr();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    std::thread reader;
  };
  void Read(Stream* s);
  bool WaitText(Stream* s, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

// Peak resident set size of a process in KiB (VmHWM), or -1.
int64_t PeakRssKiB(pid_t pid);

// Sanitizers keep shadow memory and freed blocks, so memory bounds hold only
// for a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// ThreadSanitizer slows every thread several times over: a bound on the
// service's own timing gets this much more there (the other builds hold it
// to the bound itself).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kTimingSlack{5};
#else
inline constexpr std::chrono::seconds kTimingSlack{0};
#endif

}  // namespace quillon::testsupport
