// Compacting JSON text without its tree: the text Marshal writes for the
// value Unmarshal reads, made in one pass over the input (Compacted in
// codec.h, json::Document). Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::json::internal {

// A member of a compacted object: its name and where its "name":value and
// its value lie in the output.
struct CompactMember {
  std::string name;
  size_t begin = 0;
  size_t value = 0;
  size_t end = 0;
};

// Appends the compact text of the JSON object text (white space around it
// allowed) to *out, with its members in *members; false when text is not a
// JSON object or is one too deep for this pass (the caller then decodes the
// tree, which says why or does it).
bool CompactObject(std::string_view text, std::string* out, std::vector<CompactMember>* members);

}  // namespace quillon::json::internal
