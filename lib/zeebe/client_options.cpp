/*
 * Folds the ZEEBE_* and QUILLON_GATEWAY_* variables into ClientOptions, with a Go-compatible
 * unsigned parser for the numeric ones. Each rejected value returns at once, so options set by
 * earlier variables stay applied.
 */
#include "lib/zeebe/client_options.h"

#include <cstdlib>
#include <limits>

namespace quillon::zeebe {

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both give "", and callers skip both.
  return v == nullptr ? std::string() : std::string(v);
}

Result<uint64_t> ParseUint(const std::string& text, int bits) {
  auto fail = [&](const char* why) {
    return Error(std::string("strconv.ParseUint: parsing \"") + text + "\": " + why);
  };
  if (text.empty()) return fail("invalid syntax");
  // This is the largest value that fits in bits; 64 or more uses the full uint64_t range instead
  // of shifting by 64.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d exceeds max exactly when v > (max-d)/10. With bits 8 (max 255), "255" ends with 25
    // against 25 and is kept, while "256" gives 25 against 24 and fails. Scanning goes on, so a
    // later non-digit still reports invalid syntax.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  return v;
}

std::string AudienceFromAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

Error ApplyEnvironment(ClientOptions* opts, const EnvLookup& env) {
  // Any non-empty value other than "true" turns plaintext off.
  if (std::string v = env("ZEEBE_INSECURE_CONNECTION"); !v.empty()) opts->use_plaintext = v == "true";
  if (std::string v = env("ZEEBE_CA_CERTIFICATE_PATH"); !v.empty()) opts->ca_certificate_path = v;

  std::string host = env("ZEEBE_HOST");
  std::string port = env("ZEEBE_PORT");
  if (!host.empty() || !port.empty()) {
    if (host.empty()) host = kDefaultAddressHost;
    if (port.empty()) port = kDefaultAddressPort;
    opts->gateway_address = host + ":" + port;
  } else if (std::string v = env("ZEEBE_ADDRESS"); !v.empty()) {
    opts->gateway_address = v;
  }

  if (std::string v = env("ZEEBE_KEEP_ALIVE"); !v.empty()) {
    auto ms = ParseUint(v, 32);
    if (!ms.ok()) return Wrap("keep alive must be expressed as positive number of milliseconds", ms.error());
    opts->keep_alive_ms = static_cast<int64_t>(*ms);
  }

  if (std::string v = env("QUILLON_GATEWAY_MAX_MESSAGE_SIZE"); !v.empty()) {
    auto bytes = ParseUint(v, 31);
    // The 31-bit parse caps the value at 2147483647 so it fits the int field; zero is refused too.
    if (!bytes.ok() || *bytes == 0) {
      return Error("QUILLON_GATEWAY_MAX_MESSAGE_SIZE must be a number of bytes from 1 to 2147483647, got \"" + v +
                   "\"");
    }
    opts->max_message_size = static_cast<int>(*bytes);
  }
  if (std::string v = env("QUILLON_GATEWAY_MAX_REQUEST_SIZE"); !v.empty()) {
    auto bytes = ParseUint(v, 31);
    if (!bytes.ok() || *bytes == 0) {
      return Error("QUILLON_GATEWAY_MAX_REQUEST_SIZE must be a number of bytes from 1 to 2147483647, got \"" + v +
                   "\"");
    }
    opts->max_request_size = static_cast<int>(*bytes);
  }

  std::string id = env("ZEEBE_CLIENT_ID");
  std::string secret = env("ZEEBE_CLIENT_SECRET");
  // Either credential alone turns OAuth on; the other fields are copied raw and checked when the
  // client is created.
  if (!id.empty() || !secret.empty()) {
    OAuthOptions o;
    o.client_id = std::move(id);
    o.client_secret = std::move(secret);
    o.audience = env("ZEEBE_TOKEN_AUDIENCE");
    o.authorization_server_url = env("ZEEBE_AUTHORIZATION_SERVER_URL");
    o.request_timeout = env("ZEEBE_AUTH_REQUEST_TIMEOUT");
    o.cache_path = env("ZEEBE_CLIENT_CONFIG_PATH");
    opts->oauth = std::move(o);
  }
  return Error();
}

}  // namespace quillon::zeebe
