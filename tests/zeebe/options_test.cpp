// Client creation: the ZEEBE_* environment, transport and OAuth settings checks.
#include <gtest/gtest.h>

#include <map>

#include "lib/zeebe/client_options.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/oauth.h"
#include "lib/zeebe/zeebe.h"
#include "tests/zeebe/test_util.h"

namespace quillon::zeebe {
namespace {

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ApplyEnvironmentTest, OverridesTheConfiguration) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string address;
    bool plaintext;
    int64_t keep_alive;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "gw:1", false, 0},
      {"empty values count as unset", {{"ZEEBE_HOST", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}}, "gw:1", false, 0},
      {"host alone", {{"ZEEBE_HOST", "zb"}}, "zb:26500", false, 0},
      {"port alone", {{"ZEEBE_PORT", "1234"}}, "127.0.0.1:1234", false, 0},
      {"host and port", {{"ZEEBE_HOST", "zb"}, {"ZEEBE_PORT", "9"}}, "zb:9", false, 0},
      {"address", {{"ZEEBE_ADDRESS", "a:2"}}, "a:2", false, 0},
      {"host wins over address", {{"ZEEBE_HOST", "zb"}, {"ZEEBE_ADDRESS", "a:2"}}, "zb:26500", false, 0},
      {"insecure true", {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1", true, 0},
      {"insecure TRUE is not true", {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}}, "gw:1", false, 0},
      {"keep alive", {{"ZEEBE_KEEP_ALIVE", "10000"}}, "gw:1", false, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.gateway_address = "gw:1";
    EXPECT_FALSE(ApplyEnvironment(&opts, MapEnv(c.env)));
    EXPECT_EQ(opts.gateway_address, c.address);
    EXPECT_EQ(opts.use_plaintext, c.plaintext);
    EXPECT_EQ(opts.keep_alive_ms, c.keep_alive);
    EXPECT_FALSE(opts.oauth.has_value());
  }

  // The switch from the configuration is turned off by any value but "true".
  ClientOptions opts;
  opts.use_plaintext = true;
  ASSERT_FALSE(ApplyEnvironment(&opts, MapEnv({{"ZEEBE_INSECURE_CONNECTION", "TRUE"}})));
  EXPECT_FALSE(opts.use_plaintext);
}

TEST(ApplyEnvironmentTest, KeepAliveMustBeUnsignedMilliseconds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10s",
       R"(keep alive must be expressed as positive number of milliseconds: strconv.ParseUint: parsing "10s": invalid syntax)"},
      {"-1",
       R"(keep alive must be expressed as positive number of milliseconds: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"4294967296",
       R"(keep alive must be expressed as positive number of milliseconds: strconv.ParseUint: parsing "4294967296": value out of range)"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    ClientOptions opts;
    EXPECT_EQ(ApplyEnvironment(&opts, MapEnv({{"ZEEBE_KEEP_ALIVE", value}})).message(), text);
  }
}

TEST(ApplyEnvironmentTest, OAuthVariables) {
  ClientOptions opts;
  ASSERT_FALSE(ApplyEnvironment(&opts, MapEnv({{"ZEEBE_CLIENT_SECRET", "s"},
                                               {"ZEEBE_TOKEN_AUDIENCE", "aud"},
                                               {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://auth/token"},
                                               {"ZEEBE_AUTH_REQUEST_TIMEOUT", "500"},
                                               {"ZEEBE_CLIENT_CONFIG_PATH", "/tmp/x"}})));
  ASSERT_TRUE(opts.oauth.has_value());
  EXPECT_EQ(opts.oauth->client_id, "");
  EXPECT_EQ(opts.oauth->client_secret, "s");
  EXPECT_EQ(opts.oauth->audience, "aud");
  EXPECT_EQ(opts.oauth->authorization_server_url, "http://auth/token");
  EXPECT_EQ(opts.oauth->request_timeout, "500");
  EXPECT_EQ(opts.oauth->cache_path, "/tmp/x");
}

TEST(NewClientTest, SettingsErrors) {
  struct Case {
    const char* name;
    std::string ca_path;
    std::optional<OAuthOptions> oauth;
    std::string error;
  };
  OAuthOptions good{"id", "secret", "", "http://127.0.0.1:1/token", "", ""};
  auto with = [&](auto change) {
    OAuthOptions o = good;
    change(o);
    return std::optional<OAuthOptions>(o);
  };
  const std::vector<Case> cases = {
      {"missing CA file", "/nonexistent/ca.pem", std::nullopt,
       "expected to find CA certificate but no such file at '/nonexistent/ca.pem': file not found"},
      {"no client id", "", with([](OAuthOptions& o) { o.client_id.clear(); }), "expected to find non-empty client id"},
      {"no client secret", "", with([](OAuthOptions& o) { o.client_secret.clear(); }),
       "expected to find non-empty client secret"},
      {"bad request timeout", "", with([](OAuthOptions& o) { o.request_timeout = "-5"; }),
       R"(could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount: strconv.ParseUint: parsing "-5": invalid syntax)"},
      {"bad authz URL", "", with([](OAuthOptions& o) { o.authorization_server_url = "::not a url"; }),
       "expected to find valid authz server URL '::not a url': "},
      {"valid", "", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.gateway_address = "127.0.0.1:1";
    opts.ca_certificate_path = c.ca_path;
    opts.oauth = c.oauth;
    auto client = NewClient(opts);
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      EXPECT_FALSE((*client)->Close());
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(NewClientTest, DefaultAudienceIsTheGatewayHost) {
  EXPECT_EQ(AudienceFromAddress("zeebe.example:26500"), "zeebe.example");
  EXPECT_EQ(AudienceFromAddress("[::1]:26500"), "[::1]");
  EXPECT_EQ(AudienceFromAddress("noport"), "noport");
  auto p = OAuthProvider::New(OAuthOptions{"id", "secret", "", "https://auth/token", "", "/tmp/c"}, "zb:26500");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->audience(), "zb");
}

// NewZeebe reads the real process environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(NewZeebeTest, EnvironmentErrorsStopTheStart) {
  struct Case {
    const char* var;
    const char* value;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ZEEBE_KEEP_ALIVE", "10s",
       R"(keep alive must be expressed as positive number of milliseconds: strconv.ParseUint: parsing "10s": invalid syntax)"},
      {"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem",
       "expected to find CA certificate but no such file at '/nonexistent/ca.pem': file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    ScopedEnv env(c.var, c.value);
    std::shared_ptr<Client> client;
    std::function<void()> cleanup;
    Error err = NewZeebe(config::Zeebe{"127.0.0.1:1", false}, &client, &cleanup);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(client, nullptr);
    EXPECT_FALSE(cleanup);
  }
}

TEST(NewZeebeTest, UnreachableGatewayStartsAndCleanupClosesOnce) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  ASSERT_FALSE(NewZeebe(config::Zeebe{address, true}, &client, &cleanup));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(cleanup);
  // The first clean-up closes silently; a second close fails and is logged.
  testsupport::StderrCapture err;
  cleanup();
  EXPECT_EQ(err.Text(), "");
  cleanup();
  EXPECT_TRUE(err.WaitFor(
      [](const std::string& t) {
        return t.find("zb close error: rpc error: code = Canceled desc = grpc: the client connection is closing") !=
               std::string::npos;
      },
      std::chrono::seconds(5)))
      << err.Text();
}

}  // namespace
}  // namespace quillon::zeebe
