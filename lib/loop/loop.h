// Event loops: one thread each, driven by epoll.
//
// A Loop runs functions posted from any thread (in the order they were
// posted), timers (to the nanosecond, through epoll_pwait2's timeout) and
// callbacks on file-descriptor readiness. Work that belongs to one loop
// touches its state only on that loop's thread, so it needs no locks.
// Callbacks must not throw.
//
// Stopping: Stop() (any thread) makes the loop leave its wait after the
// callback that runs; the loop thread then shuts its services down (see
// Service) and runs every function posted until then, including those that
// these functions post, until none is left. From then on Post() refuses work
// (returns false and drops the function). Pending timers and fd watches are
// dropped without running. Join() waits for the thread; on a loop stopped
// without having started, it makes Post() refuse work too.
//
// Thread-safety: Post, Stop, Join and Start are safe from any thread (Join
// and the destructor not from the loop's own thread); everything else is for
// the loop thread only.
//
//   quillon::loop::Loop loop;
//   if (Error err = loop.Start()) ...;
//   loop.Post([&loop] { loop.AddTimer(SteadyClock::now() + 1s, [] { ... }); });
//   loop.Stop();
//   loop.Join();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"

namespace quillon::loop {

// A timer of one loop; empty (false) when it names none.
struct TimerId {
  SteadyClock::time_point at{};
  uint64_t seq = 0;
  explicit operator bool() const { return seq != 0; }
};

class Loop {
 public:
  // Per-loop state of another module (a transfer multiplexer, a cache),
  // found by a key the module owns. Created and used on the loop thread.
  class Service {
   public:
    virtual ~Service() = default;
    // The loop stops: end pending work now, without I/O (fail what waits).
    // Runs once, on the loop thread, newest service first; functions posted
    // meanwhile still run. The service is destroyed after the last of them.
    virtual void Shutdown() {}
  };

  // name: the thread's name as /proc shows it (at most 15 bytes are kept).
  explicit Loop(std::string name = "quillon-loop");
  // Stops and joins the loop.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Creates the epoll set and starts the thread; once only.
  Error Start();
  // Any thread; idempotent.
  void Stop();
  // Waits for the thread to end; not from the loop thread.
  void Join();

  // Any thread: runs fn on the loop thread, after the functions posted
  // before it. False (and fn dropped) once the loop has finished.
  bool Post(std::function<void()> fn);

  // True on this loop's thread.
  bool InLoop() const { return current_ == this; }
  // The loop whose thread calls, or nullptr.
  static Loop* Current() { return current_; }

  // Runs fn once at or after at (in order of time, then of adding). Adding
  // with a time already passed runs fn in the next turn of the loop.
  TimerId AddTimer(SteadyClock::time_point at, std::function<void()> fn);
  // Drops the timer; a no-op when it ran or was cancelled already.
  void CancelTimer(TimerId id);

  // Calls fn(events) whenever fd is ready for one of events (EPOLLIN,
  // EPOLLOUT; EPOLLERR and EPOLLHUP are always reported), level-triggered.
  // Watching an fd again changes its events and callback. fn may Unwatch or
  // re-Watch its own fd.
  Error Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  // Stops watching fd (before it is closed); unknown fds are ignored.
  void Unwatch(int fd);

  // The service under key, or nullptr.
  Service* FindService(const void* key) const;
  // Adds the service under key (replacing none: the key must be new).
  void AddService(const void* key, std::unique_ptr<Service> service);
  // True once the loop has begun to stop (on the loop thread: from the
  // services' Shutdown on).
  bool Stopping() const { return stopping_; }

 private:
  struct WatchEntry {
    uint32_t gen;  // tells a stale event of a closed fd from one of its successor
    // Shared so that a callback that unwatches or re-watches its own fd
    // is not destroyed while it runs.
    std::shared_ptr<std::function<void(uint32_t)>> fn;
  };
  struct ServiceEntry {
    const void* key;
    std::unique_ptr<Service> service;
    bool shut_down = false;
  };

  void Run();
  void RunTimers();
  // Runs the functions posted so far; false when there were none.
  bool RunPosted();
  void Finish();
  void Wake();

  static thread_local Loop* current_;

  const std::string name_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex thread_mu_;  // Start and Join
  std::thread thread_;    // guarded by thread_mu_
  bool use_pwait2_ = true;

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  bool sleeping_ = false;                      // guarded by mu_: the loop waits, a post must wake it
  bool stop_requested_ = false;                // guarded by mu_
  bool finished_ = false;                      // guarded by mu_: posts are refused

  // Loop thread only.
  std::vector<std::function<void()>> running_;
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> timers_;
  uint64_t next_timer_ = 1;
  std::unordered_map<int, WatchEntry> watches_;
  uint32_t next_gen_ = 0;
  std::vector<ServiceEntry> services_;
  bool stopping_ = false;
};

// K loops and a round-robin choice among them.
class LoopGroup {
 public:
  // count loops (at least 1), threads named "<name>-<i>".
  explicit LoopGroup(size_t count, const std::string& name = "quillon-loop");
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // The CPUs this process may run on (its affinity mask, else the online
  // CPUs), at least 1 and at most 4.
  static size_t DefaultSize();

  // Starts every loop; on an error the ones started are stopped again.
  Error Start();
  void Stop();
  void Join();

  // Any thread: the next loop in turn.
  Loop& Next();
  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace quillon::loop
