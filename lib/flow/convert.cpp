/*
 * Replaces template variables in every string of a JSON tree, in place, walking objects and arrays
 * depth-first; the first string that fails ends the walk with its error wrapped. Each overload
 * builds one Walker, so all strings of one call draw on a single ExpansionBudget. The vector
 * overloads also gather the converted objects into an array: one moves them out of its by-value
 * input, the other leaves its input converted and puts copies in the array.
 */
#include "lib/flow/convert.h"

#include <utility>

#include "lib/flow/template.h"

namespace quillon::flow {
namespace {

json::Value CloneObject(const json::Object& obj) {
  json::Object copy;
  for (const auto& [name, value] : obj) copy.emplace(name, value.Clone());
  return json::Value(std::move(copy));
}

// The walk shares one budget, so that the whole tree's expansions are bounded
// together, not each string on its own.
struct Walker {
  const Context& ctx;
  api::Lookups& api;
  json::DocumentView variables;
  ExpansionBudget budget{};

  Error Value(json::Value* config) {
    // Numbers, booleans and null fall through every branch and are left unchanged.
    if (json::Object* obj = config->if_object()) return Object(obj);
    if (json::Array* arr = config->if_array()) return Array(arr);
    if (const std::string* s = config->if_string()) {
      // The same budget object goes to every string of the walk, so a later string sees what
      // earlier ones used up.
      Result<json::Value> expanded = TemplateVariableFlowBytes(ctx, api, *s, variables, &budget);
      // Strings converted before the failing one keep their new values, so the tree is left partly
      // converted.
      if (!expanded.ok()) return Wrap("替换变量数据错误", expanded.error());
      *config = std::move(expanded).value();
    }
    return Error();
  }
  Error Object(json::Object* config) {
    for (auto& [name, value] : *config) {
      if (Error err = Value(&value)) return err;
    }
    return Error();
  }
  Error Array(json::Array* config) {
    for (json::Value& element : *config) {
      if (Error err = Value(&element)) return err;
    }
    return Error();
  }
};

}  // namespace

Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Value* config) {
  return Walker{ctx, apiClient, variables}.Value(config);
}

Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Object* config) {
  return Walker{ctx, apiClient, variables}.Object(config);
}

Error ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                      json::Array* config) {
  return Walker{ctx, apiClient, variables}.Array(config);
}

Result<json::Array> ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                                    std::vector<json::Object> config) {
  Walker walk{ctx, apiClient, variables};
  json::Array out;
  out.reserve(config.size());
  for (json::Object& obj : config) {
    // On failure only the error is returned and out is dropped.
    if (Error err = walk.Object(&obj)) return err;
    out.emplace_back(std::move(obj));
  }
  return out;
}

Result<json::Array> ConvertVariable(const Context& ctx, api::Lookups& apiClient, const json::DocumentView& variables,
                                    std::vector<json::Object>* config) {
  Walker walk{ctx, apiClient, variables};
  json::Array out;
  out.reserve(config->size());
  for (json::Object& obj : *config) {
    if (Error err = walk.Object(&obj)) return err;
    // obj stays converted in the caller's vector; out gets copies made with Clone, not the objects
    // themselves.
    out.push_back(CloneObject(obj));
  }
  return out;
}

}  // namespace quillon::flow
