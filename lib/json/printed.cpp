/*
 * Renders a JSON value in its default printed form and wraps it as a formatting argument.
 * AppendPrinted walks the value recursively, and Printed and FormatView both build on it. An
 * encoded value is first read back into a tree by Decoded, then handled like any other value.
 */
#include "lib/json/printed.h"

#include "lib/json/codec.h"

namespace quillon::json {
namespace {

// The value an encoded value holds (its text is always valid: Compacted made it).
Value Decoded(const Value& v) {
  Value out;
  Reader r(v.as_encoded().text);
  r.ReadValue(&out);
  return out;
}

}  // namespace

void AppendPrinted(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      out.append("<nil>");
      return;
    case Type::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Type::kNumber:
      AppendPrintedNumber(out, v.as_number());
      return;
    case Type::kString:
      out.append(v.as_string());
      return;
    // Elements are joined by single spaces and strings are printed bare, so ["a b"] and ["a","b"]
    // both print as [a b].
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        AppendPrinted(out, e);
      }
      out.push_back(']');
      return;
    }
    // Printing the decoded tree gives an encoded value the same output as the tree it holds.
    case Type::kEncoded:
      AppendPrinted(out, Decoded(v));
      return;
  }
}

std::string Printed(const Value& v) {
  std::string out;
  AppendPrinted(out, v);
  return out;
}

format::View FormatView(const Value& v) {
  // Decoding first lets the type switch below name the type of the value actually held.
  if (v.is_encoded()) return FormatView(Decoded(v));
  // Starts with an empty type and no number, which a null value keeps.
  format::View view{Printed(v), {}, std::nullopt};
  switch (v.type()) {
    case Type::kNull:
      break;
    case Type::kBool:
      view.type = "bool";
      break;
    case Type::kNumber:
      view.type = "float64";
      view.number = v.as_number();
      break;
    case Type::kString:
      view.type = "string";
      break;
    case Type::kArray:
      view.type = "[]interface {}";
      break;
    case Type::kObject:
      view.type = "map[string]interface {}";
      break;
    case Type::kEncoded:
      break;
  }
  return view;
}

}  // namespace quillon::json
