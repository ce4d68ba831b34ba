// The assembly of the service's long-lived components.
//
// BuildInjector (assemble.cpp) creates, in this order, the workflow engine client, the
// Redis client and the platform API client from C, and hands them to the HTTP
// task's handler object. On success *cleanup releases the Redis client, then
// the workflow engine client; on failure nothing is left open and *out and
// *cleanup are untouched. Runs once, on the main thread, during start-up.
// worker holds the job worker settings (job type, handler and context are
// filled in by Start); the Redis pool is sized to serve its concurrency.
#pragma once

#include <functional>
#include <memory>

#include "lib/common/error.h"
#include "lib/zeebe/client.h"

namespace quillon::bll {
class HttpClient;
}  // namespace quillon::bll

namespace quillon::app {

class Observability;

struct Injector {
  std::shared_ptr<bll::HttpClient> HttpClientBll;
};

// obs, when given, is wired in: Redis errors, platform requests, token
// lookups, the worker and every finished job are reported to it.
Error BuildInjector(Injector* out, const zeebe::JobWorkerConfig& worker, std::function<void()>* cleanup,
                    std::shared_ptr<Observability> obs = nullptr);

}  // namespace quillon::app
