// The process-wide logger.
//
// One logger per process: an atomically read level (0 panic .. 6 trace), a
// text or JSON line format and an output stream under a lock, so that lines
// from several threads never interleave. Two ways to log:
//  - WithContext(ctx) gives an entry carrying the context fields (version,
//    trace_id, user_id, tag, stack) for the service shell;
//  - Debugf / Errorf write plain lines without any field, for the library.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/format.h"

namespace quillon::logger {

enum Level : uint32_t {
  kPanicLevel = 0,
  kFatalLevel = 1,
  kErrorLevel = 2,
  kWarnLevel = 3,
  kInfoLevel = 4,
  kDebugLevel = 5,
  kTraceLevel = 6,
};

// True when an entry of this level would be written.
bool Enabled(uint32_t level);

// Writes one plain line (no fields) at level; msg is used as it is.
void LogPlain(uint32_t level, std::string_view msg);

// Plain debug and error lines with printf-style formatting.
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  if (Enabled(kDebugLevel)) LogPlain(kDebugLevel, json::Format(format, args...));
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  if (Enabled(kErrorLevel)) LogPlain(kErrorLevel, json::Format(format, args...));
}

}  // namespace quillon::logger
