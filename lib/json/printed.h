// The default printed form of a JSON value, as the formatter's %v, %+v and %s
// show it: strings bare, numbers as format::PrintedNumber (1, 0.5, 100000,
// 1.2345678e+07, 1e-05), true/false, <nil>, [a b] for lists and map[a:1 b:x]
// for objects (keys in order).
//
// Thread-safe: pure functions.
#pragma once

#include <string>

#include "lib/format/format.h"
#include "lib/json/value.h"

namespace quillon::json {

std::string Printed(const Value& v);
void AppendPrinted(std::string& out, const Value& v);

using format::AppendPrintedNumber;
using format::PrintedNumber;

// Makes a Value (or a pointer to one) a formatting argument.
format::View FormatView(const Value& v);

}  // namespace quillon::json
