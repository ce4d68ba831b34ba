/*
 * Checks how a job's secrets are named, read, expanded and kept out of output. ValidSecretName
 * decides which names reach the store. SecretStore reads a value from a file in its directory, or
 * else from a QUILLON_SECRET_ environment variable. JobSecrets remembers each value and masks it
 * and its encoded forms in text. Expanding ${#$secret.name} through a context carrying JobSecrets
 * returns the value and remembers it, and Flow given only a store masks the job's secrets in logs
 * and failures. Each store test gets a fresh temporary directory and undoes the environment
 * variables it set.
 */
#include "lib/flow/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/flow/flow.h"
#include "lib/flow/template.h"
#include "lib/logger/logger.h"
#include "tests/flow/fake_api_client.h"
#include "tests/flow/test_util.h"

namespace quillon::flow {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeApiClient;
using testsupport::Json;

// Accepted names use letters, digits, '.', '_' and '-' as in these cases. '.' and '..' are refused
// though "..data" passes, as is any name with a slash, space, line feed, non-ASCII byte, '$' or
// NUL. The NUL case is built with an explicit length of 3 so the NUL is kept.
TEST(SecretNameTest, OnlyPlainNamesPass) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"db_password", true}, {"api.key-2", true}, {"..data", true}, {"A", true},    {"", false},
      {".", false},          {"..", false},       {"../x", false},  {"a/b", false}, {"/etc/passwd", false},
      {"a b", false},        {"a\nb", false},     {"ä", false},     {"a$", false},  {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidSecretName(c.name), c.valid);
  }
}

TEST(SecretMaskTest, EveryRememberedValueIsMasked) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing remembered", {}, "pw=s3cret", "pw=s3cret"},
      {"every occurrence", {"s3cret"}, "s3cret and s3cret", "****** and ******"},
      {"longest first", {"abc", "abcdef"}, "x abcdef abc", "x ****** ******"},
      {"form-encoded form", {"a b&c"}, "GET \"http://h/?k=a+b%26c\"", "GET \"http://h/?k=******\""},
      {"quoted form", {"a\"b\n"}, R"(Get "http://h/a\"b\x0a")", R"(Get "http://h/******")"},
      {"empty value ignored", {""}, "text", "text"},
      {"multi-byte value", {"密码"}, "是密码吗", "是******吗"},
      {"JSON-escaped form", {"Pa&ss<wo>rd"}, R"(got "Pa\u0026ss\u003cwo\u003erd")", R"(got "******")"},
      {"JSON-escaped control byte", {"ctl\x01key"}, R"(got "ctl\u0001key")", R"(got "******")"},
      // Masking one value must not leave the rest of another that overlaps it.
      {"overlapping values", {"abcdef", "xab"}, "-xabcdef-", "-******-"},
      {"adjacent occurrences", {"s3cret"}, "s3crets3cret", "************"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSecrets secrets;
    for (const auto& v : c.values) secrets.Add(v);
    EXPECT_EQ(secrets.Mask(c.text), c.want);
  }
}

// The start of a longer text (a body read in part) may end inside a secret:
// its last LongestForm() - 1 bytes are left out unless they are masked.
TEST(SecretMaskTest, StartOfATextDropsWhatMayBeASecretsBeginning) {
  JobSecrets secrets;
  secrets.Add("s3cret");  // every form 6 bytes: 5 may be a cut secret
  ASSERT_EQ(secrets.LongestForm(), 6u);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"page s3c", "pag"},     {"page s3cret and", "page ******"}, {"s3cret", "******"}, {"abc", ""},
      {"0123456789", "01234"},
  };
  // "page s3c" has 8 bytes and loses its last 5, giving "pag". In "page s3cret and" the masked
  // secret stays and the unmasked " and" among the last 5 bytes is dropped. "abc" is shorter than
  // 5 bytes and gives the empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secrets.MaskStart(c.text), c.want);
  }
  // With nothing remembered there is nothing to cut, so the text comes back whole.
  EXPECT_EQ(JobSecrets().MaskStart("any text"), "any text");
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillon-secrets.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then holds the directory it created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/mounted";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    // The environment is shared by the whole process, so each variable set through SetEnv is
    // removed here before later tests run.
    for (const auto& name : env_) ::unsetenv(name.c_str());
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  std::shared_ptr<const SecretStore> Store() {
    auto store = SecretStore::FromDirectory(dir_.c_str());
    EXPECT_TRUE(store.ok()) << store.error().message();
    // On a failed FromDirectory the test is marked failed and a null store is returned.
    return store.ok() ? *store : nullptr;
  }

  std::string root_;
  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(SecretStoreTest, ReadsFilesThenTheEnvironment) {
  // Exactly one trailing "\n" or "\r\n" is removed, as "three\n\n" giving "three\n" shows. A file
  // without one is kept whole.
  Write(dir_ + "/lf", "one\n");
  Write(dir_ + "/crlf", "two\r\n");
  Write(dir_ + "/two-lines", "three\n\n");
  Write(dir_ + "/plain", "four");
  Write(dir_ + "/empty", "");
  // Kubernetes layout: the names are links into a hidden directory.
  std::filesystem::create_directories(dir_ + "/..2026_01_01");
  Write(dir_ + "/..2026_01_01/linked", "five\n");
  // ..data links to the hidden directory and linked points to ..data/linked, so reading linked
  // follows two links to get "five".
  std::filesystem::create_symlink("..2026_01_01", dir_ + "/..data");
  std::filesystem::create_symlink("..data/linked", dir_ + "/linked");
  SetEnv("QUILLON_SECRET_plain", "from env");  // the file wins
  SetEnv("QUILLON_SECRET_only.env-var", "six");
  auto store = Store();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lf", "one"}, {"crlf", "two"},    {"two-lines", "three\n"}, {"plain", "four"},
      {"empty", ""}, {"linked", "five"}, {"only.env-var", "six"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Result<std::string> got = store->Read(name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // Without a directory only the environment is read.
  Result<std::string> env_only = SecretStore().Read("only.env-var");
  ASSERT_TRUE(env_only.ok());
  EXPECT_EQ(*env_only, "six");
}

TEST_F(SecretStoreTest, RefusalsNameTheSecretNotItsValue) {
  // "../outside" would reach this file, but the name check refuses it first, so its text "leaked"
  // must appear in no message.
  Write(root_ + "/outside", "leaked");
  // One byte over kMaxSecretBytes, which the message shows as 65536.
  Write(dir_ + "/big", std::string(kMaxSecretBytes + 1, 'x'));
  ::mkfifo((dir_ + "/fifo").c_str(), 0600);
  // Like the FIFO made above, a directory is refused as not a regular file.
  std::filesystem::create_directories(dir_ + "/sub");
  auto store = Store();
  struct Case {
    std::string name;
    std::string want;
  };
  // The not-found message names both the directory variable and the environment variable it tried.
  const std::vector<Case> cases = {
      {"../outside", "密钥名称不合法 [../outside]"},
      {"..", "密钥名称不合法 [..]"},
      {"missing", "密钥 [missing] 未找到 (QUILLON_SECRETS_DIR 中无此文件, 无环境变量 QUILLON_SECRET_missing)"},
      {"big", "密钥 [big] 读取错误: larger than 65536 bytes"},
      {"fifo", "密钥 [fifo] 读取错误: not a regular file"},
      {"sub", "密钥 [sub] 读取错误: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = store->Read(c.name);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_THAT(got.error().message(), Not(HasSubstr("leaked")));
  }
}

TEST_F(SecretStoreTest, DirectorySettingIsChecked) {
  Write(root_ + "/file", "x");
  // A null or empty directory gives a store that reads only the environment. A path that is
  // missing or is a plain file is refused with a message naming QUILLON_SECRETS_DIR.
  EXPECT_TRUE(SecretStore::FromDirectory(nullptr).ok());
  EXPECT_TRUE(SecretStore::FromDirectory("").ok());
  for (const std::string& bad : {root_ + "/nope", root_ + "/file"}) {
    auto store = SecretStore::FromDirectory(bad.c_str());
    ASSERT_FALSE(store.ok()) << bad;
    EXPECT_THAT(store.error().message(), HasSubstr("QUILLON_SECRETS_DIR"));
  }
}

// systemd's credentials directory serves when QUILLON_SECRETS_DIR is not
// set; a set QUILLON_SECRETS_DIR wins, and errors name the variable used.
TEST_F(SecretStoreTest, CredentialsDirectoryWhenNoSecretsDirectory) {
  const std::string creds = root_ + "/credentials";
  std::filesystem::create_directories(creds);
  Write(creds + "/api.key-1", "from-credentials\n");
  Write(dir_ + "/api.key-1", "from-secrets-dir\n");
  const std::string nope = root_ + "/nope";
  struct Case {
    const char* name;
    const char* secrets_dir;
    const char* credentials_dir;
    std::string want;  // the value, or the error's start
    bool ok;
  };
  // A null or empty secrets directory falls back to the credentials directory, and when both are
  // set the secrets directory is read. A failure names the variable that supplied the path, then
  // the path itself.
  const std::vector<Case> cases = {
      {"credentials only", nullptr, creds.c_str(), "from-credentials", true},
      {"empty secrets dir", "", creds.c_str(), "from-credentials", true},
      {"both: secrets dir wins", dir_.c_str(), creds.c_str(), "from-secrets-dir", true},
      {"missing credentials dir", nullptr, nope.c_str(), "CREDENTIALS_DIRECTORY: " + nope + ": ", false},
      {"missing secrets dir", nope.c_str(), creds.c_str(), "QUILLON_SECRETS_DIR: " + nope + ": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = SecretStore::FromEnvironment(c.secrets_dir, c.credentials_dir);
    if (!c.ok) {
      ASSERT_FALSE(store.ok());
      EXPECT_THAT(store.error().message(), testing::StartsWith(c.want));
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().message();
    Result<std::string> got = (*store)->Read("api.key-1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto store = SecretStore::FromEnvironment(nullptr, creds.c_str());
  ASSERT_TRUE(store.ok());
  // The not-found message names the directory variable actually in use.
  EXPECT_EQ((*store)->Read("missing").error().message(),
            "密钥 [missing] 未找到 (CREDENTIALS_DIRECTORY 中无此文件, 无环境变量 QUILLON_SECRET_missing)");
}

TEST_F(SecretStoreTest, ReferencesExpandToTextAndAreRemembered) {
  Write(dir_ + "/num", "123\n");
  Write(dir_ + "/tok", "t0k\n");
  // WithSecrets attaches this JobSecrets to the context, so each secret an expansion reads is
  // remembered for the Mask check below.
  auto secrets = std::make_shared<JobSecrets>(Store());
  const Context ctx = WithSecrets(Context(), secrets);
  FakeApiClient api;
  // A variable named like the marker does not stand in for the secret.
  const std::string vars = testsupport::Doc(R"({"#project":"p","#$secret":{"tok":"spoofed"}})");
  struct Case {
    std::string config;
    std::string want;  // JSON of the expansion, or the error
  };
  // A secret expands to text even when it looks like a number, and the file's trailing line feed
  // is dropped. Names after "#$secret." go through the same name check, so "../x" and the empty
  // name are refused.
  const std::vector<Case> cases = {
      {"${#$secret.num}", R"("123")"},
      {"${#$secret.tok}", R"("t0k")"},
      {"Bearer ${#$secret.tok}", R"("Bearer t0k")"},
      {"${#$secret.tok}:${#$secret.num}", R"("t0k:123")"},
      {"${#$secret.../x}", "密钥名称不合法 [../x]"},
      {"${#$secret}", "密钥名称不合法 []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Result<json::Value> got = TemplateVariableFlowBytes(ctx, api, c.config, vars);
    const std::string text = got.ok() ? Json(*got) : got.error().message();
    EXPECT_THAT(text, HasSubstr(c.want));
  }
  // Both values read by the expansions are now remembered, and each is masked on its own.
  EXPECT_EQ(secrets->Mask("t0k 123"), "****** ******");
  EXPECT_TRUE(api.calls().empty());
}

// The pipeline: a secret's value never leaves the job, not in the debug
// print of the processed configuration, not in the failure message.
TEST_F(SecretStoreTest, FlowMasksTheJobsSecretsInLogsAndTheFailure) {
  Write(dir_ + "/pw", "hunter2\n");
  class Jobs : public zeebe::JobClient {
   public:
    Error CompleteJob(const Context&, int64_t, std::string) override { return Error(); }
    // Only the failure message is kept: it is where the task's error arrives after masking.
    Error FailJob(const Context&, int64_t, int32_t, std::string message) override {
      messages.push_back(std::move(message));
      return Error();
    }
    std::vector<std::string> messages;
  } jobs;
  class Capture : public logger::Writer {
   public:
    Error Write(std::string_view data) override {
      text.append(data);
      return Error();
    }
    std::string text;
  };
  auto log = std::make_shared<Capture>();
  // Trace level turns on the debug prints searched below, and output goes to log instead of the
  // usual writer.
  logger::SetLevel(logger::kTraceLevel);
  logger::SetOutput(log);
  zeebe::ActivatedJob job;
  job.key = 7;
  job.bpmnProcessId = "proc";
  job.retries = 2;
  // The config header value is itself a JSON string holding escaped JSON, whose auth field
  // references the secret pw.
  job.customHeaders = R"({"config":"{\"auth\":\"${#$secret.pw}\"}"})";
  // A variable that holds the value is masked too, although it is printed
  // before the references are resolved.
  job.variables = R"({"#project":"p","copy":"hunter2"})";
  FakeApiClient api;
  std::string seen;
  // Only the store is attached here, yet the output below is masked, so Flow keeps track of the
  // values this job reads.
  Flow(WithSecretStore(Context(), Store()), jobs, job, api,
       [&](const Context&, const std::string&, json::Value& data, std::optional<json::Object>*) {
         seen = Json(data);
         return Error("endpoint said: bad password hunter2 (hunter2)");
       });
  // Logger output and level are process-wide, so they are restored before the checks.
  logger::SetOutput(nullptr);
  logger::SetLevel(logger::kInfoLevel);
  EXPECT_EQ(seen, R"({"auth":"hunter2"})");  // the task function gets the value itself
  ASSERT_EQ(jobs.messages.size(), 1u);
  // Both places in the handler's error that hold the value are masked, and Flow adds its own
  // prefix.
  EXPECT_EQ(jobs.messages[0], "处理结果错误: endpoint said: bad password ****** (******)");
  EXPECT_THAT(log->text, HasSubstr("处理后的数据: map[auth:******]"));
  EXPECT_THAT(log->text, HasSubstr("copy:******"));
  EXPECT_THAT(log->text, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace quillon::flow
