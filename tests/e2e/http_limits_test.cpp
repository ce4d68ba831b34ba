// The built service against responses that would hold its memory: a job
// whose endpoint streams a gigabyte completes with the process's peak RSS
// bounded, and an oversized URL fails its job with a short message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/json/json.h"
#include "tests/support/process.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/stream_server.h"
#include "tools/gateway/gateway_double.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::kMeasuresMemory;
using testsupport::PeakRssKiB;
using testsupport::Process;

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(redis_.Start()) << redis_.last_error().message();
    ASSERT_FALSE(gateway_.Start());
    char tmpl[] = "/tmp/quillon-limits.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "RunMode: test\nFlowTypeName: http-task\nLog:\n  Level: 4\n"
                           "Zeebe:\n  GatewayAddress: "
                        << gateway_.address() << "\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - "
                        << redis_.addr() << "\n";
    service_ =
        std::make_unique<Process>(QUILLON_BINARY, Process::Options{.args = {"-c", path}, .cwd = dir_, .env = {}});
    ASSERT_TRUE(service_->WaitStderr("服务启动")) << service_->Stderr();
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  int64_t AddJob(const std::string& config) {
    gateway_protocol::ActivatedJob job;
    job.set_type("http-task");
    job.set_bpmnprocessid("proc");
    job.set_elementid("Task_1");
    json::Object headers;
    headers.emplace("config", config);
    job.set_customheaders(*json::Marshal(json::Value(std::move(headers))));
    job.set_variables(R"({"#project":"p1"})");
    job.set_retries(1);
    return gateway_.AddJob(job);
  }

  testsupport::RedisServer redis_;
  gatewaydouble::GatewayDouble gateway_;
  std::string dir_;
  std::unique_ptr<Process> service_;
};

TEST_F(HttpLimitsTest, AStreamedGigabyteCompletesItsJobInBoundedMemory) {
  testsupport::StreamServer endpoint;
  const uint64_t size = uint64_t{1} << 30;
  ASSERT_FALSE(endpoint.Start({.body_bytes = size}));
  int64_t key = AddJob(R"({"url":")" + endpoint.url("/stream") + R"(","method":"GET","timeout":-1})");
  ASSERT_TRUE(gateway_.WaitForCompletions(1, seconds(300))) << service_->Stderr();
  EXPECT_EQ(gateway_.Completions().at(0).jobkey(), key);
  EXPECT_TRUE(gateway_.Failures().empty());
  EXPECT_EQ(endpoint.BodyBytesSent(), size);
  int64_t peak = PeakRssKiB(service_->pid());
  ASSERT_GT(peak, 0);
  RecordProperty("peak_rss_kib", std::to_string(peak));
  if (kMeasuresMemory) {
    EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB";
  }
}

TEST_F(HttpLimitsTest, AnOversizedUrlFailsItsJobWithAShortMessage) {
  std::string refused;
  {
    testsupport::StreamServer gone;
    ASSERT_FALSE(gone.Start({}));
    refused = gone.url("/");
  }
  AddJob(R"({"url":")" + refused + std::string(3 << 20, 'u') + R"("})");
  ASSERT_TRUE(gateway_.WaitForFailures(1, seconds(30))) << service_->Stderr().substr(0, 2000);
  const std::string message = gateway_.Failures().at(0).errormessage();
  EXPECT_THAT(message, StartsWith("处理结果错误: 发送数据请求错误: Post \"" + refused));
  EXPECT_THAT(message, HasSubstr("[cut: "));
  EXPECT_THAT(message, HasSubstr("connection refused"));
  EXPECT_LT(message.size(), 4096u + 200u);
}

}  // namespace
}  // namespace quillon
