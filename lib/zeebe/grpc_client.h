// The gateway client over gRPC.
//
// NewClient opens a channel to the gateway without waiting for it: a gateway
// that does not answer makes later calls fail, not the creation. Transport:
// plaintext, or TLS 1.2+ checked against the named CA file or the system's
// trusted certificates. Keep-alive pings every keep_alive_ms (45 s by
// default), user-agent "quillon/<version>". With OAuth options every call
// carries "authorization: <type> <token>" and a call answered UNAUTHENTICATED
// is repeated once with a fresh token.
//
// Failed calls give errors of the form "rpc error: code = <Code> desc = <text>"
// with the status name (e.g. "NOT_FOUND") as the error's kind. Commands time
// out after kCommandTimeout or at their context's deadline, whichever comes
// first, and end when their context is stopped ("context canceled").
// Responses up to opts.max_message_size bytes are accepted. Thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "lib/common/error.h"
#include "lib/zeebe/client.h"
#include "lib/zeebe/client_options.h"

namespace quillon::zeebe {

inline constexpr std::chrono::seconds kCommandTimeout{30};
// The activation call may last the long-poll time plus this.
inline constexpr std::chrono::seconds kActivateTimeoutOffset{10};

// Errors: "expected to find CA certificate but no such file at '<path>': file not found",
// and the OAuth set-up errors of OAuthProvider::New.
Result<std::shared_ptr<Client>> NewClient(ClientOptions opts);

// The errors NewClient would return for opts, found without making a
// channel: the CA file and the OAuth settings.
Error CheckClientOptions(const ClientOptions& opts);

}  // namespace quillon::zeebe
