// Retry pacing for calls that keep failing: exponential back-off with jitter,
// and a throttle that keeps the reports of a long outage to a few lines a
// minute. Backoff functions are thread-safe; a ReportThrottle is not (its
// owner guards it).
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace quillon::zeebe::internal {

inline constexpr std::chrono::milliseconds kMinBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};
// Reports of a lasting failure (activations, gRPC's repeated diagnostics):
// about 15 lines a minute in a long outage.
inline constexpr std::chrono::seconds kReportInterval{4};

// The delay after one more failure: kMinBackoff first, then doubled up to kMaxBackoff.
inline std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous) {
  if (previous < kMinBackoff) return kMinBackoff;
  return std::min(previous * 2, kMaxBackoff);
}

// A random delay in [delay / 2, delay], so that many clients do not retry in step.
inline std::chrono::milliseconds Jitter(std::chrono::milliseconds delay) {
  if (delay.count() <= 1) return delay;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> half(0, delay.count() / 2);
  return delay - std::chrono::milliseconds(half(rng));
}

// Lets the first report through and then at most one per interval, counting
// those held back in between.
class ReportThrottle {
 public:
  explicit ReportThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // True when a report is due at now; *suppressed then holds how many were
  // held back since the last one that went through.
  bool Due(std::chrono::steady_clock::time_point now, int64_t* suppressed) {
    if (reported_ && now - last_ < interval_) {
      ++held_;
      return false;
    }
    *suppressed = held_;
    held_ = 0;
    reported_ = true;
    last_ = now;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
  int64_t held_ = 0;
};

}  // namespace quillon::zeebe::internal
