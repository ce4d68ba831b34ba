#include "lib/redisdb/redis_client.h"

// Both wrappers only forward: the wrapped clients hold all the state.

namespace quillon::redisdb {

IntCmd RedisClient::Del(const Context& ctx, const std::vector<std::string>& keys) { return Client->Del(ctx, keys); }
IntCmd RedisClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Client->Exists(ctx, keys);
}
StringCmd RedisClient::Get(const Context& ctx, std::string_view key) { return Client->Get(ctx, key); }
IntCmd RedisClient::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HDel(ctx, key, fields);
}
StringCmd RedisClient::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return Client->HGet(ctx, key, field);
}
StringStringMapCmd RedisClient::HGetAll(const Context& ctx, std::string_view key) { return Client->HGetAll(ctx, key); }
SliceCmd RedisClient::HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HMGet(ctx, key, fields);
}
BoolCmd RedisClient::HMSet(const Context& ctx, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HMSet(ctx, key, values);
}
IntCmd RedisClient::HSet(const Context& ctx, std::string_view key,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HSet(ctx, key, values);
}
BoolCmd RedisClient::HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value) {
  return Client->HSetNX(ctx, key, field, value);
}
std::unique_ptr<Pipeliner> RedisClient::Pipeline() { return Client->Pipeline(); }
StatusCmd RedisClient::Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
  return Client->Set(ctx, key, value, expiration_ms);
}
BoolCmd RedisClient::SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
  return Client->SetNX(ctx, key, value, expiration_ms);
}
std::unique_ptr<Pipeliner> RedisClient::TxPipeline() { return Client->TxPipeline(); }
Error RedisClient::Close() { return Client->Close(); }

IntCmd RedisClusterClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return Client->Del(ctx, keys);
}
IntCmd RedisClusterClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Client->Exists(ctx, keys);
}
StringCmd RedisClusterClient::Get(const Context& ctx, std::string_view key) { return Client->Get(ctx, key); }
IntCmd RedisClusterClient::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HDel(ctx, key, fields);
}
StringCmd RedisClusterClient::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return Client->HGet(ctx, key, field);
}
StringStringMapCmd RedisClusterClient::HGetAll(const Context& ctx, std::string_view key) {
  return Client->HGetAll(ctx, key);
}
SliceCmd RedisClusterClient::HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return Client->HMGet(ctx, key, fields);
}
BoolCmd RedisClusterClient::HMSet(const Context& ctx, std::string_view key,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HMSet(ctx, key, values);
}
IntCmd RedisClusterClient::HSet(const Context& ctx, std::string_view key,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  return Client->HSet(ctx, key, values);
}
BoolCmd RedisClusterClient::HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                                   std::string_view value) {
  return Client->HSetNX(ctx, key, field, value);
}
std::unique_ptr<Pipeliner> RedisClusterClient::Pipeline() { return Client->Pipeline(); }
StatusCmd RedisClusterClient::Set(const Context& ctx, std::string_view key, std::string_view value,
                                  int64_t expiration_ms) {
  return Client->Set(ctx, key, value, expiration_ms);
}
BoolCmd RedisClusterClient::SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                  int64_t expiration_ms) {
  return Client->SetNX(ctx, key, value, expiration_ms);
}
std::unique_ptr<Pipeliner> RedisClusterClient::TxPipeline() { return Client->TxPipeline(); }
Error RedisClusterClient::Close() { return Client->Close(); }

}  // namespace quillon::redisdb
