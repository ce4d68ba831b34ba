#pragma once

// The platform lookups without a blocked thread: each call starts the lookup
// and returns; `done` runs once on the given loop's thread with the answer
// the blocking form (Lookups) would have given.

#include <functional>
#include <string>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/value.h"
#include "lib/loop/loop.h"

namespace quillon::api {

// What a lookup ended with: the blocking form's error and result, and the
// caller's headers as the blocking form left them (it adds to them).
struct LookupAnswer {
  Error error;
  json::Value value;
  Headers headers;
};

using LookupDone = std::function<void(LookupAnswer)>;

class AsyncLookups {
 public:
  virtual ~AsyncLookups() = default;
  // ctx must outlive the call (until done ran); headers are the caller's.
  virtual void FindSystemVariableQuery(loop::Loop& loop, const Context& ctx, Headers headers, Query query,
                                       LookupDone done) = 0;
  virtual void FindNodeById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id, LookupDone done) = 0;
  virtual void FindModelById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id,
                             LookupDone done) = 0;
  virtual void FindUserById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id, LookupDone done) = 0;
  virtual void FindDepartmentById(loop::Loop& loop, const Context& ctx, Headers headers, std::string id,
                                  LookupDone done) = 0;
};

}  // namespace quillon::api
