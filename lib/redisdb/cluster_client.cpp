/*
 * Routes commands across a Redis cluster with a cached slot map that is shared under mu_. Process
 * and ProcessPipeline get the map from Slots, which loads it on first use and reloads it when
 * stale_ asks for that. AddrFor then picks the node for the command's slot, PoolFor hands out that
 * node's pool, and Route sends the command, following MOVED and ASK and retrying TRYAGAIN and
 * CLUSTERDOWN. A MOVED patches its one slot at once through PatchSlot and marks the map stale, so
 * a later Slots call reloads it; reload_mu_ allows one reload at a time. Close takes the pools and
 * the map away, and from then on every path returns the closed error.
 */
#include "lib/redisdb/cluster_client.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "lib/redisdb/internal/conn.h"
#include "lib/redisdb/slot.h"

namespace quillon::redisdb {
namespace {

// A shorter s compares unequal to the prefix, so there is no out-of-range read.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Slot of a command's first key; -1 for commands without keys.
int CommandSlot(const Args& args) {
  // A lone word such as "PING" has no key, so it gets no slot and goes to any master.
  if (args.size() < 2) return -1;
  // Commands on this list go to any master even when they take arguments; names are matched
  // regardless of case.
  static const char* const kKeyless[] = {
      "PING",     "ECHO",      "INFO",  "CLUSTER", "CONFIG", "DBSIZE",   "FLUSHALL", "FLUSHDB", "TIME",    "COMMAND",
      "CLIENT",   "AUTH",      "HELLO", "SELECT",  "SCRIPT", "DEBUG",    "MULTI",    "EXEC",    "DISCARD", "ASKING",
      "READONLY", "READWRITE", "WAIT",  "SAVE",    "BGSAVE", "LASTSAVE", "SLOWLOG",  "MEMORY",  "LATENCY", "ACL"};
  for (const char* name : kKeyless) {
    if (strcasecmp(args[0].c_str(), name) == 0) return -1;
  }
  // Scripts and functions give their key count in args[2] and their first key in args[3]: "EVAL
  // script 1 user:7" routes by "user:7", while a count of "0" means no key.
  if (strcasecmp(args[0].c_str(), "EVAL") == 0 || strcasecmp(args[0].c_str(), "EVALSHA") == 0 ||
      strcasecmp(args[0].c_str(), "FCALL") == 0) {
    if (args.size() > 3 && args[2] != "0") return KeySlot(args[3]);
    return -1;
  }
  // Every other command routes by its second word, which is taken as its first key.
  return KeySlot(args[1]);
}

// A parsed redirection: ask tells ASK apart from MOVED, and slot and addr name the target.
struct Redirect {
  bool ask = false;
  int slot = -1;
  std::string addr;
};

// Parses "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381". A node that
// does not know its own address reports ":6381"; it then lives on the host
// that sent the redirection.
bool ParseRedirect(const Error& err, const std::string& from, Redirect* out) {
  // No error, or a transport error, is never a redirection; only the text of a server reply is
  // parsed.
  if (!err || err.Is(internal::kIoKind)) return false;
  const std::string& msg = err.message();
  size_t pos;
  if (StartsWith(msg, "MOVED ")) {
    out->ask = false;
    pos = 6;
  } else if (StartsWith(msg, "ASK ")) {
    out->ask = true;
    pos = 4;
  } else {
    return false;
  }
  auto space = msg.find(' ', pos);
  if (space == std::string::npos) return false;
  out->slot = std::atoi(msg.c_str() + pos);
  out->addr = msg.substr(space + 1);
  if (!out->addr.empty() && out->addr[0] == ':') {
    out->addr = from.substr(0, from.rfind(':')) + out->addr;
  }
  // A slot outside 0..kSlotCount-1 or an empty address makes the reply count as an ordinary error.
  return out->slot >= 0 && out->slot < kSlotCount && !out->addr.empty();
}

// These are the replies that Route waits on and then resends.
bool IsRetryableClusterError(const Error& err) {
  if (!err || err.Is(internal::kIoKind)) return false;
  return StartsWith(err.message(), "TRYAGAIN") || StartsWith(err.message(), "CLUSTERDOWN");
}

// Uses the steady clock, so the reload spacing is not disturbed when the wall clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reloads of a map that is known but stale are spaced out, so that a node
// that stays down does not cost a CLUSTER SLOTS per command.
constexpr int64_t kStaleReloadIntervalMs = 100;

// The result carries the command's arguments and the error, with no reply.
Cmd Failed(const Args& args, Error err) {
  Cmd c;
  c.args = args;
  c.err = std::move(err);
  return c;
}

}  // namespace

ClusterClient::ClusterClient(Options opts) : opts_(std::move(opts)) {}

// Closes a client its owner did not close. Close() fails only with "client
// is closed", that is when the owner closed it before: nothing to report.
ClusterClient::~ClusterClient() { static_cast<void>(Close()); }

// A pool is created the first time an address is used and is kept under mu_; after Close, nullptr
// tells the caller to fail with the closed error.
std::shared_ptr<internal::ConnPool> ClusterClient::PoolFor(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return nullptr;
  auto& pool = pools_[addr];
  if (!pool) pool = internal::ConnPool::New(addr, opts_);
  return pool;
}

// Asks each candidate in turn and installs the first map that parses. A node's error moves on to
// the next candidate, unless the context has ended, in which case that error is returned at once.
Error ClusterClient::Reload(const Context& ctx) {
  Result<std::vector<std::string>> candidates = ReloadCandidates();
  if (!candidates) return candidates.error();
  Error last;
  for (const auto& addr : *candidates) {
    auto pool = PoolFor(addr);
    if (!pool) return ClosedError();
    Cmd reply = internal::RunOne(ctx, *pool, Args{"CLUSTER", "SLOTS"});
    if (reply.err && ctx.Done()) return reply.err;
    if (reply.err) {
      last = reply.err;
      continue;
    }
    Result<std::shared_ptr<SlotMap>> map = ParseSlots(reply.val, addr);
    if (!map) {
      last = map.error();
      continue;
    }
    return InstallSlots(std::move(*map));
  }
  // Every candidate failed. The time is still stamped, so that a kSuspect map is not retried again
  // within the 100 ms interval.
  last_reload_ms_.store(NowMs(), std::memory_order_relaxed);
  return last;
}

// The known masters first, then the seeds not among them.
Result<std::vector<std::string>> ClusterClient::ReloadCandidates() {
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    if (slots_) candidates = slots_->masters;
  }
  // Seeds are compared as plain strings, so two spellings of the same node both stay in the list.
  for (const auto& seed : opts_.addrs) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
  }
  if (candidates.empty()) return Error("redis: cluster has no seed address configured");
  return candidates;
}

// Each range reads as [lo, hi, [host, port, ...], ...], and only element 2, the master, is used.
// Masters get indexes in first-seen order. Entries that are too short are skipped, and slots no
// range covers keep the owner -1.
Result<std::shared_ptr<ClusterClient::SlotMap>> ClusterClient::ParseSlots(const Reply& reply, const std::string& addr) {
  if (reply.type != Reply::Type::kArray) return Error("redis: unexpected reply to CLUSTER SLOTS from " + addr);
  const std::string host = addr.substr(0, addr.rfind(':'));
  auto map = std::make_shared<SlotMap>();
  for (const auto& range : reply.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const auto& node = range.elements[2];
    std::string node_host = node.elements[0].str;
    // An empty or "?" host means the node does not know its own address, so the host of the node
    // that answered is used.
    if (node_host.empty() || node_host == "?") node_host = host;
    // IPv6 hosts are put in brackets to match the "[v6]:port" form: "::1" with port 7000 gives
    // "[::1]:7000".
    if (node_host.find(':') != std::string::npos) node_host = "[" + node_host + "]";
    std::string node_addr = node_host + ":" + std::to_string(node.elements[1].integer);
    auto it = std::find(map->masters.begin(), map->masters.end(), node_addr);
    // The index is taken before push_back, so a new master gets the old size, which is its
    // position after the push.
    int index = static_cast<int>(it - map->masters.begin());
    if (it == map->masters.end()) map->masters.push_back(node_addr);
    // The bounds are clamped to 0..kSlotCount-1: a range [0, 5460] sets owner[0] through
    // owner[5460] to this master's index.
    const int lo = static_cast<int>(std::max<int64_t>(0, range.elements[0].integer));
    const int hi = static_cast<int>(std::min<int64_t>(kSlotCount - 1, range.elements[1].integer));
    for (int s = lo; s <= hi; ++s) map->owner[s] = index;
  }
  // A reply with no usable range is an error, so Reload goes on to the next candidate.
  if (map->masters.empty()) return Error("redis: cluster at " + addr + " serves no slots");
  return map;
}

// Dropped pools are moved out under mu_ and their references are released only after the lock is
// let go.
Error ClusterClient::InstallSlots(std::shared_ptr<SlotMap> map) {
  // Pools of nodes the map no longer lists are dropped here; they close once
  // the commands still using them give their connections back.
  std::vector<std::shared_ptr<internal::ConnPool>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    for (auto it = pools_.begin(); it != pools_.end();) {
      if (std::find(map->masters.begin(), map->masters.end(), it->first) == map->masters.end()) {
        dropped.push_back(std::move(it->second));
        it = pools_.erase(it);
      } else {
        ++it;
      }
    }
    slots_ = std::move(map);
  }
  dropped.clear();
  // A new map resets the level to kFresh, counts the reload and stamps its time, which Slots
  // compares with the 100 ms interval.
  stale_.store(kFresh, std::memory_order_release);
  reloads_.fetch_add(1, std::memory_order_relaxed);
  last_reload_ms_.store(NowMs(), std::memory_order_relaxed);
  return Error();
}

namespace {
// Takes the reload lock, waiting no longer than the context's deadline.
bool LockReload(std::unique_lock<std::timed_mutex>& lock, const Context& ctx) {
  // With a deadline, the lock is tried until that deadline; without one, the caller blocks until
  // the running reload ends.
  if (auto deadline = ctx.Deadline()) return lock.try_lock_until(*deadline);
  lock.lock();
  return true;
}
}  // namespace

// Reloads even a fresh map, after waiting for any reload that is already running.
Error ClusterClient::ReloadSlots(const Context& ctx) {
  std::unique_lock<std::timed_mutex> reload(reload_mu_, std::defer_lock);
  if (!LockReload(reload, ctx)) return ctx.Err();
  return Reload(ctx);
}

// mu_ is held only to copy the pointer, never during network work.
std::shared_ptr<const ClusterClient::SlotMap> ClusterClient::Slots(const Context& ctx, Error* err) {
  std::shared_ptr<const SlotMap> map;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      *err = ClosedError();
      return nullptr;
    }
    map = slots_;
  }
  // First use: one thread loads the map while the others wait on reload_mu_ up to their deadline,
  // then find it loaded.
  if (!map) {
    std::unique_lock<std::timed_mutex> reload(reload_mu_, std::defer_lock);
    if (!LockReload(reload, ctx)) {
      *err = ctx.Err();
      // The lock timed out but the context reports no error yet, so a deadline error is made here;
      // the caller never gets a null map with no error.
      if (!*err) *err = Error("context deadline exceeded", std::string(kDeadlineExceededKind));
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      map = slots_;  // another thread may have loaded it meanwhile
    }
    if (!map) {
      if (Error e = Reload(ctx)) {
        *err = e;
        return nullptr;
      }
      std::lock_guard<std::mutex> lock(mu_);
      return slots_;
    }
    return map;
  }
  // kStale reloads at once; kSuspect reloads only when the last reload is at least 100 ms old.
  // With a reload at t=0, a kSuspect map is not reloaded at t=50 but is at t=120.
  const int stale = stale_.load(std::memory_order_acquire);
  if (stale == kStale ||
      (stale == kSuspect && NowMs() - last_reload_ms_.load(std::memory_order_relaxed) >= kStaleReloadIntervalMs)) {
    // A thread that finds a reload running goes on with the map it holds instead of waiting. The
    // level is checked again so a reload that just finished is not repeated, and a failed reload
    // leaves the old map in use.
    std::unique_lock<std::timed_mutex> reload(reload_mu_, std::try_to_lock);
    if (reload.owns_lock() && stale_.load(std::memory_order_acquire) != kFresh && !Reload(ctx)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (slots_) map = slots_;
    }
  }
  return map;
}

// Only raises the level, so a concurrent kSuspect never lowers kStale; a failed
// compare_exchange_weak reloads current, and the loop ends once current is at least level.
void ClusterClient::MarkStale(Staleness level) {
  int current = stale_.load(std::memory_order_relaxed);
  while (current < level && !stale_.compare_exchange_weak(current, level, std::memory_order_acq_rel)) {
  }
}

// Copy on write: callers that hold the old map keep it unchanged, and the copy points this one
// slot at addr, adding addr as a master if it is new.
void ClusterClient::PatchSlot(int slot, const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slots_) return;
  auto map = std::make_shared<SlotMap>(*slots_);
  auto it = std::find(map->masters.begin(), map->masters.end(), addr);
  int index = static_cast<int>(it - map->masters.begin());
  if (it == map->masters.end()) map->masters.push_back(addr);
  map->owner[slot] = index;
  slots_ = std::move(map);
}

// A slot with no owner returns "" and marks the map kSuspect.
std::string ClusterClient::AddrFor(const SlotMap& map, int slot) {
  if (slot >= 0) {
    int index = map.owner[slot];
    if (index >= 0) return map.masters[index];
    MarkStale(kSuspect);
    return {};
  }
  // Keyless commands rotate over the masters: with 3 masters, n = 0, 1, 2, 3 picks 0, 1, 2, 0. The
  // list is never empty, because ParseSlots rejects an empty one and PatchSlot only adds to it.
  const uint64_t n = next_master_.fetch_add(1, std::memory_order_relaxed);
  return map.masters[n % map.masters.size()];
}

// Makes at most max_redirects + 1 sends. An ASK leaves the map alone and sets the asking flag for
// the next send only.
Cmd ClusterClient::Route(const Context& ctx, const Args& args, std::string addr) {
  bool asking = false;
  Cmd last;
  for (int hop = 0; hop <= opts_.max_redirects; ++hop) {
    auto pool = PoolFor(addr);
    if (!pool) return Failed(args, ClosedError());
    last = internal::RunOne(ctx, *pool, args, asking);
    asking = false;
    if (!last.err) return last;

    Redirect redirect;
    if (ParseRedirect(last.err, addr, &redirect)) {
      if (redirect.ask) {
        asked_.fetch_add(1, std::memory_order_relaxed);
        asking = true;
      } else {
        moved_.fetch_add(1, std::memory_order_relaxed);
        PatchSlot(redirect.slot, redirect.addr);
        MarkStale(kStale);
      }
      addr = redirect.addr;
      continue;
    }
    // Pauses of 10, 20, 30 ms and so on, growing with hop; the last hop gets no retry.
    if (IsRetryableClusterError(last.err) && hop < opts_.max_redirects) {
      // A slot in migration or a cluster that is reconfiguring: give it a
      // moment, unless the caller has no time for that.
      MarkStale(kSuspect);
      const auto pause = std::chrono::milliseconds(10 * (hop + 1));
      // If the remaining time is no longer than the pause, the error is returned at once.
      if (auto left = ctx.Remaining(); left && *left <= pause) return last;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      // The predicate is always false, so the wait ends only on the timeout or when the context's
      // stop token fires.
      cv.wait_for(lock, ctx.StopToken(), pause, [] { return false; });
      if (ctx.Done()) return Failed(args, ctx.Err());
      continue;
    }
    // A node that cannot be reached may have been replaced.
    if (last.err.Is(internal::kIoKind)) MarkStale(kSuspect);
    // Any other error is the command's own reply.
    return last;
  }
  // The hops are used up, and the last reply, often the redirection error, is returned.
  return last;
}

Cmd ClusterClient::Process(const Context& ctx, Args args) {
  Error err;
  auto map = Slots(ctx, &err);
  if (!map) return Failed(args, err);
  const int slot = CommandSlot(args);
  std::string addr = AddrFor(*map, slot);
  // An unowned slot fails here without a round trip.
  if (addr.empty()) return Failed(args, Error("CLUSTERDOWN Hash slot not served"));
  return Route(ctx, args, std::move(addr));
}

// Sends one slot's commands as a single MULTI/EXEC. The address is looked up only on the first
// pass, and later passes use the MOVED target. When there is no map, no owner or the client is
// closed, every command fails with the same error. Only MOVED restarts the transaction; ASK does
// not.
std::vector<Cmd> ClusterClient::RunTxGroup(const Context& ctx, const std::vector<const Args*>& cmds, int slot) {
  std::vector<Cmd> out;
  std::string addr;
  for (int hop = 0; hop <= opts_.max_redirects; ++hop) {
    if (addr.empty()) {
      Error err;
      auto map = Slots(ctx, &err);
      if (!map) {
        out.assign(cmds.size(), Cmd{});
        for (size_t i = 0; i < cmds.size(); ++i) out[i] = Failed(*cmds[i], err);
        return out;
      }
      addr = AddrFor(*map, slot);
      if (addr.empty()) {
        out.assign(cmds.size(), Cmd{});
        for (size_t i = 0; i < cmds.size(); ++i) out[i] = Failed(*cmds[i], Error("CLUSTERDOWN Hash slot not served"));
        return out;
      }
    }
    auto pool = PoolFor(addr);
    if (!pool) {
      out.assign(cmds.size(), Cmd{});
      for (size_t i = 0; i < cmds.size(); ++i) out[i] = Failed(*cmds[i], ClosedError());
      return out;
    }
    out = internal::RunBatch(ctx, *pool, cmds, true);
    // Queued commands answer MOVED when the slot has moved; EXEC then aborts
    // and the whole transaction can be sent to the new owner.
    Redirect redirect;
    bool moved = false;
    for (const auto& c : out) {
      if (ParseRedirect(c.err, addr, &redirect) && !redirect.ask) {
        moved = true;
        break;
      }
    }
    if (!moved) return out;
    moved_.fetch_add(1, std::memory_order_relaxed);
    PatchSlot(redirect.slot, redirect.addr);
    MarkStale(kStale);
    addr = redirect.addr;
  }
  return out;
}

std::vector<Cmd> ClusterClient::ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) {
  // Results are placed by each command's index, so they come back in the caller's order.
  std::vector<Cmd> out(cmds.size());
  if (cmds.empty()) return out;
  Error err;
  auto map = Slots(ctx, &err);
  if (!map) {
    for (size_t i = 0; i < cmds.size(); ++i) out[i] = Failed(cmds[i], err);
    return out;
  }

  if (tx) {
    // A transaction cannot span slots: one MULTI/EXEC per slot.
    std::map<int, std::vector<size_t>> by_slot;
    // std::map orders the groups by slot, and keyless commands (slot -1) form their own
    // transaction: slots 5, -1, 5 give the groups -1:{1} and 5:{0,2}.
    for (size_t i = 0; i < cmds.size(); ++i) by_slot[CommandSlot(cmds[i])].push_back(i);
    for (const auto& [slot, indexes] : by_slot) {
      std::vector<const Args*> group;
      for (size_t i : indexes) group.push_back(&cmds[i]);
      std::vector<Cmd> results = RunTxGroup(ctx, group, slot);
      for (size_t k = 0; k < indexes.size(); ++k) out[indexes[k]] = std::move(results[k]);
    }
    return out;
  }

  // Without tx, the commands are grouped per node and each node gets one batch.
  std::map<std::string, std::vector<size_t>> by_node;
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string addr = AddrFor(*map, CommandSlot(cmds[i]));
    if (addr.empty()) {
      out[i] = Failed(cmds[i], Error("CLUSTERDOWN Hash slot not served"));
      continue;
    }
    by_node[addr].push_back(i);
  }
  for (const auto& [addr, indexes] : by_node) {
    auto pool = PoolFor(addr);
    std::vector<const Args*> group;
    for (size_t i : indexes) group.push_back(&cmds[i]);
    std::vector<Cmd> results;
    if (pool) {
      results = internal::RunBatch(ctx, *pool, group, false);
    } else {
      for (const Args* a : group) results.push_back(Failed(*a, ClosedError()));
    }
    for (size_t k = 0; k < indexes.size(); ++k) {
      const size_t i = indexes[k];
      Redirect redirect;
      // The command is resent alone through Route, starting from the same node, which answers the
      // redirection again and is then followed.
      if (ParseRedirect(results[k].err, addr, &redirect) || IsRetryableClusterError(results[k].err)) {
        // Redirected commands are resent one by one, following the redirection.
        out[i] = Route(ctx, cmds[i], addr);
      } else {
        out[i] = std::move(results[k]);
      }
    }
  }
  return out;
}

// Pools and map are taken under mu_ and closed outside it. The first pool error is returned, and a
// second call gets the closed error.
Error ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<internal::ConnPool>> pools;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    pools.swap(pools_);
    slots_.reset();
  }
  Error first;
  for (auto& [addr, pool] : pools) {
    Error err = pool->Close();
    if (err && !first) first = err;
  }
  return first;
}

ClusterClient::Stats ClusterClient::stats() const {
  Stats s;
  s.moved = moved_.load(std::memory_order_relaxed);
  s.asked = asked_.load(std::memory_order_relaxed);
  s.reloads = reloads_.load(std::memory_order_relaxed);
  return s;
}

std::map<std::string, size_t> ClusterClient::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, size_t> out;
  // Only pools listed now are counted; dropped pools that are still in use do not appear.
  for (const auto& [addr, pool] : pools_) out[addr] = pool->OpenCount();
  return out;
}

}  // namespace quillon::redisdb
