// Fuzzes one configuration reader (the format is fixed per target at build
// time): any text must parse or fail with an error, within the nesting and
// expansion limits, and the tree it gives must be walkable and printable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/config/tree.h"

#ifndef QUILLON_CONFIG_FORMAT
#error "QUILLON_CONFIG_FORMAT names the format to fuzz"
#endif

namespace {

int Depth(const quillon::app::config::Node& n) {
  int deepest = 0;
  for (const auto& [k, v] : n.map) deepest = std::max(deepest, Depth(v));
  for (const auto& v : n.list) deepest = std::max(deepest, Depth(v));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon::app::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Node root;
  if (Parse(QUILLON_CONFIG_FORMAT, text, &root)) return 0;
  // The tree itself stays within the nesting limit (root included).
  if (Depth(root) > kMaxNesting + 1) __builtin_trap();
  size_t leaves = 0;
  ForEachLeaf(&root, [&](const std::string&, Node*) { ++leaves; });
  (void)PrintedNode(root);
  return 0;
}
