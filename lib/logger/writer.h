// File-descriptor writers for log output.
//
// FileWriter writes whole buffers to a descriptor with write(2), retrying
// short writes, and reports failures as "write <name>: <reason>". A writer
// that owns its descriptor closes it in Close() (or its destructor); writes
// after Close fail with "write <name>: file already closed". An owned writer
// of a regular file can Reopen() its path after a rotation: the new file is
// opened first, the descriptors are swapped under the writer's lock (so no
// line is lost or split) and the old one is closed.
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>

#include "lib/common/error.h"
#include "lib/common/sys.h"
#include "lib/logger/logger.h"

namespace quillon::logger {

// Opens a log file for appending without blocking on a FIFO that has no
// reader; regular files, FIFOs with a reader and character devices are
// accepted. like null: created with mode 0666 (less the umask) when missing.
// like set: a missing file is created with like's mode, owner and group (as
// far as the process may give them), so that a file re-created after a
// rotation looks like the one it replaces.
Result<int> OpenLogFile(const std::string& path, const struct stat* like = nullptr);

class FileWriter : public Writer {
 public:
  // owned: Close() and the destructor close fd.
  FileWriter(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  quillon::Error Write(std::string_view data) override;
  // For an owned regular file: opens name() again and switches to it.
  // Nothing for anything else (a FIFO, a device, a standard stream) or once
  // closed.
  quillon::Error Reopen() override;
  bool IsFile() const override { return owned_; }
  // Closes an owned descriptor; a close failure is ignored.
  void Close();
  const std::string& name() const { return name_; }

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  const std::string name_;
  const bool owned_;
};

}  // namespace quillon::logger
