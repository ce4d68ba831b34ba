// Logger set-up at start.
//
// NewLogger applies level, format and output once at start-up. Output is
// chosen by exact comparison: "stdout", "stderr", or "file" with a non-empty
// OutputFile (directories created, file opened append-only, never
// truncated); anything else leaves the output as it is. The log file must be
// a regular file, a FIFO that has a reader or a character device: a FIFO
// without a reader is refused at once instead of blocking the start, and a
// directory that cannot be created is reported with the mkdir's own reason. The hook fields are
// not read. On success *cleanup closes the log file, if one was opened; it
// does not reset the output, so later lines fail to write and are reported
// on standard error. Call from one thread during start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/common/error.h"

namespace quillon::logger {

struct Options {
  int64_t level = 0;        // logrus-style: 0 panic .. 6 trace
  std::string format;       // "json" or text
  std::string output;       // "stdout", "stderr" or "file"
  std::string output_file;  // the file for output "file"
};

Error NewLogger(const Options& c, std::function<void()>* cleanup);

// Whether NewLogger could open c's log file, found without creating the file
// or its directories: an existing file must be a regular file, FIFO or
// character device the process may write; otherwise the nearest existing
// parent must be a directory the process may write to. Nothing for the
// other outputs.
Error CheckLogFile(const Options& c);

}  // namespace quillon::logger
