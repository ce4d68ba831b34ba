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
// A record's path is looked up in its tree (json::LookupDecoded): its text is
// made only for a path that needs it.
//
// Thread-safe (reentrant); the API client is the only shared collaborator.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/document.h"
#include "lib/json/path.h"

namespace quillon::flow {

// The largest lookup result, in bytes, that reference resolution accepts.
inline constexpr size_t kMaxLookupBytes = size_t{16} << 20;

// A path lookup within max_bytes and ctx: ctx's error ("context canceled",
// "context deadline exceeded") when ctx ended before the lookup did. The
// result is the same whatever form the document has (text, json::Document,
// decoded tree): only the cost differs.
Result<json::LookupResult> LookupWithin(const Context& ctx, const json::DocumentView& document, std::string_view path,
                                        size_t max_bytes);

// Resolves param against the variables document. A result that is not found
// is no error. ctx is handed to every platform request (a stopped ctx ends
// it). A result larger than max_bytes is reported as not found with
// too_large set; the lookup stops as soon as it would exceed it.
Result<json::LookupResult> FindExtra(const Context& ctx, api::Lookups& apiClient, std::string_view param,
                                     const json::DocumentView& variables, size_t max_bytes = kMaxLookupBytes);

}  // namespace quillon::flow
