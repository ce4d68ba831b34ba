/*
 * Tests Load, MustLoad, ConfigJSON, IsDebugMode and PrintWithJSON on the application Config
 * record. The LoadTest fixture gives each test a fresh directory under the temp path; Write places
 * files there. On teardown the fixture unsets every environment variable its SetEnv set. The tests
 * check that all six formats fill one Expected record, and cover case folding of keys, the file
 * search order and format choice, relative paths, and read and decode errors with their exact
 * messages. They also cover environment overrides, lenient value conversions and JSON printing
 * with a masked password. The last tests show that MustLoad fills the global C only once and exits
 * with status 1 on failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/app/config/config.h"

namespace quillon::app::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class LoadTest : public ::testing::Test {
 protected:
  // The process id and the test name keep concurrent runs and separate tests apart; remove_all
  // clears leftovers from an earlier run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Only names set through SetEnv are removed, so overrides do not leak into later tests in the
    // same process.
    for (const auto& name : env_) unsetenv(name.c_str());
    fs::remove_all(dir_);
  }

  // Creates missing parent directories and returns the full path. The stream is a temporary, so
  // the file is flushed and closed at the end of that statement, before any Load reads it.
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Builds a path under the test directory without creating anything, for files that should be
  // missing or already written.
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
  std::vector<std::string> env_;
};

// The values every format case below encodes; fields not set here keep their defaults, which the
// comparison also checks.
Config Expected() {
  Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.FlowTypeName = "http-task";
  c.Log.Level = 5;
  c.Log.Format = "json";
  c.Zeebe.GatewayAddress = "gw:26500";
  c.Zeebe.UsePlaintextConnection = true;
  c.Redis.Addrs = std::vector<std::string>{"a:1", "b:2"};
  c.Redis.Password = "pw";
  c.Redis.PoolSize = 10;
  c.API.Schema = "https";
  c.API.Timeout = 60;
  return c;
}

void ExpectSame(const Config& got, const Config& want) {
  // ConfigJSON masks the password, so equal JSON alone would not prove the passwords match; they
  // are compared directly.
  EXPECT_EQ(*ConfigJSON(got), *ConfigJSON(want));
  EXPECT_EQ(got.Redis.Password, want.Redis.Password);
}

TEST_F(LoadTest, EveryFormatFillsTheSameRecord) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"config.json",
       R"({"RunMode":"debug","PrintConfig":true,"FlowTypeName":"http-task","Log":{"Level":5,"Format":"json"},
           "Zeebe":{"GatewayAddress":"gw:26500","UsePlaintextConnection":true},
           "Redis":{"Addrs":["a:1","b:2"],"Password":"pw","PoolSize":10},"API":{"Schema":"https","Timeout":60}})"},
      {"config.toml",
       "RunMode = \"debug\"\nPrintConfig = true\nFlowTypeName = \"http-task\"\n[Log]\nLevel = 5\nFormat = \"json\"\n"
       "[Zeebe]\nGatewayAddress = \"gw:26500\"\nUsePlaintextConnection = true\n"
       "[Redis]\nAddrs = [\"a:1\", \"b:2\"]\nPassword = \"pw\"\nPoolSize = 10\n[API]\nSchema = \"https\"\nTimeout = "
       "60\n"},
      {"config.yaml",
       "RunMode: debug\nPrintConfig: true\nFlowTypeName: http-task\nLog:\n  Level: 5\n  Format: json\n"
       "Zeebe:\n  GatewayAddress: gw:26500\n  UsePlaintextConnection: true\n"
       "Redis:\n  Addrs:\n    - a:1\n    - b:2\n  Password: pw\n  PoolSize: 10\nAPI:\n  Schema: https\n  Timeout: "
       "60\n"},
      {"config.properties",
       "# comment\nRunMode = debug\nPrintConfig: true\nFlowTypeName=http-task\nLog.Level=5\nLog.Format=json\n"
       "Zeebe.GatewayAddress=gw\\u003a26500\nZeebe.UsePlaintextConnection=true\nRedis.Addrs=a:1,\\\n    b:2\n"
       "Redis.Password=pw\nRedis.PoolSize=10\nAPI.Schema=https\nAPI.Timeout=60\n"},
      {"config.env",
       "# comment\nRUNMODE=debug\nexport PRINTCONFIG=true\nFLOWTYPENAME=\"http-task\"\nLOG.LEVEL=5 # five\n"
       "LOG.FORMAT='json'\nZEEBE.GATEWAYADDRESS=gw:26500\nZEEBE.USEPLAINTEXTCONNECTION=true\nREDIS.ADDRS=a:1,b:2\n"
       "REDIS.PASSWORD=pw\nREDIS.POOLSIZE=10\nAPI.SCHEMA=https\nAPI.TIMEOUT=60\n"},
      {"config.ini",
       "; comment\nRunMode = debug\nPrintConfig = true\nFlowTypeName = http-task\n[Log]\nLevel = 5\nFormat = json\n"
       "[Zeebe]\nGatewayAddress = gw:26500\nUsePlaintextConnection = true\n"
       "[Redis]\nAddrs = a:1,b:2\nPassword = \"pw\"\nPoolSize = 10\n[API]\nSchema = https\nTimeout = 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from an empty directory, so the previous format's file cannot be found
    // first by the search.
    fs::remove_all(dir_);
    std::string path = Write(c.file, c.text);
    Config got;
    Error err = Load({path}, &got);
    ASSERT_FALSE(err) << err.message();
    ExpectSame(got, Expected());
  }
}

TEST_F(LoadTest, LowerCaseKeysFillTheSameFields) {
  // Keys are matched without regard to case, so lower-case keys fill the same fields as the
  // record's own names.
  std::string path = Write("etc/config.yaml",
                           "runmode: debug\nflowtypename: http-task\nzeebe:\n  gatewayaddress: gw:1\n"
                           "redis:\n  type: cluster\n  addrs: [a:1]\n  password: pw\n  poolsize: 3\n");
  Config got;
  ASSERT_FALSE(Load({path}, &got));
  EXPECT_EQ(got.RunMode, "debug");
  EXPECT_EQ(got.FlowTypeName, "http-task");
  EXPECT_EQ(got.Zeebe.GatewayAddress, "gw:1");
  EXPECT_EQ(got.Redis.Type, "cluster");
  EXPECT_EQ(got.Redis.Addrs, (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(got.Redis.PoolSize, 3);
  // Fields the file never names stay at their defaults: HookLevels unset and Level 0.
  EXPECT_FALSE(got.Log.HookLevels.has_value());
  EXPECT_EQ(got.Log.Level, 0);
}

TEST_F(LoadTest, SearchOrderAndFormatFromPath) {
  // config.json comes first in the search order and is parsed as YAML, the
  // format of the given path.
  Write("etc/config.yaml", "RunMode: from-yaml\n");
  // The file named config.json holds YAML text, which only parses because the format comes from
  // the given path.
  Write("etc/config.json", "RunMode: from-json-file\n");
  Config got;
  ASSERT_FALSE(Load({Path("etc/config.yaml")}, &got));
  EXPECT_EQ(got.RunMode, "from-json-file");

  // A file name starting with its only dot keeps the name "config".
  Config dot;
  ASSERT_FALSE(Load({Path("etc/.yaml")}, &dot));
  EXPECT_EQ(dot.RunMode, "from-json-file");

  // A name without extension: the bare file, read as KEY=VALUE lines.
  Write("bare/service", "RUNMODE=bare\n");
  Config bare;
  ASSERT_FALSE(Load({Path("bare/service")}, &bare));
  EXPECT_EQ(bare.RunMode, "bare");
}

TEST_F(LoadTest, RelativeDirectoryIsMadeAbsolute) {
  Write("etc/config.toml", "RunMode = \"rel\"\n");
  std::string old = fs::current_path().string();
  // The working directory changes only for the two Loads and is restored before any ASSERT, so a
  // failure cannot leave later tests in dir_.
  fs::current_path(dir_);
  Config got;
  Error err = Load({"./etc/../etc/config.toml"}, &got);
  Error missing = Load({"./nowhere/config.toml"}, &got);
  fs::current_path(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.RunMode, "rel");
  // The missing directory is reported absolute; fs::canonical is used because the temp path may
  // itself pass through a symlink.
  EXPECT_EQ(missing.message(),
            "Config File \"config\" Not Found in \"[" + fs::canonical(dir_).string() + "/nowhere]\"");
}

TEST_F(LoadTest, ReadErrors) {
  Write("etc/config", "RUNMODE=x\n");
  Write("bad/config.yaml", "a: [b\n");
  Write("badjson/config.json", "{\"a\":1}{}");
  // Each expected text is a regex. A path with no directory reports an empty search list "[]". A
  // backslash is not a separator, so "etc\config" stays the file name. An extension must match
  // exactly: "YAML" is unsupported, even though a bare etc/config exists.
  struct Case {
    std::string path;
    std::string want;  // regex
  } cases[] = {
      {"config.yaml", "Config File \"config\" Not Found in \"\\[\\]\""},
      {"etc\\config.yaml", "Config File \"etc\\\\\\\\config\" Not Found in \"\\[\\]\""},
      {Path("etc/config.txt"), "Unsupported Config Type \"txt\""},
      {Path("etc/config.hcl"), "Unsupported Config Type \"hcl\""},
      {Path("etc/config.YAML"), "Unsupported Config Type \"YAML\""},
      {Path("none/config.yaml"), "Config File \"config\" Not Found in \".*/none\\]\""},
      {Path("bad/config.yaml"), "While parsing config: yaml: .*"},
      {Path("badjson/config.json"), "While parsing config: .*there are bytes left after unmarshal.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config got;
    Error err = Load({c.path}, &got);
    ASSERT_TRUE(err);
    // Missing files, unsupported types and parse failures are all kReadError, kept apart from
    // decode failures.
    EXPECT_TRUE(err.Is(kReadError));
    EXPECT_THAT(err.message(), MatchesRegex(c.want));
  }
}

TEST_F(LoadTest, EnvironmentOverridesKeysTheFileHolds) {
  std::string path = Write("etc/config.yaml",
                           "RunMode: debug\nFlowTypeName: http-task\nLog:\n  Level: 4\n"
                           "Redis:\n  Addrs: [x:1]\n");
  // Environment names are the upper-cased dotted key paths, and a comma text for a list field is
  // split as ToStringList does.
  SetEnv("FLOWTYPENAME", "other-task");
  SetEnv("LOG.LEVEL", "5");
  SetEnv("REDIS.ADDRS", "a:6379,b:6379");
  SetEnv("RUNMODE", "");                 // empty: the file's value stays
  SetEnv("ZEEBE.GATEWAYADDRESS", "gw");  // not in the file: ignored
  SetEnv("REDIS.PASSWORD", "secret");    // not in the file: ignored
  Config got;
  ASSERT_FALSE(Load({path}, &got));
  EXPECT_EQ(got.FlowTypeName, "other-task");
  EXPECT_EQ(got.Log.Level, 5);
  EXPECT_EQ(got.Redis.Addrs, (std::vector<std::string>{"a:6379", "b:6379"}));
  EXPECT_EQ(got.RunMode, "debug");
  EXPECT_EQ(got.Zeebe.GatewayAddress, "");
  EXPECT_EQ(got.Redis.Password, "");
}

// Several failures are joined as "N error(s) decoding:" with each message after " * ". A single
// failure appears alone.
TEST_F(LoadTest, DecodeErrors) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"FlowTypeName: [a, b]\n",
       "'FlowTypeName' expected type 'string', got unconvertible type 'list', value: '[a b]'"},
      {"Log: text\n", "'Log' expected a map, got 'string'"},
      {"Log:\n  Level: abc\n", "cannot parse 'Log.Level' as int: parsing \"abc\": invalid syntax"},
      {"PrintConfig: maybe\nAPI:\n  Timeout: [1]\n",
       "2 error(s) decoding: * cannot parse 'PrintConfig' as bool: parsing \"maybe\": invalid syntax * 'API.Timeout' "
       "expected type 'int64', got unconvertible type 'list', value: '[1]'"},
      // Every failure is reported, in the records' field order rather than the file's.
      {"API:\n  Timeout: x\nRedis:\n  Addrs: {a: 1}\n  PoolSize: [1]\nZeebe: 5\n"
       "Log:\n  Hook: [h]\n  Level: abc\n  HookLevels: [[a]]\nRunMode: [r]\n",
       "8 error(s) decoding: * 'RunMode' expected type 'string', got unconvertible type 'list', value: '[r]' * "
       "cannot parse 'Log.Level' as int: parsing \"abc\": invalid syntax * 'Log.HookLevels[0]' expected type "
       "'string', got unconvertible type 'list', value: '[a]' * 'Log.Hook' expected type 'string', got "
       "unconvertible type 'list', value: '[h]' * 'Zeebe' expected a map, got 'integer' * 'Redis.Addrs': source "
       "data must be an array or slice, got map * 'Redis.PoolSize' expected type 'int64', got unconvertible type "
       "'list', value: '[1]' * cannot parse 'API.Timeout' as int: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = Write("etc/config.yaml", c.yaml);
    Config got;
    Error err = Load({path}, &got);
    // These are failures to fit parsed values into the record, so the kind is kDecodeError, not
    // kReadError.
    EXPECT_TRUE(err.Is(kDecodeError));
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(LoadTest, LenientValuesFromYaml) {
  std::string path = Write("etc/config.yaml",
                           "RunMode: 1.50\nPrintConfig: 1\nFlowTypeName: 'true'\nLog:\n  Level: \"0x10\"\n"
                           "  HookMaxThread: 2.9\n  EnableHook: \"T\"\n  HookLevels: info\n"
                           "  Hook: mongo\nRedis:\n  Addrs: ~\n  PoolSize: true\nAPI:\n  Host: 8080\n");
  Config got;
  Error err = Load({path}, &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.RunMode, "1.5");
  EXPECT_TRUE(got.PrintConfig);
  EXPECT_EQ(got.FlowTypeName, "true");
  EXPECT_EQ(got.Log.Level, 16);
  EXPECT_EQ(got.Log.HookMaxThread, 2);
  EXPECT_TRUE(got.Log.EnableHook);
  EXPECT_EQ(got.Log.HookLevels, (std::vector<std::string>{"info"}));
  EXPECT_TRUE(got.Log.Hook.IsMongo());
  EXPECT_FALSE(got.Redis.Addrs.has_value());
  EXPECT_EQ(got.Redis.PoolSize, 1);
  EXPECT_EQ(got.API.Host, "8080");
}

TEST(PrintTest, IndentedJSONInFieldOrderWithMaskedPassword) {
  Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.Log.HookLevels = std::vector<std::string>{};
  c.Log.Hook.value = "gorm";
  c.Redis.Addrs = std::vector<std::string>{"a:1", "b<2>"};
  c.Redis.Password = "secret";
  c.API.Timeout = -1;
  const char* want = R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "",
 "Log": {
  "Level": 0,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "EnableHook": false,
  "HookLevels": [],
  "Hook": "gorm",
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
   "a:1",
   "b\u003c2\u003e"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": -1
 }
})";
  Result<std::string> text = ConfigJSON(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  // The real password never appears anywhere in the printed text.
  EXPECT_EQ(text->find("secret"), std::string::npos);

  // An empty password prints as "" rather than the mask, and an unset Addrs prints as null.
  c.Redis.Password.clear();
  c.Redis.Addrs.reset();
  text = ConfigJSON(c);
  EXPECT_THAT(*text, HasSubstr("\"Addrs\": null,\n  \"Password\": \"\","));
}

// Every field holds a value no other field holds, so a key printed from or
// decoded into the wrong member shows.
Config Distinct() {
  Config c;
  c.RunMode = "release";
  c.FlowTypeName = "http-task";
  c.Log.Level = 5;
  c.Log.Format = "json";
  c.Log.Output = "file";
  c.Log.OutputFile = "/var/log/q.log";
  c.Log.EnableHook = true;
  c.Log.HookLevels = std::vector<std::string>{"error", "warn"};
  c.Log.Hook.value = "mongo";
  c.Log.HookMaxThread = 3;
  c.Log.HookMaxBuffer = 1024;
  c.Zeebe.GatewayAddress = "gw:26500";
  c.Zeebe.UsePlaintextConnection = true;
  c.Redis.Type = "cluster";
  c.Redis.Addrs = std::vector<std::string>{"a:1", "b:2"};
  c.Redis.Password = "pw";
  c.Redis.PoolSize = 12;
  c.API.Schema = "https";
  c.API.Host = "platform:8080";
  c.API.Timeout = 30;
  return c;
}

constexpr char kDistinctJSON[] = R"({
 "RunMode": "release",
 "PrintConfig": false,
 "FlowTypeName": "http-task",
 "Log": {
  "Level": 5,
  "Format": "json",
  "Output": "file",
  "OutputFile": "/var/log/q.log",
  "EnableHook": true,
  "HookLevels": [
   "error",
   "warn"
  ],
  "Hook": "mongo",
  "HookMaxThread": 3,
  "HookMaxBuffer": 1024
 },
 "Zeebe": {
  "GatewayAddress": "gw:26500",
  "UsePlaintextConnection": true
 },
 "Redis": {
  "Type": "cluster",
  "Addrs": [
   "a:1",
   "b:2"
  ],
  "Password": "******",
  "PoolSize": 12
 },
 "API": {
  "Schema": "https",
  "Host": "platform:8080",
  "Timeout": 30
 }
})";

// With Distinct values, a key printed from the wrong member would show up as a mismatch here.
TEST(PrintTest, EveryFieldUnderItsOwnKey) {
  Result<std::string> text = ConfigJSON(Distinct());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDistinctJSON);
}

// Loading the same values back gives the same JSON, so every key is decoded into its own field.
TEST_F(LoadTest, EveryKeyFillsItsOwnField) {
  std::string path = Write("etc/config.yaml",
                           "RunMode: release\nPrintConfig: false\nFlowTypeName: http-task\n"
                           "Log:\n  Level: 5\n  Format: json\n  Output: file\n  OutputFile: /var/log/q.log\n"
                           "  EnableHook: true\n  HookLevels: [error, warn]\n  Hook: mongo\n  HookMaxThread: 3\n"
                           "  HookMaxBuffer: 1024\n"
                           "Zeebe:\n  GatewayAddress: gw:26500\n  UsePlaintextConnection: true\n"
                           "Redis:\n  Type: cluster\n  Addrs: [a:1, b:2]\n  Password: pw\n  PoolSize: 12\n"
                           "API:\n  Schema: https\n  Host: platform:8080\n  Timeout: 30\n");
  Config got;
  Error err = Load({path}, &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*ConfigJSON(got), kDistinctJSON);
  EXPECT_EQ(got.Redis.Password, "pw");
}

TEST(PrintTest, IsDebugModeIsCaseSensitive) {
  Config c;
  c.RunMode = "debug";
  // Only the exact text "debug" counts; "Debug" does not.
  EXPECT_TRUE(IsDebugMode(c));
  c.RunMode = "Debug";
  EXPECT_FALSE(IsDebugMode(c));
}

TEST_F(LoadTest, MustLoadLoadsOnce) {
  std::string first = Write("a/config.yaml", "RunMode: first\nPrintConfig: false\n");
  std::string second = Write("b/config.yaml", "RunMode: second\n");
  // MustLoad fills the global C on the first call only; the second call leaves RunMode from the
  // first file.
  MustLoad({first});
  MustLoad({second});
  EXPECT_EQ(C.RunMode, "first");
  testing::internal::CaptureStdout();
  PrintWithJSON();  // PrintConfig off: nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

using MustLoadDeathTest = LoadTest;

TEST_F(MustLoadDeathTest, FatalLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string decode = Write("d/config.yaml", "FlowTypeName: [a, b]\n");
  // Matches the log timestamp prefix, as in 2000/01/02 03:04:05 followed by a space.
  const char* stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(MustLoad({"config.yaml"}), ::testing::ExitedWithCode(1),
              std::string("^") + stamp + "Fatal error config file:  Config File \"config\" Not Found in \"\\[\\]\"\n$");
  // A decode failure exits with status 1 under its own prefix, "unable to decode into struct:",
  // instead of the file error prefix.
  EXPECT_EXIT(MustLoad({decode}), ::testing::ExitedWithCode(1),
              std::string("^") + stamp + "unable to decode into struct:  'FlowTypeName' expected type 'string'");
}

}  // namespace
}  // namespace quillon::app::config
