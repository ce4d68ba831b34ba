#include "lib/logger/new_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/logger/logger.h"
#include "lib/logger/writer.h"

namespace quillon::logger {
namespace {

// mkdir -p. The first failure other than "exists" is kept: when the open
// fails afterwards, it is the real reason (the open alone would only say
// "no such file or directory").
Error MakeDirs(const std::string& dir) {
  Error first;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST && !first) {
        first = Error("mkdir " + part + ": " + ErrnoText(errno));
      }
    }
  }
  return first;
}

// Opens the log file for appending. O_NONBLOCK keeps a FIFO without a reader
// from blocking the start (the open fails with ENXIO instead); it is cleared
// once the descriptor is known to be usable.
Result<int> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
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

}  // namespace

Error NewLogger(const config::Log& c, std::function<void()>* cleanup) {
  SetLevel(c.Level);
  SetFormatter(c.Format);

  std::shared_ptr<FileWriter> file;
  if (c.Output == "file" && !c.OutputFile.empty()) {
    size_t slash = c.OutputFile.rfind('/');
    Error mkdir_err;
    if (slash != std::string::npos) mkdir_err = MakeDirs(c.OutputFile.substr(0, slash));
    Result<int> fd = OpenLogFile(c.OutputFile);
    if (!fd.ok()) return mkdir_err ? mkdir_err : fd.error();
    file = std::make_shared<FileWriter>(*fd, c.OutputFile, true);
    SetOutput(file);
  } else if (c.Output == "stderr") {
    SetOutput(StderrWriter());
  } else if (c.Output == "stdout") {
    SetOutput(StdoutWriter());
  }

  if (cleanup != nullptr) {
    *cleanup = [file] {
      if (file) file->Close();
    };
  }
  return Error();
}

}  // namespace quillon::logger
