/*
 * Builds the HTTP task's request body from one of its body members and gives response bodies their
 * stored JSON form. DecodeRequestBody first rejects more than one non-null body member, then sends
 * json as compact JSON, encodes form through EncodeForm, or prints template. StoredBody uses
 * IsTextContentType to choose between keeping a response as a string and wrapping it in base64.
 */
#include "internal/app/bll/b_body.h"

#include <utility>
#include <vector>

#include "lib/common/ascii.h"
#include "lib/common/base64.h"
#include "lib/common/utf8.h"
#include "lib/flow/retry.h"
#include "lib/http/http.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/json/printed.h"

namespace quillon::bll {
namespace {

// Their order is the order the error message names them, e.g. "template and form".
constexpr std::string_view kBodyMembers[] = {"template", "json", "form"};

// A member holding null counts as absent, so {"json": null} beside a template is no conflict.
const json::Value* Given(const json::Value& data, std::string_view name) {
  const json::Value* v = flow::ConfigMember(data, name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace

Result<RequestBody> DecodeRequestBody(const json::Value& data) {
  std::vector<std::string_view> given;
  for (std::string_view name : kBodyMembers) {
    if (Given(data, name) != nullptr) given.push_back(name);
  }
  if (given.size() > 1) {
    std::string names(given[0]);
    // Three given: "template, json and form"; two: "template and json".
    for (size_t i = 1; i < given.size(); ++i) names.append(i + 1 == given.size() ? " and " : ", ").append(given[i]);
    return Error("give only one of template, json and form as the body, got " + names);
  }
  RequestBody body;
  if (const json::Value* value = Given(data, "json")) {
    Result<std::string> text = json::Marshal(*value);
    if (!text.ok()) return Wrap("json", text.error());
    body.text = std::move(text).value();
    body.content_type = kJSONContentType;
  } else if (const json::Value* form = Given(data, "form")) {
    // The same rules as params: a list of {name, value}.
    std::vector<entity::NameValue> items;
    if (Error err = json::CopyByJson(&items, *form)) return Wrap("form", err);
    body.text = EncodeForm(items);
    body.content_type = kFormContentType;
  } else {
    // ConfigMember rather than Given: a template holding null is printed like any other value.
    const json::Value* tmpl = flow::ConfigMember(data, "template");
    body.text = tmpl != nullptr ? json::Printed(*tmpl) : json::Printed(json::Value());
  }
  return body;
}

std::string EncodeForm(const std::vector<entity::NameValue>& items) {
  std::string out;
  for (const entity::NameValue& item : items) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(item.Name);
    out += '=';
    // Values are printed before escaping, so a number 1 is sent as "1".
    out += http::QueryEscape(json::Printed(item.Value));
  }
  return out;
}

bool IsTextContentType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // Parameters and surrounding blanks are gone by now; size over 5 rules out a bare "text/".
  if (type.size() > 5 && EqualFoldAscii(type.substr(0, 5), "text/")) return true;
  return http::IsJSONType(content_type) || http::IsXMLType(content_type) || EqualFoldAscii(type, kFormContentType);
}

json::Value StoredBody(std::string_view content_type, std::string body) {
  // Valid UTF-8 stays text even under a binary type; base64 only for non-text, non-UTF-8 bodies.
  if (IsTextContentType(content_type) || IsValidUtf8(body)) return json::Value(std::move(body));
  json::Object wrapped;
  wrapped.emplace("base64", Base64(body));
  return json::Value(std::move(wrapped));
}

}  // namespace quillon::bll
