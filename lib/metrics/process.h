// The standard process metrics, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A value that cannot be read is left out.
// Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "lib/metrics/metrics.h"

namespace quillon::metrics {

struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
  std::optional<double> start_time_seconds;  // Unix time
};

// Reads this process's figures.
ProcessStats ReadProcessStats();

// A collector of the figures above, for Registry::AddCollector.
Collector ProcessCollector();

}  // namespace quillon::metrics
