#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "lib/redisdb/redisdb.h"

namespace quillon::app {

Error InitRedisDB(std::shared_ptr<redisdb::Client>* client, std::function<void()>* cleanup) {
  return redisdb::NewRedisDB(config::C.Redis, client, cleanup);
}

}  // namespace quillon::app
