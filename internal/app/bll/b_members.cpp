/*
 * Reports top-level configuration members outside kKnownMembers. UnknownMembers lists them, and
 * MemberWarnings::Check turns the ones not yet seen into warning lines under a mutex, remembering
 * each (process, element, member) key so that repeats stay silent. warn is called only after the
 * lock is released.
 */
#include "internal/app/bll/b_members.h"

#include "lib/common/ascii.h"
#include "lib/common/text.h"

namespace quillon::bll {
namespace {

// Names and ids are quoted (and remembered) at most this long.
constexpr size_t kShownBytes = 256;

// A linear scan without regard to ASCII case, so "SuccessStatus" counts as known.
bool Known(std::string_view name) {
  for (std::string_view known : kKnownMembers) {
    if (EqualFoldAscii(name, known)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> UnknownMembers(const json::Value& config) {
  std::vector<std::string> out;
  // A config that is not an object gives no names.
  if (const json::Object* members = config.if_object()) {
    for (const auto& [name, value] : *members) {
      if (!Known(name)) out.push_back(name);
    }
  }
  return out;
}

void MemberWarnings::Check(std::string_view process, std::string_view element, const json::Value& config,
                           const std::function<void(const std::string&)>& warn) {
  // Without a sink nothing is computed or remembered, so a later call that has one still reports.
  if (!warn) return;
  std::vector<std::string> unknown = UnknownMembers(config);
  if (unknown.empty()) return;
  const std::string shown_process = CutText(process, kShownBytes);
  const std::string shown_element = CutText(element, kShownBytes);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& member : unknown) {
      const std::string shown_member = CutText(member, kShownBytes);
      std::string key = shown_process;
      // NUL separators keep ("a","bc") and ("ab","c") apart; the parts are the cut texts, so names
      // alike in their first 256 bytes share a key.
      key.append(1, '\0').append(shown_element).append(1, '\0').append(shown_member);
      if (seen_.count(key) != 0) continue;
      // When the set is full it is emptied before inserting, so it never holds more than
      // kMaxRemembered keys.
      if (seen_.size() >= kMaxRemembered) seen_.clear();
      seen_.insert(std::move(key));
      lines.push_back("流程 [" + shown_process + "] 元素 [" + shown_element + "] 的任务配置含未知字段 [" +
                      shown_member + "], 该字段被忽略");
    }
  }
  // Called outside the lock, so a slow warn never holds up other jobs' checks.
  for (const std::string& line : lines) warn(line);
}

}  // namespace quillon::bll
