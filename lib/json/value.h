// Generic JSON-shaped value: null, bool, 64-bit float, string, list, object,
// or a JSON value kept encoded (Encoded: the compact text Marshal writes for
// it, made by Compacted in codec.h, so that a large document can be passed on
// without its tree; Marshal copies the text, Printed decodes it).
//
// Objects keep their members in ascending byte order of the names (std::map
// with std::less<>; std::string compares bytes as unsigned char). Values are
// move-only: moving is cheap, a deep copy is made only by Clone().
// Not synchronised: share a Value between threads only for reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// The compact JSON text of a value, as Marshal writes it.
struct Encoded {
  std::string text;
  friend bool operator==(const Encoded&, const Encoded&) = default;
};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject, kEncoded };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}    // NOLINT
  Value(bool b) noexcept : v_(b) {}    // NOLINT
  Value(double d) noexcept : v_(d) {}  // NOLINT
  template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Value(N n) noexcept : v_(static_cast<double>(n)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT
  Value(std::string s) noexcept : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(Array a) noexcept : v_(std::move(a)) {}        // NOLINT
  Value(Object o) noexcept : v_(std::move(o)) {}       // NOLINT
  explicit Value(Encoded e) noexcept : v_(std::move(e)) {}

  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() = default;

  // Deep copy.
  Value Clone() const;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2; }
  bool is_string() const { return v_.index() == 3; }
  bool is_array() const { return v_.index() == 4; }
  bool is_object() const { return v_.index() == 5; }
  // An encoded value is none of the kinds above, whatever its text holds.
  bool is_encoded() const { return v_.index() == 6; }

  // Accessors; calling one for the wrong type is a programming error
  // (std::bad_variant_access). Use the if_* forms to test and read at once.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Encoded& as_encoded() const { return std::get<Encoded>(v_); }

  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const double* if_number() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Member of an object, or nullptr (also when this is not an object).
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  // An encoded value equals only an encoded value of the same text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object, Encoded> v_;
};

// The kind of v for messages: "null", "a boolean", "a number", "a text",
// "a list", "an object".
const char* KindName(const Value& v);

}  // namespace quillon::json
