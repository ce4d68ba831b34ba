// The typed Redis commands, listed once for every caller that issues them:
// a client runs each at once (Client), a pipeline queues it (Pipeliner).
// Derived supplies
//   template <class T> R<T> Issue(const Context&, Args, T (*convert)(const Cmd&));
// and R is the result of one command: the typed result itself (Now) or a
// handle to it filled in later (std::shared_ptr).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/redisdb/internal/commands.h"
#include "lib/redisdb/reply.h"

namespace quillon::redisdb {

template <class T>
using Now = T;

template <class Derived, template <class> class R>
class Commands {
 public:
  R<IntCmd> Del(const Context& ctx, const std::vector<std::string>& keys) {
    return Run(ctx, internal::KeysArgs("DEL", keys), &ToIntCmd);
  }
  R<IntCmd> Exists(const Context& ctx, const std::vector<std::string>& keys) {
    return Run(ctx, internal::KeysArgs("EXISTS", keys), &ToIntCmd);
  }
  R<StringCmd> Get(const Context& ctx, std::string_view key) {
    return Run(ctx, Args{"GET", std::string(key)}, &ToStringCmd);
  }
  R<IntCmd> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
    return Run(ctx, internal::KeyFieldsArgs("HDEL", key, fields), &ToIntCmd);
  }
  R<StringCmd> HGet(const Context& ctx, std::string_view key, std::string_view field) {
    return Run(ctx, Args{"HGET", std::string(key), std::string(field)}, &ToStringCmd);
  }
  R<StringStringMapCmd> HGetAll(const Context& ctx, std::string_view key) {
    return Run(ctx, Args{"HGETALL", std::string(key)}, &ToStringStringMapCmd);
  }
  // One entry per field, nullopt for a missing field.
  R<SliceCmd> HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
    return Run(ctx, internal::KeyFieldsArgs("HMGET", key, fields), &ToSliceCmd);
  }
  R<BoolCmd> HMSet(const Context& ctx, std::string_view key,
                   const std::vector<std::pair<std::string, std::string>>& values) {
    return Run(ctx, internal::KeyPairsArgs("HMSET", key, values), &ToBoolCmd);
  }
  R<IntCmd> HSet(const Context& ctx, std::string_view key,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    return Run(ctx, internal::KeyPairsArgs("HSET", key, values), &ToIntCmd);
  }
  R<BoolCmd> HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value) {
    return Run(ctx, Args{"HSETNX", std::string(key), std::string(field), std::string(value)}, &ToBoolCmd);
  }
  // expiration_ms > 0 sets an expiry; 0 or less: none.
  R<StatusCmd> Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
    return Run(ctx, internal::SetArgs(key, value, expiration_ms), &ToStatusCmd);
  }
  R<BoolCmd> SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) {
    return Run(ctx, internal::SetNXArgs(key, value, expiration_ms), &ToBoolCmd);
  }

 private:
  template <class T>
  R<T> Run(const Context& ctx, Args args, T (*convert)(const Cmd&)) {
    return static_cast<Derived&>(*this).Issue(ctx, std::move(args), convert);
  }
};

}  // namespace quillon::redisdb
