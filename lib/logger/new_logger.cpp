#include "lib/logger/new_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "lib/logger/logger.h"
#include "lib/logger/writer.h"

namespace quillon::logger {
namespace {

// mkdir -p; failures surface when the file is opened.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      ::mkdir(part.c_str(), 0777);
    }
  }
}

}  // namespace

Error NewLogger(const config::Log& c, std::function<void()>* cleanup) {
  SetLevel(c.Level);
  SetFormatter(c.Format);

  std::shared_ptr<FileWriter> file;
  if (c.Output == "file" && !c.OutputFile.empty()) {
    size_t slash = c.OutputFile.rfind('/');
    if (slash != std::string::npos) MakeDirs(c.OutputFile.substr(0, slash));
    int fd = ::open(c.OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return Error("open " + c.OutputFile + ": " + ErrnoText(errno));
    file = std::make_shared<FileWriter>(fd, c.OutputFile, true);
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
