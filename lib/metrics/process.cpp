/*
 * Gathers this process's CPU time, memory sizes, start time and descriptor counts from /proc and
 * getrlimit, and wraps them as a collector that writes exposition text. ReadProcessStats fills
 * each optional field only when its source was read and parsed, so a failure leaves just that
 * figure empty. The collector rereads everything on each call. For every figure present it appends
 * a header and one unlabelled sample, and absent figures produce no lines.
 */
#include "lib/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillon::metrics {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the epoch at which the system booted ("btime" in /proc/stat).
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test, since rfind from position 0 can match only at the start. substr(6) skips
    // "btime ", and stod may throw on a malformed value, which the caller catches.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // opendir holds a descriptor of its own while listing, and that descriptor appears among the
  // entries. Example: stdin, stdout, stderr and that one give 4 entries, so 3 is returned.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  // The command name (field 2) is in parentheses and may hold spaces: the
  // fields after the last ')' start with the state (field 3).
  const std::string stat = ReadFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3
    for (std::string t; rest >> t;) f.push_back(t);
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    try {
      // f[k-3] is field k, so f[21] is field 24, the resident page count. sysconf returns -1 on
      // failure, hence the ticks > 0 test.
      if (f.size() > 21 && ticks > 0) {
        s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime + stime
        if (auto boot = BootTime()) s.start_time_seconds = *boot + std::stod(f[19]) / ticks;
        s.virtual_bytes = std::stod(f[20]);
        s.resident_bytes = std::stod(f[21]) * page;
      }
    } catch (const std::exception&) {
      // A malformed line leaves the figures out.
    }
  }
  s.open_fds = OpenFds();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    s.max_fds = static_cast<double>(lim.rlim_cur);
  }
  return s;
}

Collector ProcessCollector() {
  return [](std::string& out) {
    const ProcessStats s = ReadProcessStats();
    auto put = [&](const char* name, const char* help, Type type, const std::optional<double>& v) {
      if (!v) return;
      AppendHeader(out, name, help, type);
      AppendSample(out, name, {}, {}, FormatValue(*v));
    };
    put("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter, s.cpu_seconds);
    put("process_open_fds", "Number of open file descriptors.", Type::kGauge, s.open_fds);
    put("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, s.max_fds);
    put("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, s.virtual_bytes);
    put("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge, s.resident_bytes);
    put("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::kGauge,
        s.start_time_seconds);
  };
}

}  // namespace quillon::metrics
