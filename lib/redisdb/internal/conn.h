// One blocking connection to a Redis server over hiredis, and the pool that
// shares a bounded number of them between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/redisdb/cmdable.h"
#include "lib/redisdb/reply.h"

struct redisContext;

namespace quillon::redisdb::internal {

// Kind of the errors of dialling, reading and writing (not of server replies).
inline constexpr std::string_view kIoKind = "redis.io";

// Splits "host:port" or "[v6]:port".
Error SplitHostPort(const std::string& addr, std::string* host, int* port);

// A connection. Not thread-safe: one user at a time (the pool sees to that).
class Conn {
 public:
  enum class Failure { kNone, kTimeout, kClosed, kOther };

  // Connects within the dial timeout (capped by the context's remaining
  // time) and authenticates when a password is set.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr, const Options& opts);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every command in one go, then reads one reply per command (a
  // server error is a kError reply). The read and write timeouts are capped by
  // the context's remaining time, and stopping the context shuts the socket
  // down, so a stalled server holds the caller no longer than its context
  // allows; the context's error is returned then. An I/O or protocol failure,
  // or an interrupted exchange, breaks the connection: its replies can no
  // longer be matched to commands.
  Error RoundTrip(const Context& ctx, const std::vector<const Args*>& cmds, std::vector<Reply>* replies);

  // False when the server closed the connection, or sent data nobody asked
  // for, while it sat in the pool.
  bool Alive() const;
  bool broken() const { return failure_ != Failure::kNone; }
  Failure failure() const { return failure_; }
  const std::string& addr() const { return addr_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };

  Conn(redisContext* ctx, std::string addr, const Options& opts);
  // Classifies a failed hiredis call by its error code and the errno it left.
  Error IoError(const char* op, int saved_errno);
  // Sets the socket timeouts for one exchange (only when they change).
  void ArmTimeouts(const Context& ctx);
  // Sends the encoded commands and reads count replies.
  Error Exchange(const std::string& out, size_t count, std::vector<Reply>* replies);

  std::unique_ptr<redisContext, ContextFree> ctx_;
  std::string addr_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  std::chrono::microseconds armed_read_{-1};  // as set on the socket; -1: not yet
  std::chrono::microseconds armed_write_{-1};
  Failure failure_ = Failure::kNone;
};

// Up to `size` connections to one server. Get hands out an idle connection
// (checked for life first) or dials a new one outside the lock; when all are
// busy the caller waits up to the pool timeout. Broken connections are
// dropped, not returned. Thread-safe.
class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // Gives the connection back to its pool when it goes out of scope.
  class Lease {
   public:
    Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<Conn> conn, bool reused)
        : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->Put(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    // True when the connection had been used before (it may have died since).
    bool reused() const { return reused_; }

   private:
    std::shared_ptr<ConnPool> pool_;
    std::unique_ptr<Conn> conn_;
    bool reused_;
  };

  static std::shared_ptr<ConnPool> New(std::string addr, const Options& opts);
  ~ConnPool();

  // Waits for a connection no longer than the pool timeout, the context's
  // deadline or its cancellation (then the context's error).
  Result<Lease> Get(const Context& ctx);
  // Closes the idle connections and refuses new leases; leased connections
  // are closed when they come back. Closing twice gives the closed error.
  Error Close();

  const std::string& addr() const { return addr_; }
  // Connections open now (idle, leased or being dialled).
  size_t OpenCount() const;
  size_t IdleCount() const;

 private:
  ConnPool(std::string addr, const Options& opts);
  void Put(std::unique_ptr<Conn> conn);

  const std::string addr_;
  const Options opts_;
  const size_t size_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;          // a connection came back, a slot freed up, or the pool closed
  std::deque<std::unique_ptr<Conn>> idle_;  // guarded by mu_; most recently used at the back
  size_t open_ = 0;                         // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// Sends one command through the pool. With asking, ASKING goes first on the
// same connection. A read that fails because a pooled connection had died is
// tried once more on a fresh one.
Cmd RunOne(const Context& ctx, ConnPool& pool, const Args& args, bool asking = false);

// Sends a batch through one pooled connection; tx wraps it in MULTI/EXEC.
std::vector<Cmd> RunBatch(const Context& ctx, ConnPool& pool, const std::vector<const Args*>& cmds, bool tx);

}  // namespace quillon::redisdb::internal
