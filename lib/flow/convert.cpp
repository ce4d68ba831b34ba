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

}  // namespace

Error ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Value* config) {
  if (json::Object* obj = config->if_object()) return ConvertVariable(ctx, apiClient, variables, obj);
  if (json::Array* arr = config->if_array()) return ConvertVariable(ctx, apiClient, variables, arr);
  if (const std::string* s = config->if_string()) {
    Result<json::Value> expanded = TemplateVariableFlowBytes(ctx, apiClient, *s, variables);
    if (!expanded.ok()) return Wrap("替换变量数据错误", expanded.error());
    *config = std::move(expanded).value();
  }
  return Error();
}

Error ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Object* config) {
  for (auto& [name, value] : *config) {
    if (Error err = ConvertVariable(ctx, apiClient, variables, &value)) return err;
  }
  return Error();
}

Error ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Array* config) {
  for (json::Value& element : *config) {
    if (Error err = ConvertVariable(ctx, apiClient, variables, &element)) return err;
  }
  return Error();
}

Result<json::Array> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                    std::vector<json::Object> config) {
  json::Array out;
  out.reserve(config.size());
  for (json::Object& obj : config) {
    if (Error err = ConvertVariable(ctx, apiClient, variables, &obj)) return err;
    out.emplace_back(std::move(obj));
  }
  return out;
}

Result<json::Array> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                    std::vector<json::Object>* config) {
  json::Array out;
  out.reserve(config->size());
  for (json::Object& obj : *config) {
    if (Error err = ConvertVariable(ctx, apiClient, variables, &obj)) return err;
    out.push_back(CloneObject(obj));
  }
  return out;
}

}  // namespace quillon::flow
