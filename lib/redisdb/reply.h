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
#include <string>
#include <vector>

#include "lib/common/error.h"
#include "lib/redisdb/client.h"

namespace quillon::redisdb {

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
