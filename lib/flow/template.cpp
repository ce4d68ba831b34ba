#include "lib/flow/template.h"

#include <algorithm>
#include <utility>

#include "lib/flow/extra.h"
#include "lib/flow/secrets.h"
#include "lib/format/format.h"
#include "lib/json/path.h"

namespace quillon::flow {
namespace {

// Every non-overlapping occurrence of from in s, left to right, replaced by to;
// fails instead of building a result larger than the budget's bound.
Result<std::string> ReplaceAll(std::string_view s, std::string_view from, std::string_view to,
                               const ExpansionBudget& budget) {
  const size_t limit = budget.Bound();
  size_t count = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, at + from.size())) ++count;
  if (to.size() > from.size() && count > 0 && (to.size() - from.size()) > (limit - std::min(s.size(), limit)) / count) {
    return budget.TooLarge();
  }
  std::string out;
  out.reserve(s.size() + count * (to.size() > from.size() ? to.size() - from.size() : 0));
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t at = s.find(from, start);
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The reference m with every "${" and every "}" deleted, scanning left to right
// as the delimiter pattern "(\${|})" does.
std::string DeleteDelimiters(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (size_t i = 0; i < m.size();) {
    if (m[i] == '$' && i + 1 < m.size() && m[i + 1] == '{') {
      i += 2;
    } else if (m[i] == '}') {
      ++i;
    } else {
      out.push_back(m[i++]);
    }
  }
  return out;
}

// A lookup in the variables document within the budget's bound and the job's
// context (a costly path must not outlast the job's deadline or a stop).
Result<json::LookupResult> LookupBounded(const Context& ctx, const json::DocumentView& variables, std::string_view body,
                                         const ExpansionBudget& budget) {
  Result<json::LookupResult> r = LookupWithin(ctx, variables, body, budget.Bound());
  if (r.ok() && r->too_large) return budget.TooLarge();
  return r;
}

}  // namespace

Error ExpansionBudget::TooLarge() const {
  if (left_ >= kMaxExpandedSize) return format::Errorf("变量替换结果过大: 超过 %d 字节", kMaxExpandedSize);
  return format::Errorf("变量替换结果过大: 任务配置共超过 %d 字节", kMaxJobExpansion);
}

Error ExpansionBudget::Spend(size_t n) {
  if (n > Bound()) return TooLarge();
  left_ -= n;
  return Error();
}

std::vector<ReferencePattern::Match> ReferencePattern::FindAll(std::string_view s) const {
  std::vector<Match> out;
  const size_t n = s.size();
  size_t i = 0;
  while (i + 3 < n) {
    size_t at = s.find("${", i);
    if (at == std::string_view::npos || at + 3 >= n) break;
    // The body's first character may be anything but a line feed (even '}');
    // the reference then ends at the first '}' after it, unless a line feed
    // comes first.
    size_t body = at + 2;
    if (s[body] == '\n') {
      i = body + 1;
      continue;
    }
    size_t j = body + 1;
    while (j < n && s[j] != '}' && s[j] != '\n') ++j;
    if (j < n && s[j] == '}') {
      out.push_back(Match{at, j + 1 - at});
      i = j + 1;
      continue;
    }
    // No closing brace before the line feed (or the end): no start inside
    // [at, j) can find one either, since their bodies lie within the same run.
    i = j;
  }
  return out;
}

std::vector<std::string_view> ReferencePattern::FindAllString(std::string_view s) const {
  std::vector<std::string_view> out;
  for (const Match& m : FindAll(s)) out.push_back(s.substr(m.pos, m.len));
  return out;
}

std::string_view TrimSymbol(std::string_view s) {
  size_t b = s.find_first_not_of("${");
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  size_t e = s.find_last_not_of('}');
  return s.substr(0, e + 1);
}

Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Lookups& apiClient,
                                              std::string_view templateModelString,
                                              const json::DocumentView& variablesBytes, ExpansionBudget* budget) {
  ExpansionBudget own;
  ExpansionBudget& left = budget != nullptr ? *budget : own;
  const std::vector<std::string_view> refs = Reg.FindAllString(templateModelString);

  if (refs.size() == 1) {
    const std::string_view m = refs[0];
    const std::string_view body = TrimSymbol(m);
    // A secret is never looked up in the variables: a process variable must
    // not stand in for a credential.
    std::string_view secret;
    const bool is_secret = SecretReferenceName(body, &secret);
    Result<json::LookupResult> found =
        is_secret ? SecretReference(ctx, secret) : LookupBounded(ctx, variablesBytes, body, left);
    if (!found.ok()) return found.error();
    json::LookupResult r = std::move(found).value();
    if (!r.Found()) {
      if (body.find("#$") == std::string_view::npos) return Error("执行运算的变量不存在");
      Result<json::LookupResult> extra = FindExtra(ctx, apiClient, body, variablesBytes, left.Bound());
      if (!extra.ok()) return Wrap("查询数据库数据错误", extra.error());
      if (extra->too_large) return left.TooLarge();
      r = std::move(extra).value();
    }
    if (templateModelString.size() == m.size()) {
      if (Error err = left.Spend(r.raw.size())) return err;
      return r.ToValue();
    }
    Result<std::string> replaced = ReplaceAll(templateModelString, m, r.Text(), left);
    if (!replaced.ok()) return replaced.error();
    if (Error err = left.Spend(replaced->size())) return err;
    return json::Value(std::move(replaced).value());
  }

  // No reference or several: every reference becomes text. Each replacement
  // works on the text as replaced so far.
  std::string t(templateModelString);
  for (std::string_view m : refs) {
    const std::string body = DeleteDelimiters(m);
    std::string_view secret;
    Result<json::LookupResult> r = SecretReferenceName(body, &secret) ? SecretReference(ctx, secret)
                                                                      : LookupBounded(ctx, variablesBytes, body, left);
    if (!r.ok()) return r.error();
    std::string replacement;
    if (r->Found()) {
      replacement = r->Text();
    } else {
      Result<json::LookupResult> extra = FindExtra(ctx, apiClient, body, variablesBytes, left.Bound());
      if (!extra.ok()) return extra.error();
      if (extra->too_large) return left.TooLarge();
      replacement = extra->Text();
    }
    if (t.find(m) == std::string::npos) continue;
    Result<std::string> replaced = ReplaceAll(t, m, replacement, left);
    if (!replaced.ok()) return replaced.error();
    t = std::move(replaced).value();
  }
  if (!refs.empty()) {
    if (Error err = left.Spend(t.size())) return err;
  }
  return json::Value(std::move(t));
}

}  // namespace quillon::flow
