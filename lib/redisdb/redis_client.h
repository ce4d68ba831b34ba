// RedisClient and RedisClusterClient: the two Client implementations. Each
// owns the Redis client it wraps (the public field Client) and forwards every
// operation to it unchanged. Thread-safe, as the wrapped clients are.
#pragma once

#include <memory>

#include "lib/redisdb/client.h"
#include "lib/redisdb/cluster_client.h"
#include "lib/redisdb/server_client.h"

namespace quillon::redisdb {

namespace internal {

// The forwarding shared by both wrappers; Wrapped is ServerClient or
// ClusterClient.
template <typename Wrapped>
class ForwardingClient : public redisdb::Client {
 public:
  std::shared_ptr<Wrapped> Client;

  explicit ForwardingClient(std::shared_ptr<Wrapped> client) : Client(std::move(client)) {}

  Cmd Process(const Context& ctx, Args args) override { return Client->Process(ctx, std::move(args)); }
  std::vector<Cmd> ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) override {
    return Client->ProcessPipeline(ctx, std::move(cmds), tx);
  }
  Error Close() override { return Client->Close(); }
};

}  // namespace internal

// One server.
class RedisClient final : public internal::ForwardingClient<ServerClient> {
 public:
  using ForwardingClient::ForwardingClient;
};

// A cluster: each command goes to the node that serves its key.
class RedisClusterClient final : public internal::ForwardingClient<ClusterClient> {
 public:
  using ForwardingClient::ForwardingClient;
};

}  // namespace quillon::redisdb
