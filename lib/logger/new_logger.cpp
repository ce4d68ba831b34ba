#include "lib/logger/new_logger.h"

#include <errno.h>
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

}  // namespace

Error CheckLogFile(const Options& c) {
  if (c.output != "file" || c.output_file.empty()) return Error();
  const std::string& path = c.output_file;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error("open " + path + ": is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
      return Error("open " + path + ": not a regular file, FIFO or character device");
    }
    if (::access(path.c_str(), W_OK) != 0) return Error("open " + path + ": " + ErrnoText(errno));
    return Error();
  }
  // The part that NewLogger would create, and the directory it would be made in.
  std::string missing = path;
  for (;;) {
    const size_t slash = missing.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : missing.substr(0, slash));
    if (::stat(parent.c_str(), &st) == 0) {
      // In the words of the step that would fail: the mkdir, or the open.
      const std::string step = (missing == path ? "open " : "mkdir ") + missing + ": ";
      if (!S_ISDIR(st.st_mode)) return Error(step + ErrnoText(ENOTDIR));
      if (::access(parent.c_str(), W_OK | X_OK) != 0) return Error(step + ErrnoText(errno));
      return Error();
    }
    if (parent == "." || parent == "/") return Error("stat " + parent + ": " + ErrnoText(errno));
    missing = parent;
  }
}

Error NewLogger(const Options& c, std::function<void()>* cleanup) {
  SetLevel(c.level);
  SetFormatter(c.format);

  std::shared_ptr<FileWriter> file;
  if (c.output == "file" && !c.output_file.empty()) {
    size_t slash = c.output_file.rfind('/');
    Error mkdir_err;
    if (slash != std::string::npos) mkdir_err = MakeDirs(c.output_file.substr(0, slash));
    Result<int> fd = OpenLogFile(c.output_file);
    if (!fd.ok()) return mkdir_err ? mkdir_err : fd.error();
    file = std::make_shared<FileWriter>(*fd, c.output_file, true);
    SetOutput(file);
  } else if (c.output == "stderr") {
    SetOutput(StderrWriter());
  } else if (c.output == "stdout") {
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
