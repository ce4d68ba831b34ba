// The component assembly: the one place where the service's configuration
// becomes each library's options, and the seam between the application
// frame and the components.
//
// Init calls an AssembleFunc after the logger is set up: it builds the
// components and hands back how to open the job worker and how to release
// the components. Assemble is the service's own; tests pass their own
// through SetAssembler (app.h).
#pragma once

#include <functional>
#include <memory>

#include "internal/app/config/sections.h"
#include "lib/api/config.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/logger/new_logger.h"
#include "lib/redisdb/redisdb.h"
#include "lib/zeebe/client_options.h"

namespace quillon::app {

class Observability;

// Why a configuration without a job type refuses the start.
inline constexpr char kNoJobTypeError[] =
    "FlowTypeName is missing or empty in the configuration: it names the job type to work on";

// Opens the job worker, whose jobs' contexts are made from ctx (stopping ctx
// cancels the jobs in hand); returns the worker's clean-up, which stops
// polling and waits for the jobs in hand.
using StartFunc = std::function<std::function<void()>(const Context& ctx)>;

// On success sets *start and *cleanup (releases the components); on failure
// leaves nothing open.
using AssembleFunc = std::function<Error(StartFunc* start, std::function<void()>* cleanup)>;

// The service's assembly: BuildInjector, then Start on the handler object.
// Refuses to start without a job type (C.FlowTypeName).
Error Assemble(StartFunc* start, std::function<void()>* cleanup);
// Assemble with the monitoring (obs may be null: none) wired into the components.
Error AssembleObserved(std::shared_ptr<Observability> obs, StartFunc* start, std::function<void()>* cleanup);

// ---- the configuration sections as the libraries' options

logger::Options LoggerOptions(const config::Log& c);
// Address and plaintext switch; the ZEEBE_* environment is applied by NewZeebe.
zeebe::ClientOptions ZeebeOptions(const config::Zeebe& c);
// With PoolSize 0 (or out of range) each server's pool holds
// DefaultRedisPoolSize(concurrency) connections.
redisdb::Config RedisConfig(const config::Redis& c, int concurrency);
api::Config APIConfig(const config::API& c);
// 10 per core, and never fewer than the jobs handled at once, so that a
// job's Redis lookups do not wait for a connection.
int DefaultRedisPoolSize(int concurrency);

// QUILLON_WORKER_LOOPS: the job loops' count, 1 to kMaxJobLoops; unset or
// empty: loop::LoopGroup::DefaultSize(). Any other value is an error naming
// the variable.
inline constexpr size_t kMaxJobLoops = 64;
Result<size_t> JobLoopsFromEnv(const char* value);

// NewLogger with C.Log.
Error InitLogger(std::function<void()>* cleanup);

}  // namespace quillon::app
