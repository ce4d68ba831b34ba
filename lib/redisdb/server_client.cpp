/*
 * ServerClient sends every command through one connection pool to the first address. Two guards
 * run first, in order: a closed client answers with ClosedError, then a client built without an
 * address answers with the no-address error.
 */
#include "lib/redisdb/server_client.h"

#include "lib/redisdb/internal/conn.h"

namespace quillon::redisdb {
namespace {
Error NoAddressError() { return Error("redis: no server address configured"); }
}  // namespace

ServerClient::ServerClient(Options opts) : opts_(std::move(opts)) {
  if (!opts_.addrs.empty()) pool_ = internal::ConnPool::New(opts_.addrs.front(), opts_);
}

// Closes the pool if the owner did not close the client. The pool's Close()
// fails only with "client is closed", that is after the owner's Close():
// nothing to report.
ServerClient::~ServerClient() {
  if (pool_) static_cast<void>(pool_->Close());
}

Cmd ServerClient::Process(const Context& ctx, Args args) {
  Cmd c;
  if (closed_.load(std::memory_order_acquire)) {
    c.args = std::move(args);
    c.err = ClosedError();
    return c;
  }
  if (!pool_) {
    c.args = std::move(args);
    c.err = NoAddressError();
    return c;
  }
  return internal::RunOne(ctx, *pool_, args);
}

std::vector<Cmd> ServerClient::ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) {
  Error err;
  if (closed_.load(std::memory_order_acquire)) {
    err = ClosedError();
  } else if (!pool_) {
    err = NoAddressError();
  }
  if (err) {
    // One result per command, each with its own arguments and the shared error, so callers can
    // index results as they indexed the commands.
    std::vector<Cmd> out(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
      out[i].args = std::move(cmds[i]);
      out[i].err = err;
    }
    return out;
  }
  // The pointers refer into cmds, which lives until RunBatch has returned.
  std::vector<const Args*> refs;
  refs.reserve(cmds.size());
  for (const auto& c : cmds) refs.push_back(&c);
  return internal::RunBatch(ctx, *pool_, refs, tx);
}

Error ServerClient::Close() {
  // The exchange lets Close take effect once; a second call returns ClosedError without closing
  // the pool again.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ClosedError();
  if (pool_) return pool_->Close();
  return Error();
}

size_t ServerClient::OpenConnections() const { return pool_ ? pool_->OpenCount() : 0; }

}  // namespace quillon::redisdb
