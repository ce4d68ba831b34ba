/*
 * Defines Cmdable's typed commands. Each builds its argument list with the shared builders, sends
 * it through the concrete client's virtual Process, which decides the destination, and converts
 * the raw reply into its typed result. Pipeline and TxPipeline wrap ProcessPipeline, with tx false
 * or true, in a Pipeliner that captures this.
 */
#include "lib/redisdb/cmdable.h"

#include "lib/redisdb/internal/commands.h"

namespace quillon::redisdb {

StatusCmd Cmdable::Ping(const Context& ctx) { return ToStatusCmd(Process(ctx, Args{"PING"})); }

IntCmd Cmdable::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return ToIntCmd(Process(ctx, internal::KeysArgs("DEL", keys)));
}

IntCmd Cmdable::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return ToIntCmd(Process(ctx, internal::KeysArgs("EXISTS", keys)));
}

StringCmd Cmdable::Get(const Context& ctx, std::string_view key) {
  return ToStringCmd(Process(ctx, Args{"GET", std::string(key)}));
}

// A DEL, EXISTS, HDEL or HMGET list is sent as given, duplicates included.
IntCmd Cmdable::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return ToIntCmd(Process(ctx, internal::KeyFieldsArgs("HDEL", key, fields)));
}

StringCmd Cmdable::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return ToStringCmd(Process(ctx, Args{"HGET", std::string(key), std::string(field)}));
}

StringStringMapCmd Cmdable::HGetAll(const Context& ctx, std::string_view key) {
  return ToStringStringMapCmd(Process(ctx, Args{"HGETALL", std::string(key)}));
}

SliceCmd Cmdable::HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return ToSliceCmd(Process(ctx, internal::KeyFieldsArgs("HMGET", key, fields)));
}

// Pairs are flattened in order after the key, as field value field value.
BoolCmd Cmdable::HMSet(const Context& ctx, std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  return ToBoolCmd(Process(ctx, internal::KeyPairsArgs("HMSET", key, values)));
}

IntCmd Cmdable::HSet(const Context& ctx, std::string_view key,
                     const std::vector<std::pair<std::string, std::string>>& values) {
  return ToIntCmd(Process(ctx, internal::KeyPairsArgs("HSET", key, values)));
}

BoolCmd Cmdable::HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value) {
  return ToBoolCmd(Process(ctx, Args{"HSETNX", std::string(key), std::string(field), std::string(value)}));
}

// An expiration_ms of 0 or less sends a plain SET that keeps no expiry.
StatusCmd Cmdable::Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
  return ToStatusCmd(Process(ctx, internal::SetArgs(key, value, expiration_ms)));
}

// With no expiry this sends SETNX; with one it sends SET ... PX n NX.
BoolCmd Cmdable::SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
  return ToBoolCmd(Process(ctx, internal::SetNXArgs(key, value, expiration_ms)));
}

std::unique_ptr<Pipeliner> Cmdable::Pipeline() {
  // The lambda keeps a raw this, so the Pipeliner must be flushed while the client still exists.
  return std::make_unique<Pipeliner>(
      [this](const Context& ctx, std::vector<Args> cmds) { return ProcessPipeline(ctx, std::move(cmds), false); });
}

std::unique_ptr<Pipeliner> Cmdable::TxPipeline() {
  return std::make_unique<Pipeliner>(
      [this](const Context& ctx, std::vector<Args> cmds) { return ProcessPipeline(ctx, std::move(cmds), true); });
}

}  // namespace quillon::redisdb
