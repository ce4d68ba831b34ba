#include "lib/zeebe/internal/timer.h"

#include <grpc/support/time.h>

#include <algorithm>
#include <utility>

#include "lib/zeebe/internal/handoff.h"

namespace quillon::zeebe::internal {

std::shared_ptr<Timer> Timer::Start(std::chrono::steady_clock::time_point at, std::function<void(bool)> fn) {
  std::shared_ptr<Timer> timer(new Timer(std::move(fn)));
  const auto wait = std::max(std::chrono::steady_clock::duration::zero(), at - std::chrono::steady_clock::now());
  const gpr_timespec deadline = gpr_time_add(
      gpr_now(GPR_CLOCK_MONOTONIC),
      gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), GPR_TIMESPAN));
  // The alarm's callback holds the timer until it runs; it lets go before it
  // returns, so the timer (and its alarm) may end inside its own callback,
  // which gRPC allows.
  std::function<void(bool)> callback = [self = timer](bool fired) mutable {
    TakeOver();
    std::shared_ptr<Timer> keep = std::move(self);
    keep->Fire(fired);
  };
  HandOff();
  timer->alarm_.Set(deadline, std::move(callback));
  return timer;
}

void Timer::Cancel() { alarm_.Cancel(); }

void Timer::Fire(bool fired) {
  std::function<void(bool)> fn = std::move(fn_);
  fn_ = nullptr;
  fn(fired);
}

void RunSoon(std::function<void()> fn) {
  Timer::Start(std::chrono::steady_clock::now(), [fn = std::move(fn)](bool) { fn(); });
}

}  // namespace quillon::zeebe::internal
