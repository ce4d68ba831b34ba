// System error texts and the last-resort output on standard error, for the
// places that cannot go through the logger (the logger itself, start-up
// failures before it exists, the job worker's own reports). Thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/common/ascii.h"

namespace quillon {

// The system's text for an errno value with its first letter in lower case
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  return LowerFirstAscii(strerror_r(err, buf, sizeof(buf)));
}

// Writes s to standard error in as few writes as it takes; when standard
// error itself is gone there is nowhere left to report to: gives up.
inline void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One line on standard error with the local date and time in front
// ("2021/11/17 18:29:20 msg"), written in one go so that lines of several
// threads do not mix.
inline void StderrLine(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(msg).push_back('\n');
  WriteStderr(line);
}

}  // namespace quillon
