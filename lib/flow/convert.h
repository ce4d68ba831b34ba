// Configuration variable conversion: every string of a configuration tree is
// replaced by its template expansion against the job's variables document
// (its text, or the json::Document the pipeline decoded once: template.h).
//
// Objects and lists are converted in place; a string whose whole text is one
// reference may become a value of another kind (number, object, ...).
// Substituted values are not walked again. The first failing string ends the
// walk with "替换变量数据错误: <expansion error>" (one prefix, whatever the
// depth); what was converted before it stays converted. One call is one
// job's configuration: its expansions together stay within kMaxJobExpansion
// bytes (template.h).
//
// Thread-safe for distinct trees; the variables document is only read.
#pragma once

#include <string_view>
#include <vector>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/document.h"
#include "lib/json/value.h"

namespace quillon::flow {

// Converts config (any generic value) in place.
Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Value* config);
Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Object* config);
Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Array* config);

// A typed list of objects: each object is converted and the results form a new
// list of values. The pointer form converts the caller's objects in place and
// gives copies of them; the value form moves them into the new list.
Result<json::Array> ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                                    std::vector<json::Object> config);
Result<json::Array> ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                                    std::vector<json::Object>* config);

}  // namespace quillon::flow
