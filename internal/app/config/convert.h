// Lenient conversions of configuration values to field types.
//
// The rules are those of the configuration loader: texts become integers
// when they hold one (0x, 0o, 0b and a leading 0 select the base), fractions
// are dropped, booleans become 1/0 and "1"/"0"; texts become booleans by the
// spellings 1 t T TRUE true True / 0 f F FALSE false False (empty: false);
// a text for a list is split at every comma; a single value for a list is a
// list of one. A null value leaves the target unchanged. Each error text
// names the field by its dotted path ('Log.Level').
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/tree.h"
#include "lib/common/error.h"

namespace quillon::app::config {

// An integer with optional sign and base prefix; the error reads
// parsing "x": invalid syntax (or: value out of range).
Error ParseInteger(std::string_view s, int64_t* out);
// The boolean spellings above; the error reads parsing "x": invalid syntax.
Error ParseBool(std::string_view s, bool* out);

Error ToString(const Node& n, std::string_view name, std::string* out);
Error ToInt(const Node& n, std::string_view name, int64_t* out);
Error ToBool(const Node& n, std::string_view name, bool* out);
Error ToStringList(const Node& n, std::string_view name, std::optional<std::vector<std::string>>* out);

}  // namespace quillon::app::config
