#pragma once

// The platform lookups without a blocked thread: each call starts the lookup
// and returns; `done` runs once on the given loop's thread with the answer
// the blocking form (Lookups) would have given.
//
// The client made by NewClient implements them (AsyncLookupsOf): a cached
// token is used at once; a missing one is read from Redis on a few threads
// of the client's own (ClientOptions::token_threads), one read per project
// in flight whichever form asks, and the answer is posted to each waiting
// loop. A waiter whose context ends gets "token查询错误: <context error>" at
// once while the read goes on for the others. The request goes through
// http::Start on the loop; a 401 reads the token again and sends once more,
// as the blocking form does.
//
// done never runs inside the call. It also runs when the loop stops with the
// lookup pending (the token wait ends with "token查询错误: event loop
// stopped", the exchange with the transport's "event loop stopped" error)
// and when the client goes first (its Redis reads are cut short and their
// errors posted; "api: client closed" where a step still needs the client).
// If the loop has already finished, done runs at once on the calling thread.
// Release the client outside its loops (its destructor joins its threads)
// and before the loops it served are destroyed (it posts to them).

#include <functional>
#include <memory>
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
  // Whether value came from a JSON body. A 204 or a body of another type
  // leaves the blocking form's result as the caller made it; so should a
  // caller of this form.
  bool decoded = false;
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

// The asynchronous form of a client made by NewClient; nullptr for other
// implementations of Client.
std::shared_ptr<AsyncLookups> AsyncLookupsOf(const std::shared_ptr<Client>& client);

}  // namespace quillon::api
