// The replaceable error constructor.
//
// New(text) makes an error whose message is exactly text (an empty text gives
// an error with an empty message) and which records the call stack where it
// was made: detail() (the "%+v" form) is the text followed by one frame per
// entry, the function name on one line and "\t<file>:<line>" on the next.
// Errors made by New have kind kStackKind. Only the return addresses are
// captured when the error is made; they are turned into names, files and lines
// the first time detail() is asked for.
//
// New is a process-wide function value; callers always invoke it through the
// variable, so a replacement made at start-up (before threads start) applies
// everywhere. Rebinding it while other threads call it is not allowed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/common/error.h"
#include "lib/errors/response.h"

namespace quillon::errors {

inline constexpr std::string_view kStackKind = "errors.stack";

extern std::function<Error(std::string)> New;

// The initial value of New.
Error NewWithStack(std::string text);

// The calling thread's stack, starting skip frames above the caller, in the
// detail format above (each frame preceded by a line feed).
std::string CurrentStack(int skip = 0);

}  // namespace quillon::errors
