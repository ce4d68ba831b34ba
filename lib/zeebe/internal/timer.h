// One-shot timers on gRPC's own threads (grpc::Alarm with a callback), so
// that the gateway client waits without a thread of its own.
//
// Timer::Start runs fn(true) once at or after the given time, or fn(false)
// soon after Cancel() when that came first; either way exactly once, on one
// of gRPC's threads, never on the caller's. fn is dropped on that thread
// right after it ran. The timer keeps itself alive until then: the returned
// pointer is only needed to cancel it. Thread-safe.
#pragma once

#include <grpcpp/alarm.h>

#include <chrono>
#include <functional>
#include <memory>

namespace quillon::zeebe::internal {

class Timer {
 public:
  static std::shared_ptr<Timer> Start(std::chrono::steady_clock::time_point at, std::function<void(bool fired)> fn);
  void Cancel();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  explicit Timer(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  void Fire(bool fired);

  std::function<void(bool)> fn_;  // taken by Fire, on the alarm's thread
  grpc::Alarm alarm_;
};

// Runs fn soon on one of gRPC's threads, never on the caller's.
void RunSoon(std::function<void()> fn);

}  // namespace quillon::zeebe::internal
