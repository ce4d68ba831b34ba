/*
 * Reads retryBackoff from a task configuration, matching its name as the decoder does, and turns
 * its seconds into rounded milliseconds.
 */
#include "lib/flow/retry.h"

#include <cmath>
#include <string>

#include "lib/common/ascii.h"
#include "lib/common/mask.h"
#include "lib/json/json.h"

namespace quillon::flow {
namespace {

// The most bytes of the masked value that the error quotes.
constexpr size_t kShownValueBytes = 100;

}  // namespace

const json::Value* ConfigMember(const json::Value& config, std::string_view name) {
  if (!config.is_object()) return nullptr;
  const json::Object& members = config.as_object();
  if (auto exact = members.find(name); exact != members.end()) return &exact->second;
  for (const auto& [key, value] : members) {
    if (EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

Result<std::chrono::milliseconds> RetryBackoff(const json::Value& config, const Context& ctx) {
  const json::Value* value = ConfigMember(config, "retryBackoff");
  if (value == nullptr || value->is_null()) return std::chrono::milliseconds(0);
  if (value->is_number()) {
    const double seconds = value->as_number();
    // 1.5 gives 1500 ms and 0.0004 gives 0; NaN, negatives, values above the limit and non-numbers
    // all fall through to the error.
    if (seconds >= 0 && seconds <= kMaxRetryBackoffSeconds) {
      return std::chrono::milliseconds(std::llround(seconds * 1000));
    }
  }
  // A value that cannot be marshalled is shown as "?".
  Result<std::string> shown = json::Marshal(*value);
  return Error("retryBackoff must be a number of seconds from 0 to 4294967296, got " +
               MaskedCut(ctx, shown.ok() ? *shown : "?", kShownValueBytes));
}

}  // namespace quillon::flow
