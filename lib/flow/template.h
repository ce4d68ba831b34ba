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
#include "lib/flow/extra.h"
#include "lib/json/document.h"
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

// Bounds of expansion. No lookup result and no expanded string may exceed
// kMaxExpandedSize ("变量替换结果过大: 超过 16777216 字节"): replacements that
// insert further references, or paths that double a value at each step, can
// otherwise grow a string geometrically. All expansions of one job's
// configuration together may produce at most kMaxJobExpansion bytes
// ("变量替换结果过大: 任务配置共超过 16777216 字节"), so that many
// references to one large variable cannot exhaust memory either.
inline constexpr size_t kMaxExpandedSize = kMaxLookupBytes;
inline constexpr size_t kMaxJobExpansion = size_t{16} << 20;

// What one job's expansions may still produce, in bytes. Not thread-safe:
// one per job.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(size_t bytes = kMaxJobExpansion) : left_(bytes) {}

  size_t left() const { return left_; }
  // The bound of the next result: the smaller of kMaxExpandedSize and left().
  size_t Bound() const { return left_ < kMaxExpandedSize ? left_ : kMaxExpandedSize; }
  // The error of a result over Bound().
  Error TooLarge() const;
  // Takes n bytes; TooLarge() when n > Bound().
  Error Spend(size_t n);

 private:
  size_t left_;
};

// Expands the references in templateModelString against variablesBytes (the
// variables document: its text, or the json::Document the pipeline decoded
// once, whose index finds the first member of each path). ctx and apiClient
// are handed on to FindExtra only.
// Errors: "执行运算的变量不存在", "查询数据库数据错误: <resolver error>", or,
// for a string with several references, the resolver's error unchanged; and
// budget->TooLarge() when a result is over the budget's bound. Without a
// budget the call has a fresh one of its own.
Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Lookups& apiClient,
                                              std::string_view templateModelString,
                                              const json::DocumentView& variablesBytes,
                                              ExpansionBudget* budget = nullptr);

}  // namespace quillon::flow
