/*
 * Makes the platform API client from the given redisdb client, caller options and the API section
 * of the global configuration `config::C`.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace quillon::app {

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> cli, api::ClientOptions options) {
  return api::NewClient(std::move(cli), config::C.API, std::move(options));
}

}  // namespace quillon::app
