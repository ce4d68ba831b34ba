/*
 * Reads the QUILLON_WORKER_* settings through an EnvLookup into a JobWorkerConfig, and renders a
 * config as one log line. ApplyWorkerEnvironment reads the variables in a fixed order and returns
 * at the first refused value, so fields read before it may already be changed. An empty variable
 * leaves its field as it was. Counts and millisecond values share ReadCount, while the threshold,
 * stream flag, name and variable list each have their own check. DescribeWorkerSettings only reads
 * the config, so it can describe defaults as well as applied values.
 */
#include "lib/zeebe/worker_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/common/decimal.h"
#include "lib/common/text.h"

namespace quillon::zeebe {
namespace {

// The value is cut to 256 bytes, so a very long variable still gives a short message, e.g.
// QUILLON_WORKER_STREAM must be true or false, got "yes".
Error Refuse(const char* name, const std::string& value, const std::string& want) {
  return Error(std::string(name) + " must be " + want + ", got \"" + CutText(value, 256) + "\"");
}

// A whole number from min to max written with digits only.
Error ReadCount(const EnvLookup& env, const char* name, int64_t min, int64_t max, const std::string& want, int64_t* out,
                bool* any_set) {
  const std::string v = env(name);
  // Empty counts as unset: neither *out nor *any_set is touched, so the caller's default stays.
  if (v.empty()) return Error();
  *any_set = true;
  // max goes to the parser as its ceiling; min is only checked afterwards, so with min 1 the text
  // "0" parses but is refused on the next line.
  const std::optional<uint64_t> n = ParseWholeNumber(v, static_cast<uint64_t>(max));
  if (!n || static_cast<int64_t>(*n) < min) return Refuse(name, v, want);
  *out = static_cast<int64_t>(*n);
  return Error();
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

Error ApplyWorkerEnvironment(JobWorkerConfig* cfg, bool* any_set, const EnvLookup& env) {
  *any_set = false;
  int64_t n = 0;

  // n is seeded with the current value, so when the variable is unset ReadCount leaves n alone and
  // the write-back below stores the same value again.
  n = cfg->max_jobs_active;
  if (Error err = ReadCount(env, "QUILLON_WORKER_MAX_JOBS_ACTIVE", 1, kMaxWorkerJobsActive,
                            "a whole number from 1 to " + std::to_string(kMaxWorkerJobsActive), &n, any_set)) {
    return err;
  }
  cfg->max_jobs_active = static_cast<int>(n);

  n = cfg->concurrency;
  if (Error err = ReadCount(env, "QUILLON_WORKER_CONCURRENCY", 1, kMaxWorkerConcurrency,
                            "a whole number from 1 to " + std::to_string(kMaxWorkerConcurrency), &n, any_set)) {
    return err;
  }
  cfg->concurrency = static_cast<int>(n);

  const std::string millis = "a whole number of milliseconds from 1 to " + std::to_string(kMaxWorkerMillis);
  // Millisecond fields are written straight into the config, since ReadCount only writes on
  // success.
  if (Error err = ReadCount(env, "QUILLON_WORKER_POLL_INTERVAL", 1, kMaxWorkerMillis, millis, &cfg->poll_interval_ms,
                            any_set)) {
    return err;
  }
  if (Error err = ReadCount(env, "QUILLON_WORKER_TIMEOUT", 1, kMaxWorkerMillis, millis, &cfg->timeout_ms, any_set)) {
    return err;
  }
  if (Error err = ReadCount(env, "QUILLON_WORKER_REQUEST_TIMEOUT", 1, kMaxWorkerMillis, millis,
                            &cfg->request_timeout_ms, any_set)) {
    return err;
  }

  // *any_set is raised before validation, so a refused value still counts as set.
  if (const std::string v = env("QUILLON_WORKER_POLL_THRESHOLD"); !v.empty()) {
    *any_set = true;
    const char* want = "a number greater than 0 and at most 1";
    // Plain decimals only: no hex, no infinity, no NaN, nothing after the number.
    if (v.find_first_not_of("0123456789.") != std::string::npos)
      return Refuse("QUILLON_WORKER_POLL_THRESHOLD", v, want);
    // errno is cleared so that an ERANGE seen below can only come from this strtod call.
    errno = 0;
    char* end = nullptr;
    const double t = std::strtod(v.c_str(), &end);
    // "1.0.0" stops strtod at the second dot and is refused; ".5" reads as 0.5 and is kept; "0"
    // passes the character check but fails the range.
    if (end != v.c_str() + v.size() || errno != 0 || !(t > 0.0 && t <= 1.0)) {
      return Refuse("QUILLON_WORKER_POLL_THRESHOLD", v, want);
    }
    cfg->poll_threshold = t;
  }

  if (const std::string v = env("QUILLON_WORKER_STREAM"); !v.empty()) {
    *any_set = true;
    // Only the exact lowercase words are accepted; "TRUE" or "1" is refused.
    if (v != "true" && v != "false") return Refuse("QUILLON_WORKER_STREAM", v, "true or false");
    cfg->stream = v == "true";
  }

  if (const std::string v = env("QUILLON_WORKER_NAME"); !v.empty()) {
    *any_set = true;
    cfg->name = v;
  }

  if (const std::string v = env("QUILLON_WORKER_FETCH_VARIABLES"); !v.empty()) {
    *any_set = true;
    // A set variable replaces the whole list rather than adding to it.
    cfg->fetch_variables.clear();
    size_t start = 0;
    // "a, b,,c" yields a, b and c: blank pieces are skipped, and a trailing comma makes one empty
    // last piece, after which start passes size and the loop ends.
    while (start <= v.size()) {
      const size_t comma = std::min(v.find(',', start), v.size());
      std::string name = Trimmed(v.substr(start, comma - start));
      if (!name.empty()) cfg->fetch_variables.push_back(std::move(name));
      start = comma + 1;
    }
  }
  return Error();
}

std::string DescribeWorkerSettings(const JobWorkerConfig& cfg) {
  char threshold[32];
  // %g prints 0.5 as "0.5" and 1 as "1", without trailing zeros.
  std::snprintf(threshold, sizeof threshold, "%g", cfg.poll_threshold);
  std::string vars;
  for (const std::string& v : cfg.fetch_variables) vars += (vars.empty() ? "" : ",") + v;
  // An empty list is shown as (all), and stream=true appears only when streaming is on.
  if (vars.empty()) vars = "(all)";
  return CutText("name=" + cfg.name + " maxJobsActive=" + std::to_string(cfg.max_jobs_active) + " concurrency=" +
                 std::to_string(cfg.concurrency) + " pollInterval=" + std::to_string(cfg.poll_interval_ms) +
                 "ms pollThreshold=" + threshold + " timeout=" + std::to_string(cfg.timeout_ms) +
                 "ms requestTimeout=" + std::to_string(cfg.request_timeout_ms) + "ms fetchVariables=" + vars +
                 (cfg.stream ? " stream=true" : ""));
}

}  // namespace quillon::zeebe
