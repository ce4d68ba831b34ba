// Indentation of compact JSON text, shared by the encoder's indented output
// and the path "pretty" modifier. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillon::json::internal {

// Puts each member and element of compact JSON text on its own line: every
// line starts with prefix and one indent per level, members read
// "key": value, and empty containers stay {} / []. Strings are copied as they
// are; an unterminated one runs to the end of the text.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace quillon::json::internal
