// Init's start-up and shutdown order, in process, with a recording assembly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/config/config.h"
#include "lib/logger/logger.h"

namespace quillon::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the file's whole content, or an empty string when it cannot be opened.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InitTest : public ::testing::Test {
 protected:
  // The configuration is loaded once per process, so every test shares it.
  static void SetUpTestSuite() {
    // The directory is named after the process id so concurrent runs do not share files. The
    // config sets debug mode, level 4 and file output under the directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("init-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "config.yaml") << "RunMode: debug\nLog:\n  Level: 4\n  Output: file\n  OutputFile: "
                                         << (*dir_ / "logs" / "service.log").string() << "\n";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path LogFile() { return *dir_ / "logs" / "service.log"; }
  static std::string ConfigPath() { return (*dir_ / "config.yaml").string(); }

  static fs::path* dir_;
};
fs::path* InitTest::dir_ = nullptr;

// Init runs the assembly and then starts the worker. cleanup stops the worker, then runs the
// assembly's cleanup, and only then writes the shutdown line. The assembly's cleanup proves that
// order by finding no "服务退出" in the log yet.
TEST_F(InitTest, ShutdownStopsWorkerThenClientsThenLogsThenClosesTheFile) {
  std::vector<std::string> events;
  AssembleFunc assemble = [&](StartFunc* start, std::function<void()>* cleanup) {
    events.push_back("assemble");
    *start = [&](const Context&) {
      events.push_back("worker start");
      // The start function returns the worker's stop function, which cleanup calls first.
      return std::function<void()>([&] { events.push_back("worker stop"); });
    };
    *cleanup = [&] {
      // The shutdown line comes after the clients are released.
      events.push_back(Read(LogFile()).find("服务退出") == std::string::npos ? "clients closed"
                                                                             : "clients closed late");
    };
    return Error();
  };
  // The tag set here shows up as tag=__main__ in every logged line.
  Context ctx = logger::NewTagContext(Context(), "__main__");
  logger::SetVersion("v3.0.2");
  std::function<void()> cleanup;
  // The start line goes to standard error, since the log file is not yet in use when it is
  // written.
  testing::internal::CaptureStderr();
  Error err = Init(ctx, {SetConfigFile(ConfigPath()), SetVersion("v3.0.2"), SetAssembler(assemble)}, &cleanup);
  std::string start_line = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(events, ElementsAre("assemble", "worker start"));
  // Written with the initial settings, before the log file is set up.
  EXPECT_THAT(start_line, HasSubstr("level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.2，进程号：" +
                                    std::to_string(::getpid()) + "\" tag=__main__ version=v3.0.2\n"));
  // Confirms the start line went only to standard error, not into the file.
  EXPECT_THAT(Read(LogFile()), Not(HasSubstr("服务启动")));

  cleanup();
  EXPECT_THAT(events, ElementsAre("assemble", "worker start", "worker stop", "clients closed"));
  std::string log = Read(LogFile());
  EXPECT_THAT(log, HasSubstr("msg=\"服务退出\" tag=__main__ version=v3.0.2\n"));

  // The file is closed: later lines are reported on standard error.
  testing::internal::CaptureStderr();
  logger::WithContext(ctx).Info("late");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write to log, write " + LogFile().string() + ": file already closed\n");
  // The failed write leaves the file unchanged.
  EXPECT_EQ(Read(LogFile()), log);
}

// An assembly error is returned unchanged, cleanup is left empty, and the start function the
// assembly set is never called.
TEST_F(InitTest, FailedAssemblyIsAFailedStart) {
  bool started = false;
  AssembleFunc assemble = [&](StartFunc* start, std::function<void()>*) {
    *start = [&](const Context&) {
      started = true;
      return std::function<void()>();
    };
    return Error("dial tcp 127.0.0.1:1: connect: connection refused");
  };
  std::function<void()> cleanup;
  testing::internal::CaptureStderr();
  Error err = Init(Context(), {SetConfigFile(ConfigPath()), SetAssembler(assemble)}, &cleanup);
  // Captured only to keep the start line out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(cleanup);
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace quillon::app
