// Top-level members of a task configuration that the HTTP task does not
// know (a typo such as "sucessStatus"): each is reported once per process,
// element and member, so that the log says why a member has no effect
// without repeating itself for every job.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace quillon::bll {

// The members the HTTP task reads, in their documented spelling; names match
// without regard to ASCII case.
inline constexpr std::string_view kKnownMembers[] = {
    "url",  "method", "timeout",       "headers",       "params",       "template", "json",
    "form", "auth",   "successStatus", "storeResponse", "retryBackoff", "result",   "errors",
};

// The names of config's top-level members that are not known, in order.
std::vector<std::string> UnknownMembers(const json::Value& config);

class MemberWarnings {
 public:
  // Distinct (process, element, member) triples remembered; when full, the
  // set starts afresh (a triple may then be reported again).
  static constexpr size_t kMaxRemembered = 4096;

  // Calls warn with one line for each unknown member of config not reported
  // before for this process and element.
  void Check(std::string_view process, std::string_view element, const json::Value& config,
             const std::function<void(const std::string&)>& warn);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;  // guarded by mu_
};

}  // namespace quillon::bll
