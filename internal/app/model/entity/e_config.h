// The HTTP task's configuration, as a job's resolved `config` describes it.
//
// Decoded with json::CopyByJson: keys match without regard to case, unknown
// keys are ignored and a value of the wrong kind is an error. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.h"
#include "lib/json/value.h"

namespace quillon::entity {

struct NameValue {
  std::string Name;
  json::Value Value;

  static auto JsonFields() {
    return std::make_tuple(json::Field("Name", "name", &NameValue::Name),
                           json::Field("Value", "value", &NameValue::Value));
  }
};

struct HttpClientConfig {
  std::string Url;
  std::string Method;
  int64_t Timeout = 0;  // seconds; 0: 30, negative: no limit
  std::vector<NameValue> Headers;
  std::vector<NameValue> Params;
  json::Value Template;
  json::Value Auth;  // null: none; decoded by the HTTP task (b_auth.h)

  static auto JsonFields() {
    return std::make_tuple(json::Field("Url", "url", &HttpClientConfig::Url),
                           json::Field("Method", "method", &HttpClientConfig::Method),
                           json::Field("Timeout", "timeout", &HttpClientConfig::Timeout),
                           json::Field("Headers", "headers", &HttpClientConfig::Headers),
                           json::Field("Params", "params", &HttpClientConfig::Params),
                           json::Field("Template", "template", &HttpClientConfig::Template),
                           json::Field("Auth", "auth", &HttpClientConfig::Auth));
  }
};

}  // namespace quillon::entity
