#include "lib/logger/writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <memory>

namespace quillon::logger {

FileWriter::~FileWriter() { Close(); }

quillon::Error FileWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return quillon::Error("write " + name_ + ": file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A closed reader (EPIPE; SIGPIPE is ignored by the process), a closed
    // descriptor (EBADF) or a write that makes no progress ends the line
    // here: retrying would spin.
    if (n <= 0) return quillon::Error("write " + name_ + ": " + ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return quillon::Error();
}

void FileWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || !owned_) return;
  ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<Writer> StdoutWriter() {
  // Never destroyed: threads may still log while the process exits.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FileWriter>(1, "/dev/stdout", false));
  return *w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FileWriter>(2, "/dev/stderr", false));
  return *w;
}

}  // namespace quillon::logger
