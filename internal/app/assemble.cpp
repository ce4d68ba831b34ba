#include "internal/app/assemble.h"

#include <utility>

#include "internal/app/bll/b_httpclient.h"
#include "internal/app/injector.h"

namespace quillon::app {

Error Assemble(StartFunc* start, std::function<void()>* cleanup) {
  Injector injector;
  std::function<void()> injector_cleanup;
  if (Error err = BuildInjector(&injector, &injector_cleanup)) return err;
  *start = [bll = injector.HttpClientBll] { return bll->Start(); };
  *cleanup = std::move(injector_cleanup);
  return Error();
}

}  // namespace quillon::app
