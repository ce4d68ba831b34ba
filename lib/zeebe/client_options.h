// Settings of the gateway client and how the ZEEBE_* environment changes them.
//
// ClientOptions is what NewClient needs to open a channel: address, transport
// security, keep-alive, and optional OAuth client credentials. NewZeebe takes
// the address and plaintext switch from the service's configuration and then
// lets ApplyEnvironment override them; a variable counts only when it is non-empty.
// Pure data and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/common/error.h"

namespace quillon::zeebe {

inline constexpr char kDefaultAddressHost[] = "127.0.0.1";
inline constexpr char kDefaultAddressPort[] = "26500";
inline constexpr int64_t kDefaultKeepAliveMs = 45000;
inline constexpr int64_t kDefaultAuthRequestTimeoutMs = 10000;
// Largest gateway message received: a batch of jobs with large variables
// easily passes gRPC's own 4 MiB.
inline constexpr int kDefaultMaxMessageSize = 64 << 20;
// Largest request the gateway accepts: its own message limit, 4 MiB unless
// the gateway is configured otherwise.
inline constexpr int kDefaultMaxRequestSize = 4 << 20;
// Job commands (complete, fail, throw) in flight on the channel at once;
// more wait in the client's queue, in the order they were started.
inline constexpr size_t kDefaultMaxCommandsInFlight = 256;
// Token endpoint used when OAuth is on and ZEEBE_AUTHORIZATION_SERVER_URL is
// not set: the engine's hosted authorization server.
inline constexpr char kDefaultAuthorizationServerUrl[] = "https://login.cloud.camunda.io/oauth/token";

struct OAuthOptions {
  std::string client_id;
  std::string client_secret;
  std::string audience;                  // empty: the gateway host
  std::string authorization_server_url;  // empty: kDefaultAuthorizationServerUrl
  std::string request_timeout;           // raw ZEEBE_AUTH_REQUEST_TIMEOUT (ms); empty: 10 s
  std::string cache_path;                // empty: $HOME/.quillon/credentials
};

struct ClientOptions {
  std::string gateway_address;  // host:port; empty: 127.0.0.1:26500
  bool use_plaintext = false;
  std::string ca_certificate_path;  // empty: the system's trusted certificates
  int64_t keep_alive_ms = 0;        // 0: 45 s
  std::optional<OAuthOptions> oauth;
  std::string user_agent;             // empty: "quillon/<version>"
  int max_message_size = 0;           // bytes; 0: kDefaultMaxMessageSize
  int max_request_size = 0;           // bytes; 0: kDefaultMaxRequestSize
  size_t max_commands_in_flight = 0;  // 0: kDefaultMaxCommandsInFlight
};

// Reads one environment variable; "" when unset.
using EnvLookup = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// Applies ZEEBE_INSECURE_CONNECTION, ZEEBE_CA_CERTIFICATE_PATH, ZEEBE_HOST,
// ZEEBE_PORT, ZEEBE_ADDRESS, ZEEBE_KEEP_ALIVE, the OAuth variables,
// QUILLON_GATEWAY_MAX_MESSAGE_SIZE and QUILLON_GATEWAY_MAX_REQUEST_SIZE.
// Fails only on a ZEEBE_KEEP_ALIVE that is not an unsigned number or a size
// that is not a number of bytes from 1 to 2^31-1; the other checks happen
// when the client is created.
Error ApplyEnvironment(ClientOptions* opts, const EnvLookup& env = ProcessEnv);

// The default audience: the address without its last ":" and what follows.
std::string AudienceFromAddress(const std::string& address);

// Go-style unsigned parse: the error reads `strconv.ParseUint: parsing "x": invalid syntax`
// (or "value out of range" beyond bits).
Result<uint64_t> ParseUint(const std::string& text, int bits);

}  // namespace quillon::zeebe
