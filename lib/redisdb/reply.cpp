/*
 * Turns the untyped Cmd of one command into the typed results declared in reply.h. Each converter
 * checks in the same order: an error already in cmd.err is passed on unchanged and the reply is
 * ignored, then the reply types the target accepts are read, and any other reply becomes an error
 * naming its type and the command.
 */
#include "lib/redisdb/reply.h"

#include <string>

namespace quillon::redisdb {
namespace {

// Every enumerator returns inside the switch; the fallback covers a value outside the enumeration.
const char* TypeName(Reply::Type t) {
  switch (t) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kStatus:
      return "status";
    case Reply::Type::kString:
      return "string";
    case Reply::Type::kInteger:
      return "integer";
    case Reply::Type::kArray:
      return "array";
    case Reply::Type::kError:
      return "error";
  }
  return "unknown";
}

Error Unexpected(const Cmd& cmd) {
  // The command name is the first argument, or "command" when there are none, so ToIntCmd on a nil
  // reply to GET yields "redis: unexpected nil reply to GET".
  std::string name = cmd.args.empty() ? std::string("command") : cmd.args[0];
  return Error("redis: unexpected " + std::string(TypeName(cmd.val.type)) + " reply to " + name);
}

bool IsText(const Reply& r) { return r.type == Reply::Type::kString || r.type == Reply::Type::kStatus; }

}  // namespace

StatusCmd ToStatusCmd(const Cmd& cmd) {
  StatusCmd out;
  if (cmd.err) {
    out.err = cmd.err;
  } else if (IsText(cmd.val)) {
    out.val = cmd.val.str;
  } else if (cmd.val.type == Reply::Type::kNil) {
    out.err = NilError();
  } else {
    out.err = Unexpected(cmd);
  }
  return out;
}

StringCmd ToStringCmd(const Cmd& cmd) {
  StringCmd out;
  if (cmd.err) {
    out.err = cmd.err;
  } else if (IsText(cmd.val)) {
    out.val = cmd.val.str;
  } else if (cmd.val.type == Reply::Type::kInteger) {
    // Integer replies are rendered in decimal, so 42 becomes "42" and numeric answers can still be
    // read as text.
    out.val = std::to_string(cmd.val.integer);
  } else if (cmd.val.type == Reply::Type::kNil) {
    out.err = NilError();
  } else {
    out.err = Unexpected(cmd);
  }
  return out;
}

IntCmd ToIntCmd(const Cmd& cmd) {
  IntCmd out;
  if (cmd.err) {
    out.err = cmd.err;
  } else if (cmd.val.type == Reply::Type::kInteger) {
    out.val = cmd.val.integer;
  } else {
    out.err = Unexpected(cmd);
  }
  return out;
}

BoolCmd ToBoolCmd(const Cmd& cmd) {
  BoolCmd out;
  if (cmd.err) {
    out.err = cmd.err;
  } else if (cmd.val.type == Reply::Type::kInteger) {
    // Any nonzero integer is true; a status is true only when its text is exactly "OK".
    out.val = cmd.val.integer != 0;
  } else if (cmd.val.type == Reply::Type::kStatus) {
    out.val = cmd.val.str == "OK";
  } else if (cmd.val.type == Reply::Type::kNil) {
    out.val = false;  // SET ... NX that did not set
  } else {
    out.err = Unexpected(cmd);
  }
  return out;
}

StringStringMapCmd ToStringStringMapCmd(const Cmd& cmd) {
  StringStringMapCmd out;
  if (cmd.err) {
    out.err = cmd.err;
    return out;
  }
  const auto& el = cmd.val.elements;
  // An odd element count cannot be split into field/value pairs and is rejected as a whole; a
  // repeated field keeps its last value.
  if (cmd.val.type != Reply::Type::kArray || el.size() % 2 != 0) {
    out.err = Unexpected(cmd);
    return out;
  }
  for (size_t i = 0; i + 1 < el.size(); i += 2) out.val[el[i].str] = el[i + 1].str;
  return out;
}

SliceCmd ToSliceCmd(const Cmd& cmd) {
  SliceCmd out;
  if (cmd.err) {
    out.err = cmd.err;
    return out;
  }
  if (cmd.val.type != Reply::Type::kArray) {
    out.err = Unexpected(cmd);
    return out;
  }
  out.val.reserve(cmd.val.elements.size());
  for (const auto& e : cmd.val.elements) {
    // Elements keep their positions so the result lines up with the fields asked for; integers are
    // rendered in decimal and every other type contributes its str text.
    if (e.type == Reply::Type::kNil) {
      out.val.emplace_back(std::nullopt);
    } else if (e.type == Reply::Type::kInteger) {
      out.val.emplace_back(std::to_string(e.integer));
    } else {
      out.val.emplace_back(e.str);
    }
  }
  return out;
}

}  // namespace quillon::redisdb
