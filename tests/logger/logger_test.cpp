/*
 * Tests the logger's value quoting, text and JSON line layout, level names and local time
 * rendering. It then covers context fields, level filtering, formatter choice, the file output
 * that NewLogger sets up, and FileWriter's write errors. LoggerTest points the process-wide output
 * at an in-memory CaptureWriter before each test and resets level, formatter and version, because
 * these setters change global state shared by all tests. NewLoggerTest adds a fresh temporary
 * directory per test. StderrCapture sends descriptor 2 to a temporary file, so the messages the
 * logger writes there after its own output fails can be compared.
 */
#include "lib/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/logger/new_logger.h"
#include "lib/logger/writer.h"

namespace quillon::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Collects written lines.
class CaptureWriter : public Writer {
 public:
  // Appends under the mutex because ConcurrentLinesStayWhole logs from four threads at once. Every
  // write reports success.
  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Splits the captured text at newlines. A last line without '\n' is still returned.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Redirects fd 2 into a file for the lifetime of the object.
class StderrCapture {
 public:
  // Keeps a duplicate of the real descriptor 2 so Restore can put it back. The file name carries
  // the process id.
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() / ("logger-stderr-" + std::to_string(::getpid()));
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    Restore();
    std::filesystem::remove(path_);
  }
  // Restores stderr first, so the file holds everything written up to now and nothing later.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // saved_ drops to -1 after the first restore, so Text and the destructor together restore and
  // close only once.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  // These setters are process-wide, so each test starts from text format, info level and an empty
  // version whatever earlier tests set.
  void SetUp() override {
    out_ = std::make_shared<CaptureWriter>();
    SetOutput(out_);
    SetFormatter("text");
    SetLevel(kInfoLevel);
    SetVersion("");
  }
  // Unsets the output so this fixture's writer is no longer set as the logger's output.
  void TearDown() override { SetOutput(nullptr); }

  std::shared_ptr<CaptureWriter> out_;
};

// The time as render::Time writes it: seconds precision, then Z or a signed hh:mm offset.
const char kTimeRe[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

TEST(FormatTest, TextValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"__main__", "__main__"},
      {"info", "info"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"2021-11-17T18:29:20+08:00", "\"2021-11-17T18:29:20+08:00\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"c:\\dir", "\"c:\\\\dir\""},
      {"l1\nl2\tx\ry", "\"l1\\nl2\\tx\\ry\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"服务退出", "\"服务退出\""},
      {"a\xff", "\"a\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},      // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},  // line separator
      {"100%", "\"100%\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    render::AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// time, level and msg come first, then the fields sorted by key. A field called msg is renamed
// fields.msg, so the line has a, fields.msg, tag, version.
TEST(FormatTest, TextLineOrderAndClashes) {
  Fields fields{{"version", "v3.0.2"}, {"tag", "__main__"}, {"msg", "x"}, {"a", "1"}};
  EXPECT_EQ(render::TextLine("T", kInfoLevel, "服务退出", fields),
            "time=T level=info msg=\"服务退出\" a=1 fields.msg=x tag=__main__ version=v3.0.2\n");
  // An empty message is left out; an empty value is written bare.
  EXPECT_EQ(render::TextLine("T", kWarnLevel, "", {{"version", ""}}), "time=T level=warning version=\n");
}

TEST(FormatTest, JSONLine) {
  Fields fields{{"version", "v3.0.2"}, {"tag", "__main__"}};
  EXPECT_EQ(render::JSONLine("2021-11-17T18:29:20+08:00", kInfoLevel, "服务退出", fields),
            "{\"level\":\"info\",\"msg\":\"服务退出\",\"tag\":\"__main__\",\"time\":\"2021-11-17T18:29:20+08:00\","
            "\"version\":\"v3.0.2\"}\n");
  // HTML escaping, the message present even when empty, clashing keys renamed.
  EXPECT_EQ(render::JSONLine("T", kErrorLevel, "", {{"level", "<a&b>"}}),
            "{\"fields.level\":\"\\u003ca\\u0026b\\u003e\",\"level\":\"error\",\"msg\":\"\",\"time\":\"T\"}\n");
}

// Level numbers run from 0 for panic to 6 for trace.
TEST(FormatTest, LevelNames) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t l = 0; l < 7; ++l) EXPECT_EQ(render::LevelName(l), names[l]);
}

// TZ is saved and restored because setenv and tzset change the whole process. POSIX TZ gives the
// offset west of UTC, so CST-8 turns 10:29:20Z into 18:29:20+08:00 and XST+5:30 into
// 04:59:20-05:30.
TEST(FormatTest, TimeInLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // 2021-11-17T10:29:20Z
  auto t = std::chrono::system_clock::from_time_t(1637144960);
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2021-11-17T10:29:20Z"},
      {"CST-8", "2021-11-17T18:29:20+08:00"},
      {"XST+5:30", "2021-11-17T04:59:20-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(render::Time(t), c.want);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Infof formats printf-style. Each context layer adds one field, and all fields print sorted after
// msg together with the version. The stack value shown is the Error's third argument with its
// newline escaped. user_id is quoted for its space.
TEST_F(LoggerTest, ContextFields) {
  SetVersion("v3.0.2");
  Context ctx = NewTagContext(Context(), "__main__");
  WithContext(ctx).Infof("服务启动，运行模式：%s，进程号：%d", "debug", 4242);
  Context full =
      NewStackContext(NewUserIDContext(NewTraceIDContext(ctx, "t-1"), "u 1"), Error("boom", "", "boom\nat main"));
  WithContext(full).Errorf("x");
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string("time=\"") + kTimeRe +
                                     "\" level=info msg=\"服务启动，运行模式：debug，进程号：4242\" tag=__main__ "
                                     "version=v3.0.2"));
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=x stack=\"boom\\nat main\" tag=__main__ trace_id=t-1 "
                                  "user_id=\"u 1\" version=v3.0.2"));
}

// Readers give empty or false when their key is absent, and a tag does not show up as a trace or
// user id.
TEST_F(LoggerTest, ContextReadersIgnoreOtherValues) {
  Context ctx;
  EXPECT_EQ(FromTagContext(ctx), "");
  EXPECT_FALSE(FromStackContext(ctx));
  ctx = NewTagContext(ctx, "a");
  EXPECT_EQ(FromTagContext(ctx), "a");
  EXPECT_EQ(FromTraceIDContext(ctx), "");
  EXPECT_EQ(FromUserIDContext(ctx), "");
  // Absent ctx: the fields hold only the (empty) version.
  EXPECT_EQ(WithContext().fields(), (Fields{{"version", ""}}));
}

// The package-level Errorf line has no fields, not even version. The Error argument prints as its
// message, and its '%' is not formatted again.
TEST_F(LoggerTest, PlainLinesCarryNoFields) {
  SetVersion("v3.0.2");
  Errorf("流程 [%s] %s", "k1", Error("100% failed"));
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              MatchesRegex(std::string("time=\"") + kTimeRe + "\" level=error msg=\"流程 \\[k1\\] 100% failed\""));
}

// Info takes the message verbatim; only the f-suffixed calls format.
TEST_F(LoggerTest, MessageIsNeverAFormat) {
  WithContext().Info("50%d %s");
  EXPECT_THAT(out_->text(), HasSubstr("msg=\"50%d %s\""));
}

// A line is written when its level number is at most the set level. Level 0 keeps only panic, and
// -1 wraps to the largest 32-bit level, so everything passes.
TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    int64_t level;
    std::vector<uint32_t> written;
  } cases[] = {
      {0, {kPanicLevel}},
      {4, {kPanicLevel, kFatalLevel, kErrorLevel, kWarnLevel, kInfoLevel}},
      {5, {kPanicLevel, kFatalLevel, kErrorLevel, kWarnLevel, kInfoLevel, kDebugLevel}},
      {6, {0, 1, 2, 3, 4, 5, 6}},
      {-1, {0, 1, 2, 3, 4, 5, 6}},  // low 32 bits: a large unsigned level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto out = std::make_shared<CaptureWriter>();
    SetOutput(out);
    SetLevel(c.level);
    // Each message is its level's name.
    for (uint32_t l = 0; l <= kTraceLevel; ++l) WithContext().Log(l, std::string(render::LevelName(l)));
    std::vector<std::string> want;
    for (uint32_t l : c.written) want.push_back(" level=" + std::string(render::LevelName(l)) + " ");
    auto lines = out->lines();
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(want[i]));
  }
  // The package-level Debugf obeys the level too: at 5 it is written.
  SetLevel(5);
  auto out = std::make_shared<CaptureWriter>();
  SetOutput(out);
  Debugf("d %d", 1);
  EXPECT_THAT(out->text(), HasSubstr("level=debug msg=\"d 1\""));
}

// Only exactly "json" selects JSON. "JSON", "Json" and the empty string all give text lines.
TEST_F(LoggerTest, OnlyLowerCaseJsonSelectsJSON) {
  for (const char* f : {"JSON", "Json", "", "text"}) {
    SetFormatter(f);
    WithContext().Info("m");
  }
  SetFormatter("json");
  WithContext().Info("m");
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_THAT(lines[i], HasSubstr("level=info msg=m"));
  EXPECT_THAT(lines[4], MatchesRegex(std::string("\\{\"level\":\"info\",\"msg\":\"m\",\"time\":\"") + kTimeRe +
                                     "\",\"version\":\"\"\\}"));
}

// 4 threads × 200 lines give 800. Interleaved writes would change the count or break the full-line
// pattern.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) WithContext().Infof("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_THAT(l, MatchesRegex(".*msg=\"thread [0-3] line [0-9]+\" version="));
}

class NewLoggerTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    // The directory is named by process id and test name and is removed before and after, so no
    // test sees another's files.
    dir_ = std::filesystem::temp_directory_path() / ("newlogger-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    LoggerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

// The earlier line must survive, so the file is appended to. After cleanup, a write fails and the
// logger reports it on stderr. The capture writer stays empty because NewLogger replaced the
// output.
TEST_F(NewLoggerTest, FileIsCreatedAppendedAndClosed) {
  auto file = dir_ / "logs" / "deep" / "service.log";
  {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "earlier line\n";
  }
  logger::Options c;
  c.level = 4;
  c.format = "json";
  c.output = "file";
  c.output_file = file.string();
  std::function<void()> cleanup;
  ASSERT_FALSE(NewLogger(c, &cleanup));
  EXPECT_EQ(GetLevel(), 4u);
  WithContext().Info("one");
  // Captured only from here on, so the failed write after cleanup is the only stderr text.
  StderrCapture err;
  cleanup();
  WithContext().Info("after close");
  std::string stderr_text = err.Text();
  EXPECT_EQ(stderr_text, "Failed to write to log, write " + file.string() + ": file already closed\n");
  std::string text = Read(file);
  EXPECT_THAT(text, MatchesRegex("earlier line\n\\{\"level\":\"info\",\"msg\":\"one\",[^\n]*\\}\n"));
  EXPECT_EQ(out_->text(), "");
}

// Under umask 022 the new file comes out 0644, so its mode depends on the umask. The missing
// directory "fresh" is created too.
TEST_F(NewLoggerTest, NewFileModeFollowsUmask) {
  auto file = dir_ / "fresh" / "a.log";
  mode_t old = ::umask(022);
  logger::Options c;
  c.output = "file";
  c.output_file = file.string();
  std::function<void()> cleanup;
  Error err = NewLogger(c, &cleanup);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  cleanup();
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "fresh"));
}

// A failed open returns an error naming the path, leaves cleanup empty and keeps the previous
// output.
TEST_F(NewLoggerTest, OpenFailureKeepsOutput) {
  logger::Options c;
  c.level = 4;
  c.output = "file";
  c.output_file = dir_.string();  // a directory
  std::function<void()> cleanup;
  Error err = NewLogger(c, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir_.string() + ": is a directory");
  EXPECT_FALSE(cleanup);
  WithContext().Info("still captured");
  EXPECT_THAT(out_->text(), HasSubstr("still captured"));
}

// Only exactly "file" with a path switches the output. Every other case still sets cleanup, which
// must be callable, and creates no file.
TEST_F(NewLoggerTest, OtherOutputsLeaveTheOutput) {
  for (const char* output : {"FILE", "console", "", "file"}) {
    SCOPED_TRACE(output);
    logger::Options c;
    c.level = 4;
    c.output = output;
    c.output_file = std::string(output) == "file" ? "" : (dir_ / "ignored.log").string();
    std::function<void()> cleanup;
    ASSERT_FALSE(NewLogger(c, &cleanup));
    cleanup();
  }
  WithContext().Info("kept");
  EXPECT_THAT(out_->text(), HasSubstr("kept"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ignored.log"));
}

// A FIFO nobody reads would block the start in open(); it is refused at once.
// Once it has a reader it is a usable log output.
TEST_F(NewLoggerTest, FifoWithoutAReaderIsRefused) {
  auto fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  logger::Options c;
  c.level = 4;
  c.output = "file";
  c.output_file = fifo.string();
  std::function<void()> cleanup;
  const auto start = std::chrono::steady_clock::now();
  // The time bound shows that NewLogger does not block in open while the FIFO has no reader.
  Error err = NewLogger(c, &cleanup);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(err.message(), "open " + fifo.string() + ": a FIFO without a reader, not a usable log file");
  EXPECT_FALSE(cleanup);

  // A non-blocking reader lets the second NewLogger succeed. The line is in the pipe by the time
  // Info returns.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(NewLogger(c, &cleanup));
  WithContext().Info("through the fifo");
  char buf[512];
  ssize_t n = ::read(reader, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("through the fifo"));
  cleanup();
  ::close(reader);
}

// The reason a log directory cannot be created is the mkdir's, not the
// "no such file or directory" of the open that follows.
TEST_F(NewLoggerTest, DirectoryThatCannotBeCreatedGivesTheRealReason) {
  std::string parent;
  std::string reason;
  // As root, permission bits do not stop mkdir, so a directory that refuses new entries even to
  // root is used instead.
  if (::geteuid() == 0) {
    parent = "/sys";  // refuses new directories even to root
    reason = "operation not permitted";
  } else {
    parent = (dir_ / "locked").string();
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0500);
    reason = "permission denied";
  }
  const std::string sub = parent + "/quillon-log-test";
  logger::Options c;
  c.output = "file";
  c.output_file = sub + "/deeper/service.log";
  std::function<void()> cleanup;
  Error err = NewLogger(c, &cleanup);
  // Write permission comes back so TearDown can remove the directory. The error names the first
  // directory that could not be made, not deeper.
  if (::geteuid() != 0) ::chmod(parent.c_str(), 0700);
  EXPECT_EQ(err.message(), "mkdir " + sub + ": " + reason);
}

// Writing to a pipe whose reader has gone, or to a closed descriptor, is an
// error that the writer returns; it neither kills the process (SIGPIPE is
// ignored, as the service does) nor retries for ever.
TEST(WriterTest, ClosedOutputsAreErrors) {
  // With SIGPIPE ignored, writing to a reader-less pipe fails with EPIPE instead of killing the
  // test process. The old action is restored at the end.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The messages use the name given here, not the descriptor.
  FileWriter broken(fds[1], "/dev/stderr", true);
  EXPECT_EQ(broken.Write("line\n").message(), "write /dev/stderr: broken pipe");

  // Duplicating and then closing yields a descriptor number known to be closed.
  int closed = ::dup(fds[1]);
  ::close(closed);
  FileWriter gone(closed, "/dev/stdout", false);
  EXPECT_EQ(gone.Write("line\n").message(), "write /dev/stdout: bad file descriptor");
  ::sigaction(SIGPIPE, &old, nullptr);
}

// With both the log output and stderr gone, logging goes on: every line is
// dropped, the process neither dies nor hangs.
TEST(WriterDeathTest, LoggingSurvivesAClosedStderr) {
  // The threadsafe style runs the death test in a freshly started process. That process exits 0
  // only if both loops of logging finish without dying or hanging.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], 2);  // stderr: a pipe without a reader
        SetOutput(std::make_shared<FileWriter>(fds[1], "/dev/stdout", false));
        SetLevel(kInfoLevel);
        for (int i = 0; i < 1000; ++i) WithContext().Info("nobody reads this");
        ::close(2);  // and now no stderr at all
        for (int i = 0; i < 1000; ++i) LogPlain(kErrorLevel, "nor this");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::logger
