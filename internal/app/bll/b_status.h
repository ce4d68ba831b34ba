// Which response statuses let an HTTP job complete: the task member
// `successStatus`, a comma-separated list of status classes ("2xx"), single
// codes ("304") and ranges ("200-299"), with spaces allowed around items.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/error.h"

namespace quillon::bll {

class StatusRule {
 public:
  // Parses text strictly: classes 1xx to 5xx, codes 100 to 599, ranges a-b
  // of such codes with a <= b; an empty list, an empty item or anything else
  // is an error that names the member (successStatus unless told otherwise)
  // and the offending item (both cut to 256 bytes).
  static Result<StatusRule> Parse(std::string_view text, std::string_view member = "successStatus");

  bool Allows(int status) const;

 private:
  std::vector<std::pair<int, int>> ranges_;  // inclusive
};

// The usual reason phrase of a status ("Not Found"), or "" for one without.
std::string_view StatusText(int status);

}  // namespace quillon::bll
