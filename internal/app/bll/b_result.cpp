/*
 * Decodes and applies the `result` and `errors` task members. DecodeResponseMembers validates both
 * and marks which rule codes and messages hold late references. SetMembersBodyHandling makes the
 * request keep as much body as they need. ThrowOnError tries the rules and may set a BPMN error to
 * throw; MapResponse applies successStatus, copies result paths into variables and keeps the
 * stored response when asked. Both read the response in StoredResponse's shape, so paths begin at
 * status, headers or body.
 */
#include "internal/app/bll/b_result.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lib/common/text.h"
#include "lib/flow/retry.h"
#include "lib/json/json.h"
#include "lib/json/path.h"

namespace quillon::bll {
namespace {

// Member names are quoted in messages at most this long.
constexpr size_t kShownBytes = 256;

// Each member is Clone()d, so the copy handed to late expansion is independent of the stored
// response.
json::Object CloneObject(const json::Object& obj) {
  json::Object copy;
  for (const auto& [name, value] : obj) copy.emplace(name, value.Clone());
  return copy;
}

// Zero-based: the third rule is "errors[2]", the prefix of every message about it.
std::string RuleName(size_t i) { return "errors[" + std::to_string(i) + "]"; }

// A text member of a rule: absent or null gives nullopt; another kind is an error.
Result<std::optional<std::string>> TextMember(const json::Value& rule, std::string_view name,
                                              const std::string& where) {
  const json::Value* v = flow::ConfigMember(rule, name);
  // Absent and null both mean not given, so {"message": null} is like no message.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error(where + "." + std::string(name) + " must be a text, got " + json::KindName(*v));
  return std::optional<std::string>(v->as_string());
}

Result<ErrorRule> DecodeRule(const json::Value& v, size_t i, const flow::LateReferences* late) {
  const std::string where = RuleName(i);
  if (!v.is_object()) {
    return Error(where + R"( must be an object such as {"status": "404", "code": "NOT_FOUND"}, got )" +
                 json::KindName(v));
  }
  ErrorRule rule;
  Result<std::optional<std::string>> status = TextMember(v, "status", where);
  if (!status.ok()) return status.error();
  // A missing status is an error rather than a rule that matches every status.
  if (!status->has_value()) return Error(where + ".status is missing (a rule such as \"4xx\" or \"404,409\")");
  Result<StatusRule> parsed = StatusRule::Parse(**status, where + ".status");
  if (!parsed.ok()) return parsed.error();
  rule.status = std::move(parsed).value();

  Result<std::optional<std::string>> path = TextMember(v, "path", where);
  if (!path.ok()) return path.error();
  const json::Value* equals = flow::ConfigMember(v, "equals");
  // equals counts as present even when null, so {"path": "body.x", "equals": null} is valid and
  // compares with null, while a null path with any equals is an error.
  if (path->has_value() != (equals != nullptr)) {
    return Error(where + ": path and equals go together (the value at path must equal equals)");
  }
  if (equals != nullptr) {
    rule.path = std::move(*path);
    rule.equals = equals->Clone();
  }

  Result<std::optional<std::string>> code = TextMember(v, "code", where);
  if (!code.ok()) return code.error();
  // An empty code is rejected here; a late code is checked again once resolved, in ThrowOnError.
  if (!code->has_value() || (*code)->empty()) return Error(where + ".code is missing (the BPMN error code to throw)");
  rule.code = std::move(**code);
  Result<std::optional<std::string>> message = TextMember(v, "message", where);
  if (!message.ok()) return message.error();
  if (message->has_value()) rule.message = std::move(**message);
  if (late != nullptr) {
    // For rule 1 the late references looked up are "errors.1.code" and "errors.1.message".
    const std::string key = "errors." + std::to_string(i) + ".";
    rule.code_late = late->Find(key + "code") != nullptr;
    rule.message_late = late->Find(key + "message") != nullptr;
  }
  return rule;
}

// The text a resolved code or message stands for: a text as it is, any
// other value as compact JSON (as a reference inside a longer text).
std::string AsText(const json::Value& v) {
  // A text stays as it is and null becomes ""; 404 becomes "404", and a value that cannot be
  // marshalled also gives "".
  if (const std::string* s = v.if_string()) return *s;
  if (v.is_null()) return std::string();
  Result<std::string> text = json::Marshal(v);
  return text.ok() ? std::move(text).value() : std::string();
}

Result<std::string> Resolve(const Context& ctx, const std::string& text, bool is_late, const json::Object& response,
                            const std::string& where) {
  const flow::LateReferences* late = flow::LateReferencesOf(ctx);
  // Without late references, or without the table in ctx, the text is used as written.
  if (!is_late || late == nullptr) return text;
  json::Object extra;
  // The stored response is passed to Expand as the extra value named "response".
  extra.emplace("response", json::Value(CloneObject(response)));
  Result<json::Value> value = late->Expand(ctx, text, extra);
  if (!value.ok()) return Error("变量替换错误: " + where + ": 替换变量数据错误: " + value.error().message());
  return AsText(*value);
}

}  // namespace

Result<ResponseMembers> DecodeResponseMembers(const json::Value& data, const flow::LateReferences* late) {
  ResponseMembers out;
  // A null result is like none; otherwise it must map variable names to path texts.
  if (const json::Value* result = flow::ConfigMember(data, "result"); result != nullptr && !result->is_null()) {
    const json::Object* entries = result->if_object();
    if (entries == nullptr) {
      return Error(std::string(R"(result must be an object of variable names to response paths such as {"state": )"
                               R"("body.state"}, got )") +
                   json::KindName(*result));
    }
    // The first entry whose path is not a text fails the whole decode, its name cut to 256 bytes.
    for (const auto& [name, path] : *entries) {
      if (!path.is_string()) {
        return Error("result." + CutText(name, kShownBytes) + " must be a path text such as \"body.id\", got " +
                     json::KindName(path));
      }
      out.result.emplace_back(name, path.as_string());
    }
  }
  if (const json::Value* errors = flow::ConfigMember(data, "errors"); errors != nullptr && !errors->is_null()) {
    const json::Array* rules = errors->if_array();
    if (rules == nullptr) return Error(std::string("errors must be a list of rules, got ") + json::KindName(*errors));
    // Rules keep their list order, the order ThrowOnError tries them in; the first bad rule fails
    // the decode.
    for (size_t i = 0; i < rules->size(); ++i) {
      Result<ErrorRule> rule = DecodeRule((*rules)[i], i, late);
      if (!rule.ok()) return rule.error();
      out.errors.push_back(std::move(rule).value());
    }
  }
  return out;
}

void SetMembersBodyHandling(const ResponseMembers& members, const ResponseHandling& handling, size_t max_body,
                            http::Request* req) {
  // A result mapping needs the whole body just as storeResponse does, up to max_body.
  ResponseHandling read = handling;
  read.store = handling.store || !members.result.empty();
  SetBodyHandling(read, max_body, req);
  // With errors rules alone the body is still dropped, but at least max_body + 1 bytes of its
  // start are kept, so a body within the limit arrives whole and a longer one shows as longer than
  // max_body.
  if (!read.store && !members.errors.empty()) {
    req->discard_body = true;
    req->keep_body_prefix = std::max(req->keep_body_prefix, max_body + 1);
  }
}

Result<bool> ThrowOnError(const Context& ctx, const ResponseMembers& members, size_t max_body, http::Response& response,
                          flow::TaskResult* out) {
  // The stored shape and its JSON text, made once and only for a rule whose
  // status matches; from a copy, since the status check may still quote the body.
  std::optional<json::Object> stored;
  std::string document;
  for (size_t i = 0; i < members.errors.size(); ++i) {
    const ErrorRule& rule = members.errors[i];
    // The first rule whose status and optional path test both pass wins; later rules are not
    // looked at.
    if (!rule.status.Allows(response.status)) continue;
    if (!stored.has_value()) {
      // The size is checked only once some rule's status matches: with max_body 4 MiB, a 5 MiB 404
      // body fails the task under a 404 rule but not when no rule covers 404.
      if (std::max(response.body_size, response.body.size()) > max_body) {
        return Error("发送数据请求错误: status " + std::to_string(response.status) + " matches " + RuleName(i) +
                     ", but the response body exceeds the limit of " + std::to_string(max_body) + " bytes");
      }
      http::Response copy = response;
      stored = StoredResponse(copy);
    }
    if (rule.path.has_value()) {
      // The document is marshalled once, by the first rule with a path, and reused by later ones.
      if (document.empty()) {
        Result<std::string> text = json::Marshal(*stored);
        if (!text.ok()) return text.error();
        document = std::move(text).value();
      }
      // The value at path in the stored shape, such as "body.code", must equal equals, or the next
      // rule is tried.
      if (!(json::Lookup(document, *rule.path).ToValue() == rule.equals)) continue;
    }
    const std::string where = RuleName(i);
    Result<std::string> code = Resolve(ctx, rule.code, rule.code_late, *stored, where + ".code");
    if (!code.ok()) return code.error();
    // A late code that resolves to "" fails the task rather than throwing an error without a code.
    if (code->empty()) return Error("变量替换错误: " + where + ".code: the code is empty once resolved");
    Result<std::string> message = Resolve(ctx, rule.message, rule.message_late, *stored, where + ".message");
    if (!message.ok()) return message.error();
    // The stored response moves into the thrown error; out's variables and stored are left as they
    // were.
    out->thrown = flow::ThrownError{std::move(code).value(), std::move(message).value(), std::move(stored)};
    return true;
  }
  return false;
}

Error MapResponse(const Context& ctx, const ResponseHandling& handling, const ResponseMembers& members,
                  http::Response& response, flow::TaskResult* out) {
  // As in SetMembersBodyHandling, a result mapping makes the response stored so its paths can be
  // read; a successStatus failure is wrapped with the request-error prefix.
  ResponseHandling keep = handling;
  keep.store = handling.store || !members.result.empty();
  std::optional<json::Object> stored;
  if (Error err = HandleResponse(ctx, keep, response, &stored)) return Wrap("发送数据请求错误", err);
  // Nothing stored means neither storeResponse nor result was given.
  if (!stored.has_value()) return Error();
  if (!members.result.empty()) {
    Result<std::string> document = json::Marshal(*stored);
    if (!document.ok()) return document.error();
    for (const auto& [name, path] : members.result) {
      // Each name gets the value at its path, replacing any earlier one: {"state": "body.state"}
      // with body {"state": "ok"} sets state to "ok".
      out->variables.insert_or_assign(name, json::Lookup(*document, path).ToValue());
    }
  }
  // The whole response is kept only with storeResponse itself; a result mapping alone sets just
  // its variables.
  if (handling.store) out->stored = std::move(stored);
  return Error();
}

}  // namespace quillon::bll
