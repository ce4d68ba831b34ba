// The assembly's step functions: each picks its section of C and calls the
// component's constructor. They keep no state of their own.
#pragma once

#include <functional>
#include <memory>

#include "lib/api/client.h"
#include "lib/common/error.h"
#include "lib/redisdb/client.h"
#include "lib/zeebe/client.h"

namespace quillon::app {

// NewZeebe with C.Zeebe; does not wait for the gateway.
Error InitZeebeClient(std::shared_ptr<zeebe::Client>* client, std::function<void()>* cleanup);
// NewRedisDB with C.Redis; fails when the server does not answer PING.
// With Redis.PoolSize 0 (or out of range) each server's pool holds
// DefaultRedisPoolSize(concurrency) connections.
Error InitRedisDB(int concurrency, std::shared_ptr<redisdb::Client>* client, std::function<void()>* cleanup);
// 10 per core, and never fewer than the jobs handled at once, so that a
// job's Redis lookups do not wait for a connection.
int DefaultRedisPoolSize(int concurrency);
// NewClient with cli and a copy of C.API; cannot fail.
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> cli, api::ClientOptions options = {});
// NewLogger with C.Log.
Error InitLogger(std::function<void()>* cleanup);

}  // namespace quillon::app
