// Argument lists of the commands that Client offers; shared by the direct
// commands and the pipelines so both send exactly the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/redisdb/reply.h"

namespace quillon::redisdb::internal {

// Builds NAME key1 key2 ...; an empty list leaves only the name, which the cluster routes as
// keyless.
inline Args KeysArgs(std::string_view name, const std::vector<std::string>& keys) {
  Args a;
  a.reserve(keys.size() + 1);
  a.emplace_back(name);
  a.insert(a.end(), keys.begin(), keys.end());
  return a;
}

// The reserve counts the name and the key on top of the fields.
inline Args KeyFieldsArgs(std::string_view name, std::string_view key, const std::vector<std::string>& fields) {
  Args a;
  a.reserve(fields.size() + 2);
  a.emplace_back(name);
  a.emplace_back(key);
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}

// Pairs are flattened in order: key h with {("a","1"),("b","2")} gives HSET h a 1 b 2.
inline Args KeyPairsArgs(std::string_view name, std::string_view key,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  Args a;
  a.reserve(values.size() * 2 + 2);
  a.emplace_back(name);
  a.emplace_back(key);
  for (const auto& [field, value] : values) {
    a.push_back(field);
    a.push_back(value);
  }
  return a;
}

// The expiry is sent in milliseconds: 1500 gives SET k v PX 1500, while 0 or less sends no expiry.
inline Args SetArgs(std::string_view key, std::string_view value, int64_t expiration_ms) {
  Args a{"SET", std::string(key), std::string(value)};
  if (expiration_ms > 0) {
    a.emplace_back("PX");
    a.push_back(std::to_string(expiration_ms));
  }
  return a;
}

// SETNX takes no expiry, so when there is one the equivalent SET ... PX n NX is sent.
inline Args SetNXArgs(std::string_view key, std::string_view value, int64_t expiration_ms) {
  if (expiration_ms <= 0) return Args{"SETNX", std::string(key), std::string(value)};
  return Args{"SET", std::string(key), std::string(value), "PX", std::to_string(expiration_ms), "NX"};
}

}  // namespace quillon::redisdb::internal
