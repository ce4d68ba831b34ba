// Proxy variables through the built service: they steer the HTTP task and
// also the gateway connection, and no_proxy exempts hosts from both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

class ProxyTest : public testsupport::E2eTest {
 protected:
  ProxyTest() : E2eTest({.run_mode = ""}) {}

  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    ASSERT_FALSE(proxy_.Start());
  }

  void AddJob(const std::string& url) { E2eTest::AddJob(testsupport::UrlConfig(url)); }

  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

  testsupport::HttpServer endpoint_{testsupport::HttpServer::Options{.raw = true}};
  // The raw engine accepts any request target: absolute URLs and CONNECT.
  testsupport::HttpServer proxy_{testsupport::HttpServer::Options{.raw = true}};
};

TEST_F(ProxyTest, HttpTaskUsesTheProxiesExceptForNoProxyHosts) {
  // no_proxy lists loopback: the gateway and the endpoint are reached
  // directly, any other host through the proxy of its scheme.
  auto service = world_.Launch({{"http_proxy", ProxyUrl()}, {"https_proxy", ProxyUrl()}, {"no_proxy", "127.0.0.1"}});
  ASSERT_TRUE(service->WaitStderr("服务启动")) << service->Stderr();
  AddJob("http://orders.invalid/via-proxy");
  AddJob("https://secure.invalid/tunnel");
  AddJob(endpoint_.url("/direct"));
  ASSERT_TRUE(gateway().WaitForCompletions(2, seconds(15))) << service->Stderr();
  // The https request gets a tunnel that closes at once: its job fails.
  ASSERT_TRUE(gateway().WaitForFailures(1, seconds(15))) << service->Stderr();
  EXPECT_THAT(gateway().Failures()[0].errormessage(), HasSubstr("secure.invalid"));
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
  auto service = world_.Launch({{"http_proxy", ProxyUrl()}});
  // gRPC opens a tunnel to the gateway with CONNECT; this proxy answers and
  // closes, so activations fail, and the service keeps running.
  ASSERT_TRUE(proxy_.WaitForRequests(1, seconds(15))) << service->Stderr();
  EXPECT_EQ(proxy_.Requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy_.Requests()[0].path, gateway().address());
  EXPECT_TRUE(service->WaitStderr("Failed to activate jobs for worker 'default'", seconds(15))) << service->Stderr();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(15)), 0);
}

}  // namespace
}  // namespace quillon
