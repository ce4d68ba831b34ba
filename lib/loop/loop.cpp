/*
 * Implements Loop, a single epoll-driven thread, plus LoopGroup and a per-thread private loop.
 * Start creates the epoll set and a wake-up eventfd, then starts the thread, which runs Run. Each
 * turn of Run waits on epoll, calls fd callbacks, then due timers, then posted functions. Post and
 * Stop share posted_, sleeping_, stop_requested_ and finished_ with the loop under mu_, and they
 * write the eventfd only when the loop has declared it is about to block. When a stop is seen,
 * Finish shuts services down and drains posts until none remain, then sets finished_ so that Post
 * refuses work.
 */
#include "lib/loop/loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "lib/loop/blocking.h"

namespace quillon::loop {
namespace {

// The epoll tag of the wake-up eventfd; a watched fd's tag is gen << 32 | fd
// with fd >= 0, so it never takes this value.
constexpr uint64_t kWakeTag = std::numeric_limits<uint64_t>::max();
// Events taken per wait; fds that are still ready beyond this count come back in a later wait.
constexpr int kMaxEvents = 256;

// Reads errno, so call it immediately after the failing system call, before anything else can
// overwrite errno.
Error SysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Run splits the tag back apart: low 32 bits are the fd, high 32 the generation; e.g. gen 3, fd 7
// gives 0x0000000300000007.
uint64_t Tag(uint32_t gen, int fd) { return (uint64_t{gen} << 32) | static_cast<uint32_t>(fd); }

}  // namespace

// Set only by Run on the thread it runs on, so InLoop is true only there.
thread_local Loop* Loop::current_ = nullptr;

Loop::Loop(std::string name) : name_(std::move(name)) {}

Loop::~Loop() {
  Stop();
  Join();
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // Closed only after Join, so the loop thread can no longer be waiting on these fds.
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

Error Loop::Start() {
  std::lock_guard thread_lock(thread_mu_);
  // epoll_fd_ doubles as the started flag: any Start that got past epoll_create1, even one that
  // then failed, makes later calls return this error.
  if (epoll_fd_ >= 0) return Error("event loop started twice");
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return SysError("epoll_create1");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return SysError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return SysError("epoll_ctl");
  try {
    // The thread starts only after both fds exist and are registered, since Run uses them without
    // checks.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start an event loop thread: ") + e.what());
  }
  return Error();
}

void Loop::Stop() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    // Taking sleeping_ while clearing it means only the first of Stop and concurrent Posts to find
    // the loop blocked writes the eventfd; a loop that is awake sees stop_requested_ at the top of
    // its next turn.
    wake = std::exchange(sleeping_, false);
  }
  if (wake) Wake();
}

void Loop::Join() {
  std::lock_guard thread_lock(thread_mu_);
  if (thread_.joinable()) return thread_.join();
  // Stopped without a thread (its start failed): nothing would ever run
  // what is posted now, so posts are refused as after a run.
  std::lock_guard lock(mu_);
  if (stop_requested_) finished_ = true;
}

bool Loop::Post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // finished_ is set under this same lock after the last drain, so every function accepted here
    // is run.
    if (finished_) return false;
    posted_.push_back(std::move(fn));
    wake = std::exchange(sleeping_, false);
  }
  if (wake) Wake();
  return true;
}

void Loop::Wake() {
  const uint64_t one = 1;
  // EAGAIN (the counter is full) still leaves the fd readable: nothing to do.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

TimerId Loop::AddTimer(SteadyClock::time_point at, std::function<void()> fn) {
  // next_timer_ starts at 1, so a real id's seq is never 0 and its bool is true; the (time, seq)
  // key orders timers of equal time by adding order.
  TimerId id{at, next_timer_++};
  timers_.emplace(std::make_pair(id.at, id.seq), std::move(fn));
  return id;
}

void Loop::CancelTimer(TimerId id) {
  // Erasing by key makes cancelling a timer that already ran or was cancelled a no-op.
  if (id) timers_.erase(std::make_pair(id.at, id.seq));
}

Error Loop::Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  auto fn_ptr = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
  epoll_event ev{};
  ev.events = events;
  auto it = watches_.find(fd);
  if (it != watches_.end()) {
    // An fd already watched keeps its generation, so events fetched for it earlier in this turn
    // still reach the new callback.
    ev.data.u64 = Tag(it->second.gen, fd);
    int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    // Closed and reused behind our back: epoll forgot the old one.
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) return SysError("epoll_ctl");
    it->second.fn = std::move(fn_ptr);
    return Error();
  }
  // A new watch gets a fresh generation, so events fetched for an earlier watch of the same fd
  // number are dropped in Run.
  const uint32_t gen = ++next_gen_;
  ev.data.u64 = Tag(gen, fd);
  int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) return SysError("epoll_ctl");
  // The entry is added only after epoll accepted the fd, so a failed Watch leaves no entry.
  watches_.emplace(fd, WatchEntry{gen, std::move(fn_ptr)});
  return Error();
}

void Loop::Unwatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // The fd may be closed already (epoll then dropped it itself).
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it);
}

Loop::Service* Loop::FindService(const void* key) const {
  // Linear scan; keys compare by address, so each module's key object must be distinct.
  for (const ServiceEntry& s : services_) {
    if (s.key == key) return s.service.get();
  }
  return nullptr;
}

void Loop::AddService(const void* key, std::unique_ptr<Service> service) {
  services_.push_back(ServiceEntry{key, std::move(service)});
}

void Loop::Run() {
  current_ = this;
  // Linux thread names take 15 bytes plus the terminating NUL.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  epoll_event events[kMaxEvents];
  for (;;) {
    bool have_posts;
    {
      std::lock_guard lock(mu_);
      if (stop_requested_) break;
      have_posts = !posted_.empty();
      // Set under the same lock as the posted_ check: a Post made before it is seen in have_posts,
      // one made after it finds sleeping_ and writes the eventfd.
      sleeping_ = !have_posts;
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (have_posts) {
      // Zero timeout: with posts waiting, only poll I/O and never block.
      timeout = &wait;
    } else if (!timers_.empty()) {
      auto left = std::max(SteadyClock::duration::zero(), timers_.begin()->first.first - SteadyClock::now());
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Due time clamped at zero; e.g. a timer 1.5 s away gives tv_sec 1, tv_nsec 500000000.
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    int n;
    if (use_pwait2_) {
      n = epoll_pwait2(epoll_fd_, events, kMaxEvents, timeout, nullptr);
      // Kernels before 5.11, or a seccomp filter that does not know it.
      if (n < 0 && (errno == ENOSYS || errno == EPERM)) use_pwait2_ = false;
    }
    // Also reached in the turn where epoll_pwait2 was just found unusable, so that wait is redone
    // here.
    if (!use_pwait2_) {
      int ms = -1;  // rounded up: a timer never runs early
      if (timeout != nullptr) {
        const int64_t ns = int64_t{timeout->tv_sec} * 1000000000 + timeout->tv_nsec;
        // E.g. 1.2 ms left: (1200000 + 999999) / 1000000 = 2 ms; huge waits are capped at INT_MAX
        // ms.
        ms = static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, std::numeric_limits<int>::max()));
      }
      n = epoll_wait(epoll_fd_, events, kMaxEvents, ms);
    }
    if (!have_posts) {
      std::lock_guard lock(mu_);
      // Awake again: posts made while callbacks run need no eventfd write, since posted_ is
      // checked at the next turn.
      sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        // Drains the counter to zero; otherwise the eventfd stays readable and every later wait
        // returns at once.
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
        continue;
      }
      const int fd = static_cast<int>(static_cast<uint32_t>(tag));
      auto it = watches_.find(fd);
      // Skips events of an fd unwatched earlier in this batch or re-watched under a newer
      // generation.
      if (it == watches_.end() || it->second.gen != static_cast<uint32_t>(tag >> 32)) continue;
      // The copy keeps the callback alive if it unwatches or re-watches its own fd while running.
      std::shared_ptr<std::function<void(uint32_t)>> fn = it->second.fn;
      (*fn)(events[i].events);
    }
    RunTimers();
    RunPosted();
  }
  Finish();
  current_ = nullptr;
}

void Loop::RunTimers() {
  if (timers_.empty()) return;
  // now is taken once, so timers falling due while callbacks run wait for the next turn.
  const SteadyClock::time_point now = SteadyClock::now();
  // Timers added by these callbacks wait for the next turn, after the I/O.
  const uint64_t limit = next_timer_;
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > now || it->first.second >= limit) break;
    // Moved out and erased before the call, so the callback may cancel its own id or add timers
    // without disturbing this iteration.
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }
}

bool Loop::RunPosted() {
  {
    std::lock_guard lock(mu_);
    if (posted_.empty()) return false;
    // running_ is always empty here, so the swap leaves posted_ empty; functions these callbacks
    // post go to the next call.
    running_.swap(posted_);
  }
  for (std::function<void()>& fn : running_) {
    fn();
    fn = nullptr;  // what it holds goes now, not after the whole batch
  }
  running_.clear();
  return true;
}

void Loop::Finish() {
  // Set first, so code running in Shutdown or the drained posts sees Stopping() as true.
  stopping_ = true;
  for (;;) {
    bool shut_any = false;
    // Newest first; one added meanwhile is shut down in the next round.
    for (size_t i = services_.size(); i-- > 0;) {
      if (services_[i].shut_down) continue;
      services_[i].shut_down = true;
      services_[i].service->Shutdown();
      shut_any = true;
    }
    const bool ran = RunPosted();
    if (shut_any || ran) continue;
    // Final check under mu_: a post that slipped in after the last swap sends the loop round again
    // instead of being lost.
    std::lock_guard lock(mu_);
    if (posted_.empty()) {
      finished_ = true;
      break;
    }
  }
  timers_.clear();
  watches_.clear();
  // Destroyed newest first, each removed from the list before its destructor runs.
  while (!services_.empty()) {
    std::unique_ptr<Service> service = std::move(services_.back().service);
    services_.pop_back();
    service.reset();
  }
}

LoopGroup::LoopGroup(size_t count, const std::string& name) {
  // A count of 0 still makes one loop.
  count = std::max<size_t>(count, 1);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(name + "-" + std::to_string(i)));
}

LoopGroup::~LoopGroup() {
  Stop();
  Join();
}

size_t LoopGroup::DefaultSize() {
  // A process pinned to fewer CPUs (taskset, a container's cpuset) gains
  // nothing from more loops than it may run at once.
  long cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // E.g. an affinity mask of 2 CPUs gives 2, one of 16 gives 4.
  return static_cast<size_t>(std::clamp<long>(cpus, 1, 4));
}

Error LoopGroup::Start() {
  for (auto& loop : loops_) {
    if (Error err = loop->Start()) {
      // Stops and joins every loop, including ones never started, whose Join then makes them
      // refuse posts.
      Stop();
      Join();
      return err;
    }
  }
  return Error();
}

void LoopGroup::Stop() {
  for (auto& loop : loops_) loop->Stop();
}

void LoopGroup::Join() {
  for (auto& loop : loops_) loop->Join();
}

// E.g. with 3 loops, successive calls return loops 0, 1, 2, 0.
Loop& LoopGroup::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace quillon::loop

namespace quillon::loop {

// One loop per calling thread, started on first use and stopped and joined when the thread's
// thread_local is destroyed at thread exit.
Loop* PrivateLoop() {
  thread_local std::unique_ptr<Loop> loop;
  if (!loop) {
    auto made = std::make_unique<Loop>("quillon-private");
    // On failure the new loop is destroyed and nothing is kept, so the next call tries again.
    if (made->Start()) return nullptr;
    loop = std::move(made);
  }
  return loop.get();
}

}  // namespace quillon::loop
