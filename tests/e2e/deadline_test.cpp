// A job's deadline through the built binary: a request slower than the job's
// activation is cut before the engine hands the job out again, and a job
// whose deadline has passed before it starts is not started. Neither is
// completed or failed; each is logged with its key and counted as expired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"
#include "tests/support/stream_server.h"
#include "tests/support/tcp_client.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testsupport::Sample;
using testsupport::UrlConfig;

constexpr char kExpired[] = R"(quillon_jobs_failed_total{stage="expired"})";

class DeadlineTest : public testsupport::E2eTest {
 protected:
  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    metrics_port_ = testsupport::FreePort();
  }

  void StartService(std::map<std::string, std::string> env) {
    env.emplace("QUILLON_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_));
    env.emplace("QUILLON_JOB_LOG", "true");
    E2eTest::StartService(env);
    ASSERT_TRUE(service_->WaitStderr("监控服务监听")) << service_->Stderr();
  }

  std::string Scrape() {
    testsupport::TcpClient c;
    if (!c.Connect(metrics_port_)) return {};
    c.Send("GET /metrics HTTP/1.1\r\n\r\n");
    return c.ReadAnswer(seconds(5));
  }

  testsupport::HttpServer endpoint_;
  int metrics_port_ = 0;
};

TEST_F(DeadlineTest, ARequestSlowerThanTheActivationIsCutBeforeTheJobIsHandedOutAgain) {
  // 100 bytes, one every 100 ms: a 10 s answer, within the task's own timeout of 10 s.
  testsupport::StreamServer slow;
  ASSERT_FALSE(slow.Start({.body_bytes = 100, .chunked = false, .piece_bytes = 1, .pause = milliseconds(100)}));
  StartService({{"QUILLON_WORKER_TIMEOUT", "2000"}});
  const int64_t key = AddJob(UrlConfig(slow.url("/slow"), R"(,"timeout":10)"));

  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.Connections() >= 1; }, seconds(10))) << service_->Stderr();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.WaitFinished(1, seconds(5)));
  const auto cut_after = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
  // 2 s of activation less the 500 ms margin (and the server's 100 ms pause to notice).
  EXPECT_GE(cut_after, milliseconds(1200));
  EXPECT_LT(cut_after, milliseconds(1900));
  EXPECT_EQ(slow.Connections(), 1u) << "the job was handed out again while its request still ran";

  const std::string warning = "任务 [" + std::to_string(key) + "] 超过截止时间, 未报告失败: ";
  ASSERT_TRUE(service_->WaitStderr(warning)) << service_->Stderr();
  EXPECT_THAT(service_->Stderr(), HasSubstr("context deadline exceeded"));
  EXPECT_THAT(service_->Stderr(), HasSubstr("outcome=expired"));
  // The engine hands it out again: the next attempt runs alone too.
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.Connections() >= 2; }, seconds(10)));
  EXPECT_TRUE(gateway().Completions().empty());
  EXPECT_TRUE(gateway().Failures().empty());
  EXPECT_GE(Sample(Scrape(), kExpired), 1);
}

TEST_F(DeadlineTest, AJobWhoseDeadlineHasPassedIsNotStarted) {
  StartService({{"QUILLON_WORKER_TIMEOUT", "60000"}});
  gateway().SetDeadlineOffset(milliseconds(-61000));
  const int64_t late = AddJob(UrlConfig(endpoint_.url("/late")));
  ASSERT_TRUE(service_->WaitStderr("任务 [" + std::to_string(late) + "] 超过截止时间, 未开始: ")) << service_->Stderr();

  // The service goes on with the next job.
  gateway().SetDeadlineOffset(milliseconds(0));
  AddJob(UrlConfig(endpoint_.url("/on-time")));
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(10))) << service_->Stderr();
  ASSERT_EQ(endpoint_.RequestCount(), 1u);
  EXPECT_EQ(endpoint_.LastRequest().path, "/on-time");
  EXPECT_TRUE(gateway().Failures().empty());
  const std::vector<std::string> lines =
      testsupport::LinesWith(service_->Stderr(), "job_key=" + std::to_string(late) + " ");
  ASSERT_EQ(lines.size(), 1u) << service_->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("outcome=expired"));
  EXPECT_THAT(lines[0], HasSubstr("stage=queue"));
  EXPECT_EQ(Sample(Scrape(), kExpired), 1);
}

}  // namespace
}  // namespace quillon
