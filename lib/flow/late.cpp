/*
 * Holds the configuration strings a task expands itself. Take follows each dotted path through the
 * tree, moves each string it reaches into held_ and leaves null behind; the key is the path with
 * list indexes filled in. Restore copies the texts back into their slots, and Find serves them to
 * the task. Expand runs the template expansion against the job's variables, with extra members
 * spliced in front of them as JSON text.
 */
#include "lib/flow/late.h"

#include <utility>

#include "lib/common/ascii.h"
#include "lib/flow/template.h"
#include "lib/json/json.h"

namespace quillon::flow {
namespace {

const char kLateKey = 0;

json::Value* Member(json::Object& members, std::string_view name) {
  if (auto exact = members.find(name); exact != members.end()) return &exact->second;
  for (auto& [key, value] : members) {
    if (EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

// "a.*.b" gives a, * and b; an empty path gives one empty part.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

const std::string* LateReferences::Find(std::string_view path) const {
  auto it = held_.find(path);
  return it == held_.end() ? nullptr : &it->second.text;
}

Result<json::Value> LateReferences::Expand(const Context& ctx, std::string_view text, const json::Object& extra) const {
  if (extra.empty()) {
    return document_ ? TemplateVariableFlowBytes(ctx, api_, text, *document_)
                     : TemplateVariableFlowBytes(ctx, api_, text, *variables_);
  }
  // A path lookup takes the first member of a name, so members put in front
  // of the variables' own hide them without decoding the document.
  std::string document = "{";
  for (const auto& [name, value] : extra) {
    json::AppendString(document, name);
    document += ':';
    if (Error err = json::AppendValue(document, value)) return err;
    document += ',';
  }
  const std::string_view rest = *variables_;
  // With extra {"status":404} and variables {"a":1}, the variables after their opening brace
  // follow the comma: {"status":404,"a":1}. Variables of "{}", or text that is not an object, take
  // the else branch, where a closing brace replaces the last comma: {"status":404}.
  if (rest.size() > 2 && rest.front() == '{') {
    document.append(rest.substr(1));
  } else {
    document.back() = '}';
  }
  return TemplateVariableFlowBytes(ctx, api_, text, document);
}

void LateReferences::Take(json::Value* config, const std::vector<std::string>& paths) {
  held_.clear();
  for (const std::string& path : paths) {
    const std::vector<std::string_view> parts = Split(path);
    TakeAt(config, parts, 0, "");
  }
}

void LateReferences::TakeAt(json::Value* v, const std::vector<std::string_view>& parts, size_t i,
                            const std::string& key) {
  if (i == parts.size()) {
    // A key already held keeps its first text; anything but a string stays in place.
    if (std::string* s = v->if_string(); s != nullptr && held_.count(key) == 0) {
      held_.emplace(key, Held{v, std::move(*s)});
      *v = json::Value();
    }
    return;
  }
  // Keys grow one part at a time (errors, errors.0, errors.0.code), so they take the form Find is
  // asked for.
  const std::string prefix = key.empty() ? key : key + ".";
  if (parts[i] == "*") {
    if (json::Array* list = v->if_array()) {
      for (size_t k = 0; k < list->size(); ++k) TakeAt(&(*list)[k], parts, i + 1, prefix + std::to_string(k));
    }
    return;
  }
  if (json::Object* members = v->if_object()) {
    if (json::Value* member = Member(*members, parts[i])) TakeAt(member, parts, i + 1, prefix + std::string(parts[i]));
  }
}

void LateReferences::Restore() {
  // The texts are copied, not moved, so Find still answers after Restore.
  for (auto& [key, held] : held_) *held.slot = json::Value(held.text);
}

Context WithLateReferences(const Context& ctx, std::shared_ptr<const LateReferences> late) {
  return ctx.WithValue(&kLateKey, std::move(late));
}

const LateReferences* LateReferencesOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kLateKey);
  if (v == nullptr) return nullptr;
  const auto* late = std::any_cast<std::shared_ptr<const LateReferences>>(v);
  return late != nullptr ? late->get() : nullptr;
}

}  // namespace quillon::flow
