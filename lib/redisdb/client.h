// Redis access: the abstract client shared by the single-server and the
// cluster implementation.
//
// Every command returns a typed result that carries the reply and an error;
// an implementation only sends commands (Process, ProcessPipeline), the typed
// commands are the list in lib/redisdb/commands.h.
// A missing key or hash field gives the nil-reply error: message "redis: nil",
// kind kNilKind (test with IsNil). Implementations are safe for concurrent use
// and pool their connections.
#pragma once

#include <memory>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/redisdb/commands.h"
#include "lib/redisdb/pipeline.h"
#include "lib/redisdb/reply.h"

namespace quillon::redisdb {

// The fourteen operations, in slot order: the typed commands, Pipeline and
// TxPipeline.
class Client : public Commands<Client, Now> {
 public:
  virtual ~Client() = default;

  // Sends one command and waits for its reply.
  virtual Cmd Process(const Context& ctx, Args args) = 0;
  // Sends commands in one batch; tx wraps them in MULTI/EXEC. One result per
  // command, in order.
  virtual std::vector<Cmd> ProcessPipeline(const Context& ctx, std::vector<Args> cmds, bool tx) = 0;
  // Closes every connection; later commands fail with "redis: client is
  // closed". Closing twice gives that error too.
  virtual Error Close() = 0;

  std::unique_ptr<Pipeliner> Pipeline();
  std::unique_ptr<Pipeliner> TxPipeline();

 private:
  friend class Commands<Client, Now>;
  template <class T>
  T Issue(const Context& ctx, Args args, T (*convert)(const Cmd&)) {
    return convert(Process(ctx, std::move(args)));
  }
};

}  // namespace quillon::redisdb
