#include "lib/logger/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

namespace quillon::logger {
namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;

// Opens an existing file, or creates it like `like`. Another process may
// create it between the two opens: then it is opened as it is.
int OpenLike(const std::string& path, const struct stat& like) {
  for (;;) {
    int fd = ::open(path.c_str(), kAppendFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    const mode_t mode = like.st_mode & 07777;
    fd = ::open(path.c_str(), kAppendFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fd;
    // Best effort: an unprivileged service may give the file only its own
    // user and groups; the mode is set again because the umask narrowed it.
    [[maybe_unused]] int ignored = ::fchown(fd, like.st_uid, like.st_gid);
    ignored = ::fchmod(fd, mode);
    return fd;
  }
}

}  // namespace

// O_NONBLOCK keeps a FIFO without a reader from blocking (the open fails
// with ENXIO instead); it is cleared once the descriptor is known to be
// usable.
Result<int> OpenLogFile(const std::string& path, const struct stat* like) {
  int fd = like != nullptr ? OpenLike(path, *like) : ::open(path.c_str(), kAppendFlags | O_CREAT, 0666);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return Error("open " + path + ": a FIFO without a reader, not a usable log file");
    }
    return Error("open " + path + ": " + ErrnoText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err("stat " + path + ": " + ErrnoText(errno));
    ::close(fd);
    return err;
  }
  // Regular files, FIFOs with a reader and character devices (/dev/null, a
  // terminal, /dev/stdout) take log lines; anything else is refused.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file, FIFO or character device");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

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

quillon::Error FileWriter::Reopen() {
  if (!owned_) return quillon::Error();
  struct stat old {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return quillon::Error();
    if (::fstat(fd_, &old) != 0) return quillon::Error("stat " + name_ + ": " + ErrnoText(errno));
  }
  // A FIFO or a device is not rotated: the same one stays.
  if (!S_ISREG(old.st_mode)) return quillon::Error();
  Result<int> fd = OpenLogFile(name_, &old);
  if (!fd.ok()) return fd.error();
  int previous = *fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) std::swap(fd_, previous);  // else closed meanwhile: drop the new one
  }
  ::close(previous);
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
