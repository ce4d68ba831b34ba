// Job worker settings from the QUILLON_WORKER_* environment.
//
// Each variable, when set and non-empty, replaces the JobWorkerConfig
// default; a value that is not a number or is out of range is refused with
// an error naming the variable and the value. Pure functions; thread-safe.
#pragma once

#include <string>

#include "lib/common/error.h"
#include "lib/zeebe/client.h"
#include "lib/zeebe/client_options.h"

namespace quillon::zeebe {

inline constexpr int kMaxWorkerConcurrency = 65535;
inline constexpr int kMaxWorkerJobsActive = 65535;
// Millisecond settings stop here: far beyond any sensible value, and every
// deadline made from them stays representable.
inline constexpr int64_t kMaxWorkerMillis = 2147483647;

// Applies QUILLON_WORKER_MAX_JOBS_ACTIVE, _CONCURRENCY, _POLL_INTERVAL (ms),
// _POLL_THRESHOLD, _TIMEOUT (ms), _REQUEST_TIMEOUT (ms), _NAME and
// _FETCH_VARIABLES (comma-separated; blanks around names are dropped) and
// _STREAM (true or false) to
// *cfg. *any_set tells whether at least one of them was set. On error *cfg
// may be partly changed.
Error ApplyWorkerEnvironment(JobWorkerConfig* cfg, bool* any_set, const EnvLookup& env = ProcessEnv);

// The effective settings as one line of text, for the start-up log.
std::string DescribeWorkerSettings(const JobWorkerConfig& cfg);

}  // namespace quillon::zeebe
