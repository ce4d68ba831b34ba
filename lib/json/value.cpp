/*
 * Deep copying, member lookup, equality and message names for the JSON Value variant. Clone
 * recurses through arrays and objects and copies scalar, string and encoded payloads. Find works
 * only on objects and returns a pointer into the member map. operator== compares the underlying
 * variants.
 */
#include "lib/json/value.h"

namespace quillon::json {

Value Value::Clone() const {
  switch (type()) {
    case Type::kNull:
      return Value();
    case Type::kBool:
      return Value(as_bool());
    case Type::kNumber:
      return Value(as_number());
    case Type::kString:
      return Value(as_string());
    case Type::kArray: {
      Array out;
      out.reserve(as_array().size());
      for (const Value& v : as_array()) out.push_back(v.Clone());
      return Value(std::move(out));
    }
    case Type::kObject: {
      Object out;
      // The source map yields names in ascending order, so hinting at end lets each insert take
      // constant time.
      for (const auto& [k, v] : as_object()) out.emplace_hint(out.end(), k, v.Clone());
      return Value(std::move(out));
    }
    case Type::kEncoded:
      return Value(as_encoded());
  }
  return Value();
}

const Value* Value::Find(std::string_view name) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view name) {
  Object* o = if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kNumber:
      return "a number";
    case Type::kString:
      return "a text";
    case Type::kArray:
      return "a list";
    case Type::kObject:
      return "an object";
    case Type::kEncoded:
      // An encoded value is reported as "a value", since its text is not inspected.
      break;
  }
  return "a value";
}

}  // namespace quillon::json
