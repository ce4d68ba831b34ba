// quillon-devgateway as a process: jobs from a file, one JSON line per command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "lib/zeebe/client.h"
#include "tests/zeebe/test_util.h"

// environ passes this process's own environment to the spawned tool.
extern char** environ;

namespace quillon::zeebe {
namespace {

using namespace std::chrono_literals;

// The tool as a child process with its stdout on a pipe.
class DevGateway {
 public:
  // The pipe's write end becomes the child's stdout and its read end is closed in the child; the
  // parent closes its own write end below, so EOF reaches ReadLine once the child exits.
  explicit DevGateway(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {QUILLON_DEVGATEWAY_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid_ -1 marks a failed spawn, which started() reports.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // The descriptor is wrapped in a FILE so ReadLine can read one character at a time with fgetc.
    out_ = fdopen(fds[0], "r");
  }
  ~DevGateway() {
    // A child not yet waited for is sent SIGTERM and reaped, so a failed test does not leave it
    // running.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  // The next stdout line without its newline; "" at the end.
  std::string ReadLine() {
    std::string line;
    // A line ends at '\n' or at EOF, and the newline is dropped.
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Returns the exit code, or -1 when the child ended another way, such as by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0 && out_ != nullptr; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

TEST(DevGatewayTest, ServesJobsFromFileAndPrintsCommands) {
  testsupport::TempDir dir;
  // Jobs 1 and 2 give customHeaders and variables as JSON objects and as JSON strings; the checks
  // below expect both forms to reach the handler as the same JSON text, and job 3 has neither.
  dir.Write("jobs.json", R"([
    {"type": "http", "key": 1, "bpmnProcessId": "p", "elementId": "Task_1",
     "customHeaders": {"config": "{\"url\":\"http://x\"}"}, "variables": {"#project": "p1"}, "retries": 3},
    {"type": "http", "key": 2, "bpmnProcessId": "p", "elementId": "Task_2",
     "customHeaders": "{\"config\":\"{}\"}", "variables": "{\"n\":1}", "retries": 1},
    {"type": "http", "key": 3, "bpmnProcessId": "p", "elementId": "Task_3", "retries": 2}
  ])");
  // Port 0 lets the tool choose its port; the chosen address is read back from its first stdout
  // line.
  DevGateway tool({"--jobs", dir.File("jobs.json"), "--port", "0", "--exit-when-done"});
  ASSERT_TRUE(tool.started());
  const std::string first = tool.ReadLine();
  ASSERT_EQ(first.rfind("listening 127.0.0.1:", 0), 0u) << first;
  const std::string address = first.substr(std::string("listening ").size());

  auto client = testsupport::PlainClient(address);
  testsupport::StderrCapture err;  // polls after the tool has exited fail
  std::mutex mu;
  std::map<int64_t, ActivatedJob> seen;
  // The lock guards seen, which the handler fills while the main thread later reads it.
  auto handler = [&](const Context&, ActivatedJob job, JobDone done) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen[job.key] = job;
    }
    // Each key gets a different command, so complete, throw and fail each appear once in the
    // output.
    if (job.key == 1) {
      client->Jobs().CompleteJob(Context(), 1, job.variables, testsupport::SettleWhenDone(std::move(done)));
    } else if (job.key == 3) {
      ThrowError(Context(), client->Jobs(), job, "NOT_FOUND", "no <order>", R"({"Task_3":{"status":404}})",
                 testsupport::SettleWhenDone(std::move(done)));
    } else {
      FailJob(Context(), client->Jobs(), job, "bad <100%>", std::chrono::milliseconds(0),
              testsupport::SettleWhenDone(std::move(done)));
    }
  };
  auto worker = client->OpenJobWorker(testsupport::WorkerConfig("http", handler));
  // One line is read per command; the order of the three is not fixed, so they are sorted before
  // they are compared.
  std::vector<std::string> lines = {tool.ReadLine(), tool.ReadLine(), tool.ReadLine()};
  EXPECT_EQ(tool.Wait(), 0);
  worker->Close();
  worker->AwaitClose();
  // A false Error means the client closed without error.
  EXPECT_FALSE(client->Close());

  // Sorting puts throw, fail, complete in that order, because their first keys "errorCode",
  // "errorMessage" and "event" compare that way.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], R"({"errorCode":"NOT_FOUND","errorMessage":"no \u003corder\u003e","event":"throw","key":3,)"
                      R"("variables":{"Task_3":{"status":404}}})");
  // The fail line for job 2, which had 1 retry, carries retries 0.
  EXPECT_EQ(lines[1], R"({"errorMessage":"bad \u003c100%\u003e","event":"fail","key":2,"retries":0})");
  EXPECT_EQ(lines[2], R"({"event":"complete","key":1,"variables":{"#project":"p1"}})");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].customHeaders, R"({"config":"{\"url\":\"http://x\"}"})");
  EXPECT_EQ(seen[1].variables, R"({"#project":"p1"})");
  EXPECT_EQ(seen[2].customHeaders, R"({"config":"{}"})");
  EXPECT_EQ(seen[2].variables, R"({"n":1})");
  EXPECT_EQ(seen[2].elementId, "Task_2");
  EXPECT_EQ(seen[2].retries, 1);
}

TEST(DevGatewayTest, BadJobsFileFails) {
  testsupport::TempDir dir;
  dir.Write("jobs.json", R"({"type": "http"})");
  // A single object instead of an array must be rejected.
  DevGateway tool({"--jobs", dir.File("jobs.json")});
  ASSERT_TRUE(tool.started());
  // An empty stdout shows the tool fails before it prints its listening line.
  EXPECT_EQ(tool.ReadLine(), "");
  EXPECT_EQ(tool.Wait(), 1);
}

}  // namespace
}  // namespace quillon::zeebe
