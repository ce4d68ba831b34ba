// Template expansion of configuration strings.
//
// A configuration string may hold references "${body}". A string that is
// exactly one reference becomes the referenced value with its own kind (a
// number stays a number, an object an object); any other string has each
// reference replaced by the text form of its value. A body is a path into the
// job's variables document; what the document does not hold goes to FindExtra
// (clock, system variables, platform records).
//
// Thread-safe: Reg is immutable, everything else is local to the call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/json/value.h"

namespace quillon::flow {

// The reference pattern: the matches of the Perl-style expression "\${(.+?)}".
// A reference starts at "${" and ends at the first "}" that follows at least
// one further character; the characters in between (none a line feed) are its
// body. Matches are found left to right and never overlap. Hand-written so
// that a scan is linear in the input length.
class ReferencePattern {
 public:
  struct Match {
    size_t pos = 0;  // offset of "${"
    size_t len = 0;  // length including "${" and "}"
  };

  // All matches in s, in order of position.
  std::vector<Match> FindAll(std::string_view s) const;
  // The matched texts themselves (views into s).
  std::vector<std::string_view> FindAllString(std::string_view s) const;
};

inline constexpr ReferencePattern Reg{};

// s without its leading '$' and '{' characters (any mix) and then without its
// trailing '}' characters: "${a.b}" gives "a.b", "${$x}}" gives "x".
std::string_view TrimSymbol(std::string_view s);

// Expands the references in templateModelString against variablesBytes (the
// variables document). ctx and apiClient are handed on to FindExtra only.
// Errors: "执行运算的变量不存在", "查询数据库数据错误: <resolver error>", or,
// for a string with several references, the resolver's error unchanged; and
// "变量替换结果过大: 超过 16777216 字节" when the expanded text would exceed
// 16 MiB (replacements that insert further references can otherwise grow a
// string geometrically).
Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& apiClient,
                                              std::string_view templateModelString, std::string_view variablesBytes);

}  // namespace quillon::flow
