// Module start-up for the workflow engine client.
//
// NewZeebe builds the Client from opts (address and plaintext switch, as the
// service's configuration gives them) and the ZEEBE_* environment variables, without waiting for the gateway to be
// reachable. The clean-up closes the client and logs "zb close error: ..." if that fails. From the first call on,
// gRPC's own log lines go through the service's logger (errors at warning level, the rest at debug level).
#pragma once

#include <functional>
#include <memory>

#include "lib/common/error.h"
#include "lib/zeebe/client.h"
#include "lib/zeebe/client_options.h"

namespace quillon::zeebe {

Error NewZeebe(ClientOptions opts, std::shared_ptr<Client>* client, std::function<void()>* cleanup);

}  // namespace quillon::zeebe
