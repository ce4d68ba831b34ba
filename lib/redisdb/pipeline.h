// Pipelines: commands queued locally and sent to Redis in one batch.
//
// Each queuing method returns a handle to a typed result that Exec fills in.
// Exec sends every queued command at once (a transaction pipeline wraps them
// in MULTI ... EXEC so they run as one unit), fills the handles, clears the
// queue and returns the results in queue order with the first error among
// them. A nil reply counts as that first error, as it does for single
// commands. A pipeline is used by one thread at a time; the client that made
// it may be shared.
//
// In a cluster a plain pipeline is split per node; a transaction pipeline is
// split per hash slot, each part a MULTI/EXEC of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/redisdb/client.h"
#include "lib/redisdb/reply.h"

namespace quillon::redisdb {

class Pipeliner {
 public:
  // Runs a batch and returns one result per command, in order.
  using Executor = std::function<std::vector<Cmd>(const Context& ctx, std::vector<Args> cmds)>;

  explicit Pipeliner(Executor executor);

  std::shared_ptr<IntCmd> Del(const Context& ctx, const std::vector<std::string>& keys);
  std::shared_ptr<IntCmd> Exists(const Context& ctx, const std::vector<std::string>& keys);
  std::shared_ptr<StringCmd> Get(const Context& ctx, std::string_view key);
  std::shared_ptr<IntCmd> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  std::shared_ptr<StringCmd> HGet(const Context& ctx, std::string_view key, std::string_view field);
  std::shared_ptr<StringStringMapCmd> HGetAll(const Context& ctx, std::string_view key);
  std::shared_ptr<SliceCmd> HMGet(const Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  std::shared_ptr<BoolCmd> HMSet(const Context& ctx, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& values);
  std::shared_ptr<IntCmd> HSet(const Context& ctx, std::string_view key,
                               const std::vector<std::pair<std::string, std::string>>& values);
  std::shared_ptr<BoolCmd> HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                                  std::string_view value);
  std::shared_ptr<StatusCmd> Set(const Context& ctx, std::string_view key, std::string_view value,
                                 int64_t expiration_ms);
  std::shared_ptr<BoolCmd> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                 int64_t expiration_ms);
  // Any other command; the handle is filled with the untyped result.
  std::shared_ptr<Cmd> Do(const Context& ctx, Args args);

  // Number of queued commands.
  size_t Len() const { return queue_.size(); }
  // Drops the queued commands without sending them; their handles stay unfilled.
  void Discard() { queue_.clear(); }
  // Sends the queued commands; see the file comment.
  std::pair<std::vector<Cmd>, Error> Exec(const Context& ctx);

 private:
  struct Entry {
    Args args;
    std::function<Error(const Cmd&)> fill;  // stores the typed result, returns its error
  };
  template <class T>
  std::shared_ptr<T> Queue(Args args, T (*convert)(const Cmd&));

  Executor executor_;
  std::vector<Entry> queue_;
};

}  // namespace quillon::redisdb
