// Fast skipping over JSON text for the path reader: the end of a string and
// of a nested object or array, found without decoding anything. Both accept
// any bytes (malformed text ends at the end of the input) and give exactly
// what a byte-by-byte walk gives: inside a string "\" takes the next byte
// whatever it is; outside strings only quotes and brackets count.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon::json::internal {

// d[i] is an opening quote; returns the index past the closing one, or
// d.size() when it is missing.
size_t SkipString(std::string_view d, size_t i);

// d[i] is '{' or '['; returns the index past the bracket that brings the
// nesting back to zero (any closing bracket counts for any opening one), or
// d.size() when there is none.
size_t SkipContainer(std::string_view d, size_t i);

}  // namespace quillon::json::internal
