// Redis access: the abstract client shared by the single-server and the
// cluster implementation.
//
// Every command returns a typed result that carries the reply and an error.
// A missing key or hash field gives the nil-reply error: message "redis: nil",
// kind kNilKind (test with IsNil). Implementations are safe for concurrent use
// and pool their connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"

namespace quillon::redisdb {

inline constexpr std::string_view kNilKind = "redis.nil";
inline constexpr std::string_view kNilMessage = "redis: nil";
inline Error NilError() { return Error(std::string(kNilMessage), std::string(kNilKind)); }
inline bool IsNil(const Error& err) { return err.Is(kNilKind); }

// Result of a command whose reply is a status text ("OK").
struct StatusCmd {
  std::string val;
  Error err;
  std::pair<std::string, Error> Result() const { return {val, err}; }
};
// Result of a command whose reply is a text (GET, HGET).
struct StringCmd {
  std::string val;
  Error err;
  std::pair<std::string, Error> Result() const { return {val, err}; }
};
// Result of a command whose reply is an integer (DEL, EXISTS, HDEL, HSET).
struct IntCmd {
  int64_t val = 0;
  Error err;
  std::pair<int64_t, Error> Result() const { return {val, err}; }
};
// Result of a command whose reply is a boolean (SETNX, HSETNX, HMSET).
struct BoolCmd {
  bool val = false;
  Error err;
  std::pair<bool, Error> Result() const { return {val, err}; }
};
// HGETALL.
struct StringStringMapCmd {
  std::map<std::string, std::string> val;
  Error err;
  std::pair<std::map<std::string, std::string>, Error> Result() const { return {val, err}; }
};
// HMGET: one entry per field, nullopt for a missing field.
struct SliceCmd {
  std::vector<std::optional<std::string>> val;
  Error err;
  std::pair<std::vector<std::optional<std::string>>, Error> Result() const { return {val, err}; }
};

class Pipeliner;

// The fourteen operations, in slot order.
class Client {
 public:
  virtual ~Client() = default;
  virtual IntCmd Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual StringCmd Get(const Context& ctx, std::string_view key) = 0;
  virtual IntCmd HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual StringCmd HGet(const Context& ctx, std::string_view key, std::string_view field) = 0;
  virtual StringStringMapCmd HGetAll(const Context& ctx, std::string_view key) = 0;
  virtual SliceCmd HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual BoolCmd HMSet(const Context& ctx, std::string_view key,
                        const std::vector<std::pair<std::string, std::string>>& values) = 0;
  virtual IntCmd HSet(const Context& ctx, std::string_view key,
                      const std::vector<std::pair<std::string, std::string>>& values) = 0;
  virtual BoolCmd HSetNX(const Context& ctx, std::string_view key, std::string_view field, std::string_view value) = 0;
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  // expiration_ms 0: no expiry.
  virtual StatusCmd Set(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) = 0;
  virtual BoolCmd SetNX(const Context& ctx, std::string_view key, std::string_view value, int64_t expiration_ms) = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;

  // Closes every connection; later commands fail.
  virtual Error Close() = 0;
};

}  // namespace quillon::redisdb
