// Transitional: the formatter lives in lib/format and a JSON value's printed
// form in lib/json/printed.h. These names keep older call sites compiling.
#pragma once

#include "lib/format/format.h"
#include "lib/json/printed.h"

namespace quillon::json {

using format::Errorf;
using format::Format;
using format::Sprintf;

}  // namespace quillon::json
