/*
 * Builds the Zeebe client from the configuration's Zeebe section and hands its cleanup back
 * through the out-parameter.
 */
#include "lib/zeebe/zeebe.h"

#include "internal/app/config/config.h"
#include "internal/app/steps.h"

namespace quillon::app {

Error InitZeebeClient(std::shared_ptr<zeebe::Client>* client, std::function<void()>* cleanup) {
  return zeebe::NewZeebe(config::C.Zeebe, client, cleanup);
}

}  // namespace quillon::app
