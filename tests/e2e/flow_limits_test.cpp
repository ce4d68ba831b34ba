// Bounds of reference resolution through the built service: a stalled Redis,
// an expansion that makes a huge text, a reference that doubles its value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::FailureOf;
using testsupport::kMeasuresMemory;
using testsupport::PeakRssKiB;
using testsupport::UrlConfig;

// "${<name>|[@this,@this]|...}": each step doubles the value.
std::string Doubling(const std::string& name, int steps) {
  std::string ref = "${" + name;
  for (int i = 0; i < steps; ++i) ref += "|[@this,@this]";
  return ref + "}";
}

class FlowLimitsTest : public testsupport::E2eTest {
 protected:
  FlowLimitsTest() : E2eTest({.run_mode = ""}) {}

  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    ASSERT_FALSE(platform_.Start());
    platform_.SetReply("GET", "/core/systemVariable",
                       {.content_type = "application/json", .body = R"([{"uid":"maxTemp","type":"n","value":80}])"});
  }
  void TearDown() override {
    if (redis().running()) ::kill(redis().pid(), SIGCONT);
    E2eTest::TearDown();
  }

  void StartService() { E2eTest::StartService({}, "API:\n  Host: " + platform_.host() + "\n"); }

  testsupport::HttpServer endpoint_;
  testsupport::HttpServer platform_;
};

// While Redis answers nothing, jobs that need no token are served at once,
// and the jobs waiting for one project's token share one lookup, which gives
// up after its own limit (3 s) instead of queueing one wait per job.
TEST_F(FlowLimitsTest, StalledRedisDelaysOnlyTheJobsThatNeedAToken) {
  StartService();
  ASSERT_TRUE(gateway().WaitForActivations(1, seconds(10)));  // the start-up is done with Redis
  ASSERT_EQ(::kill(redis().pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int64_t> token_jobs;
  for (int i = 0; i < 3; ++i) {
    token_jobs.push_back(
        AddJob(UrlConfig(endpoint_.url("/t"), R"(,"template":"${#$systemVariable.maxTemp}")"), R"({"#project":"p1"})"));
  }
  for (int i = 0; i < 6; ++i) AddJob(UrlConfig(endpoint_.url("/plain")), R"({"#project":"p1"})");

  ASSERT_TRUE(gateway().WaitForCompletions(6, seconds(10)))
      << service_->Stderr() << " completions " << gateway().Completions().size() << " activations "
      << gateway().Activations().size() << " open " << gateway().OpenJobs();
  const auto plain_done = std::chrono::steady_clock::now() - start;
  // The plain jobs did not wait for the stalled lookup.
  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_LT(plain_done, seconds(3));

  ASSERT_TRUE(gateway().WaitForFailures(3, seconds(15))) << service_->Stderr();
  const auto token_done = std::chrono::steady_clock::now() - start;
  // One lookup for all three (3 s), not one after another (9 s); generous.
  EXPECT_LT(token_done, seconds(6));
  auto failures = gateway().Failures();
  for (int64_t key : token_jobs) {
    const auto* f = FailureOf(failures, key);
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(f->errormessage(), HasSubstr("token查询错误: "));
  }
  EXPECT_TRUE(platform_.Requests().empty());
  ::kill(redis().pid(), SIGCONT);
}

// A URL that expands to about 5 MB: the job fails with a cut message (the
// gateway would refuse a whole one) and the log does not carry it whole.
TEST_F(FlowLimitsTest, HugeExpandedUrlFailsWithACutMessage) {
  StartService();
  const std::string seed(1250, 'a');
  // 12 doublings of a 1252-byte text: about 5.1 MB.
  const std::string config = R"({"url":"http://127.0.0.1:9/)" + Doubling("x", 12) + R"("})";
  int64_t key = AddJob(config, R"({"#project":"p1","x":")" + seed + R"("})");
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(20))) << service_->Stderr();
  auto f = gateway().Failures().at(0);
  EXPECT_EQ(f.jobkey(), key);
  EXPECT_THAT(f.errormessage(), StartsWith("处理结果错误: "));
  EXPECT_LE(f.errormessage().size(), 4096u + 64u);
  EXPECT_THAT(f.errormessage(), HasSubstr(" ... [cut: "));
  EXPECT_LT(service_->Stderr().size(), 64u * 1024u);
}

// The doubling reference stops at the 16 MiB cap: the job fails with the
// cap's message and the service's peak memory stays small.
TEST_F(FlowLimitsTest, DoublingReferenceFailsAtTheCapWithSmallMemory) {
  StartService();
  ASSERT_TRUE(gateway().WaitForActivations(1, seconds(10)));
  const int64_t baseline = PeakRssKiB(service_->pid());
  // 274 characters of reference, doubling a 100-byte value 19 times: without
  // the cap about 50 GB.
  const std::string ref = Doubling("x", 19);
  const std::string config = UrlConfig(endpoint_.url("/d"), R"(,"template":")" + ref + "\"");
  int64_t key = AddJob(config, R"({"#project":"p1","x":")" + std::string(100, 'b') + R"("})");
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(30))) << service_->Stderr();
  auto f = gateway().Failures().at(0);
  EXPECT_EQ(f.jobkey(), key);
  EXPECT_EQ(f.errormessage(), "变量替换错误: 替换变量数据错误: 变量替换结果过大: 超过 16777216 字节");
  EXPECT_TRUE(endpoint_.Requests().empty());
  int64_t peak = PeakRssKiB(service_->pid());
  ASSERT_GT(peak, 0);
  std::cerr << "peak RSS of the service: " << peak << " KiB (" << baseline << " KiB before the job) (reference of "
            << ref.size() << " characters)\n";
  if (kMeasuresMemory) {
    EXPECT_LT(peak, 64 * 1024);
  }
}

}  // namespace
}  // namespace quillon
