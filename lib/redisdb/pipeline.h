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
#include "lib/redisdb/commands.h"
#include "lib/redisdb/reply.h"

namespace quillon::redisdb {

class Pipeliner : public Commands<Pipeliner, std::shared_ptr> {
 public:
  // Runs a batch and returns one result per command, in order.
  using Executor = std::function<std::vector<Cmd>(const Context& ctx, std::vector<Args> cmds)>;

  explicit Pipeliner(Executor executor);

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
  friend class Commands<Pipeliner, std::shared_ptr>;
  template <class T>
  std::shared_ptr<T> Issue(const Context&, Args args, T (*convert)(const Cmd&)) {
    auto handle = std::make_shared<T>();
    queue_.push_back(Entry{std::move(args), [handle, convert](const Cmd& c) {
                             *handle = convert(c);
                             return handle->err;
                           }});
    return handle;
  }

  Executor executor_;
  std::vector<Entry> queue_;
};

}  // namespace quillon::redisdb
