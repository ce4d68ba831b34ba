// The operator's documents against the code: the shipped configuration is
// the one docs/configuration.md shows and prints what it says; every key's
// documented override reaches its field; every environment variable the
// documents name is exercised by a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/check.h"
#include "internal/app/config/config.h"
#include "lib/zeebe/client_options.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using app::config::Config;

// QUILLON_SOURCE_DIR, when set, overrides the compiled-in QUILLON_SOURCE_ROOT, so the tests can
// read docs/, etc/ and packaging/ from another checkout.
std::string SourceDir() {
  const char* dir = std::getenv("QUILLON_SOURCE_DIR");
  return dir != nullptr ? dir : QUILLON_SOURCE_ROOT;
}

// Reads in binary so comparisons with the documents are byte for byte. A path that cannot be
// opened yields an empty string rather than an error, which is why the shipped-file test asserts
// non-empty first.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body of the first fenced block of the given language after `heading`.
std::string FencedBlock(const std::string& doc, const std::string& heading, const std::string& lang) {
  // Returns "" when the heading is missing, when no fence of exactly "```" plus lang plus newline
  // follows it, or when the block is never closed. The body keeps the newline of its last line,
  // because it runs up to the closing fence.
  size_t at = doc.find(heading);
  if (at == std::string::npos) return "";
  const std::string fence = "```" + lang + "\n";
  size_t start = doc.find(fence, at);
  if (start == std::string::npos) return "";
  start += fence.size();
  size_t end = doc.find("```", start);
  return end == std::string::npos ? "" : doc.substr(start, end - start);
}

// The first groups of variable's matches in every document of docs/.
std::set<std::string> NamedInDocs(const std::regex& variable) {
  // directory_iterator does not recurse, so only .md files directly in docs/ are scanned. The
  // regex must have a first capture group, and the set collapses repeated mentions.
  std::set<std::string> named;
  for (const auto& entry : fs::directory_iterator(fs::path(SourceDir()) / "docs")) {
    if (entry.path().extension() != ".md") continue;
    const std::string doc = ReadFile(entry.path());
    for (std::sregex_iterator it(doc.begin(), doc.end(), variable), end; it != end; ++it) named.insert((*it)[1]);
  }
  return named;
}

// Sets variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  // Each name passed to Set is unset here, whatever value it held before the test.
  ~ScopedEnv() {
    for (const auto& name : names_) unsetenv(name.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
};

class ShippedConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the writable array in place. A failed ASSERT in SetUp skips the
  // test body.
  void SetUp() override {
    char tmpl[] = "/tmp/quillon-docs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes to the same path, overwriting the previous text.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << text;
    return path;
  }

  // Both documents are read when the fixture is constructed, before SetUp runs.
  const std::string shipped_ = ReadFile(fs::path(SourceDir()) / "etc/quillon.yaml");
  const std::string doc_ = ReadFile(fs::path(SourceDir()) / "docs/configuration.md");
  std::string dir_;
};

TEST_F(ShippedConfigTest, IsTheOneTheDocsShowAndPrintsWhatTheyShow) {
  ASSERT_FALSE(shipped_.empty());
  // The documented block must equal the shipped file exactly, including its final newline.
  EXPECT_EQ(FencedBlock(doc_, "## The shipped configuration", "yaml"), shipped_);

  Config c;
  Error err = app::config::Load({Write(shipped_)}, &c);
  ASSERT_FALSE(err) << err.message();
  // The shipped file leaves PrintConfig false. Setting it true mirrors the override, so the
  // printed JSON carries the same value the documents show. The JSON lacks the trailing newline
  // that the fenced block keeps, hence the added "\n".
  EXPECT_FALSE(c.PrintConfig);
  c.PrintConfig = true;  // as PRINTCONFIG=true would
  auto printed = app::config::ConfigJSON(c);
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ(*printed + "\n", FencedBlock(doc_, "With `PrintConfig: true` it prints", "json"));
}

// Every row of the key table names the key's override, and setting that
// variable over the shipped file changes the field.
TEST_F(ShippedConfigTest, EveryDocumentedOverrideReachesItsField) {
  // value is what the override variable is set to, and holds checks that the loaded Config took
  // it.
  struct Case {
    std::string value;
    std::function<bool(const Config&)> holds;
  };
  // Keys are the dotted names from the key table. Lists are given comma-separated, "a:1,b:2"
  // giving {"a:1","b:2"}. "0x10" for PoolSize must load as 16, and a negative Timeout of -1 must
  // load as written.
  const std::map<std::string, Case> cases = {
      {"RunMode", {"ops", [](const Config& c) { return c.RunMode == "ops"; }}},
      {"PrintConfig", {"true", [](const Config& c) { return c.PrintConfig; }}},
      {"FlowTypeName", {"other-task", [](const Config& c) { return c.FlowTypeName == "other-task"; }}},
      {"Log.Level", {"6", [](const Config& c) { return c.Log.Level == 6; }}},
      {"Log.Format", {"json", [](const Config& c) { return c.Log.Format == "json"; }}},
      {"Log.Output", {"stdout", [](const Config& c) { return c.Log.Output == "stdout"; }}},
      {"Log.OutputFile", {"/tmp/q.log", [](const Config& c) { return c.Log.OutputFile == "/tmp/q.log"; }}},
      {"Log.EnableHook", {"true", [](const Config& c) { return c.Log.EnableHook; }}},
      {"Log.HookLevels",
       {"error,warning",
        [](const Config& c) {
          return c.Log.HookLevels == std::optional<std::vector<std::string>>({"error", "warning"});
        }}},
      {"Log.Hook", {"mongo", [](const Config& c) { return c.Log.Hook.IsMongo(); }}},
      {"Log.HookMaxThread", {"3", [](const Config& c) { return c.Log.HookMaxThread == 3; }}},
      {"Log.HookMaxBuffer", {"9", [](const Config& c) { return c.Log.HookMaxBuffer == 9; }}},
      {"Zeebe.GatewayAddress", {"gw:1", [](const Config& c) { return c.Zeebe.GatewayAddress == "gw:1"; }}},
      {"Zeebe.UsePlaintextConnection", {"false", [](const Config& c) { return !c.Zeebe.UsePlaintextConnection; }}},
      {"Redis.Type", {"cluster", [](const Config& c) { return c.Redis.Type == "cluster"; }}},
      {"Redis.Addrs",
       {"a:1,b:2",
        [](const Config& c) {
          return c.Redis.Addrs == std::optional<std::vector<std::string>>({"a:1", "b:2"});
        }}},
      {"Redis.Password", {"pw", [](const Config& c) { return c.Redis.Password == "pw"; }}},
      {"Redis.PoolSize", {"0x10", [](const Config& c) { return c.Redis.PoolSize == 16; }}},
      {"API.Schema", {"https", [](const Config& c) { return c.API.Schema == "https"; }}},
      {"API.Host", {"api:8080", [](const Config& c) { return c.API.Host == "api:8080"; }}},
      {"API.Timeout", {"-1", [](const Config& c) { return c.API.Timeout == -1; }}},
  };

  // The key table: first cell the keys, last cell their overrides.
  size_t from = doc_.find("## Keys");
  // The section ends at the next level-two heading. If there is none, to is npos and substr takes
  // the rest of the document.
  size_t to = doc_.find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  std::istringstream table(doc_.substr(from, to - from));
  std::set<std::string> documented;
  const std::regex code("`([^`]+)`");
  for (std::string line; std::getline(table, line);) {
    // Only rows whose first cell opens with a backtick count, which skips the header and separator
    // rows.
    if (line.rfind("| `", 0) != 0) continue;
    // first spans from after the leading pipe to the next one. Searching back from size-2 skips
    // the trailing pipe, so for "| `A` | x | `A` |" last is "| `A` |". Each backticked key in
    // first must appear uppercased and backticked in last.
    std::string first = line.substr(1, line.find('|', 1) - 1);
    std::string last = line.substr(line.rfind('|', line.size() - 2));
    for (std::sregex_iterator it(first.begin(), first.end(), code), end; it != end; ++it) {
      std::string key = (*it)[1];
      documented.insert(key);
      std::string upper = key;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_THAT(last, testing::HasSubstr("`" + upper + "`")) << key;
    }
  }
  std::set<std::string> tested;
  for (const auto& [key, c] : cases) tested.insert(key);
  // Set equality fails both for a documented key with no case and for a case with no table row.
  EXPECT_EQ(documented, tested);

  // The hook keys are not in the shipped file; an override needs the key.
  std::string text = shipped_;
  // Inserts the hook keys, with empty values, right under the first "Log:" line, because an
  // override only applies to a key the file contains.
  text.replace(text.find("Log:\n"), 5,
               "Log:\n  EnableHook: false\n  HookLevels: []\n  Hook: \"\"\n  HookMaxThread: 0\n  HookMaxBuffer: 0\n");
  ScopedEnv env;
  for (const auto& [key, c] : cases) {
    std::string name = key;
    // The variable name is the key uppercased with its dot kept, "Log.Level" giving "LOG.LEVEL".
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    env.Set(name, c.value);
  }
  Config got;
  // Every variable is set at once, so one Load must apply all overrides and each predicate checks
  // its own field.
  Error err = app::config::Load({Write(text)}, &got);
  ASSERT_FALSE(err) << err.message();
  for (const auto& [key, c] : cases) EXPECT_TRUE(c.holds(got)) << key;
}

// Each environment variable the documents name, and the test that exercises
// it (the test file uses the name as a string literal).
TEST(DocumentedVariablesTest, EachIsExercisedByATest) {
  // Maps each documented name to the test file expected to contain it as a quoted literal.
  // ZEEBE_CLIENT_ID points to this file, where ClientIdAloneTurnsOnOAuth quotes it.
  const std::map<std::string, std::string> covered_by = {
      {"ZEEBE_ADDRESS", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_HOST", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_PORT", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_INSECURE_CONNECTION", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_CA_CERTIFICATE_PATH", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_KEEP_ALIVE", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_CLIENT_ID", "tests/app/documented_settings_test.cpp"},
      {"ZEEBE_CLIENT_SECRET", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_TOKEN_AUDIENCE", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_AUTHORIZATION_SERVER_URL", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_AUTH_REQUEST_TIMEOUT", "tests/zeebe/options_test.cpp"},
      {"ZEEBE_CLIENT_CONFIG_PATH", "tests/zeebe/options_test.cpp"},
      {"QUILLON_SHUTDOWN_TIMEOUT", "tests/e2e/shutdown_test.cpp"},
      {"QUILLON_GATEWAY_MAX_MESSAGE_SIZE", "tests/zeebe/worker_test.cpp"},
      {"QUILLON_GATEWAY_MAX_REQUEST_SIZE", "tests/e2e/httptask_test.cpp"},
      {"QUILLON_HTTP_MAX_RESPONSE_BODY", "tests/e2e/httptask_test.cpp"},
      {"QUILLON_WORKER_MAX_JOBS_ACTIVE", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_CONCURRENCY", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_POLL_INTERVAL", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_POLL_THRESHOLD", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_TIMEOUT", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_REQUEST_TIMEOUT", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_NAME", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_FETCH_VARIABLES", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_STREAM", "tests/zeebe/options_test.cpp"},
      {"QUILLON_WORKER_LOOPS", "tests/e2e/loops_test.cpp"},
      {"QUILLON_METRICS_ADDR", "tests/e2e/metrics_test.cpp"},
      {"QUILLON_JOB_LOG", "tests/e2e/metrics_test.cpp"},
      {"QUILLON_METRICS_MAX_CONNECTIONS", "tests/e2e/metrics_test.cpp"},
      {"QUILLON_METRICS_READ_TIMEOUT", "tests/e2e/metrics_test.cpp"},
      {"QUILLON_METRICS_HEAD_TIMEOUT", "tests/e2e/metrics_test.cpp"},
      {"QUILLON_SECRETS_DIR", "tests/e2e/auth_test.cpp"},
      {"QUILLON_API_CORE_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_EVENT_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_WARNING_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_DRIVER_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_GATEWAY_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_FLOW_HOST", "tests/api/api_test.cpp"},
      {"QUILLON_API_PROJECT_HOST", "tests/api/api_test.cpp"},
      {"http_proxy", "tests/e2e/proxy_test.cpp"},
      {"https_proxy", "tests/e2e/proxy_test.cpp"},
      {"no_proxy", "tests/e2e/proxy_test.cpp"},
  };
  const fs::path src = SourceDir();
  const std::set<std::string> named =
      NamedInDocs(std::regex(R"(\b((ZEEBE|QUILLON)_[A-Z0-9_]*[A-Z0-9]|[A-Za-z_]*_(proxy|PROXY))\b)"));
  ASSERT_FALSE(named.empty());
  for (const auto& name : named) {
    SCOPED_TRACE(name);
    auto it = covered_by.find(name);
    // An uncovered name stops the test here rather than reading a file for it.
    ASSERT_NE(it, covered_by.end()) << "named in docs/ but listed with no test";
    // Requiring the surrounding quotes means a name that only sits inside a longer name, or
    // appears unquoted, does not count.
    EXPECT_THAT(ReadFile(src / it->second), testing::HasSubstr("\"" + name + "\"")) << it->second;
  }
}

// --check-config knows every variable the documents name (else it would
// note a documented one as unknown), the man page lists each, and nothing
// it knows is undocumented.
TEST(DocumentedVariablesTest, CheckConfigAndTheManPageKnowEach) {
  // This pattern drops the proxy names, which --check-config does not track, and adds
  // CREDENTIALS_DIRECTORY. The known set must then match it exactly in both directions.
  const std::set<std::string> documented =
      NamedInDocs(std::regex(R"(\b((ZEEBE|QUILLON)_[A-Z0-9_]*[A-Z0-9]|CREDENTIALS_DIRECTORY)\b)"));
  std::set<std::string> known;
  for (const auto& v : app::KnownVariables()) known.insert(v.name);
  EXPECT_EQ(known, documented);
  const std::string man = ReadFile(fs::path(SourceDir()) / "packaging/quillon.1");
  // Only the text from the ENVIRONMENT section onward is searched, so a mention elsewhere in the
  // man page does not satisfy the check.
  const std::string environment = man.substr(man.find(".SH ENVIRONMENT"));
  for (const auto& name : documented) EXPECT_THAT(environment, testing::HasSubstr(name)) << "man page";
}

// ZEEBE_CLIENT_ID alone turns OAuth on, as the documents say.
TEST(DocumentedVariablesTest, ClientIdAloneTurnsOnOAuth) {
  zeebe::ClientOptions opts;
  // The lookup stub answers "id" for ZEEBE_CLIENT_ID and "" for every other name, so no secret or
  // other OAuth setting is present.
  auto env = [](const char* name) { return std::string(name) == "ZEEBE_CLIENT_ID" ? "id" : ""; };
  ASSERT_FALSE(zeebe::ApplyEnvironment(&opts, env));
  // OAuth is switched on with the id and an empty secret, which shows the client id alone is
  // enough.
  ASSERT_TRUE(opts.oauth.has_value());
  EXPECT_EQ(opts.oauth->client_id, "id");
  EXPECT_EQ(opts.oauth->client_secret, "");
}

}  // namespace
}  // namespace quillon
