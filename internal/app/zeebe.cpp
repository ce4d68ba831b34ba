#include "internal/app/steps.h"

#include "internal/app/config/config.h"
#include "lib/zeebe/zeebe.h"

namespace quillon::app {

Error InitZeebeClient(std::shared_ptr<zeebe::Client>* client, std::function<void()>* cleanup) {
  return zeebe::NewZeebe(config::C.Zeebe, client, cleanup);
}

}  // namespace quillon::app
