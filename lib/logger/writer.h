// File-descriptor writers for log output.
//
// FileWriter writes whole buffers to a descriptor with write(2), retrying
// short writes, and reports failures as "write <name>: <reason>". A writer
// that owns its descriptor closes it in Close() (or its destructor); writes
// after Close fail with "write <name>: file already closed".
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lib/common/error.h"
#include "lib/common/sys.h"
#include "lib/logger/logger.h"

namespace quillon::logger {

class FileWriter : public Writer {
 public:
  // owned: Close() and the destructor close fd.
  FileWriter(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  quillon::Error Write(std::string_view data) override;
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
