// The log file of the built binary: rotation by the real logrotate with
// SIGHUP, a file re-created after a rotation, and gateway trouble reaching
// the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// An owner other than the test's, for files the test makes as root.
constexpr uid_t kOtherId = 65534;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t LineCount(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
FileInfo InfoOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Creates an empty file with this mode, and (as root) another owner.
void MakeFile(const std::string& path, mode_t mode) {
  std::ofstream(path).close();
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kOtherId, kOtherId), 0);
  }
}

class LogFileTest : public testsupport::E2eTest {
 protected:
  void StartServers() override {
    log_ = dir() + "/logs/quillon.log";
    fs::create_directories(dir() + "/logs");
  }

  // Starts the service with its log in log_, against gateway (empty: the double).
  void StartLogging(const std::map<std::string, std::string>& env, const std::string& gateway = "",
                    bool plaintext = true) {
    const std::string config = dir() + "/logfile.yaml";
    std::ofstream(config) << "FlowTypeName: " << testsupport::kJobType
                          << "\nLog:\n  Level: 4\n  Output: file\n  OutputFile: " << log_
                          << "\nZeebe:\n  GatewayAddress: " << (gateway.empty() ? this->gateway().address() : gateway)
                          << "\n  UsePlaintextConnection: " << (plaintext ? "true" : "false")
                          << "\nRedis:\n  Addrs:\n    - " << redis().addr() << "\n";
    service_ = world_.Launch(env, config);
    ASSERT_TRUE(service_->WaitStderr(testsupport::kStartedLine)) << service_->Stderr();
  }

  bool WaitLog(const std::string& path, const std::string& text, seconds timeout = seconds(15)) {
    return testsupport::WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; }, timeout);
  }

  std::string log_;
};

// logrotate moves the file away and creates a new one (create + postrotate
// SIGHUP, as the shipped snippet does) ten times while the service writes a
// few thousand lines a second: every line is in exactly one of the files,
// whole, and every file keeps the mode and owner that the rotation gave it.
TEST_F(LogFileTest, RotationUnderLoadLosesNoLine) {
  MakeFile(log_, 0604);
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? kOtherId : ::geteuid();
  const gid_t group = root ? kOtherId : ::getegid();
  // Jobs that fail at once (no "config" header): an error line and a job
  // line each, so the rate is the service's own, not an endpoint's.
  StartLogging({{"QUILLON_JOB_LOG", "true"}});
  const pid_t pid = service_->pid();

  const std::string conf = dir() + "/logrotate.conf";
  std::ofstream(conf) << log_ << " {\n  rotate 20\n  create 0604 " << owner << " " << group
                      << "\n  postrotate\n    kill -HUP " << pid << "\n  endscript\n}\n";
  const std::string state = dir() + "/logrotate.state";

  std::mutex keys_mu;
  std::vector<int64_t> keys;
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const std::string headers = R"({"other":"x"})";
    while (!stop) {
      gateway().WaitUntil([&] { return stop || gateway().OpenJobs() < 400; }, seconds(5));
      std::lock_guard<std::mutex> lock(keys_mu);
      for (int i = 0; i < 100 && !stop; ++i) keys.push_back(gateway().AddJob(testsupport::JobWithHeaders(headers)));
    }
  });
  // Also when an assertion below returns early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, feeder};

  constexpr int kRotations = 10;
  constexpr size_t kLinesPerFile = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRotations; ++i) {
    SCOPED_TRACE(i);
    // The file in use fills (after a rotation: the reopened one) before it is rotated.
    ASSERT_TRUE(testsupport::WaitFor([&] { return LineCount(log_) >= kLinesPerFile; }, seconds(60)))
        << LineCount(log_) << " lines\n"
        << service_->Stderr();
    const std::string cmd = "logrotate -f -s " + state + " " + conf + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return LineCount(log_) >= kLinesPerFile; }, seconds(60)));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  feeder.join();
  ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().OpenJobs() == 0; }, seconds(60)));
  ASSERT_EQ(testsupport::SignalAndWait(*service_, SIGTERM, seconds(15)).status, 0);

  std::vector<std::string> files = {log_};
  for (int i = 1; i <= kRotations; ++i) files.push_back(log_ + "." + std::to_string(i));
  std::map<int64_t, int> seen;
  size_t lines = 0;
  size_t failures = 0;
  const std::regex job_line(R"(.* msg="job finished" .*job_key=([0-9]+) .*)");
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(file);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    const FileInfo info = InfoOf(file);
    EXPECT_EQ(info.mode, 0604u);
    EXPECT_EQ(info.uid, owner);
    EXPECT_EQ(info.gid, group);
    std::istringstream in(text);
    size_t here = 0;
    for (std::string line; std::getline(in, line); ++here) {
      ASSERT_THAT(line, MatchesRegex(R"(time="[^"]+" level=[a-z]+ msg=.*)")) << "a split line";
      std::smatch m;
      if (std::regex_match(line, m, job_line)) ++seen[std::stoll(m[1])];
      if (line.find("未找到配置字段") != std::string::npos) ++failures;
    }
    EXPECT_GT(here, 0u) << "the reopened file got no line";
    lines += here;
  }
  std::lock_guard<std::mutex> lock(keys_mu);
  EXPECT_EQ(seen.size(), keys.size());
  EXPECT_EQ(failures, keys.size());
  for (int64_t key : keys) EXPECT_EQ(seen[key], 1) << "job " << key;
  RecordProperty("lines", static_cast<int>(lines));
  RecordProperty("lines_per_second", static_cast<int>(static_cast<double>(lines) / took));
  std::printf("%zu lines over %d rotations in %.1f s (%.0f lines/s)\n", lines, kRotations, took,
              static_cast<double>(lines) / took);
}

// Rotated without `create` (or the new file removed): the service makes the
// file again with the mode and owner of the one it replaces, not its own.
TEST_F(LogFileTest, ReopenRecreatesAMissingFileLikeTheOldOne) {
  MakeFile(log_, 0660);  // the umask (022) alone would give 0640
  const FileInfo before = InfoOf(log_);
  StartLogging({});
  service_->Signal(SIGHUP);  // once this is logged, the file is open
  ASSERT_TRUE(WaitLog(log_, "接收到信号[hangup]")) << service_->Stderr();
  fs::rename(log_, log_ + ".1");
  service_->Signal(SIGHUP);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::CountOf(ReadFile(log_ + ".1"), "接收到信号[hangup]") == 2; }, seconds(15)))
      << ReadFile(log_ + ".1");
  service_->Signal(SIGHUP);  // logged into the new file
  ASSERT_TRUE(WaitLog(log_, "接收到信号[hangup]")) << service_->Stderr();
  const FileInfo after = InfoOf(log_);
  EXPECT_EQ(after.mode, 0660u);
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
  ASSERT_EQ(testsupport::SignalAndWait(*service_, SIGTERM, seconds(15)).status, 0);
  EXPECT_EQ(testsupport::CountOf(ReadFile(log_ + ".1"), "接收到信号[hangup]"), 2u);
  EXPECT_THAT(ReadFile(log_), HasSubstr("服务退出"));
}

// A TLS client against the plaintext gateway: the activation failures reach
// the log file as warning lines besides standard error (same reports, same
// rate), and gRPC's handshake warning, repeated on every reconnection, is
// held back like them.
TEST_F(LogFileTest, GatewayTroubleReachesTheLogFileThrottled) {
  StartLogging({}, "", /*plaintext=*/false);
  // The second handshake line comes after the report interval, with the count held back.
  ASSERT_TRUE(WaitLog(log_, "more since the last report)", seconds(30))) << ReadFile(log_);
  ASSERT_EQ(testsupport::SignalAndWait(*service_, SIGTERM, seconds(15)).status, 0);

  const std::string log = ReadFile(log_);
  const std::string err = service_->Stderr();
  const auto reports = testsupport::LinesWith(log, "Failed to activate jobs for worker 'default': ");
  ASSERT_FALSE(reports.empty()) << log;
  EXPECT_THAT(reports[0], MatchesRegex(R"(time="[^"]+" level=warning msg="Failed to activate jobs .*Unavailable.*)"));
  EXPECT_EQ(reports.size(), testsupport::CountOf(err, "Failed to activate jobs for worker 'default': "));
  EXPECT_THAT(err, testing::ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to activate jobs"));

  const auto handshakes = testsupport::LinesWith(log, "grpc: Handshake failed");
  ASSERT_GE(handshakes.size(), 2u) << log;
  EXPECT_THAT(handshakes[0], Not(HasSubstr("since the last report")));
  EXPECT_THAT(handshakes[1], testing::ContainsRegex(R"(\([1-9][0-9]* more since the last report\))"));
  EXPECT_THAT(err, Not(HasSubstr("grpc: ")));  // the logger's lines go to the file only
}

}  // namespace
}  // namespace quillon
