// quillon-devgateway as a process: jobs added through its FIFO while it runs
// are pushed to open job streams, stamped with the time they were added.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/json/json.h"
#include "tests/gateway/stream_client.h"
#include "tests/support/process.h"

namespace quillon::gatewaydouble {
namespace {

using namespace std::chrono_literals;
using testing::GatewayClient;
using testing::Keys;
using testsupport::Process;

// A stopping gateway waits (up to 2 s) for its clients to close their
// connections after its GOAWAY. A client of this process with no call under
// way sees the GOAWAY only when gRPC's backup poller runs: every 5 s by
// default. Set before gRPC starts.
const bool kQuickBackupPoll = setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "10", 0) == 0;

// A path in the test's temporary directory, removed with the object.
struct TempPath {
  explicit TempPath(const std::string& name)
      : path(::testing::TempDir() + "devgateway-" + std::to_string(getpid()) + "-" + name) {}
  ~TempPath() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  const std::string path;
};

// As `echo TEXT >PATH`: a writer that comes and goes.
void WriteTo(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The address of the "listening HOST:PORT" line.
std::string Address(Process& tool) {
  if (!tool.WaitStdout("\n")) return "";
  const std::string out = tool.Stdout();
  const std::string prefix = "listening ";
  if (out.rfind(prefix, 0) != 0) return "";
  return out.substr(prefix.size(), out.find('\n') - prefix.size());
}

int64_t EpochUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(DevGatewayStreamTest, PushesJobsAddedWhileItRuns) {
  const TempPath made("add-jobs");
  const std::string& fifo = made.path;
  Process tool(QUILLON_DEVGATEWAY_PATH, {{"--add-jobs", fifo, "--stamp-variable", "createdAtUs"}, "", {}});
  const std::string address = Address(tool);
  ASSERT_FALSE(address.empty()) << tool.Stdout() << tool.Stderr();
  GatewayClient client(address);
  auto stream = client.Open("http", "w1");
  ASSERT_TRUE(tool.WaitStderr("job stream 1 opened: type http, worker w1, timeout 60000 ms\n")) << tool.Stderr();

  const int64_t before = EpochUs();
  WriteTo(fifo, "not json\n");
  WriteTo(fifo, R"({"type": "http", "key": 7, "variables": {"n": 1}})"
                "\n");
  gateway_protocol::ActivatedJob got;
  ASSERT_TRUE(stream->Read(&got));
  const int64_t after = EpochUs();
  EXPECT_EQ(got.key(), 7);
  EXPECT_EQ(got.worker(), "w1");
  json::Value vars;
  ASSERT_FALSE(json::Unmarshal(got.variables(), &vars)) << got.variables();
  EXPECT_EQ(vars.Find("n")->as_number(), 1);
  const json::Value* stamp = vars.Find("createdAtUs");
  ASSERT_TRUE(stamp != nullptr && stamp->is_string()) << got.variables();
  EXPECT_GE(std::stoll(stamp->as_string()), before);
  EXPECT_LE(std::stoll(stamp->as_string()), after);
  EXPECT_TRUE(tool.WaitStderr("quillon-devgateway: " + fifo + ": line 1: ")) << tool.Stderr();

  // A list on one line; a job no stream takes stays for polls.
  WriteTo(fifo, R"([{"type": "http", "key": 8}, {"type": "other", "key": 9}])"
                "\n");
  ASSERT_TRUE(stream->Read(&got)) << tool.Stderr();
  EXPECT_EQ(got.key(), 8);
  EXPECT_EQ(Keys(client.Poll("other", 32, "poller", 5000)), std::vector<int64_t>{9});

  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(stream->End().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(tool.Stderr().find("job stream 1 ended: UNAVAILABLE gateway stopping\n"), std::string::npos);
  EXPECT_NE(tool.Stdout().find("\nstats "
                               R"({"activateJobsCalls":1,"jobStreams":1,"polled":1,"pushed":2,"returned":0})"
                               "\n"),
            std::string::npos)
      << tool.Stdout();
  EXPECT_FALSE(std::filesystem::exists(fifo));  // made by the tool, removed by it
}

TEST(DevGatewayStreamTest, NoStreamAnswersUnimplemented) {
  const TempPath jobs_file("jobs.json");
  const std::string& jobs = jobs_file.path;
  std::ofstream(jobs) << R"([{"type": "http", "key": 1}])";
  Process tool(QUILLON_DEVGATEWAY_PATH, {{"--jobs", jobs, "--no-stream"}, "", {}});
  const std::string address = Address(tool);
  ASSERT_FALSE(address.empty()) << tool.Stdout() << tool.Stderr();
  GatewayClient client(address);
  EXPECT_EQ(client.Open("http")->End().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(Keys(client.Poll("http")), std::vector<int64_t>{1});
}

TEST(DevGatewayStreamTest, RefusesAnAddJobsPathThatIsNotAFifo) {
  const TempPath not_fifo("jobs.txt");
  const std::string& file = not_fifo.path;
  std::ofstream(file) << "";
  Process tool(QUILLON_DEVGATEWAY_PATH, {{"--add-jobs", file}, "", {}});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_EQ(tool.Stderr(), "quillon-devgateway: " + file + " is not a FIFO\n");
}

}  // namespace
}  // namespace quillon::gatewaydouble
