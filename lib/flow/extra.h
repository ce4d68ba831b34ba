// Resolution of reference bodies that the variables document does not hold.
//
// Three kinds of body:
//  - time:            "#$time" or "#$time,date" (local clock, read per call);
//  - system variable: "...#$systemVariable.<uid>..." of the job's project;
//  - record:          "<handle>.<rest>", where the handle (the components up to
//                     the first one starting with "#$", else the first) is an
//                     object {id, _tableName} in the variables; node, model,
//                     user and department records are fetched by id and <rest>
//                     is looked up in them.
// Nothing is cached: every system-variable or record reference makes its own
// request (none for the node "uid" shortcut or for other table names).
//
// Thread-safe (reentrant); the API client is the only shared collaborator.
#pragma once

#include <string_view>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/path.h"

namespace quillon::flow {

// Resolves param against the variables document. A result that is not found
// is no error. ctx is not consulted; it is accepted for symmetry with the
// callers.
Result<json::LookupResult> FindExtra(const Context& ctx, api::Client& apiClient, std::string_view param,
                                     std::string_view variables);

}  // namespace quillon::flow
