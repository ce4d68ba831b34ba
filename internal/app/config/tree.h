// The key tree of a configuration file, independent of its format.
//
// Every supported format (json, toml, yaml/yml, properties/props/prop,
// dotenv/env, ini) is parsed into one tree of sections. Keys are lower-cased
// and split at "." into nested sections, so "Log.Level = 4" in a properties
// file and "log: {level: 4}" in YAML give the same tree. Scalars keep the
// type their format gives them (YAML plain scalars are resolved as null, bool,
// integer, float or text); the lenient decoder converts them later.
//
// A configuration is outside data: the tree's depth (sections, dotted-key
// parts and nested lists together) is limited to kMaxNesting, and a YAML
// document to kMaxYamlNodes values once its aliases are expanded, so that a
// small hostile file can neither exhaust the stack nor memory. Where a parser
// library would recurse without its own limit (TOML dotted keys, JSON
// nesting) the text is scanned before it is parsed.
// Pure values and functions; not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/error.h"

namespace quillon::app::config {

// Deepest tree a configuration may form.
inline constexpr int kMaxNesting = 100;
// Most values a YAML document may expand to through its aliases.
inline constexpr size_t kMaxYamlNodes = 100000;

struct Node {
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kMap, kList };

  Kind kind = Kind::kNull;
  std::string str;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::map<std::string, Node> map;  // kMap: lower-cased keys
  std::vector<Node> list;           // kList

  static Node String(std::string s);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node Bool(bool v);
  static Node Map();
  static Node List();

  // The member under a lower-case key, or nullptr.
  const Node* Find(std::string_view key) const;
  // Sets the value under a key, splitting it at "." and lower-casing it;
  // sections are created or merged on the way.
  void Set(std::string_view key, Node value);
};

// Short name of a node's kind for error texts ("string", "list", ...).
std::string_view KindName(const Node& n);
// The node as default formatting prints it: texts bare, [a b], map[k:v].
std::string PrintedNode(const Node& n);

// True for the format names that Parse accepts.
bool SupportedFormat(std::string_view format);
// Parses a configuration text of the given format. Errors carry the parser's
// reason only; the caller adds its context.
Error Parse(std::string_view format, std::string_view text, Node* out);

// Calls fn for every leaf key (a value that is not a section) with its
// dotted lower-case path; fn may replace the value.
void ForEachLeaf(Node* root, const std::function<void(const std::string& path, Node* value)>& fn);

}  // namespace quillon::app::config
