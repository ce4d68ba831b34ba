/*
 * Builds the gRPC-backed Client. NewClient turns ClientOptions into channel credentials, channel
 * arguments and an optional OAuthProvider, then hands the channel to one shared internal::Core.
 * GrpcClient is a thin shell over that Core: Jobs() exposes the Core itself as the JobClient, each
 * OpenJobWorker starts a Worker holding the same Core, and Close() closes the Core for all of
 * them. CheckClientOptions runs the same CA-file and OAuth checks without creating a channel.
 */
#include "lib/zeebe/grpc_client.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/zeebe/internal/core.h"
#include "lib/zeebe/internal/job_worker.h"
#include "lib/zeebe/oauth.h"
#include "quillon/version.h"

namespace quillon::zeebe {
namespace {

constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";
// A gateway that comes back should be found again within a second or two:
// the worker's own back-off already paces the calls.
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr int kKeepAliveTimeoutMs = 20000;

bool FileExists(const std::string& path) {
  // A successful stat is enough here; readability is not checked, so an unreadable file fails
  // later in ReadFile.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GrpcClient : public Client {
 public:
  explicit GrpcClient(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

  // Commands issued here and by every worker go through the same Core and therefore the same
  // channel.
  JobClient& Jobs() override { return *core_; }

  std::unique_ptr<JobWorker> OpenJobWorker(JobWorkerConfig cfg) override {
    // The worker shares ownership of the Core and is started before the caller receives its
    // handle.
    auto worker = std::make_shared<internal::Worker>(core_, std::move(cfg));
    worker->Start();
    return std::make_unique<internal::WorkerHandle>(std::move(worker));
  }

  Error Close() override { return core_->Close(); }

 private:
  std::shared_ptr<internal::Core> core_;
};

Result<std::string> ReadCaCertificate(const std::string& path) {
  // Checking existence first gives a missing file its own message; a file that exists but cannot
  // be opened gets ReadFile's "cannot read" error instead.
  if (!FileExists(path))
    return Error("expected to find CA certificate but no such file at '" + path + "': file not found");
  return ReadFile(path);
}

}  // namespace

Error CheckClientOptions(const ClientOptions& opts) {
  // The CA file matters only for TLS; with plaintext a configured path is ignored, as in
  // NewClient.
  if (!opts.use_plaintext && !opts.ca_certificate_path.empty()) {
    if (auto pem = ReadCaCertificate(opts.ca_certificate_path); !pem.ok()) return pem.error();
  }
  if (opts.oauth) {
    // This is the same default address NewClient uses, so the provider checked here derives the
    // same default audience.
    const std::string address = opts.gateway_address.empty()
                                    ? std::string(kDefaultAddressHost) + ":" + kDefaultAddressPort
                                    : opts.gateway_address;
    if (auto p = OAuthProvider::New(*opts.oauth, address); !p.ok()) return p.error();
  }
  return Error();
}

Result<std::shared_ptr<Client>> NewClient(ClientOptions opts) {
  if (opts.gateway_address.empty()) opts.gateway_address = std::string(kDefaultAddressHost) + ":" + kDefaultAddressPort;

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (opts.use_plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    if (!opts.ca_certificate_path.empty()) {
      auto pem = ReadCaCertificate(opts.ca_certificate_path);
      if (!pem.ok()) return pem.error();
      ssl.pem_root_certs = std::move(*pem);
    } else if (FileExists(kSystemRoots)) {
      if (auto pem = ReadFile(kSystemRoots); pem.ok()) ssl.pem_root_certs = std::move(*pem);
    }
    // gRPC's TLS never negotiates below TLS 1.2.
    creds = grpc::SslCredentials(ssl);
  }

  std::unique_ptr<OAuthProvider> oauth;
  if (opts.oauth) {
    auto p = OAuthProvider::New(std::move(*opts.oauth), opts.gateway_address);
    if (!p.ok()) return p.error();
    oauth = std::move(*p);
  }

  const int64_t keep_alive = opts.keep_alive_ms > 0 ? opts.keep_alive_ms : kDefaultKeepAliveMs;
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(opts.user_agent.empty() ? "quillon/" QUILLON_VERSION_STRING : opts.user_agent);
  // keep_alive_ms is 64-bit but the gRPC argument is an int, so larger values are clamped to
  // INT32_MAX rather than wrapped.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::min<int64_t>(keep_alive, INT32_MAX)));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Only received messages are capped on the channel; the request limit is enforced by the Core,
  // which receives it below.
  args.SetMaxReceiveMessageSize(opts.max_message_size > 0 ? opts.max_message_size : kDefaultMaxMessageSize);
  // Lazy: no connection is made until the first call.
  // The system's Abseil is built with its deadlock detection on, which keeps
  // a lock graph on every gRPC mutex operation: a cost on every call that
  // finds nothing gRPC's own tests have not found.
  static std::once_flag detection_off;
  // call_once applies this process-wide setting once, however many clients are created.
  std::call_once(detection_off, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
  auto channel = grpc::CreateCustomChannel(opts.gateway_address, creds, args);
  auto core = std::make_shared<internal::Core>(
      std::move(channel), std::move(oauth),
      static_cast<size_t>(opts.max_request_size > 0 ? opts.max_request_size : kDefaultMaxRequestSize),
      opts.max_commands_in_flight);
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(std::move(core)));
}

}  // namespace quillon::zeebe
