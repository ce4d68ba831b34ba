// Client creation: the ZEEBE_* environment, transport and OAuth settings checks.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lib/zeebe/client_options.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/oauth.h"
#include "lib/zeebe/worker_options.h"
#include "lib/zeebe/zeebe.h"
#include "proto/gateway.pb.h"
#include "tests/zeebe/test_util.h"

namespace quillon::zeebe {
namespace {

// Builds an EnvLookup from a fixed map so tests never touch the real environment; a missing name
// reads as the empty string, the same as a variable set to "".
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Each case starts from gateway_address gw:1 and checks the address, the plaintext switch and the
// keep-alive after its variables are applied.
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
    // A false Error means every variable was accepted.
    EXPECT_FALSE(ApplyEnvironment(&opts, MapEnv(c.env)));
    EXPECT_EQ(opts.gateway_address, c.address);
    EXPECT_EQ(opts.use_plaintext, c.plaintext);
    EXPECT_EQ(opts.keep_alive_ms, c.keep_alive);
    // None of these variables sets up OAuth.
    EXPECT_FALSE(opts.oauth.has_value());
  }

  // The switch from the configuration is turned off by any value but "true".
  ClientOptions opts;
  // Starting from plaintext true shows that a value other than "true" clears the flag instead of
  // leaving it as it was.
  opts.use_plaintext = true;
  ASSERT_FALSE(ApplyEnvironment(&opts, MapEnv({{"ZEEBE_INSECURE_CONNECTION", "TRUE"}})));
  EXPECT_FALSE(opts.use_plaintext);
}

// 4294967296 is 2^32, one past the largest 32-bit unsigned value, so it is reported as out of
// range while the others are invalid syntax.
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
    // The whole message is compared, so any change to its wording fails the test.
    EXPECT_EQ(ApplyEnvironment(&opts, MapEnv({{"ZEEBE_KEEP_ALIVE", value}})).message(), text);
  }
}

TEST(ApplyEnvironmentTest, GatewayRequestLimit) {
  ClientOptions opts;
  ASSERT_FALSE(ApplyEnvironment(&opts, MapEnv({})));
  // 0 means the default, which the job client turns into 4194304 bytes further down.
  EXPECT_EQ(opts.max_request_size, 0);  // kDefaultMaxRequestSize
  ASSERT_FALSE(ApplyEnvironment(&opts, MapEnv({{"QUILLON_GATEWAY_MAX_REQUEST_SIZE", "1000"}})));
  EXPECT_EQ(opts.max_request_size, 1000);
  // 0 and -1 fall below the range, 2147483648 is one past 2147483647, and "4MiB" carries a unit.
  for (const char* bad : {"0", "-1", "2147483648", "4MiB"}) {
    SCOPED_TRACE(bad);
    ClientOptions o;
    EXPECT_EQ(ApplyEnvironment(&o, MapEnv({{"QUILLON_GATEWAY_MAX_REQUEST_SIZE", bad}})).message(),
              "QUILLON_GATEWAY_MAX_REQUEST_SIZE must be a number of bytes from 1 to 2147483647, got \"" +
                  std::string(bad) + "\"");
  }
  // The job client hands the limit to the pipeline.
  for (int size : {0, 1000}) {
    ClientOptions o;
    // NewClient has to succeed with a plaintext address where nothing is expected to listen.
    o.gateway_address = "127.0.0.1:1";
    o.use_plaintext = true;
    o.max_request_size = size;
    auto client = NewClient(std::move(o));
    ASSERT_TRUE(client.ok()) << client.error().message();
    // 0 becomes 4194304 bytes (4 × 1024 × 1024); any other size is passed through unchanged.
    EXPECT_EQ((*client)->Jobs().MaxRequestBytes(), size == 0 ? size_t{4194304} : size_t{1000});
    EXPECT_FALSE((*client)->Close());
  }
}

// Keys and variable lengths include 127 and 128, where a varint grows from one byte to two, along
// with zero and the negative key -1.
TEST(CompleteJobRequestSizeTest, IsTheSizeOfTheEncodedRequest) {
  for (int64_t key : {int64_t{0}, int64_t{1}, int64_t{127}, int64_t{128}, int64_t{2251799813685249}, int64_t{-1}}) {
    for (size_t variables : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{16384}, size_t{23400139}}) {
      SCOPED_TRACE(std::to_string(key) + " " + std::to_string(variables));
      gateway_protocol::CompleteJobRequest req;
      req.set_jobkey(key);
      req.set_variables(std::string(variables, 'x'));
      // ByteSizeLong is protobuf's encoded size, so the formula must match it for every key and
      // length pair.
      EXPECT_EQ(CompleteJobRequestSize(key, variables), req.ByteSizeLong());
    }
  }
}

// OAuth variables without ZEEBE_CLIENT_ID still yield opts.oauth, with client_id empty; the next
// test shows NewClient rejecting an empty id.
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
  // The timeout is kept as text here; it is parsed only when the client is created, where "-5"
  // fails.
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
  // A valid OAuth setup; with copies it and changes one field for each failing case.
  OAuthOptions good{"id", "secret", "", "http://127.0.0.1:1/token", "", ""};
  auto with = [&](auto change) {
    OAuthOptions o = good;
    change(o);
    return std::optional<OAuthOptions>(o);
  };
  // Errors are matched on their leading part only, so the bad URL case stops at the colon and
  // ignores whatever the URL parser appends.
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
      // Compares only the first c.error.size() characters of the message with the expected prefix.
      EXPECT_EQ(client.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(NewClientTest, DefaultAudienceIsTheGatewayHost) {
  // As these cases show, the port after the last colon is dropped, a bracketed IPv6 host keeps its
  // brackets, and an address without a port is returned whole.
  EXPECT_EQ(AudienceFromAddress("zeebe.example:26500"), "zeebe.example");
  EXPECT_EQ(AudienceFromAddress("[::1]:26500"), "[::1]");
  EXPECT_EQ(AudienceFromAddress("noport"), "noport");
  // The options leave the audience empty, so it is taken from the gateway address zb:26500.
  auto p = OAuthProvider::New(OAuthOptions{"id", "secret", "", "https://auth/token", "", "/tmp/c"}, "zb:26500");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->audience(), "zb");
}

// Builds ClientOptions for NewZeebe with only an address and the plaintext switch.
ClientOptions Gateway(std::string address, bool plaintext) {
  ClientOptions opts;
  opts.gateway_address = std::move(address);
  opts.use_plaintext = plaintext;
  return opts;
}

// NewZeebe reads the real process environment.
class ScopedEnv {
 public:
  // Overwrites any existing value; the destructor unsets the variable instead of restoring an
  // earlier value.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// An environment error must be returned by NewZeebe, with both client and cleanup left empty.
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
    Error err = NewZeebe(Gateway("127.0.0.1:1", false), &client, &cleanup);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(client, nullptr);
    EXPECT_FALSE(cleanup);
  }
}

// A gateway port with no listener still yields a client and a cleanup function.
TEST(NewZeebeTest, UnreachableGatewayStartsAndCleanupClosesOnce) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  ASSERT_FALSE(NewZeebe(Gateway(address, true), &client, &cleanup));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(cleanup);
  // The first clean-up closes silently; a second close fails and is logged.
  testsupport::StderrCapture err;
  cleanup();
  // The first close writes nothing to stderr.
  EXPECT_EQ(err.Text(), "");
  cleanup();
  // stderr is polled for up to 5 seconds, because the logged error may appear after cleanup
  // returns.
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

namespace quillon::zeebe {
namespace {

// Each accepted case sets exactly one variable, whose emptiness decides any_set; each rejected
// case must produce its message word for word.
TEST(WorkerEnvironmentTest, EveryVariableIsReadAndChecked) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
    std::function<void(const JobWorkerConfig&)> check;
  };
  // The shared wording of the three millisecond range checks.
  const std::string kMillis = "a whole number of milliseconds from 1 to 2147483647";
  // The rejected cases include 18446744073709551620, which is past the 64-bit range and must not
  // wrap into range, "8 ", whose trailing space is not trimmed, and nan, which no range comparison
  // lets through.
  const std::vector<Case> cases = {
      {"nothing set keeps the defaults",
       {{"QUILLON_WORKER_NAME", ""}},
       "",
       [](const JobWorkerConfig& c) {
         // The "nothing set" case sets an empty QUILLON_WORKER_NAME, so the map has an entry for
         // the any_set check to read, yet nothing counts as set.
         EXPECT_EQ(c.max_jobs_active, 32);
         EXPECT_EQ(c.concurrency, 4);
         EXPECT_EQ(c.poll_interval_ms, 100);
         EXPECT_DOUBLE_EQ(c.poll_threshold, 0.3);
         EXPECT_EQ(c.timeout_ms, 300000);
         EXPECT_EQ(c.request_timeout_ms, 10000);
         EXPECT_EQ(c.name, "default");
         EXPECT_TRUE(c.fetch_variables.empty());
         EXPECT_FALSE(c.stream);
       }},
      {"stream on", {{"QUILLON_WORKER_STREAM", "true"}}, "", [](const JobWorkerConfig& c) { EXPECT_TRUE(c.stream); }},
      {"stream off",
       {{"QUILLON_WORKER_STREAM", "false"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_FALSE(c.stream); }},
      {"max jobs active",
       {{"QUILLON_WORKER_MAX_JOBS_ACTIVE", "65535"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.max_jobs_active, 65535); }},
      {"concurrency",
       {{"QUILLON_WORKER_CONCURRENCY", "65535"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.concurrency, 65535); }},
      {"poll interval",
       {{"QUILLON_WORKER_POLL_INTERVAL", "1"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.poll_interval_ms, 1); }},
      {"poll threshold one",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "1"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_DOUBLE_EQ(c.poll_threshold, 1.0); }},
      {"poll threshold fraction",
       {{"QUILLON_WORKER_POLL_THRESHOLD", ".05"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_DOUBLE_EQ(c.poll_threshold, 0.05); }},
      {"job timeout",
       {{"QUILLON_WORKER_TIMEOUT", "2147483647"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.timeout_ms, 2147483647); }},
      {"request timeout",
       {{"QUILLON_WORKER_REQUEST_TIMEOUT", "2500"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.request_timeout_ms, 2500); }},
      {"name",
       {{"QUILLON_WORKER_NAME", "quillon-7 a"}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_EQ(c.name, "quillon-7 a"); }},
      {"fetch variables trimmed, blanks dropped",
       {{"QUILLON_WORKER_FETCH_VARIABLES", " a,b ,,#project "}},
       "",
       [](const JobWorkerConfig& c) {
         // Values are split at commas and trimmed, and empty entries are dropped.
         EXPECT_EQ(c.fetch_variables, (std::vector<std::string>{"a", "b", "#project"}));
       }},
      {"fetch variables of commas only: all",
       {{"QUILLON_WORKER_FETCH_VARIABLES", ","}},
       "",
       [](const JobWorkerConfig& c) { EXPECT_TRUE(c.fetch_variables.empty()); }},

      {"max jobs zero",
       {{"QUILLON_WORKER_MAX_JOBS_ACTIVE", "0"}},
       "QUILLON_WORKER_MAX_JOBS_ACTIVE must be a whole number from 1 to 65535, got \"0\"",
       nullptr},
      {"max jobs above the cap",
       {{"QUILLON_WORKER_MAX_JOBS_ACTIVE", "65536"}},
       "QUILLON_WORKER_MAX_JOBS_ACTIVE must be a whole number from 1 to 65535, got \"65536\"",
       nullptr},
      {"concurrency negative",
       {{"QUILLON_WORKER_CONCURRENCY", "-4"}},
       "QUILLON_WORKER_CONCURRENCY must be a whole number from 1 to 65535, got \"-4\"",
       nullptr},
      {"concurrency above the cap",
       {{"QUILLON_WORKER_CONCURRENCY", "65536"}},
       "QUILLON_WORKER_CONCURRENCY must be a whole number from 1 to 65535, got \"65536\"",
       nullptr},
      {"concurrency huge does not wrap",
       {{"QUILLON_WORKER_CONCURRENCY", "18446744073709551620"}},
       "QUILLON_WORKER_CONCURRENCY must be a whole number from 1 to 65535, got \"18446744073709551620\"",
       nullptr},
      {"concurrency not a number",
       {{"QUILLON_WORKER_CONCURRENCY", "8 "}},
       "QUILLON_WORKER_CONCURRENCY must be a whole number from 1 to 65535, got \"8 \"",
       nullptr},
      {"poll interval zero",
       {{"QUILLON_WORKER_POLL_INTERVAL", "0"}},
       "QUILLON_WORKER_POLL_INTERVAL must be " + kMillis + ", got \"0\"",
       nullptr},
      {"poll interval with a unit",
       {{"QUILLON_WORKER_POLL_INTERVAL", "100ms"}},
       "QUILLON_WORKER_POLL_INTERVAL must be " + kMillis + ", got \"100ms\"",
       nullptr},
      {"job timeout too large",
       {{"QUILLON_WORKER_TIMEOUT", "2147483648"}},
       "QUILLON_WORKER_TIMEOUT must be " + kMillis + ", got \"2147483648\"",
       nullptr},
      {"request timeout zero",
       {{"QUILLON_WORKER_REQUEST_TIMEOUT", "0"}},
       "QUILLON_WORKER_REQUEST_TIMEOUT must be " + kMillis + ", got \"0\"",
       nullptr},
      {"stream neither true nor false",
       {{"QUILLON_WORKER_STREAM", "1"}},
       "QUILLON_WORKER_STREAM must be true or false, got \"1\"",
       nullptr},
      {"threshold zero",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "0"}},
       "QUILLON_WORKER_POLL_THRESHOLD must be a number greater than 0 and at most 1, got \"0\"",
       nullptr},
      {"threshold above one",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "1.01"}},
       "QUILLON_WORKER_POLL_THRESHOLD must be a number greater than 0 and at most 1, got \"1.01\"",
       nullptr},
      {"threshold negative",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "-0.5"}},
       "QUILLON_WORKER_POLL_THRESHOLD must be a number greater than 0 and at most 1, got \"-0.5\"",
       nullptr},
      {"threshold nan",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "nan"}},
       "QUILLON_WORKER_POLL_THRESHOLD must be a number greater than 0 and at most 1, got \"nan\"",
       nullptr},
      {"threshold two points",
       {{"QUILLON_WORKER_POLL_THRESHOLD", "0.3.1"}},
       "QUILLON_WORKER_POLL_THRESHOLD must be a number greater than 0 and at most 1, got \"0.3.1\"",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorkerConfig cfg;
    bool any_set = true;
    // any_set starts true, so a false result shows that the function itself clears it.
    Error err = ApplyWorkerEnvironment(&cfg, &any_set, MapEnv(c.env));
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      // Rejected cases end here, and their check is null.
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // Only non-empty values count as set.
    EXPECT_EQ(any_set, !c.env.begin()->second.empty());
    c.check(cfg);
  }
}

// Every field appears in a fixed order, with durations in ms; stream is added at the end only when
// it is true.
TEST(WorkerEnvironmentTest, DescriptionListsEverySetting) {
  JobWorkerConfig cfg;
  cfg.fetch_variables = {"a", "b"};
  EXPECT_EQ(DescribeWorkerSettings(cfg),
            "name=default maxJobsActive=32 concurrency=4 pollInterval=100ms pollThreshold=0.3 timeout=300000ms "
            "requestTimeout=10000ms fetchVariables=a,b");
  cfg.stream = true;
  EXPECT_TRUE(DescribeWorkerSettings(cfg).ends_with(" fetchVariables=a,b stream=true"));
}

}  // namespace
}  // namespace quillon::zeebe
