#include "lib/logger/new_logger.h"

#include <errno.h>
#include <sys/stat.h>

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
