// ServerClient: the Redis client for one server.
//
// Commands go to the first address of Options::addrs over a pool of up to
// pool_size connections (database 0, AUTH when a password is set). Creating
// the client opens no connection. A broken connection is dropped and the next
// command dials again, so the client recovers by itself once the server is
// back. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "lib/redisdb/cmdable.h"

namespace quillon::redisdb {

namespace internal {
class ConnPool;
}

class ServerClient : public Cmdable {
 public:
  // An empty address list gives a client whose every command fails with an
  // error saying so.
  explicit ServerClient(Options opts);
  ~ServerClient() override;

  Cmd Process(const Context& ctx, Args args) override;
  std::vector<Cmd> ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) override;
  Error Close() override;

  // Connections open now (idle or in use).
  size_t OpenConnections() const;

 private:
  const Options opts_;
  std::shared_ptr<internal::ConnPool> pool_;  // null without an address
  std::atomic<bool> closed_{false};
};

}  // namespace quillon::redisdb
