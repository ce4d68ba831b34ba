#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace quillon::app {

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> cli) {
  return api::NewClient(std::move(cli), config::C.API);
}

}  // namespace quillon::app
