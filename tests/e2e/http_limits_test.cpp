// The built service against responses that would hold its memory: a job
// whose endpoint streams a gigabyte completes with the process's peak RSS
// bounded, and an oversized URL fails its job with a short message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/e2e.h"
#include "tests/support/process.h"
#include "tests/support/stream_server.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::kMeasuresMemory;
using testsupport::PeakRssKiB;
using testsupport::UrlConfig;

class HttpLimitsTest : public testsupport::E2eTest {
 protected:
  // Calls StartService only when E2eTest::SetUp raised no fatal failure, so a base setup that
  // already failed stops here and each test that runs begins with the service up.
  void SetUp() override {
    E2eTest::SetUp();
    if (!HasFatalFailure()) StartService();
  }

  // Every job in these tests gets testsupport::kProjectVariables as its variables and 1 as the
  // last argument, so the tests pass only the task config.
  int64_t AddJob(const std::string& config) { return E2eTest::AddJob(config, testsupport::kProjectVariables, 1); }
};

TEST_F(HttpLimitsTest, AStreamedGigabyteCompletesItsJobInBoundedMemory) {
  testsupport::StreamServer endpoint;
  // 1 << 30 bytes is 1 GiB; BodyBytesSent must equal it below, which shows the service read the
  // whole body rather than stopping early.
  const uint64_t size = uint64_t{1} << 30;
  ASSERT_FALSE(endpoint.Start({.body_bytes = size}));
  int64_t key = AddJob(UrlConfig(endpoint.url("/stream"), R"(,"method":"GET","timeout":-1)"));
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(300))) << service_->Stderr();
  EXPECT_EQ(gateway().Completions().at(0).jobkey(), key);
  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_EQ(endpoint.BodyBytesSent(), size);
  int64_t peak = PeakRssKiB(service_->pid());
  ASSERT_GT(peak, 0);
  RecordProperty("peak_rss_kib", std::to_string(peak));
  if (kMeasuresMemory) {
    // The 64 MiB bound (64 * 1024 KiB) is checked only when kMeasuresMemory is set; otherwise the
    // peak is only recorded as the peak_rss_kib property.
    EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB";
  }
}

TEST_F(HttpLimitsTest, AnOversizedUrlFailsItsJobWithAShortMessage) {
  std::string refused;
  {
    // The server exists only inside this block, so once it is destroyed its URL points at a port
    // nobody listens on, which gives the "connection refused" checked below.
    testsupport::StreamServer gone;
    ASSERT_FALSE(gone.Start({}));
    refused = gone.url("/");
  }
  // 3 << 20 appends 3 MiB of 'u' to the path, so the URL alone is far longer than the 4096 + 200
  // bytes the message may take.
  AddJob(UrlConfig(refused + std::string(3 << 20, 'u')));
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(30))) << service_->Stderr().substr(0, 2000);
  const std::string message = gateway().Failures().at(0).errormessage();
  EXPECT_THAT(message, StartsWith("处理结果错误: 发送数据请求错误: Post \"" + refused));
  EXPECT_THAT(message, HasSubstr("[cut: "));
  EXPECT_THAT(message, HasSubstr("connection refused"));
  EXPECT_LT(message.size(), 4096u + 200u);
}

}  // namespace
}  // namespace quillon
