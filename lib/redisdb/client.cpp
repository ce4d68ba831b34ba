/*
 * Builds pipelines whose flush passes the queued argument lists to this client's ProcessPipeline:
 * as a plain batch for Pipeline, wrapped in MULTI/EXEC for TxPipeline.
 */
#include "lib/redisdb/client.h"

#include "lib/redisdb/pipeline.h"

namespace quillon::redisdb {

std::unique_ptr<Pipeliner> Client::Pipeline() {
  return std::make_unique<Pipeliner>(
      [this](const Context& ctx, std::vector<Args> cmds) { return ProcessPipeline(ctx, std::move(cmds), false); });
}

std::unique_ptr<Pipeliner> Client::TxPipeline() {
  return std::make_unique<Pipeliner>(
      [this](const Context& ctx, std::vector<Args> cmds) { return ProcessPipeline(ctx, std::move(cmds), true); });
}

}  // namespace quillon::redisdb
