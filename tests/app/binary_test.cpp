// Black-box tests of the quillon binary: command line, configuration errors,
// start-up and shutdown lines, signals.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/process.h"
#include "tests/support/redis_fixture.h"
#include "tools/gateway/gateway_double.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::Process;

// Matches the time field of a text log line: date and time to the second, ending in Z or a ±hh:mm
// offset, so the patterns hold in any local time zone.
const char kTime[] = "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\"";
// Matches the date-and-time prefix of lines printed before the logger is set up, such as the fatal
// configuration lines; each case appends the rest of its line to it.
const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Runs the built binary as a child process with its own directory per test, so relative paths in
// arguments and configuration resolve inside that directory.
class BinaryTest : public ::testing::Test {
 protected:
  // The service needs a Redis server and a gateway to start; one of each
  // serves the whole suite.
  static void SetUpTestSuite() {
    // Both servers are held in statics so that every test of a suite shares them; SetUpTestSuite
    // creates them, and TearDownTestSuite deletes them.
    redis_ = new testsupport::RedisServer();
    // Start signals failure by a true return, hence ASSERT_FALSE; the last error is printed only
    // when it fails.
    ASSERT_FALSE(redis_->Start()) << redis_->last_error().message();
    gateway_ = new gatewaydouble::GatewayDouble();
    ASSERT_FALSE(gateway_->Start());
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete redis_;
  }
  // Configuration sections that point the service at them.
  static std::string Services() {
    // Plaintext gateway connection plus a Redis list with one address; appended to every
    // configuration that must get past start-up.
    return "Zeebe:\n  GatewayAddress: " + gateway_->address() +
           "\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - " + redis_->addr() + "\n";
  }
  // A configuration that starts fully: debug run mode, a job type, a log level and both services.
  static std::string PlainConfig() {
    return "RunMode: debug\nFlowTypeName: http-task\nLog:\n  Level: 4\n" + Services();
  }

  void SetUp() override {
    // Process id plus test name keeps concurrent runs of the suite, and the tests within one run,
    // in separate directories.
    dir_ = fs::temp_directory_path() / ("quillon-bin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Also removes any log files the binary wrote into the directory.
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    // Creates missing parents, so nested paths such as etc/config.yaml can be written directly.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any process is started.
    std::ofstream(p) << text;
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Launches the binary named by QUILLON_BINARY with the given arguments, dir_ as its directory,
    // and the extra environment entries.
    return std::make_unique<Process>(QUILLON_BINARY, Process::Options{std::move(args), dir_.string(), std::move(env)});
  }

  // Runs to the end and returns the exit status.
  int RunToEnd(Process* p) { return p->Wait(); }

  fs::path dir_;
  static testsupport::RedisServer* redis_;
  static gatewaydouble::GatewayDouble* gateway_;
};

// Null until SetUpTestSuite creates the servers.
testsupport::RedisServer* BinaryTest::redis_ = nullptr;
gatewaydouble::GatewayDouble* BinaryTest::gateway_ = nullptr;

TEST_F(BinaryTest, VersionAndHelp) {
  // Each spelling of the version flag prints one line on stdout and nothing else, with status 0.
  for (const char* flag : {"-v", "--version", "-version"}) {
    SCOPED_TRACE(flag);
    auto p = Start({flag});
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stdout(), "quillon version v3.0.2\n");
    EXPECT_EQ(p->Stderr(), "");
  }
  // Four spellings of help print the same usage text, which starts with the NAME section.
  for (const char* flag : {"-h", "--help", "help", "h"}) {
    SCOPED_TRACE(flag);
    auto p = Start({flag});
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_THAT(p->Stdout(), StartsWith("NAME:\n   quillon - Zanthe流程Http客户端服务\n"));
    EXPECT_THAT(p->Stdout(), HasSubstr("配置文件(.json,.yaml,.toml)"));
    EXPECT_EQ(p->Stderr(), "");
  }
}

TEST_F(BinaryTest, CommandLineErrorsFailTheStart) {
  {
    // With no arguments the required conf flag is missing: help still goes to stdout, the error
    // goes to stderr as a logfmt line, and the status is 1.
    auto p = Start({});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Stdout(), StartsWith("NAME:"));
    // Each "\\\\\"" is the regex \\" , a literal backslash before a quote, because logfmt escapes
    // the quotes inside msg.
    EXPECT_THAT(p->Stderr(),
                MatchesRegex(std::string(kTime) + " level=error msg=\"Required flag \\\\\"conf\\\\\" not set\" "
                                                  "tag=__main__ version=v3.0.2\n"));
  }
  {
    // An unknown flag prints "Incorrect Usage" on stdout before the help text, and the bare error
    // on stderr.
    auto p = Start({"-x"});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Stdout(), StartsWith("Incorrect Usage. flag provided but not defined: -x\n\nNAME:"));
    EXPECT_THAT(p->Stderr(), HasSubstr("level=error msg=\"flag provided but not defined: -x\" tag=__main__"));
  }
}

// Configuration failures happen before the logger exists, so each comes out as one kStamp-prefixed
// line on stderr, with status 1 and an empty stdout.
TEST_F(BinaryTest, FatalConfigurationLines) {
  // etc/config exists but is not the named file; the .txt case reports its unsupported extension,
  // even though no config.txt exists either.
  Write("etc/config", "RUNMODE=x\n");
  // FlowTypeName given as a list fails decoding into its string field; the value prints as [a b],
  // escaped for the regex.
  Write("list/config.yaml", "FlowTypeName:\n  - a\n  - b\n");
  // Malformed JSON: the parser's detail is left open by the trailing .*.
  Write("bad/config.json", "{\"RunMode\": }");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // after the date and time
  } cases[] = {
      {{"-c", "config.yaml"}, "Fatal error config file:  Config File \"config\" Not Found in \"\\[\\]\""},
      {{"-c", "./etc/config.txt"}, "Fatal error config file:  Unsupported Config Type \"txt\""},
      {{"--conf=./list/config.yaml"},
       "unable to decode into struct:  'FlowTypeName' expected type 'string', got unconvertible type 'list', "
       "value: '\\[a b\\]'"},
      {{"-c", "bad/config.json"}, "Fatal error config file:  While parsing config: .*"},
  };
  for (const auto& c : cases) {
    // The configuration path names each case in the trace.
    SCOPED_TRACE(c.args.back());
    auto p = Start(c.args);
    EXPECT_EQ(p->Wait(), 1);
    // MatchesRegex must match the whole text, so stderr holds exactly this one line.
    EXPECT_THAT(p->Stderr(), MatchesRegex(std::string(kStamp) + c.line + "\n"));
    EXPECT_EQ(p->Stdout(), "");
  }
}

TEST_F(BinaryTest, PrintConfigWithLowerCaseKeysAndEnvironment) {
  Write("etc/config.yaml",
        "runmode: debug\nprintconfig: true\nflowtypename: http-task\nlog:\n  level: 4\n"
        "redis:\n  addrs: x:1\n  password: s3cret\n");
  // FLOWTYPENAME overrides the file, REDIS.ADDRS is split at commas into the list, and an empty
  // RUNMODE leaves the file's debug in place, as the printed JSON shows.
  auto p = Start({"-c", "./etc/config.yaml"},
                 {{"FLOWTYPENAME", "other-task"}, {"REDIS.ADDRS", "127.0.0.1:1,127.0.0.1:2"}, {"RUNMODE", ""}});
  // Nothing listens on the Redis address: the configuration is printed, then
  // the start fails.
  EXPECT_EQ(p->Wait(), 1);
  // Every field is printed, unset ones at zero values and null, with one-space indentation, and
  // the password is replaced by asterisks.
  EXPECT_EQ(p->Stdout(), R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "other-task",
 "Log": {
  "Level": 4,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "127.0.0.1:1",
   "127.0.0.1:2"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 0
 }
}
)");
  // The password appears on neither stream: stdout is checked in full above, and stderr here.
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("s3cret")));
}

TEST_F(BinaryTest, StopSignals) {
  Write("config.yaml", PlainConfig());
  struct Case {
    int sig;
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {SIGINT, "interrupt", {"-c", "./config.yaml"}},
      {SIGTERM, "terminated", {"--conf=./config.yaml"}},
      {SIGQUIT, "quit", {"-conf", "./config.yaml"}},
  };
  // Each case pairs one stop signal with a different spelling of the conf flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(c.args);
    ASSERT_TRUE(p->WaitStderr("服务启动"));
    // SIGHUP is logged but does not stop the process; the test waits for its line before sending
    // the real stop signal.
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitStderr("接收到信号[hangup]"));
    p->Signal(c.sig);
    EXPECT_EQ(p->Wait(), 0);
    std::string pid = std::to_string(p->pid());
    std::string tail = " tag=__main__ version=v3.0.2\n";
    // Exactly four lines in order: start-up with run mode and process id, hangup, the stop signal
    // by name, then exit.
    EXPECT_THAT(p->Stderr(), MatchesRegex(std::string(kTime) +
                                          " level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.2，进程号：" +
                                          pid + "\"" + tail + kTime + " level=info msg=\"接收到信号\\[hangup\\]\"" +
                                          tail + kTime + " level=info msg=\"接收到信号\\[" + c.name + "\\]\"" + tail +
                                          kTime + " level=info msg=\"服务退出\"" + tail));
  }
}

TEST_F(BinaryTest, JSONLinesOnStdoutAfterLoggerSetUp) {
  // Output stdout with Format json moves every line logged after set-up to stdout as JSON.
  Write("config.yaml", "FlowTypeName: t\nLog:\n  Level: 4\n  Format: json\n  Output: stdout\n" + Services());
  auto p = Start({"-c", "./config.yaml"});
  ASSERT_TRUE(p->WaitStderr("服务启动"));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  // The start-up line keeps the initial settings; the run mode is empty.
  EXPECT_THAT(p->Stderr(), MatchesRegex(std::string(kTime) +
                                        " level=info msg=\"服务启动，运行模式：，版本号：v3.0.2，进程号：[0-9]+\" "
                                        "tag=__main__ version=v3.0.2\n"));
  // A loose time pattern: digits, T, colons and signs, with an optional Z.
  const std::string time = "\"time\":\"[0-9T:+-]+Z?\"";
  // Keys come in the fixed order level, msg, tag, time, version, one object per line: the signal
  // line, then the exit line.
  EXPECT_THAT(p->Stdout(),
              MatchesRegex("\\{\"level\":\"info\",\"msg\":\"接收到信号\\[interrupt\\]\",\"tag\":\"__main__\"," + time +
                           ",\"version\":\"v3.0.2\"\\}\n"
                           "\\{\"level\":\"info\",\"msg\":\"服务退出\",\"tag\":\"__main__\"," +
                           time + ",\"version\":\"v3.0.2\"\\}\n"));
}

TEST_F(BinaryTest, LogFileIsAppendedAndGetsTheShutdownLine) {
  Write("config.yaml",
        "FlowTypeName: t\nLog:\n  Level: 4\n  Output: file\n  OutputFile: logs/service.log\n" + Services());
  // Two runs against the same file show that it is appended to, not truncated.
  for (int run = 0; run < 2; ++run) {
    auto p = Start({"-c", "./config.yaml"});
    ASSERT_TRUE(p->WaitStderr("服务启动"));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
  std::ifstream in(dir_ / "logs" / "service.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string line = std::string(kTime) +
                           " level=info msg=\"接收到信号\\[terminated\\]\" tag=__main__ "
                           "version=v3.0.2\n" +
                           kTime + " level=info msg=\"服务退出\" tag=__main__ version=v3.0.2\n";
  // A full match of the pair twice shows that each run wrote only its signal and exit lines to the
  // file, since the start-up line precedes the file's set-up.
  EXPECT_THAT(text, MatchesRegex(line + line));
  // The missing logs directory was created by the binary itself.
  EXPECT_EQ(fs::status(dir_ / "logs").type(), fs::file_type::directory);
}

TEST_F(BinaryTest, LogFileThatCannotBeOpenedFailsTheStart) {
  fs::create_directories(dir_ / "adir");
  // OutputFile names an existing directory, so opening it fails after the start-up line.
  Write("config.yaml", "Log:\n  Level: 4\n  Output: file\n  OutputFile: adir\n");
  auto p = Start({"-c", "./config.yaml"});
  EXPECT_EQ(p->Wait(), 1);
  // The start-up line comes out first; the open error is the last line, anchored by $.
  EXPECT_THAT(p->Stderr(), HasSubstr("服务启动"));
  EXPECT_THAT(p->Stderr(), ContainsRegex(std::string(kTime) + " level=error msg=\"open adir: is a directory\" "
                                                              "tag=__main__ version=v3.0.2\n$"));
}

// A refused start always prints its reason: as a logfmt error line when a Log section configures
// the logger, otherwise as a plain "quillon: start failed:" line. The exit line never appears.
TEST_F(BinaryTest, RefusedStartsSayWhyEvenWhenTheLoggerWouldNot) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  // No Log section, so any reason here has to come out through the plain line.
  const std::string no_log = "FlowTypeName: t\n" + Services();
  const std::vector<Case> cases = {
      {"no job type, logger on", "Log:\n  Level: 4\n" + Services(), {}, "level=error msg=\"FlowTypeName is missing"},
      {"empty job type, logger off",
       "FlowTypeName: \"\"\n" + Services(),
       {},
       "quillon: start failed: FlowTypeName is missing or empty"},
      {"bad grace period",
       no_log,
       {{"QUILLON_SHUTDOWN_TIMEOUT", "3s"}},
       "QUILLON_SHUTDOWN_TIMEOUT must be a whole number of seconds"},
      {"grace period too long",
       no_log,
       {{"QUILLON_SHUTDOWN_TIMEOUT", "99999999999999999999"}},
       "QUILLON_SHUTDOWN_TIMEOUT must be a whole number of seconds"},
      {"bad message size",
       no_log,
       {{"QUILLON_GATEWAY_MAX_MESSAGE_SIZE", "0"}},
       "quillon: start failed: QUILLON_GATEWAY_MAX_MESSAGE_SIZE must be a number of bytes"},
      {"message size too large",
       no_log,
       {{"QUILLON_GATEWAY_MAX_MESSAGE_SIZE", "4294967296"}},
       "QUILLON_GATEWAY_MAX_MESSAGE_SIZE must be a number of bytes"},
      {"bad request size",
       no_log,
       {{"QUILLON_GATEWAY_MAX_REQUEST_SIZE", "4MiB"}},
       "quillon: start failed: QUILLON_GATEWAY_MAX_REQUEST_SIZE must be a number of bytes from 1 to 2147483647, got "
       "\"4MiB\""},
      {"redis down, logger off",
       "FlowTypeName: t\nZeebe:\n  GatewayAddress: " + gateway_->address() + "\nRedis:\n  Addrs:\n    - 127.0.0.1:1\n",
       {},
       "quillon: start failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config.yaml", c.config);
    auto p = Start({"-c", "./config.yaml"}, c.env);
    // Each run is given up to 30 seconds to end, including the case whose Redis connection is
    // refused.
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 1);
    EXPECT_THAT(p->Stderr(), HasSubstr(c.reason));
    // A start that fails never reaches the orderly exit and its exit line.
    EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("服务退出")));
  }
}

// A TLS client against a plaintext gateway: gRPC's handshake errors come out
// as the service's own warning lines, not in gRPC's format.
TEST_F(BinaryTest, GrpcDiagnosticsGoThroughTheLogger) {
  // UsePlaintextConnection is absent, so the client attempts TLS against the plaintext gateway
  // double.
  Write("config.yaml", "FlowTypeName: t\nLog:\n  Level: 4\nZeebe:\n  GatewayAddress: " + gateway_->address() +
                           "\nRedis:\n  Addrs:\n    - " + redis_->addr() + "\n");
  auto p = Start({"-c", "./config.yaml"});
  // Waits up to 15 seconds for the first gRPC warning to appear in the service's own format;
  // stderr is printed if it never does.
  ASSERT_TRUE(p->WaitStderr("level=warning msg=\"grpc: ", std::chrono::seconds(15))) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  std::istringstream lines(p->Stderr());
  // Every other stderr line must also begin with kTime and a level, i.e. be a line from the
  // service's logger.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Failed to activate jobs") != std::string::npos) continue;  // the worker's own report
    EXPECT_THAT(line, MatchesRegex(std::string(kTime) + " level=.*")) << line;
  }
}

// A loopback address where nothing listens (a port that was free a moment ago).
std::string DeadAddress() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

class CheckConfigTest : public BinaryTest {
 protected:
  // Every key, with the gateway and Redis where nothing listens and a log
  // file that does not exist yet.
  std::string Config(const std::string& flow_type = "http-task") {
    // Dead addresses for both services, so any connection attempt would fail; Config("\"\"")
    // yields an empty quoted job type.
    return "FlowTypeName: " + flow_type +
           "\nLog:\n  Level: 4\n  Output: file\n  OutputFile: logs/quillon.log\nZeebe:\n  GatewayAddress: " +
           DeadAddress() + "\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - " + DeadAddress() +
           "\n  Password: redis-s3cret\n  PoolSize: 10\n";
  }
};

// A check prints the effective settings with secrets masked and exits 0 within five seconds; it
// neither connects nor creates the log directory.
TEST_F(CheckConfigTest, AGoodConfigurationPrintsTheEffectiveSettingsMaskedAndExitsZero) {
  Write("config.yaml", Config());
  Write("secrets/api.key", "file-s3cret\n");
  // One secret file, one secret variable, the three OAuth variables and worker settings;
  // REDIS.POOLSIZE 7 overrides the file's 10.
  const std::map<std::string, std::string> env = {
      {"QUILLON_SECRETS_DIR", (dir_ / "secrets").string()},
      {"QUILLON_SECRET_alerts-token", "env-s3cret"},
      {"ZEEBE_CLIENT_ID", "worker"},
      {"ZEEBE_CLIENT_SECRET", "oauth-s3cret"},
      {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://" + DeadAddress() + "/token"},
      {"QUILLON_WORKER_CONCURRENCY", "8"},
      {"QUILLON_METRICS_ADDR", DeadAddress()},
      {"QUILLON_JOB_LOG", "true"},
      {"REDIS.POOLSIZE", "7"},
  };
  // The spellings the command line accepts for its flags.
  const std::vector<std::vector<std::string>> spellings = {
      {"--check-config", "-c", "./config.yaml"},
      {"-check-config", "--conf=./config.yaml"},
      {"-conf", "./config.yaml", "--check-config=true"},
      {"--c", "./config.yaml", "-check-config"},
  };
  for (const auto& args : spellings) {
    // The first two arguments are enough to tell the spellings apart in the trace.
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto start = std::chrono::steady_clock::now();
    auto p = Start(args, env);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    // Both addresses are dead, so a quick exit shows that no connection was attempted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no connection attempt
    const std::string out = p->Stdout();
    for (const char* want : {"\"FlowTypeName\": \"http-task\"", "\"Password\": \"******\"", "\"PoolSize\": 7",
                             "ZEEBE_CLIENT_SECRET=******", "QUILLON_SECRET_alerts-token=******", "OAuth client worker",
                             "concurrency=8", "job log: on", "1 secret(s)", "configuration OK\n"}) {
      EXPECT_THAT(out, HasSubstr(want));
    }
    // None of the four secret values, whether from the file, the directory, the environment or
    // OAuth, appears on either stream.
    for (const char* secret : {"redis-s3cret", "file-s3cret", "env-s3cret", "oauth-s3cret"}) {
      EXPECT_THAT(out + p->Stderr(), Not(HasSubstr(secret)));
    }
    EXPECT_THAT(p->Stderr(), Not(HasSubstr("problem")));
    EXPECT_THAT(p->Stderr(), Not(HasSubstr("服务启动")));
  }
  // The configured log file's directory is not created by a check.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));  // nothing created
}

TEST_F(CheckConfigTest, EveryProblemIsPrintedAndTheStatusIsOne) {
  Write("config.yaml", Config());
  // Config("\"\"") writes FlowTypeName: "", which is present but empty.
  Write("noflow/config.yaml", Config("\"\""));
  Write("badlevel/config.yaml", "Log:\n  Level: abc\n");
  Write("redis/config.yaml", "FlowTypeName: t\nRedis:\n  Addrs: [localhost]\n");
  Write("noredis/config.yaml", "FlowTypeName: t\n");
  // afile is a plain file, so the log path afile/q.log cannot be opened under it.
  Write("afile", "x");
  Write("logunder/config.yaml",
        "FlowTypeName: t\nLog:\n  Output: file\n  OutputFile: afile/q.log\nRedis:\n"
        "  Addrs: [" +
            DeadAddress() + "]\n");
  // 70000 bytes, above the 65536-byte limit for a secret file.
  Write("big/huge", std::string(70000, 'x'));
  struct Case {
    std::string name;
    std::string config;
    std::map<std::string, std::string> env;
    std::vector<std::string> problems;  // each printed
  };
  const std::string big = (dir_ / "big").string();
  const std::vector<Case> cases = {
      {"no file", "./nope.yaml", {}, {"Fatal error config file:  Config File \"nope\" Not Found"}},
      {"undecodable", "./badlevel/config.yaml", {}, {"unable to decode into struct:  "}},
      {"no job type", "./noflow/config.yaml", {}, {"FlowTypeName is missing or empty"}},
      {"redis address without port", "./redis/config.yaml", {}, {"redis: invalid address \"localhost\": missing port"}},
      {"no redis address", "./noredis/config.yaml", {}, {"redis: no server address configured"}},
      {"log directory under a file", "./logunder/config.yaml", {}, {"open afile/q.log: not a directory"}},
      {"keep-alive", "./config.yaml", {{"ZEEBE_KEEP_ALIVE", "10s"}}, {"keep alive must be expressed"}},
      {"CA file",
       "./config.yaml",
       {{"ZEEBE_INSECURE_CONNECTION", "false"}, {"ZEEBE_CA_CERTIFICATE_PATH", "/nope.pem"}},
       {"expected to find CA certificate but no such file at '/nope.pem'"}},
      {"OAuth half set", "./config.yaml", {{"ZEEBE_CLIENT_ID", "x"}}, {"expected to find non-empty client secret"}},
      {"token URL",
       "./config.yaml",
       {{"ZEEBE_CLIENT_ID", "x"}, {"ZEEBE_CLIENT_SECRET", "y"}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "::"}},
       {"expected to find valid authz server URL '::'"}},
      {"token timeout",
       "./config.yaml",
       {{"ZEEBE_CLIENT_ID", "x"}, {"ZEEBE_CLIENT_SECRET", "y"}, {"ZEEBE_AUTH_REQUEST_TIMEOUT", "-1"}},
       {"could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT"}},
      {"message size",
       "./config.yaml",
       {{"QUILLON_GATEWAY_MAX_MESSAGE_SIZE", "0"}},
       {"QUILLON_GATEWAY_MAX_MESSAGE_SIZE must be"}},
      {"grace period", "./config.yaml", {{"QUILLON_SHUTDOWN_TIMEOUT", "3s"}}, {"QUILLON_SHUTDOWN_TIMEOUT must be"}},
      {"response body",
       "./config.yaml",
       {{"QUILLON_HTTP_MAX_RESPONSE_BODY", "10MiB"}},
       {"QUILLON_HTTP_MAX_RESPONSE_BODY must be"}},
      {"worker", "./config.yaml", {{"QUILLON_WORKER_CONCURRENCY", "0"}}, {"QUILLON_WORKER_CONCURRENCY"}},
      {"metrics address", "./config.yaml", {{"QUILLON_METRICS_ADDR", "nowhere"}}, {"QUILLON_METRICS_ADDR"}},
      {"job log", "./config.yaml", {{"QUILLON_JOB_LOG", "maybe"}}, {"QUILLON_JOB_LOG must be true or false"}},
      {"secrets directory", "./config.yaml", {{"QUILLON_SECRETS_DIR", "/nope"}}, {"QUILLON_SECRETS_DIR: /nope: "}},
      {"credentials directory",
       "./config.yaml",
       {{"CREDENTIALS_DIRECTORY", "/nope"}},
       {"CREDENTIALS_DIRECTORY: /nope: "}},
      {"secret file too large",
       "./config.yaml",
       {{"CREDENTIALS_DIRECTORY", big}},
       {"密钥 [huge] 读取错误: larger than 65536 bytes"}},
      {"several at once",
       "./noflow/config.yaml",
       {{"QUILLON_SHUTDOWN_TIMEOUT", "-1"}, {"QUILLON_JOB_LOG", "yes"}},
       {"FlowTypeName is missing", "QUILLON_SHUTDOWN_TIMEOUT must be", "QUILLON_JOB_LOG must be"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config path is passed as given, so "./nope.yaml" names a file that does not exist.
    auto p = Start({"--check-config", "-c", c.config}, c.env);
    EXPECT_EQ(p->Wait(), 1);
    const std::string err = p->Stderr();
    // Every problem gets its own "problem: " line; the "several at once" case shows that the check
    // goes on past the first.
    for (const auto& problem : c.problems) EXPECT_THAT(err, HasSubstr("problem: " + problem)) << err;
    // Newlines equal problems plus one: one line per problem plus the summary, and nothing else on
    // stderr.
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), c.problems.size() + 1) << err;
    // Singular "problem" for one and plural otherwise, e.g. "3 problems found" for the combined
    // case.
    EXPECT_THAT(err, HasSubstr(std::to_string(c.problems.size()) + (c.problems.size() == 1 ? " problem" : " problems") +
                               " found"));
    EXPECT_THAT(p->Stdout(), Not(HasSubstr("configuration OK")));
  }
}

// A variable nothing reads is worth a note (a typo), but no refusal.
TEST_F(CheckConfigTest, UnknownVariablesAreNotedOnly) {
  Write("config.yaml", Config());
  // CONCURENCY is misspelt on purpose; the check still exits 0.
  auto p = Start({"--check-config", "-c", "./config.yaml"}, {{"QUILLON_WORKER_CONCURENCY", "8"}});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->Stderr(), HasSubstr("note: QUILLON_WORKER_CONCURENCY: not a variable the service reads"));
}

TEST_F(BinaryTest, SignalDuringStartUpStopsRightAfterIt) {
  // Redis sleeps: start-up waits for its PING, with the interrupt already
  // pending (the stop signals are blocked first thing in main).
  Write("config.yaml", PlainConfig());
  // DEBUG SLEEP blocks the Redis server for two seconds, so the binary's start-up PING waits while
  // the signal arrives.
  std::thread sleeper([] { (void)redis_->Command({"DEBUG", "SLEEP", "2"}); });
  // Gives the sleep time to begin before the binary connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sleep has begun
  auto p = Start({"-c", "./config.yaml"});
  ASSERT_TRUE(p->WaitStderr("服务启动"));
  p->Signal(SIGINT);
  sleeper.join();
  EXPECT_EQ(p->Wait(), 0);
  // The signal is handled only after start-up finishes: start-up, signal, then exit lines, in that
  // order.
  EXPECT_THAT(p->Stderr(), ContainsRegex("服务启动.*\n.*接收到信号\\[interrupt\\].*\n.*服务退出"));
}

// A stop signal at the first moment the process can do anything about it
// (its stop signals blocked, before any static initialiser), or a few
// milliseconds later while it starts: every one of 50 runs takes the orderly
// way out, with its signal line, the exit line and status 0. A thread started
// before the block would inherit an open mask and let the signal kill the
// process. (During the dynamic loader, before the block, a signal still has
// its default effect; the test waits for the block so as not to send then.)
TEST_F(BinaryTest, StopSignalRightAfterExecEndsOrderly) {
  Write("config.yaml", PlainConfig());
  struct Stop {
    int sig;
    const char* name;
  };
  const Stop stops[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  constexpr int kRuns = 50;
  // Runs go in five batches of ten, since each run pauses a second before it exits.
  constexpr int kAtOnce = 10;  // each run pauses a second before it exits
  struct Outcome {
    bool blocked = false;
    int status = -1;
    std::string err;
  };
  std::vector<Outcome> outcomes(kRuns);
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::thread> runs;
    for (int i = first; i < std::min(first + kAtOnce, kRuns); ++i) {
      runs.emplace_back([&, i] {
        auto p = Start({"-c", "./config.yaml"});
        // The mask shows the signals blocked until the signal loop's sigwait,
        // which opens them while it waits; by then the start-up line is out.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms for up to 10 seconds until the mask shows all four signals blocked, or
        // the start-up line shows the signal loop has already opened them.
        while (!outcomes[i].blocked && std::chrono::steady_clock::now() < give_up) {
          outcomes[i].blocked = p->WaitBlocked({SIGHUP, SIGINT, SIGTERM, SIGQUIT}, std::chrono::milliseconds(10)) ||
                                p->Stderr().find("服务启动") != std::string::npos;
        }
        // 0 to 27 ms into the start: the moment of the signal is what is tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * (i % 10)));
        p->Signal(stops[i % 3].sig);
        outcomes[i].status = p->Wait();
        outcomes[i].err = p->Stderr();
      });
    }
    for (auto& t : runs) t.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_TRUE(outcomes[i].blocked);
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    // Stderr must end with the signal's line followed by the exit line, with nothing logged after
    // them.
    EXPECT_THAT(outcomes[i].err,
                ContainsRegex(std::string("接收到信号\\[") + stops[i % 3].name + "\\].*\n.*msg=\"服务退出\".*\n$"));
  }
}

}  // namespace
}  // namespace quillon
