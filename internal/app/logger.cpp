/*
 * Starts the logger from the configuration's Log section; *cleanup receives its release step.
 */
#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "lib/logger/new_logger.h"

namespace quillon::app {

Error InitLogger(std::function<void()>* cleanup) { return logger::NewLogger(config::C.Log, cleanup); }

}  // namespace quillon::app
