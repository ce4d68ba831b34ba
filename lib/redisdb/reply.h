// Untyped Redis replies and command results.
//
// Reply is a decoded RESP2 reply. Cmd is the result of one command before it
// is turned into a typed result (IntCmd, StringCmd, ...): the arguments sent,
// the reply and an error. A server error reply becomes the error with the
// server's text unchanged ("WRONGPASS ...", "CROSSSLOT ..."); a connection
// failure becomes an error such as "dial tcp 127.0.0.1:1: connect: connection
// refused". Plain values, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The arguments of one command, command name first.
using Args = std::vector<std::string>;

struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // status, string or error text
  int64_t integer = 0;
  std::vector<Reply> elements;
};

struct Cmd {
  Args args;
  Reply val;
  Error err;
};

// The error of a closed client or pool.
inline constexpr std::string_view kClosedMessage = "redis: client is closed";
inline Error ClosedError() { return Error(std::string(kClosedMessage)); }

// Typed views of a command result. A nil reply gives NilError() for strings
// and statuses, false for booleans; a reply of an unexpected type gives an
// error naming it.
StatusCmd ToStatusCmd(const Cmd& cmd);
StringCmd ToStringCmd(const Cmd& cmd);
IntCmd ToIntCmd(const Cmd& cmd);
BoolCmd ToBoolCmd(const Cmd& cmd);
StringStringMapCmd ToStringStringMapCmd(const Cmd& cmd);
SliceCmd ToSliceCmd(const Cmd& cmd);

}  // namespace quillon::redisdb
