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
// ClusterClient (instantiated in redis_client.cpp only).
template <typename Wrapped>
class ForwardingClient : public redisdb::Client {
 public:
  std::shared_ptr<Wrapped> Client;

  explicit ForwardingClient(std::shared_ptr<Wrapped> client) : Client(std::move(client)) {}

  IntCmd Del(const Context& ctx, const std::vector<std::string>& keys) override;
  IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  StringCmd Get(const Context& ctx, std::string_view key) override;
  IntCmd HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) override;
  StringCmd HGet(const Context& ctx, std::string_view key, std::string_view field) override;
  StringStringMapCmd HGetAll(const Context& ctx, std::string_view key) override;
  SliceCmd HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) override;
  BoolCmd HMSet(const Context& ctx, std::string_view key,
                const std::vector<std::pair<std::string, std::string>>& values) override;
  IntCmd HSet(const Context& ctx, std::string_view key,
              const std::vector<std::pair<std::string, std::string>>& values) override;
  BoolCmd HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value) override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  StatusCmd Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) override;
  BoolCmd SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  Error Close() override;
};

extern template class ForwardingClient<ServerClient>;
extern template class ForwardingClient<ClusterClient>;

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
