// Records exchanged with the platform's services.
//
// AuthToken is one project's access token as the token store holds it;
// QueryOption is the query record of the query operations (its JSON form
// leaves out every member that is unset or empty); SystemVariable is a
// platform system-variable record. Plain data: no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.h"
#include "lib/json/value.h"

namespace quillon::api {

struct AuthToken {
  std::string TokenType;    // first word of the Authorization header
  int64_t ExpiresAt = 0;    // Unix time in seconds
  std::string AccessToken;  // second word of the Authorization header

  static auto JsonFields() {
    return std::make_tuple(json::Field("TokenType", "tokenType", &AuthToken::TokenType),
                           json::Field("ExpiresAt", "expiresAt", &AuthToken::ExpiresAt),
                           json::Field("AccessToken", "accessToken", &AuthToken::AccessToken));
  }
};

// One element of a pipeline stage; written as {"Key":...,"Value":...}.
struct PipelineElement {
  std::string Key;
  json::Value Value;

  static auto JsonFields() {
    return std::make_tuple(json::Field("Key", "Key", &PipelineElement::Key),
                           json::Field("Value", "Value", &PipelineElement::Value));
  }
};
using PipelineStage = std::vector<PipelineElement>;

// Move-only (it holds generic values).
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  json::Object Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Object Project;
  json::Object GroupFields;
  json::Object GroupBy;
  std::optional<bool> HasForeignKey;
  json::Array QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<PipelineStage>> Pipeline;

  static auto JsonFields() {
    using Q = QueryOption;
    return std::make_tuple(json::Field("Limit", "limit", &Q::Limit, json::kOmitEmpty),
                           json::Field("Skip", "skip", &Q::Skip, json::kOmitEmpty),
                           json::Field("Sort", "sort", &Q::Sort, json::kOmitEmpty),
                           json::Field("Filter", "filter", &Q::Filter, json::kOmitEmpty),
                           json::Field("WithCount", "withCount", &Q::WithCount, json::kOmitEmpty),
                           json::Field("WithoutBody", "withoutBody", &Q::WithoutBody, json::kOmitEmpty),
                           json::Field("Project", "project", &Q::Project, json::kOmitEmpty),
                           json::Field("GroupFields", "groupFields", &Q::GroupFields, json::kOmitEmpty),
                           json::Field("GroupBy", "groupBy", &Q::GroupBy, json::kOmitEmpty),
                           json::Field("HasForeignKey", "hasForeignKey", &Q::HasForeignKey, json::kOmitEmpty),
                           json::Field("QueryLookupList", "queryLookupList", &Q::QueryLookupList, json::kOmitEmpty),
                           json::Field("SortFirst", "sortFirst", &Q::SortFirst, json::kOmitEmpty),
                           json::Field("Pipeline", "pipeline", &Q::Pipeline, json::kOmitEmpty));
  }
};

struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  static auto JsonFields() {
    return std::make_tuple(json::Field("Uid", "uid", &SystemVariable::Uid),
                           json::Field("Type", "type", &SystemVariable::Type),
                           json::Field("Value", "value", &SystemVariable::Value));
  }
};

}  // namespace quillon::api
