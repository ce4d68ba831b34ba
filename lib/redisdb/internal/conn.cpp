/*
 * Runs Redis commands over blocking hiredis connections that a bounded, thread-shared pool hands
 * out. RunOne and RunBatch lease a Conn from ConnPool::Get, which reuses a live idle connection or
 * dials a new one outside the lock. The Lease gives the connection back through Put when it goes
 * out of scope. Conn::RoundTrip encodes all commands as RESP, arms socket timeouts capped by the
 * context, writes with send() and reads each reply through hiredis into a Reply. A failed exchange
 * records a Failure on the Conn; from then on it counts as broken, and Put drops it instead of
 * pooling it.
 */
#include "lib/redisdb/internal/conn.h"

#include <errno.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>

#include "lib/common/ascii.h"
#include "lib/common/sys.h"

namespace quillon::redisdb::internal {
namespace {

// For SO_RCVTIMEO/SO_SNDTIMEO a zero timeval means block without limit. Example: 2500000 us gives
// tv_sec 2 and tv_usec 500000.
timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() <= 0) return timeval{0, 0};  // 0: no limit
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

// The time limit of one blocking step: the configured limit (0 or less: none)
// capped by what the context has left. Zero means no limit; a limit is never
// shorter than 1 ms, so that it cannot turn into "no limit" by rounding.
std::chrono::microseconds StepLimit(std::chrono::milliseconds configured, const Context& ctx) {
  using std::chrono::microseconds;
  microseconds limit = configured.count() > 0 ? microseconds(configured) : microseconds(0);
  if (auto left = ctx.Remaining()) {
    // The max keeps an expired or nearly expired context at 1000 us. Example: a configured 10000
    // ms with 300 us left gives a cap of 1000 us, which is below 10 s, so 1000 us is used. With
    // nothing configured, the cap is used whatever its size.
    microseconds cap = std::max(std::chrono::duration_cast<microseconds>(*left), microseconds(1000));
    if (limit.count() == 0 || cap < limit) limit = cap;
  }
  return limit;
}

// Tagging with kIoKind lets callers tell transport failures from server error replies, which carry
// no kind.
Error IoErr(std::string text) { return Error(std::move(text), std::string(kIoKind)); }

struct ReplyFree {
  // freeReplyObject frees the whole nested reply tree, so only the top-level reply needs an owner.
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyFree>;

// Deep-copies the hiredis reply, recursing into arrays in element order. Every hiredis type not
// listed, nil included, becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      // The length is passed so that bulk strings holding NUL bytes are copied whole.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// RESP encoding of one command.
void AppendCommand(std::string& out, const Args& args) {
  // Example: {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". The length prefix counts bytes,
  // so binary values go through unchanged.
  out.push_back('*');
  out.append(std::to_string(args.size()));
  out.append("\r\n");
  for (const auto& a : args) {
    out.push_back('$');
    out.append(std::to_string(a.size()));
    out.append("\r\n");
    out.append(a);
    out.append("\r\n");
  }
}

// A server error reply becomes c.err with the server's text and leaves val default. Any other
// reply, nil included, becomes val.
Cmd FromReply(const Args& args, Reply reply) {
  Cmd c;
  c.args = args;
  if (reply.type == Reply::Type::kError) {
    c.err = Error(reply.str);
  } else {
    c.val = std::move(reply);
  }
  return c;
}

// Commands that change nothing, so sending them twice is harmless.
bool IsReadOnly(const Args& args) {
  if (args.empty()) return false;
  // Only the first argument is compared, and case does not matter. CLUSTER matches whatever
  // subcommand follows it. RunOne resends only these commands.
  static const char* const kReads[] = {"GET", "HGET", "HGETALL", "HMGET", "EXISTS", "PING", "CLUSTER", "INFO"};
  for (const char* r : kReads) {
    if (strcasecmp(args[0].c_str(), r) == 0) return true;
  }
  return false;
}

}  // namespace

Error SplitHostPort(const std::string& addr, std::string* host, int* port) {
  // rfind splits "[::1]:6379" at the last colon, so the colons of an IPv6 host stay in the host
  // part. A trailing colon means an empty port, which is rejected.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return Error("redis: invalid address \"" + addr + "\": missing port");
  }
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // An address like ":6379" gets the loopback host.
  if (h.empty()) h = "127.0.0.1";
  const std::string p = addr.substr(colon + 1);
  int value = 0;
  for (char c : p) {
    // The check runs before the next multiplication, so the value stays small. "6553600" reaches
    // 65536 after five digits and fails on the sixth.
    if (c < '0' || c > '9' || value > 65535) return Error("redis: invalid address \"" + addr + "\": bad port");
    value = value * 10 + (c - '0');
  }
  // Port 0 fails here, and so does "65536", which the loop lets through.
  if (value <= 0 || value > 65535) return Error("redis: invalid address \"" + addr + "\": bad port");
  *host = std::move(h);
  *port = value;
  return Error();
}

// ---- Conn ----

void Conn::ContextFree::operator()(redisContext* c) const { redisFree(c); }

// Takes ownership of the hiredis context. Only Dial builds a Conn, after the connect has
// succeeded.
Conn::Conn(redisContext* ctx, std::string addr, const Options& opts)
    : ctx_(ctx), addr_(std::move(addr)), read_timeout_(opts.read_timeout), write_timeout_(opts.write_timeout) {}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& addr, const Options& opts) {
  std::string host;
  int port = 0;
  if (Error err = SplitHostPort(addr, &host, &port)) return err;
  if (Error err = ctx.Err()) return err;
  const std::chrono::microseconds limit = StepLimit(opts.dial_timeout, ctx);
  // errno is cleared so a leftover value is not blamed on this connect. It is saved right after
  // the connect, before later calls can change it.
  errno = 0;
  std::unique_ptr<redisContext, ContextFree> c(limit.count() > 0
                                                   ? redisConnectWithTimeout(host.c_str(), port, ToTimeval(limit))
                                                   : redisConnect(host.c_str(), port));
  const int saved_errno = errno;
  // hiredis returns no context only when it cannot allocate one.
  if (!c) return IoErr("dial tcp " + addr + ": out of memory");
  if (c->err) {
    if (c->err == REDIS_ERR_IO && saved_errno != 0) {
      if (saved_errno == ETIMEDOUT || saved_errno == EINPROGRESS || saved_errno == EAGAIN) {
        // The dial limit came from the context's remaining time, so a timeout after the context
        // ended reports the context's error.
        if (ctx.Done()) return ctx.Err();
        return IoErr("dial tcp " + addr + ": i/o timeout");
      }
      return IoErr("dial tcp " + addr + ": connect: " + ErrnoText(saved_errno));
    }
    return IoErr("dial tcp " + addr + ": " + c->errstr);
  }
  redisEnableKeepAlive(c.get());
  // release() hands the context over exactly once. From here on, destroying conn on an early
  // return closes the socket.
  std::unique_ptr<Conn> conn(new Conn(c.release(), addr, opts));

  if (!opts.password.empty()) {
    const Args auth{"AUTH", opts.password};
    std::vector<Reply> replies;
    // AUTH goes through RoundTrip so the same timeouts and cancellation apply. A wrong password
    // comes back as a kError reply, not as an I/O error.
    if (Error err = conn->RoundTrip(ctx, {&auth}, &replies)) return err;
    if (replies[0].type == Reply::Type::kError) return Error(replies[0].str);
  }
  return conn;
}

// Every path sets failure_, so the connection is broken afterwards. EAGAIN here comes from
// SO_RCVTIMEO expiring. EOF, ECONNRESET and EPIPE count as kClosed, which makes a read eligible
// for RunOne's resend. Any other hiredis error, such as a protocol error, keeps hiredis's text,
// lower-cased.
Error Conn::IoError(const char* op, int saved_errno) {
  std::string text;
  if (ctx_->err == REDIS_ERR_EOF) {
    failure_ = Failure::kClosed;
    text = "EOF";
  } else if (ctx_->err == REDIS_ERR_IO && saved_errno != 0) {
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
      failure_ = Failure::kTimeout;
      text = "i/o timeout";
    } else {
      failure_ = saved_errno == ECONNRESET || saved_errno == EPIPE ? Failure::kClosed : Failure::kOther;
      text = ErrnoText(saved_errno);
    }
  } else {
    failure_ = Failure::kOther;
    text = ToLowerAscii(ctx_->errstr);
  }
  return IoErr(std::string(op) + " tcp " + addr_ + ": " + text);
}

// armed_read_ and armed_write_ cache what the socket holds, so setsockopt runs only when a value
// differs. A failed setsockopt leaves the cache unchanged, so the next exchange tries again.
void Conn::ArmTimeouts(const Context& ctx) {
  const std::chrono::microseconds rd = StepLimit(read_timeout_, ctx);
  const std::chrono::microseconds wr = StepLimit(write_timeout_, ctx);
  if (rd != armed_read_) {
    const timeval tv = ToTimeval(rd);
    if (::setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0) armed_read_ = rd;
  }
  if (wr != armed_write_) {
    const timeval tv = ToTimeval(wr);
    if (::setsockopt(ctx_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0) armed_write_ = wr;
  }
}

Error Conn::RoundTrip(const Context& ctx, const std::vector<const Args*>& cmds, std::vector<Reply>* replies) {
  replies->clear();
  // A broken connection may still have unread replies in flight, which would be matched to the
  // wrong commands.
  if (broken()) return IoErr("redis: connection to " + addr_ + " is broken");
  if (Error err = ctx.Err()) return err;
  std::string out;
  // All commands go into one buffer, so the batch is written before any reply is read.
  for (const Args* a : cmds) AppendCommand(out, *a);

  ArmTimeouts(ctx);
  // Stopping the context wakes a blocked send or recv: the socket is shut
  // down (not closed, so the descriptor stays ours until the destructor).
  const int fd = ctx_->fd;
  // A stop_callback runs at once if stop was already requested. Its destructor at the end of this
  // function unregisters it, so the shutdown cannot reach the descriptor after RoundTrip returns.
  std::stop_callback interrupt(ctx.StopToken(), [fd] { ::shutdown(fd, SHUT_RDWR); });
  Error err = Exchange(out, cmds.size(), replies);
  // When the context has ended, the socket error is a side effect of its shutdown or capped
  // timeout. kOther keeps RunOne from resending, and the cleared replies keep partial results from
  // being seen.
  if (err && ctx.Done()) {
    // Whatever the socket said, the exchange was cut short by the context.
    failure_ = Failure::kOther;
    replies->clear();
    return ctx.Err();
  }
  return err;
}

Error Conn::Exchange(const std::string& out, size_t count, std::vector<Reply>* replies) {
  // send() with MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
  size_t sent = 0;
  // The loop handles partial writes. A return of 0 is treated as EPIPE, and EINTR is retried.
  while (sent < out.size()) {
    ssize_t n = ::send(ctx_->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int e = n < 0 ? errno : EPIPE;
    // With SO_SNDTIMEO armed, a blocking send that runs out of time fails with EAGAIN or
    // EWOULDBLOCK.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      failure_ = Failure::kTimeout;
      return IoErr("write tcp " + addr_ + ": i/o timeout");
    }
    failure_ = (e == EPIPE || e == ECONNRESET) ? Failure::kClosed : Failure::kOther;
    return IoErr("write tcp " + addr_ + ": " + ErrnoText(e));
  }

  replies->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    void* raw = nullptr;
    errno = 0;
    // On this blocking context hiredis reads from the socket until one whole reply is parsed.
    // Extra bytes stay buffered for the next call.
    const int rc = redisGetReply(ctx_.get(), &raw);
    const int saved_errno = errno;
    ReplyPtr reply(raw);  // freed on every path, also when Convert throws
    if (rc != REDIS_OK || reply == nullptr) {
      // Replies read before the failure are dropped, so the caller gets either all replies or
      // none.
      replies->clear();
      return IoError("read", saved_errno);
    }
    replies->push_back(Convert(static_cast<const redisReply*>(reply.get())));
  }
  return Error();
}

bool Conn::Alive() const {
  if (broken()) return false;
  char byte;
  // A non-blocking peek consumes nothing. EAGAIN means nothing is pending and the peer has not
  // closed.
  ssize_t n = ::recv(ctx_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  return false;  // closed by the server (0), unasked data (> 0) or a socket error
}

// ---- ConnPool ----

std::shared_ptr<ConnPool> ConnPool::New(std::string addr, const Options& opts) {
  // The constructor is private, and Lease needs shared_from_this, so every pool is made here
  // inside a shared_ptr.
  return std::shared_ptr<ConnPool>(new ConnPool(std::move(addr), opts));
}

namespace {
size_t PoolSize(int configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  unsigned cores = std::thread::hardware_concurrency();
  // Example: 8 cores give 80 connections. An unknown core count, reported as 0, gives 10.
  return 10 * static_cast<size_t>(cores == 0 ? 1 : cores);
}
}  // namespace

// A non-positive pool_timeout falls back to read_timeout plus 1 s, so a 10 s read timeout gives 11
// s.
ConnPool::ConnPool(std::string addr, const Options& opts)
    : addr_(std::move(addr)),
      opts_(opts),
      size_(PoolSize(opts.pool_size)),
      timeout_(opts.pool_timeout.count() > 0 ? opts.pool_timeout
                                             : opts.read_timeout + std::chrono::milliseconds(1000)) {}

// Closes a pool its client did not close (a cluster node's pool dropped from
// the slot map). Close() fails only with "client is closed", that is when the
// client closed it before: nothing to report.
ConnPool::~ConnPool() { static_cast<void>(Close()); }

Result<ConnPool::Lease> ConnPool::Get(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  const auto ctx_deadline = ctx.Deadline();
  // ctx_limits records which limit came first, so an expired wait reports the right error.
  const bool ctx_limits = ctx_deadline && *ctx_deadline < deadline;
  if (ctx_limits) deadline = *ctx_deadline;
  const std::stop_token stop = ctx.StopToken();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    if (Error err = ctx.Err()) return err;
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      // The liveness peek runs without the lock. open_ still counts this connection, so its slot
      // stays reserved meanwhile.
      lock.unlock();
      if (conn->Alive()) return Lease(shared_from_this(), std::move(conn), true);
      conn.reset();  // died while idle (server restart, idle timeout): dial afresh
      lock.lock();
      // The dead connection is closed outside the lock. Only then is its slot given back before
      // the loop looks again.
      --open_;
      continue;
    }
    if (open_ < size_) {
      // The slot is reserved before dialling without the lock, so concurrent Gets cannot open more
      // than size_ connections.
      ++open_;
      lock.unlock();
      auto dialled = Conn::Dial(ctx, addr_, opts_);
      if (!dialled.ok()) {
        lock.lock();
        --open_;
        lock.unlock();
        // A failed dial frees its slot and wakes one waiter, which can then dial for itself.
        cv_.notify_one();
        return dialled.error();
      }
      return Lease(shared_from_this(), std::move(dialled).value(), false);
    }
    // This returns false when the stop token fires or the deadline passes while the predicate is
    // still false.
    const bool ready = cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !idle_.empty() || open_ < size_; });
    if (!ready) {
      if (Error err = ctx.Err()) return err;
      if (ctx_limits) return Error("context deadline exceeded", std::string(kDeadlineExceededKind));
      return Error("redis: connection pool timeout");
    }
  }
}

// Reached only from Lease's destructor. A connection that is kept goes to the back of idle_, and
// Get takes from the back, so the most recently used connection is reused first.
void ConnPool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || conn->broken()) {
    --open_;
    lock.unlock();
    cv_.notify_one();
    conn.reset();  // closes the socket outside the lock
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

Error ConnPool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    // Only idle connections leave open_ now. Leased ones stay counted until Put drops them.
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  // Every waiter wakes, sees closed_ and returns the closed error. The taken idle connections
  // close when the local deque goes out of scope, outside the lock.
  cv_.notify_all();
  return Error();
}

size_t ConnPool::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

size_t ConnPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

// ---- Running commands ----

Cmd RunOne(const Context& ctx, ConnPool& pool, const Args& args, bool asking) {
  static const Args kAsking{"ASKING"};
  // The loop runs at most twice: it continues only when attempt is 0.
  for (int attempt = 0;; ++attempt) {
    auto leased = pool.Get(ctx);
    if (!leased.ok()) {
      Cmd c;
      c.args = args;
      c.err = leased.error();
      return c;
    }
    ConnPool::Lease lease = std::move(leased).value();
    std::vector<const Args*> batch;
    if (asking) batch.push_back(&kAsking);
    batch.push_back(&args);
    std::vector<Reply> replies;
    Error err = lease->RoundTrip(ctx, batch, &replies);
    // replies.back() is the command's own reply. The reply to ASKING, when sent, comes first and
    // is ignored.
    if (!err) return FromReply(args, std::move(replies.back()));
    // A pooled connection can die between the liveness check and the write;
    // a read is safe to send again.
    if (attempt == 0 && lease.reused() && lease->failure() == Conn::Failure::kClosed && IsReadOnly(args)) continue;
    Cmd c;
    c.args = args;
    c.err = err;
    return c;
  }
}

std::vector<Cmd> RunBatch(const Context& ctx, ConnPool& pool, const std::vector<const Args*>& cmds, bool tx) {
  std::vector<Cmd> out(cmds.size());
  // Each result names its command even when the whole batch fails.
  for (size_t i = 0; i < cmds.size(); ++i) out[i].args = *cmds[i];
  if (cmds.empty()) return out;
  // Puts the same error on every command and returns a copy of the results.
  auto fail_all = [&](const Error& err) {
    for (auto& c : out) c.err = err;
    return out;
  };

  auto leased = pool.Get(ctx);
  if (!leased.ok()) return fail_all(leased.error());
  ConnPool::Lease lease = std::move(leased).value();

  static const Args kMulti{"MULTI"};
  static const Args kExec{"EXEC"};
  std::vector<const Args*> batch;
  batch.reserve(cmds.size() + 2);
  // With tx the replies are MULTI's, one queuing reply per command, then EXEC's. That is
  // cmds.size() + 2 replies, and replies[i + 1] belongs to command i.
  if (tx) batch.push_back(&kMulti);
  batch.insert(batch.end(), cmds.begin(), cmds.end());
  if (tx) batch.push_back(&kExec);

  std::vector<Reply> replies;
  if (Error err = lease->RoundTrip(ctx, batch, &replies)) return fail_all(err);

  if (!tx) {
    for (size_t i = 0; i < cmds.size(); ++i) out[i] = FromReply(*cmds[i], std::move(replies[i]));
    return out;
  }
  // MULTI's reply, one QUEUED (or an error) per command, then EXEC's reply.
  if (replies[0].type == Reply::Type::kError) return fail_all(Error(replies[0].str));
  Reply& exec = replies.back();
  // An EXEC array of the expected size carries one result per command, in order.
  if (exec.type == Reply::Type::kArray && exec.elements.size() == cmds.size()) {
    for (size_t i = 0; i < cmds.size(); ++i) out[i] = FromReply(*cmds[i], std::move(exec.elements[i]));
    return out;
  }
  // Example: with two commands where the second is rejected at queuing, EXEC fails. Command 0 gets
  // EXEC's error text, and command 1 gets its own queuing error.
  const Error exec_err =
      exec.type == Reply::Type::kError ? Error(exec.str) : Error("redis: transaction aborted");  // nil: aborted
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Reply& queued = replies[i + 1];
    out[i].err = queued.type == Reply::Type::kError ? Error(queued.str) : exec_err;
  }
  return out;
}

}  // namespace quillon::redisdb::internal
