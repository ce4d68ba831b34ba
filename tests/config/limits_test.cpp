// Hostile configuration files: things that are not regular files, files over
// the size limit, and small texts that would expand without bound or nest
// deep enough to overflow the stack. Each is refused with a clear error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/app/config/config.h"
#include "internal/app/config/tree.h"

namespace quillon::app::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds n copies of s; the reserve sizes the buffer once, so the 20000-part keys below grow
// without reallocation.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// A dotted key of n parts: "a.a.a...".
std::string DottedKey(int n) { return "a" + Repeat(".a", n - 1); }

// Nine anchors, each a list of nine aliases of the one before: 9^9 values
// once expanded, from about 400 bytes.
std::string YamlAliasBomb() {
  // a0 holds nine plain items. Each later anchor lists nine aliases of the one before, so the
  // count multiplies by nine per level: a1 stands for 81 values and a2 for 729.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

TEST(ConfigLimits, HostileTextsAreRefused) {
  // "a" plus 19999 ".a" parts: about 40 KB of text, but 20000 levels once the dots are split.
  const std::string deep_key = DottedKey(20000);
  struct Case {
    const char* name;
    const char* format;
    std::string text;
    const char* want;
  } cases[] = {
      {"yaml alias bomb", "yaml", YamlAliasBomb(), "expands to more than 100000 values"},
      {"yaml alias of itself", "yaml", "a: &x [1, *x]\n", "nests deeper than 100 levels"},
      {"yaml deep key", "yaml", "? " + deep_key + "\n: 1\n", "nests deeper"},
      {"toml dotted key", "toml", deep_key + " = 1\n", "nests deeper"},
      {"toml quoted dotted key", "toml", "\"" + deep_key + "\" = 1\n", "nests deeper"},
      {"toml table header", "toml", "[" + deep_key + "]\nx = 1\n", "nests deeper"},
      {"toml header plus key", "toml", "[" + DottedKey(60) + "]\n" + DottedKey(60) + " = 1\n", "nests deeper"},
      {"toml inline tables", "toml", "a = " + Repeat("{b = ", 200) + "1" + Repeat("}", 200) + "\n", "nests deeper"},
      {"json nested arrays", "json", "{\"a\":" + Repeat("[", 5000) + Repeat("]", 5000) + "}", "nests deeper"},
      {"json dotted key", "json", "{\"" + deep_key + "\": 1}", "nests deeper"},
      {"properties", "properties", deep_key + "=1\n", "line 1: the configuration nests deeper"},
      {"env", "env", "X=1\n" + deep_key + "=1\n", "line 2: the configuration nests deeper"},
      {"ini section", "ini", "[" + deep_key + "]\nk = 1\n", "line 2: the configuration nests deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must also arrive within five seconds, so expanding or recursing fully before
    // giving the right error still fails the case.
    const auto start = std::chrono::steady_clock::now();
    Node root;
    // The format is chosen by name, and Parse builds the tree into root.
    Error err = Parse(c.format, c.text, &root);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// The limits sit above anything a real configuration holds: texts near them,
// and dots inside values, still load.
TEST(ConfigLimits, TextsWithinTheLimitsLoad) {
  // 501 values in one flat array: a long list is not nesting and must not trip the limits.
  std::string floats = "v = [";
  for (int i = 0; i < 500; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  struct Case {
    const char* name;
    const char* format;
    std::string text;
  } cases[] = {
      {"properties key at the limit", "properties", DottedKey(kMaxNesting) + "=1\n"},
      {"toml key at the limit", "toml", DottedKey(kMaxNesting) + " = 1\n"},
      {"toml header and key at the limit", "toml", "[" + DottedKey(50) + "]\n" + DottedKey(50) + " = 1\n"},
      {"toml floats", "toml", floats},
      {"toml dotted strings", "toml",
       "s = \"" + Repeat(".", 500) + "\"\nm = '''\n" + Repeat("a.", 500) + "\n'''\nt = {x = \"" + Repeat(".", 500) +
           "\"}\n"},
      {"yaml aliases of a section", "yaml", "base: &b {host: h, port: 1}\none: *b\ntwo: *b\n"},
      {"json nesting at the limit", "json",
       "{\"a\":" + Repeat("[", kMaxNesting - 1) + Repeat("]", kMaxNesting - 1) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node root;
    Error err = Parse(c.format, c.text, &root);
    EXPECT_FALSE(err) << err.message();
  }
  // One part past kMaxNesting fails, so a properties key of exactly kMaxNesting parts is the
  // largest that loads.
  Node over;
  EXPECT_TRUE(Parse("properties", DottedKey(kMaxNesting + 1) + "=1\n", &over));
}

class ConfigFileLimits : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name so that concurrent runs and separate
  // tests never share files; remove_all first clears anything left from an earlier run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config-limits-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// What is not a regular file is refused before it is read: a FIFO without a
// writer would block the start, /dev/zero would never end.
TEST_F(ConfigFileLimits, NonRegularFilesAreRefused) {
  // Here config.yaml is itself a directory, so the name exists but is not a file.
  fs::create_directories(dir_ / "dir" / "config.yaml");
  fs::create_directories(dir_ / "fifo");
  // A FIFO with no writer: the expected error names its kind, so Load reports it instead of
  // waiting for data.
  ASSERT_EQ(::mkfifo((dir_ / "fifo" / "config.yaml").c_str(), 0600), 0);
  fs::create_directories(dir_ / "zero");
  // The link points to /dev/zero, and the expected kind is a character device, so the type checked
  // is that of the link's target.
  fs::create_symlink("/dev/zero", dir_ / "zero" / "config.yaml");
  struct Case {
    const char* sub;
    const char* kind;
  } cases[] = {{"dir", "a directory"}, {"fifo", "a FIFO"}, {"zero", "a character device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::string path = (dir_ / c.sub / "config.yaml").string();
    Config got;
    Error err = Load({path}, &got);
    EXPECT_TRUE(err.Is(kReadError));
    EXPECT_EQ(err.message(), "read " + path + ": " + c.kind + ", not a regular configuration file");
  }
}

TEST_F(ConfigFileLimits, FilesOverTheSizeLimitAreRefused) {
  const fs::path path = dir_ / "config.yaml";
  { std::ofstream(path) << "RunMode: x\n"; }
  // One byte over kMaxConfigBytes; the expected message gives that limit as 16 MiB.
  fs::resize_file(path, kMaxConfigBytes + 1);  // sparse: costs no disk
  Config got;
  Error err = Load({path.string()}, &got);
  EXPECT_TRUE(err.Is(kReadError));
  EXPECT_EQ(err.message(), "read " + path.string() + ": the file is larger than the 16 MiB configuration limit");
}

using ConfigFileLimitsDeathTest = ConfigFileLimits;

TEST_F(ConfigFileLimitsDeathTest, MustLoadEndsTheProcessOnAHostileFile) {
  // The threadsafe style re-executes the test binary for each death statement rather than forking
  // a process that may already hold threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_symlink("/dev/zero", dir_ / "config.yaml");
  const std::string path = (dir_ / "config.yaml").string();
  // MustLoad prints "Fatal error config file:" with two spaces before the read error, then exits
  // with status 1.
  EXPECT_EXIT(MustLoad({path}), ::testing::ExitedWithCode(1),
              "Fatal error config file:  read .*config.yaml: a character device, not a regular configuration file");
  // The link is removed before the second case, so the directory then holds only the TOML file.
  fs::remove(dir_ / "config.yaml");
  { std::ofstream(dir_ / "config.toml") << DottedKey(20000) << " = 1\n"; }
  EXPECT_EXIT(MustLoad({(dir_ / "config.toml").string()}), ::testing::ExitedWithCode(1),
              "Fatal error config file:  While parsing config: toml: the configuration nests deeper than 100 levels");
}

}  // namespace
}  // namespace quillon::app::config
