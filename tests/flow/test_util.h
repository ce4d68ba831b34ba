// Small helpers shared by the flow tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/json/value.h"

namespace quillon::flow::testsupport {

// Parses JSON text that the test itself wrote; a typo fails the test.
inline json::Value Parse(std::string_view text) {
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

// The variables document as the pipeline builds it: decoded, then encoded
// again with the shared encoder (sorted keys, HTML escaping).
inline std::string Doc(std::string_view text) {
  Result<std::string> doc = json::Marshal(Parse(text));
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.ok() ? *doc : std::string();
}

// Compact JSON of a value, for comparing results of any kind.
inline std::string Json(const json::Value& v) {
  Result<std::string> out = json::Marshal(v);
  return out.ok() ? *out : "<" + out.error().message() + ">";
}

}  // namespace quillon::flow::testsupport
