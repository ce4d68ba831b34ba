#include "lib/redisdb/pipeline.h"

#include "lib/redisdb/internal/commands.h"

namespace quillon::redisdb {

Pipeliner::Pipeliner(Executor executor) : executor_(std::move(executor)) {}

template <class T>
std::shared_ptr<T> Pipeliner::Queue(Args args, T (*convert)(const Cmd&)) {
  auto handle = std::make_shared<T>();
  queue_.push_back(Entry{std::move(args), [handle, convert](const Cmd& c) {
                           *handle = convert(c);
                           return handle->err;
                         }});
  return handle;
}

std::shared_ptr<IntCmd> Pipeliner::Del(const Context&, const std::vector<std::string>& keys) {
  return Queue(internal::KeysArgs("DEL", keys), &ToIntCmd);
}
std::shared_ptr<IntCmd> Pipeliner::Exists(const Context&, const std::vector<std::string>& keys) {
  return Queue(internal::KeysArgs("EXISTS", keys), &ToIntCmd);
}
std::shared_ptr<StringCmd> Pipeliner::Get(const Context&, std::string_view key) {
  return Queue(Args{"GET", std::string(key)}, &ToStringCmd);
}
std::shared_ptr<IntCmd> Pipeliner::HDel(const Context&, std::string_view key, const std::vector<std::string>& fields) {
  return Queue(internal::KeyFieldsArgs("HDEL", key, fields), &ToIntCmd);
}
std::shared_ptr<StringCmd> Pipeliner::HGet(const Context&, std::string_view key, std::string_view field) {
  return Queue(Args{"HGET", std::string(key), std::string(field)}, &ToStringCmd);
}
std::shared_ptr<StringStringMapCmd> Pipeliner::HGetAll(const Context&, std::string_view key) {
  return Queue(Args{"HGETALL", std::string(key)}, &ToStringStringMapCmd);
}
std::shared_ptr<SliceCmd> Pipeliner::HMGet(const Context&, std::string_view key,
                                           const std::vector<std::string>& fields) {
  return Queue(internal::KeyFieldsArgs("HMGET", key, fields), &ToSliceCmd);
}
std::shared_ptr<BoolCmd> Pipeliner::HMSet(const Context&, std::string_view key,
                                          const std::vector<std::pair<std::string, std::string>>& values) {
  return Queue(internal::KeyPairsArgs("HMSET", key, values), &ToBoolCmd);
}
std::shared_ptr<IntCmd> Pipeliner::HSet(const Context&, std::string_view key,
                                        const std::vector<std::pair<std::string, std::string>>& values) {
  return Queue(internal::KeyPairsArgs("HSET", key, values), &ToIntCmd);
}
std::shared_ptr<BoolCmd> Pipeliner::HSetNX(const Context&, std::string_view key, std::string_view field,
                                           std::string_view value) {
  return Queue(Args{"HSETNX", std::string(key), std::string(field), std::string(value)}, &ToBoolCmd);
}
std::shared_ptr<StatusCmd> Pipeliner::Set(const Context&, std::string_view key, std::string_view value,
                                          int64_t expiration_ms) {
  return Queue(internal::SetArgs(key, value, expiration_ms), &ToStatusCmd);
}
std::shared_ptr<BoolCmd> Pipeliner::SetNX(const Context&, std::string_view key, std::string_view value,
                                          int64_t expiration_ms) {
  return Queue(internal::SetNXArgs(key, value, expiration_ms), &ToBoolCmd);
}

std::shared_ptr<Cmd> Pipeliner::Do(const Context&, Args args) {
  auto handle = std::make_shared<Cmd>();
  queue_.push_back(Entry{std::move(args), [handle](const Cmd& c) {
                           *handle = c;
                           if (c.err) return c.err;
                           return c.val.type == Reply::Type::kNil ? NilError() : Error();
                         }});
  return handle;
}

std::pair<std::vector<Cmd>, Error> Pipeliner::Exec(const Context& ctx) {
  std::vector<Entry> entries;
  entries.swap(queue_);
  if (entries.empty()) return {};
  std::vector<Args> cmds;
  cmds.reserve(entries.size());
  for (auto& e : entries) cmds.push_back(e.args);
  std::vector<Cmd> results = executor_(ctx, std::move(cmds));
  Error first;
  for (size_t i = 0; i < entries.size() && i < results.size(); ++i) {
    // The typed error: a nil GET counts, a SET NX that did not set does not.
    Error err = entries[i].fill(results[i]);
    if (err && !first) first = err;
  }
  return {std::move(results), first};
}

}  // namespace quillon::redisdb
