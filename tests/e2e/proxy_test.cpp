// Proxy variables through the built service: they steer the HTTP task and
// also the gateway connection, and no_proxy exempts hosts from both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/json/json.h"
#include "tests/support/http_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_fixture.h"
#include "tools/gateway/gateway_double.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testsupport::Process;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(redis_.Start()) << redis_.last_error().message();
    ASSERT_FALSE(gateway_.Start());
    ASSERT_FALSE(endpoint_.Start());
    ASSERT_FALSE(proxy_.Start());
    char tmpl[] = "/tmp/quillon-proxy.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_ = dir_ + "/config.yaml";
    std::ofstream(config_) << "FlowTypeName: http-task\n"
                              "Log:\n  Level: 4\n"
                              "Zeebe:\n  GatewayAddress: "
                           << gateway_.address()
                           << "\n  UsePlaintextConnection: true\n"
                              "Redis:\n  Addrs:\n    - "
                           << redis_.addr() << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void AddJob(const std::string& url) {
    gateway_protocol::ActivatedJob job;
    job.set_type("http-task");
    job.set_bpmnprocessid("proc");
    job.set_elementid("Task_1");
    json::Object headers;
    headers.emplace("config", R"({"url":")" + url + R"("})");
    job.set_customheaders(*json::Marshal(json::Value(std::move(headers))));
    job.set_variables(R"({"#project":"p1"})");
    job.set_retries(3);
    gateway_.AddJob(job);
  }

  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

  testsupport::RedisServer redis_;
  gatewaydouble::GatewayDouble gateway_;
  testsupport::HttpServer endpoint_{testsupport::HttpServer::Options{.raw = true}};
  // The raw engine accepts any request target: absolute URLs and CONNECT.
  testsupport::HttpServer proxy_{testsupport::HttpServer::Options{.raw = true}};
  std::string dir_;
  std::string config_;
};

TEST_F(ProxyTest, HttpTaskUsesTheProxiesExceptForNoProxyHosts) {
  // no_proxy lists loopback: the gateway and the endpoint are reached
  // directly, any other host through the proxy of its scheme.
  Process service(
      QUILLON_BINARY,
      Process::Options{.args = {"-c", config_},
                       .cwd = dir_,
                       .env = {{"http_proxy", ProxyUrl()}, {"https_proxy", ProxyUrl()}, {"no_proxy", "127.0.0.1"}}});
  ASSERT_TRUE(service.WaitStderr("服务启动")) << service.Stderr();
  AddJob("http://orders.invalid/via-proxy");
  AddJob("https://secure.invalid/tunnel");
  AddJob(endpoint_.url("/direct"));
  ASSERT_TRUE(gateway_.WaitForCompletions(2, seconds(15))) << service.Stderr();
  // The https request gets a tunnel that closes at once: its job fails.
  ASSERT_TRUE(gateway_.WaitForFailures(1, seconds(15))) << service.Stderr();
  EXPECT_THAT(gateway_.Failures()[0].errormessage(), HasSubstr("secure.invalid"));
  ASSERT_TRUE(proxy_.WaitForRequests(2, seconds(5)));
  std::map<std::string, testsupport::RecordedRequest> by_method;
  for (const auto& r : proxy_.Requests()) by_method[r.method] = r;
  EXPECT_EQ(by_method["POST"].path, "http://orders.invalid/via-proxy");
  EXPECT_EQ(by_method["POST"].Header("Host"), "orders.invalid");
  EXPECT_EQ(by_method["CONNECT"].path, "secure.invalid:443");
  ASSERT_TRUE(endpoint_.WaitForRequests(1, seconds(5)));
  EXPECT_EQ(endpoint_.Requests().back().path, "/direct");
}

TEST_F(ProxyTest, GatewayConnectionGoesThroughHttpProxyUnlessNoProxyListsIt) {
  Process service(QUILLON_BINARY,
                  Process::Options{.args = {"-c", config_}, .cwd = dir_, .env = {{"http_proxy", ProxyUrl()}}});
  // gRPC opens a tunnel to the gateway with CONNECT; this proxy answers and
  // closes, so activations fail, and the service keeps running.
  ASSERT_TRUE(proxy_.WaitForRequests(1, seconds(15))) << service.Stderr();
  EXPECT_EQ(proxy_.Requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy_.Requests()[0].path, gateway_.address());
  EXPECT_TRUE(service.WaitStderr("Failed to activate jobs for worker 'default'", seconds(15))) << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(15)), 0);
}

}  // namespace
}  // namespace quillon
