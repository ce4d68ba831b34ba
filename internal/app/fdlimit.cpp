/*
 * Raises the process's soft open-file limit and checks it against what the configured worker
 * concurrency needs. RaiseOpenFileLimit reads RLIMIT_NOFILE and aims the soft limit at the hard
 * limit, or at the value NrOpen reads when the hard limit is unlimited. DescriptorWarning compares
 * the limit that results with DescriptorsNeeded.
 */
#include "internal/app/fdlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "lib/format/format.h"

namespace quillon::app {
namespace {

// Linux refuses a soft limit above fs.nr_open, "unlimited" included.
rlim_t NrOpen() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  // A missing or unreadable file, or a zero in it, falls back to the default below.
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;  // the kernel's default
}

}  // namespace

uint64_t DescriptorsNeeded(int concurrency) {
  // Zero or negative concurrency counts as no jobs, so the need never drops below the base; e.g.
  // 100 jobs need 64 + 6 * 100 = 664.
  return kDescriptorsBase + kDescriptorsPerJob * static_cast<uint64_t>(concurrency > 0 ? concurrency : 0);
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(std::string("getrlimit: ") + std::strerror(errno));
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? NrOpen() : lim.rlim_max;
  // An unlimited soft limit is not kept here: it is lowered to want, as Linux would refuse it
  // above fs.nr_open.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return static_cast<uint64_t>(lim.rlim_cur);
  const rlimit raised{want, lim.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return format::Errorf("setrlimit RLIMIT_NOFILE to %d: %s", static_cast<uint64_t>(want), std::strerror(errno));
  }
  return static_cast<uint64_t>(want);
}

std::string DescriptorWarning(uint64_t limit, int concurrency) {
  const uint64_t needed = DescriptorsNeeded(concurrency);
  if (limit >= needed) return std::string();
  return format::Format(
      "open file limit %d is below the %d descriptors that QUILLON_WORKER_CONCURRENCY=%d may need (%d per job in "
      "flight and %d more): jobs may fail with \"could not connect\"; raise the hard limit (LimitNOFILE= in the unit, "
      "ulimit -Hn) or lower QUILLON_WORKER_CONCURRENCY",
      limit, needed, static_cast<int64_t>(concurrency), kDescriptorsPerJob, kDescriptorsBase);
}

}  // namespace quillon::app
