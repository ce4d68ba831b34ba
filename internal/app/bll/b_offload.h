// Blocking calls kept off the event loops: the platform lookups and the
// HTTP task's OAuth tokens run on a small fixed pool of threads beside the
// loops, and their answers are posted to the loop of the job that asked.
// A stalled Redis or token endpoint then holds only these threads and the
// jobs that wait for them, never a loop.
#pragma once

#include <functional>

#include "internal/app/bll/b_auth.h"
#include "lib/api/async.h"
#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/loop/loop.h"

namespace quillon::bll {

// Threads of the pool (fixed, started on first use).
inline constexpr size_t kOffloadThreads = 3;

// Runs fn on the pool, in the order given.
void Offload(std::function<void()> fn);

// api::AsyncLookups over a blocking client, through the pool.
class OffloadedLookups final : public api::AsyncLookups {
 public:
  explicit OffloadedLookups(api::Lookups& blocking) : blocking_(blocking) {}

  void FindSystemVariableQuery(loop::Loop& loop, const Context& ctx, api::Headers headers, api::Query query,
                               api::LookupDone done) override;
  void FindNodeById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                    api::LookupDone done) override;
  void FindModelById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                     api::LookupDone done) override;
  void FindUserById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                    api::LookupDone done) override;
  void FindDepartmentById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                          api::LookupDone done) override;

 private:
  using Call = std::function<Error(api::Lookups&, const Context&, api::Headers&, json::Value*)>;
  void Run(loop::Loop& loop, const Context& ctx, api::Headers headers, Call call, api::LookupDone done);

  api::Lookups& blocking_;
};

// The cache's token for auth, fetched (or waited for) on the pool; done runs
// on loop's thread.
void TokenOffloaded(OAuthTokenCache& cache, loop::Loop& loop, const Context& ctx, const Auth& auth,
                    std::function<void(Result<OAuthToken>)> done);

}  // namespace quillon::bll
