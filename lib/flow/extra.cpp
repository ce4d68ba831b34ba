/*
 * Resolves reference bodies that the variables document does not hold. FindExtra sends a body
 * starting with the time marker to TimeReference. Any other body is split on dots, and FindExtra
 * finds the first component starting with "#$" and reads "#project" from the variables;
 * system-variable markers go to SystemVariableReference and everything else to RecordReference.
 * Each helper builds or fetches one small document and looks a path up in it through LookupWithin.
 * LookupWithin picks the lookup that matches how the document is held and turns a lookup stopped
 * by ctx into ctx's error.
 */
#include "lib/flow/extra.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "lib/api/types.h"
#include "lib/common/text.h"
#include "lib/format/format.h"
#include "lib/json/json.h"

namespace quillon::flow {
namespace {

constexpr std::string_view kTimeMarker = "#$time";
constexpr std::string_view kSystemVariableMarker = "#$systemVariable";

// Plain split: a backslash does not protect a separator here.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Joins parts [from, to) with dots; from == to gives an empty string.
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

std::string LocalTimeText(bool date_only) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // Both formats fit in buf; strftime's count is used as the length, so nothing relies on a
  // terminator.
  size_t n = std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

Result<json::LookupResult> TimeReference(const Context& ctx, std::string_view param, size_t max_bytes) {
  std::vector<std::string_view> pieces = Split(param, ',');
  // The first piece must equal the marker exactly, so "#$timex" passes FindExtra's prefix test but
  // fails here.
  if (pieces[0] != kTimeMarker) return Error("系统时间变量格式不正确");
  // Only the second piece is checked: "#$time,date,x" is still date-only.
  const bool date_only = pieces.size() > 1 && pieces[1] == "date";
  // The whole body is looked up as a path in a one-member object, so a body
  // with path syntax after the comma finds nothing rather than failing.
  json::Object doc;
  // The key is the whole body, e.g. "#$time,date", so looking up param finds this one string when
  // the body has no path syntax.
  doc.emplace(std::string(param), json::Value(LocalTimeText(date_only)));
  Result<std::string> encoded = json::Marshal(json::Value(std::move(doc)));
  if (!encoded.ok()) return encoded.error();
  return LookupWithin(ctx, *encoded, param, max_bytes);
}

Result<json::LookupResult> SystemVariableReference(const Context& ctx, api::Lookups& apiClient,
                                                   const std::string& project_id, const std::string& uid,
                                                   size_t max_bytes) {
  api::QueryOption query;
  json::Object filter;
  filter.emplace("uid", json::Value(uid));
  json::Object projection;
  projection.emplace("uid", json::Value(1));
  projection.emplace("type", json::Value(1));
  projection.emplace("value", json::Value(1));
  query.Filter = std::move(filter);
  query.Project = std::move(projection);

  api::Headers headers{{"x-request-project", project_id}};
  json::Value found;
  if (Error err = apiClient.FindSystemVariableQuery(ctx, headers, api::Query(query), &found)) {
    return Wrap("查询资产错误", err);
  }
  std::vector<api::SystemVariable> list;
  // A null answer leaves the list empty and so reports the variable as not found.
  if (!found.is_null()) {
    if (Error err = json::CopyByJson(&list, found)) return Wrap("查询资产错误", err);
  }
  if (list.empty()) return format::Errorf("项目 [%s] 系统变量 [%s] 未找到", CutText(project_id), CutText(uid));

  // Only "value" is looked up, and the record's other members have other
  // names: an object of that one member finds the same. (The record always
  // encodes: CopyByJson made its value from a tree that reads back as
  // itself, or from text.)
  json::Object holder;
  // When several records match the uid, only the first one is used.
  holder.emplace("value", std::move(list.front().Value));
  const json::Value record(std::move(holder));
  Result<json::LookupResult> r = LookupWithin(ctx, json::DocumentView(record), "value", max_bytes);
  // A result that was cut for size passes through with too_large set instead of becoming "变量不存在".
  if (r.ok() && !r->too_large && !r->Found()) return Error("变量不存在");
  return r;
}

Result<json::LookupResult> RecordReference(const Context& ctx, api::Lookups& apiClient, const std::string& project_id,
                                           const std::vector<std::string_view>& parts, size_t marker,
                                           const json::DocumentView& variables, size_t max_bytes) {
  // The handle is the components up to and including the marker. For example, parts ["order",
  // "name"] with marker 0 give handle "order" and path "name".
  const std::string handle = Join(parts, 0, marker + 1);
  Result<json::LookupResult> id = LookupWithin(ctx, variables, handle + ".id", max_bytes);
  // An id result that is too large is handed back as it is, so the caller sees too_large.
  if (!id.ok() || id->too_large) return id;
  const std::string id_text = id->Text();
  if (id_text.empty()) return Error("ID变量为空");
  Result<json::LookupResult> table_found = LookupWithin(ctx, variables, handle + "._tableName", max_bytes);
  if (!table_found.ok()) return table_found;
  const std::string table = table_found->Text();
  if (table.empty()) return Error("表名变量为空");

  api::Headers headers{{"x-request-project", project_id}};
  json::Value record{json::Object{}};
  // parts[marker + 1] exists because FindExtra requires marker + 1 < parts.size(). For a node,
  // "uid" is answered from the id lookup with no request.
  if (table == "node") {
    if (parts[marker + 1] == "uid") return id;
    if (Error err = apiClient.FindNodeById(ctx, headers, id_text, &record)) return Wrap("查询资产错误", err);
  } else if (table == "model") {
    if (Error err = apiClient.FindModelById(ctx, headers, id_text, &record)) return Wrap("查询模型错误", err);
  } else if (table == "user") {
    if (Error err = apiClient.FindUserById(ctx, headers, id_text, &record)) return Wrap("查询用户错误", err);
  } else if (table == "department") {
    if (Error err = apiClient.FindDepartmentById(ctx, headers, id_text, &record)) return Wrap("查询部门错误", err);
  }
  // Any other table fetches nothing; the empty record then holds no member.

  // A record that reads back as itself is looked up in its tree; any other
  // goes through its text, which may not be made at all.
  std::string encoded;
  json::DocumentView document(record);
  if (!json::RoundTrips(record)) {
    Result<std::string> text = json::Marshal(record);
    if (!text.ok()) return Wrap("数据库数据转字节错误", text.error());
    encoded = std::move(text).value();
    // encoded lives until the end of this function, so the view stays valid through the lookup
    // below.
    document = json::DocumentView(encoded);
  }
  // The path is every component after the marker, joined again with dots.
  Result<json::LookupResult> r = LookupWithin(ctx, document, Join(parts, marker + 1, parts.size()), max_bytes);
  if (r.ok() && !r->too_large && !r->Found()) return Error("变量不存在");
  return r;
}

}  // namespace

Result<json::LookupResult> LookupWithin(const Context& ctx, const json::DocumentView& document, std::string_view path,
                                        size_t max_bytes) {
  json::LookupResult r;
  if (const json::Document* doc = document.document(); doc != nullptr) {
    r = json::Lookup(*doc, path, max_bytes, ctx);
  } else if (const json::Value* tree = document.tree(); tree != nullptr) {
    r = json::LookupDecoded(*tree, document.text(), path, max_bytes, ctx);
  } else {
    r = json::Lookup(document.text(), path, max_bytes, ctx);
  }
  // A stopped lookup yields ctx's error, not its partial result.
  if (r.stopped) return ctx.Err();
  return r;
}

Result<json::LookupResult> FindExtra(const Context& ctx, api::Lookups& apiClient, std::string_view param,
                                     const json::DocumentView& variables, size_t max_bytes) {
  if (param.substr(0, kTimeMarker.size()) == kTimeMarker) return TimeReference(ctx, param, max_bytes);

  const std::vector<std::string_view> parts = Split(param, '.');
  size_t marker = 0;
  // When no component starts with "#$", marker stays 0 and the first component is the handle.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].substr(0, 2) == "#$") {
      marker = i;
      break;
    }
  }
  // A body without a component after the marker is rejected, e.g. "order" alone or
  // "a.#$systemVariable".
  if (marker + 1 >= parts.size()) return Error("配置格式不正确");

  Result<json::LookupResult> project = LookupWithin(ctx, variables, "#project", max_bytes);
  if (!project.ok()) return project;
  const std::string project_id = project->Text();
  if (project_id.empty()) return Error("项目ID变量为空");

  // Only the component right after the marker is used as the uid; any later components are
  // ignored.
  if (parts[marker] == kSystemVariableMarker) {
    return SystemVariableReference(ctx, apiClient, project_id, std::string(parts[marker + 1]), max_bytes);
  }
  return RecordReference(ctx, apiClient, project_id, parts, marker, variables, max_bytes);
}

}  // namespace quillon::flow
