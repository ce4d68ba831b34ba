// ClusterClient: the Redis client for a cluster.
//
// The slot map (which master serves which of the 16384 hash slots) is loaded
// with CLUSTER SLOTS from the seed addresses on first use. A command goes to
// the master of its first key's slot (keyless commands to any master), over a
// pool of pool_size connections per node. MOVED and ASK redirections are
// followed up to max_redirects hops; a MOVED updates that slot at once and
// makes the next command reload the whole map. Multi-key commands route by
// their first key; when the keys span slots the server's CROSSSLOT error is
// returned unchanged. A reloaded map drops the pools of nodes it no longer
// lists (their connections close once no command uses them). Every wait and
// every round trip is bounded by the command's context. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/redisdb/cmdable.h"

namespace quillon::redisdb {

namespace internal {
class ConnPool;
}

class ClusterClient : public Cmdable {
 public:
  explicit ClusterClient(Options opts);
  ~ClusterClient() override;

  Cmd Process(const Context& ctx, Args args) override;
  std::vector<Cmd> ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) override;
  Error Close() override;

  // Loads the slot map now.
  Error ReloadSlots(const Context& ctx = Context());

  struct Stats {
    uint64_t moved = 0;    // MOVED redirections followed
    uint64_t asked = 0;    // ASK redirections followed
    uint64_t reloads = 0;  // slot maps loaded
  };
  Stats stats() const;
  // Open connections per node address.
  std::map<std::string, size_t> OpenConnections() const;

 private:
  struct SlotMap {
    std::vector<std::string> masters;
    std::vector<int> owner = std::vector<int>(16384, -1);  // index into masters
  };

  // The current slot map, loaded first when there is none; reloaded when a
  // MOVED marked it stale (by one thread; the others go on with the old one).
  std::shared_ptr<const SlotMap> Slots(const Context& ctx, Error* err);
  Error Reload(const Context& ctx);
  // Reload's steps: the nodes to ask, the map from one's CLUSTER SLOTS
  // reply, and putting the map in place.
  Result<std::vector<std::string>> ReloadCandidates();
  static Result<std::shared_ptr<SlotMap>> ParseSlots(const Reply& reply, const std::string& addr);
  Error InstallSlots(std::shared_ptr<SlotMap> map);
  void PatchSlot(int slot, const std::string& addr);
  std::string AddrFor(const SlotMap& map, int slot);
  std::shared_ptr<internal::ConnPool> PoolFor(const std::string& addr);
  // Sends one command to `addr` and follows redirections.
  Cmd Route(const Context& ctx, const Args& args, std::string addr);
  std::vector<Cmd> RunTxGroup(const Context& ctx, const std::vector<const Args*>& cmds, int slot);

  const Options opts_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<internal::ConnPool>> pools_;  // guarded by mu_
  std::shared_ptr<const SlotMap> slots_;                              // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_

  std::timed_mutex reload_mu_;  // one reload at a time; waited for no longer than the caller's deadline
  // kFresh, kSuspect (a node failed: reload, but not more often than every
  // 100 ms) or kStale (a MOVED proved the map wrong: reload on the next use).
  enum Staleness : int { kFresh = 0, kSuspect = 1, kStale = 2 };
  void MarkStale(Staleness level);
  std::atomic<int> stale_{kFresh};
  std::atomic<int64_t> last_reload_ms_{0};  // steady clock
  std::atomic<uint64_t> next_master_{0};
  std::atomic<uint64_t> moved_{0};
  std::atomic<uint64_t> asked_{0};
  std::atomic<uint64_t> reloads_{0};
};

}  // namespace quillon::redisdb
