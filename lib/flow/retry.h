// The task configuration's retry back-off: `retryBackoff`, in seconds, asks
// the engine to wait that long before it hands a failed job out again.
//
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/value.h"

namespace quillon::flow {

// Largest retryBackoff accepted, in seconds.
inline constexpr double kMaxRetryBackoffSeconds = 4294967296.0;  // 2^32

// A member of config's top-level object, matched as the task's decoder
// matches names: the exact name first, else the first whose name equals it
// without regard to ASCII case. Null when config is not an object or has no
// such member.
const json::Value* ConfigMember(const json::Value& config, std::string_view name);

// config's retryBackoff in milliseconds (rounded to the nearest); zero when
// it is absent or null. A value that is not a number from 0 to
// kMaxRetryBackoffSeconds is an error naming the member and quoting the value
// (masked with ctx's masker before it is cut).
Result<std::chrono::milliseconds> RetryBackoff(const json::Value& config, const Context& ctx = Context());

}  // namespace quillon::flow
