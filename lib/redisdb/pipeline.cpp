/*
 * Queues commands locally, each with a callback that fills the caller's result handle, and sends
 * the whole queue through the injected executor on Exec. Exec returns the executor's results in
 * queue order together with the first error the callbacks report.
 */
#include "lib/redisdb/pipeline.h"

namespace quillon::redisdb {

Pipeliner::Pipeliner(Executor executor) : executor_(std::move(executor)) {}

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
  // The queue is emptied before sending, so the next commands start a new batch whatever Exec
  // returns.
  entries.swap(queue_);
  if (entries.empty()) return {};
  std::vector<Args> cmds;
  cmds.reserve(entries.size());
  for (auto& e : entries) cmds.push_back(e.args);
  std::vector<Cmd> results = executor_(ctx, std::move(cmds));
  Error first;
  // Both sizes bound the loop, so a shorter result vector leaves the later handles unfilled.
  for (size_t i = 0; i < entries.size() && i < results.size(); ++i) {
    // The typed error: a nil GET counts, a SET NX that did not set does not.
    Error err = entries[i].fill(results[i]);
    if (err && !first) first = err;
  }
  return {std::move(results), first};
}

}  // namespace quillon::redisdb
