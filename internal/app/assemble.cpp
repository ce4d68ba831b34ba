#include "internal/app/assemble.h"

namespace quillon::app {

// TODO(assembly): build the components with BuildInjector (injector.h) and
// open the worker with HttpClientBll->Start(). Until the HTTP task exists
// the service runs without clients and without a worker.
Error Assemble(StartFunc* start, std::function<void()>* cleanup) {
  *start = [] { return std::function<void()>([] {}); };
  *cleanup = [] {};
  return Error();
}

}  // namespace quillon::app
