// The open-file limit of the process. Every job in hand holds sockets (its
// HTTP connection, libcurl's wake-up pair, a resolver pair while it looks up
// a name, a Redis connection), so a high QUILLON_WORKER_CONCURRENCY needs
// more descriptors than the usual soft limit of 1024: the start raises the
// soft limit to the hard one and warns when even that is too low.
// Main-thread start-up only (the limit is process-wide).
#pragma once

#include <cstdint>
#include <string>

#include "lib/common/error.h"

namespace quillon::app {

// Descriptors a job in flight may hold at once, and those of the rest of the
// service (standard streams, log file, gateway channel, epoll and event
// descriptors, the metrics listener), with room to spare.
inline constexpr uint64_t kDescriptorsPerJob = 6;
inline constexpr uint64_t kDescriptorsBase = 64;

// What `concurrency` jobs in flight may need at most.
uint64_t DescriptorsNeeded(int concurrency);

// Raises the soft RLIMIT_NOFILE to the hard limit (to fs.nr_open when the
// hard limit is unlimited) and returns the soft limit then in force.
Result<uint64_t> RaiseOpenFileLimit();

// The warning for a limit below what concurrency needs; empty when it fits.
std::string DescriptorWarning(uint64_t limit, int concurrency);

}  // namespace quillon::app
