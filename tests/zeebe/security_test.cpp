// TLS against a CA made here with openssl, and OAuth client credentials
// against a local token endpoint.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "lib/zeebe/client.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/oauth.h"
#include "tests/support/stream_server.h"
#include "tests/zeebe/test_util.h"

namespace quillon::zeebe {
namespace {

using namespace std::chrono_literals;
using gatewaydouble::GatewayDouble;
using testsupport::CompleteEach;
using testsupport::MakeJob;
using testsupport::StderrCapture;
using testsupport::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA and a server certificate for localhost / 127.0.0.1 signed by it.
class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.File("");
    const std::string cmd =
        "cd '" + d +
        "' && ("
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillon-test-ca "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.ext -out server.pem)";
    ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string ca_path() const { return dir_.File("ca.pem"); }
  std::string cert() const { return ReadAll(dir_.File("server.pem")); }
  std::string key() const { return ReadAll(dir_.File("server.key")); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

TEST(TlsTest, TrustsTheNamedCaOnly) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  gatewaydouble::Options gopts;
  gopts.tls_cert_pem = pki.cert();
  gopts.tls_key_pem = pki.key();
  GatewayDouble gateway(gopts);
  ASSERT_FALSE(gateway.Start());
  gateway.AddJob(MakeJob("http"));
  const std::string address = "localhost:" + std::to_string(gateway.port());

  {
    SCOPED_TRACE("with the CA file");
    ClientOptions opts;
    opts.gateway_address = address;
    opts.ca_certificate_path = pki.ca_path();
    auto client = NewClient(opts);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto worker = (*client)->OpenJobWorker(testsupport::WorkerConfig("http", CompleteEach((*client)->Jobs())));
    EXPECT_TRUE(gateway.WaitForCompletions(1, 10s));
    worker->Close();
    worker->AwaitClose();
    EXPECT_FALSE((*client)->Close());
  }
  struct Case {
    const char* name;
    bool plaintext;
  };
  for (const Case c : {Case{"system roots do not know the CA", false}, Case{"plaintext against TLS", true}}) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.gateway_address = address;
    opts.use_plaintext = c.plaintext;
    auto client = NewClient(opts);
    ASSERT_TRUE(client.ok());
    StderrCapture err;
    auto worker = (*client)->OpenJobWorker(testsupport::WorkerConfig("http", CompleteEach((*client)->Jobs())));
    EXPECT_TRUE(
        err.WaitFor([](const std::string& t) { return t.find("Failed to activate jobs") != std::string::npos; }, 10s));
    worker->Close();
    worker->AwaitClose();
    EXPECT_EQ((*client)->Jobs().CompleteJob(Context(), 1, "{}").kind(), "UNAVAILABLE");
    EXPECT_FALSE((*client)->Close());
  }
  EXPECT_EQ(gateway.Completions().size(), 1u);
}

// Token endpoint: hands out the current token and records the form bodies.
// With a delay set, each answer waits for it or for Release().
class TokenServer {
 public:
  TokenServer() {
    server_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token;
      std::string expires_in;
      int status = 0;
      std::string body;
      {
        std::unique_lock<std::mutex> lock(mu_);
        requests_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
        cv_.notify_all();
        cv_.wait_for(lock, delay_, [this] { return released_; });
        token = token_;
        expires_in = expires_in_;
        status = status_;
        body = body_;
      }
      if (status != 0) {
        res.status = status;
        res.set_content(body, "text/plain");
        return;
      }
      res.set_content(R"({"access_token":")" + token + R"(","token_type":"bearer","expires_in":)" + expires_in + "}",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TokenServer() {
    Release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  void SetToken(std::string t) {
    std::lock_guard<std::mutex> lock(mu_);
    token_ = std::move(t);
  }
  void SetExpiresIn(std::string v) {
    std::lock_guard<std::mutex> lock(mu_);
    expires_in_ = std::move(v);
  }
  // status 0: the token answer again.
  void SetFailure(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = delay;
  }
  // Lets every delayed answer go at once, and later ones without delay.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard<std::mutex> lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;  // a request came, or Release()
  std::chrono::milliseconds delay_{0};
  bool released_ = false;
  std::string token_ = "tok1";
  std::string expires_in_ = "3600";
  int status_ = 0;
  std::string body_;
  std::vector<std::string> requests_;
  std::vector<std::string> content_types_;
};

// A plaintext client of the gateway with OAuth.
ClientOptions OAuthClientOptions(const GatewayDouble& gateway, OAuthOptions oauth) {
  ClientOptions opts;
  opts.gateway_address = gateway.address();
  opts.use_plaintext = true;
  opts.oauth = std::move(oauth);
  return opts;
}

TEST(OAuthTest, TokenIsSentReusedCachedAndRefreshedAfterUnauthenticated) {
  TokenServer auth;
  TempDir dir;
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  gateway.SetRequiredAuthorization("Bearer tok1");
  const int64_t k1 = gateway.AddJob(MakeJob("http"));
  const int64_t k2 = gateway.AddJob(MakeJob("http"));

  const ClientOptions opts =
      OAuthClientOptions(gateway, OAuthOptions{"my id", "s3cret&x", "", auth.url(), "", dir.File("auth/credentials")});
  auto created = NewClient(opts);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<Client> client = *created;

  auto worker = client->OpenJobWorker(testsupport::WorkerConfig("http", CompleteEach(client->Jobs())));
  ASSERT_TRUE(gateway.WaitForCompletions(2, 10s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(gateway.OpenJobs(), 0u) << k1 << " " << k2;

  // One token for all calls so far.
  ASSERT_EQ(auth.Requests().size(), 1u);
  EXPECT_EQ(auth.Requests()[0],
            "audience=127.0.0.1&client_id=my+id&client_secret=s3cret%26x&grant_type=client_credentials");
  EXPECT_EQ(auth.ContentTypes()[0], "application/x-www-form-urlencoded");
  for (const auto& call : gateway.Calls()) EXPECT_EQ(call.authorization, "Bearer tok1") << call.method;

  // The token file holds a secret: owner only.
  struct stat st;
  ASSERT_EQ(stat(dir.File("auth/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(dir.File("auth/credentials")).find("tok1"), std::string::npos);

  // The gateway stops accepting tok1 while a job is in hand: the completion is
  // refused once, a fresh token is fetched (off gRPC's threads) and the call
  // repeated.
  const int64_t k3 = gateway.AddJob(MakeJob("other"));
  std::mutex mu;
  Error complete_err(std::string("not run"));
  auto w2 =
      client->OpenJobWorker(testsupport::WorkerConfig("other", [&](const Context&, ActivatedJob job, JobDone done) {
        auth.SetToken("tok2");
        gateway.SetRequiredAuthorization("Bearer tok2");
        client->Jobs().CompleteJob(Context(), job.key, "{}",
                                   testsupport::SettleWhenDone(std::move(done), [&](Error err) {
                                     std::lock_guard<std::mutex> lock(mu);
                                     complete_err = err;
                                   }));
      }));
  ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.OpenJobs() == 0; }, 10s)) << k3;
  w2->Close();
  w2->AwaitClose();
  EXPECT_FALSE(complete_err) << complete_err.message();
  EXPECT_EQ(auth.Requests().size(), 2u);
  std::vector<std::string> completions;
  for (const auto& call : gateway.Calls()) {
    if (call.method == "CompleteJob") completions.push_back(call.authorization);
  }
  ASSERT_GE(completions.size(), 2u);
  EXPECT_EQ(completions[completions.size() - 2], "Bearer tok1");
  EXPECT_EQ(completions.back(), "Bearer tok2");
  EXPECT_NE(ReadAll(dir.File("auth/credentials")).find("tok2"), std::string::npos);
  EXPECT_FALSE(client->Close());

  // A new client finds the token in the file and asks for none.
  auto again = NewClient(opts);
  ASSERT_TRUE(again.ok());
  const int64_t k4 = gateway.AddJob(MakeJob("http"));
  auto w3 = (*again)->OpenJobWorker(testsupport::WorkerConfig("http", CompleteEach((*again)->Jobs())));
  ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.OpenJobs() == 0; }, 10s)) << k4;
  w3->Close();
  w3->AwaitClose();
  EXPECT_EQ(auth.Requests().size(), 2u);
  EXPECT_FALSE((*again)->Close());
}

// The job stream carries the token as the polls do, and a refused token is
// replaced and the stream opened again with the new one.
TEST(OAuthTest, TheJobStreamCarriesTheToken) {
  TokenServer auth;
  TempDir dir;
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  gateway.SetRequiredAuthorization("Bearer tok1");
  auto created =
      NewClient(OAuthClientOptions(gateway, OAuthOptions{"id", "secret", "", auth.url(), "", dir.File("credentials")}));
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<Client> client = *created;
  JobWorkerConfig cfg = testsupport::WorkerConfig("http", CompleteEach(client->Jobs()));
  cfg.stream = true;
  auto worker = client->OpenJobWorker(std::move(cfg));
  ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.JobStreams().size() == 1; }, 10s));
  const uint64_t first = gateway.JobStreams().at(0).id;
  gateway.AddJob(MakeJob("http"));
  ASSERT_TRUE(gateway.WaitForCompletions(1, 10s));

  // The gateway stops accepting tok1; the stream it ends comes back with tok2.
  // The old stream may still be finishing its write, so wait for a new one.
  auth.SetToken("tok2");
  gateway.SetRequiredAuthorization("Bearer tok2");
  gateway.EndJobStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restart"));
  ASSERT_TRUE(gateway.WaitUntil(
      [&] {
        const auto open = gateway.JobStreams();
        return open.size() == 1 && open[0].id != first;
      },
      10s));
  gateway.AddJob(MakeJob("http"));
  ASSERT_TRUE(gateway.WaitForCompletions(2, 10s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_FALSE(client->Close());

  std::vector<std::string> streams;
  for (const auto& call : gateway.Calls()) {
    if (call.method == "StreamActivatedJobs") streams.push_back(call.authorization);
  }
  // The stream opened again with the fresh token: either refused once with
  // the old one first, or after another call had the token renewed.
  ASSERT_GE(streams.size(), 2u);
  EXPECT_EQ(streams.front(), "Bearer tok1");
  EXPECT_EQ(streams.back(), "Bearer tok2");
  for (const auto& h : gateway.HandoutRecords()) EXPECT_EQ(h.via, gatewaydouble::Via::kStream) << h.key;
}

TEST(OAuthTest, UnreachableTokenEndpointFailsTheCall) {
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  TempDir dir;
  auto client = NewClient(OAuthClientOptions(
      gateway,
      OAuthOptions{"id", "secret", "aud", "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/t",
                   "2000", dir.File("credentials")}));
  ASSERT_TRUE(client.ok());
  Error err = (*client)->Jobs().CompleteJob(Context(), 1, "{}");
  EXPECT_TRUE(err.Is("UNAUTHENTICATED")) << err.message();
  EXPECT_NE(err.message().find("oauth2: cannot fetch token"), std::string::npos) << err.message();
  EXPECT_TRUE(gateway.Calls().empty());
  EXPECT_FALSE((*client)->Close());
}

TEST(OAuthTest, FailingTokenEndpointIsAskedWithBackOffAndItsBodyCut) {
  TokenServer auth;
  auth.SetFailure(500, std::string(1 << 20, 'e'));
  TempDir dir;
  auto provider =
      OAuthProvider::New(OAuthOptions{"id", "secret", "aud", auth.url(), "2000", dir.File("credentials")}, "gw:1");
  ASSERT_TRUE(provider.ok());
  const auto start = std::chrono::steady_clock::now();
  size_t longest = 0;
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    auto token = (*provider)->Token();
    ASSERT_FALSE(token.ok());
    longest = std::max(longest, token.error().message().size());
    std::this_thread::sleep_for(10ms);
  }
  // Back-off of 100, 200, 400, 800 ms (at least half of each) instead of ~150 requests.
  EXPECT_GE(auth.Requests().size(), 2u);
  EXPECT_LE(auth.Requests().size(), 6u);
  EXPECT_LE(longest, 4096u + 100);

  auth.SetFailure(0, "");
  std::this_thread::sleep_for(2600ms);  // past the longest back-off step reached
  auto token = (*provider)->Token();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->access_token, "tok1");
}

TEST(OAuthTest, SlowTokenEndpointHoldsNoCallPastItsOwnDeadline) {
  TokenServer auth;
  auth.SetDelay(8s);
  TempDir dir;
  GatewayDouble gateway;
  ASSERT_FALSE(gateway.Start());
  gateway.SetRequiredAuthorization("Bearer tok1");
  auto created = NewClient(
      OAuthClientOptions(gateway, OAuthOptions{"id", "secret", "aud", auth.url(), "", dir.File("credentials")}));
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<Client> client = *created;

  // A completion without a deadline of its own starts the fetch and waits
  // for it, but not on this thread: its asynchronous form returns at once.
  std::promise<Error> first;
  client->Jobs().CompleteJob(Context(), 1, "{}", [&first](Error err) { first.set_value(std::move(err)); });
  ASSERT_TRUE(auth.WaitForRequests(1, 10s));

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // 0: none
    std::chrono::milliseconds cancel;    // 0: never
    const char* kind;
  };
  for (const Case c : {Case{"deadline 1 s", 1000ms, 0ms, "DEADLINE_EXCEEDED"},
                       Case{"cancelled after 200 ms", 0ms, 200ms, "CANCELLED"}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    if (c.deadline.count() > 0) ctx = WithTimeout(ctx, c.deadline);
    std::jthread canceller;
    if (c.cancel.count() > 0) {
      canceller = std::jthread([&c, cancel = cancel] {
        std::this_thread::sleep_for(c.cancel);  // the point in time is what is tested
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Error err = client->Jobs().CompleteJob(ctx, 2, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_GE(took, std::max(c.deadline, c.cancel) - 50ms);
    EXPECT_LT(took, std::max(c.deadline, c.cancel) + 1500ms);
  }

  auth.Release();  // the endpoint answers now
  // The completion reached the gateway with the token (which knows no job 1).
  Error first_err = first.get_future().get();
  EXPECT_EQ(first_err.kind(), "NOT_FOUND") << first_err.message();
  // One request served every caller; those that gave up asked for none of their own.
  EXPECT_EQ(auth.Requests().size(), 1u);
  ASSERT_FALSE(gateway.Calls().empty());
  EXPECT_EQ(gateway.Calls().back().authorization, "Bearer tok1");
  EXPECT_FALSE(client->Close());
}

TEST(OAuthTest, TokenRequestsStayFewForShortLivedTokensAndFailingEndpoints) {
  struct Case {
    const char* name;
    std::string expires_in;
    int status;  // 0: a token
    bool hang;   // an endpoint that sends its headers and then nothing for 8 s
    size_t min_requests, max_requests;
  };
  const Case cases[] = {
      // Used for half of its 2 s: a fetch about every second.
      {"token for 2 s", "2", 0, false, 2, 4},
      // 500, then back-off: 100, 200, 400, 800 ms (at least half of each).
      {"failing endpoint", "3600", 500, false, 2, 6},
      // Each request ends at the 200 ms request timeout, then back-off as above.
      {"hanging endpoint", "3600", 0, true, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer auth;
    auth.SetExpiresIn(c.expires_in);
    auth.SetFailure(c.status, "down");
    quillon::testsupport::StreamServer hanging;
    ASSERT_FALSE(hanging.Start({.body_bytes = 2, .piece_bytes = 1, .pause = 8s}));
    const std::string url = c.hang ? hanging.url("/oauth/token") : auth.url();
    TempDir dir;
    auto provider =
        OAuthProvider::New(OAuthOptions{"id", "secret", "aud", url, "200", dir.File("credentials")}, "gw:1");
    ASSERT_TRUE(provider.ok());
    // Four callers for 1.5 s; each call is given up (cancelled) after 50 ms.
    std::atomic<size_t> tokens{0};
    {
      std::vector<std::jthread> callers;
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
          while (std::chrono::steady_clock::now() < end) {
            auto [ctx, cancel] = WithCancel(Context());
            std::jthread stopper([cancel = cancel] {
              std::this_thread::sleep_for(50ms);  // the point in time is what is tested
              cancel();
            });
            if ((*provider)->Token(ctx).ok()) ++tokens;
          }
        });
      }
    }
    const size_t requests = c.hang ? hanging.Connections() : auth.Requests().size();
    EXPECT_GE(requests, c.min_requests);
    EXPECT_LE(requests, c.max_requests);
    EXPECT_EQ(tokens > 0, c.status == 0 && !c.hang);
    hanging.Stop();
  }
}

TEST(OAuthTest, OutlandishNumbersAreClamped) {
  TokenServer auth;
  auth.SetExpiresIn("1e300");
  TempDir dir;
  // The longest timeout the variable takes: no limit, not an overflow.
  auto provider = OAuthProvider::New(
      OAuthOptions{"id", "secret", "aud", auth.url(), "9223372036854775807", dir.File("credentials")}, "gw:1");
  ASSERT_TRUE(provider.ok());
  auto token = (*provider)->Token();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_GT(token->expiry_unix, 0);
  EXPECT_TRUE((*provider)->Token().ok());
  EXPECT_EQ(auth.Requests().size(), 1u);

  // A fresh provider reads the cached expiry back as a usable token.
  auto again = OAuthProvider::New(OAuthOptions{"id", "secret", "aud", auth.url(), "", dir.File("credentials")}, "gw:1");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Token().ok());
  EXPECT_EQ(auth.Requests().size(), 1u);
}

}  // namespace
}  // namespace quillon::zeebe
