// Binding of C++ records to JSON.
//
// A record is a struct that lists its fields once:
//
//   struct NameValue {
//     std::string Name;
//     std::optional<int64_t> Size;
//     static auto JsonFields() {
//       return std::make_tuple(json::Field("Name", "name", &NameValue::Name),
//                              json::Field("Size", "size", &NameValue::Size, json::kOmitEmpty));
//     }
//   };
//
// Encoding writes the fields in the listed order under their keys (a field
// with an empty key goes by its name). With
// kOmitEmpty a field is left out when it is empty: an unset optional, an empty
// string, vector or map, a null Value, false or zero (a set optional is written
// even when it holds 0 or false).
// Decoding matches members to keys exactly first, then without regard to ASCII
// case; unknown members are skipped; fields whose key is absent keep their
// value. JSON null leaves scalars, strings and records unchanged, empties
// vectors and maps, resets optionals and makes a Value null. A failure inside
// a field is prefixed with the field's own name and ": ", once per enclosing
// record ("Timeout: ReadInt64: ...").
//
// Supported field types: bool, integers, float/double, std::string, Value,
// Object, Array, RawMessage, std::vector<T>, std::map<std::string, T>,
// std::optional<T> and nested records.
//
// Thread safety: the templates are pure; a record is read or written by one
// thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/common/ascii.h"
#include "lib/common/error.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"

namespace quillon::json {

inline constexpr unsigned kOmitEmpty = 1;

// JSON text kept as it is. Encoded unchanged when it is valid JSON, as null
// otherwise; decoding stores the member's text as written.
struct RawMessage {
  std::string text;
};

template <class C, class M>
struct FieldSpec {
  std::string_view name;
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr auto Field(std::string_view name, std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldSpec<C, M>{name, key, member, flags};
}

namespace detail {

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || (v.is_array() && v.as_array().empty()) || (v.is_object() && v.as_object().empty());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
Error Encode(std::string& out, const T& v);

template <class T>
Error EncodeFloat(std::string& out, T v) {
  return AppendNumber(out, static_cast<double>(v));
}

template <class T>
Error Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return Error();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out.append(std::to_string(static_cast<int64_t>(v)));
    } else {
      out.append(std::to_string(static_cast<uint64_t>(v)));
    }
    return Error();
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeFloat(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
    return Error();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
    AppendString(out, std::string_view(v));  // string literals and C strings
    return Error();
  } else if constexpr (std::is_same_v<T, Value>) {
    return AppendValue(out, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (Valid(v.text)) {
      out.append(v.text);
    } else {
      out.append("null");
    }
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out.append("null");
      return Error();
    }
    return Encode(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (Error err = Encode(out, e)) return err;
    }
    out.push_back(']');
    return Error();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys by their bytes.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      if (Error err = Encode(out, e)) return err;
    }
    out.push_back('}');
    return Error();
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    Error err;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (err) return;
            const auto& member = v.*(field.member);
            if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
            if (!first) out.push_back(',');
            first = false;
            AppendString(out, field.key.empty() ? field.name : field.key);
            out.push_back(':');
            err = Encode(out, member);
          };
          (one(f), ...);
        },
        T::JsonFields());
    if (err) return err;
    out.push_back('}');
    return Error();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as JSON");
  }
}

template <class T>
void Decode(Reader& r, T* out);

template <class T>
void DecodeInteger(Reader& r, T* out) {
  constexpr std::string_view step = [] {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return std::string_view("ReadInt8");
      if constexpr (sizeof(T) == 2) return std::string_view("ReadInt16");
      if constexpr (sizeof(T) == 4) return std::string_view("ReadInt32");
      return std::string_view("ReadInt64");
    } else {
      if constexpr (sizeof(T) == 1) return std::string_view("ReadUint8");
      if constexpr (sizeof(T) == 2) return std::string_view("ReadUint16");
      if constexpr (sizeof(T) == 4) return std::string_view("ReadUint32");
      return std::string_view("ReadUint64");
    }
  }();
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!r.ReadInt64(&v, step)) return;
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      r.ReportError(step, "overflow: " + std::to_string(v));
      return;
    }
    *out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!r.ReadUint64(&v, step)) return;
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      r.ReportError(step, "overflow: " + std::to_string(v));
      return;
    }
    *out = static_cast<T>(v);
  }
}

// Decodes one member value into the record field named by key, or skips it.
template <class T>
void DecodeRecordMember(Reader& r, T* out, std::string_view key) {
  auto fields = T::JsonFields();
  bool done = false;
  auto try_field = [&](const auto& field, bool fold) {
    if (done) return;
    std::string_view own = field.key.empty() ? field.name : field.key;
    if (fold ? !EqualFoldAscii(own, key) : own != key) return;
    done = true;
    Decode(r, &(out->*(field.member)));
    if (r.failed()) r.PrefixError(field.name);
  };
  std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
  std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
  if (!done) r.Skip();
}

template <class T>
void Decode(Reader& r, T* out) {
  if (r.failed()) return;
  char c = r.Peek();
  if constexpr (std::is_same_v<T, Value>) {
    r.ReadValue(out);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    size_t start = r.pos();
    if (r.Skip()) out->text = std::string(r.data().substr(start, r.pos() - start));
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      if (r.ReadNull()) out->reset();
      return;
    }
    if (!out->has_value()) out->emplace();
    Decode(r, &**out);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    if (c == 'n') {
      if (r.ReadNull()) *out = T();
      return;
    }
    if (c != (std::is_same_v<T, Object> ? '{' : '[')) {
      if constexpr (std::is_same_v<T, Object>) {
        r.ReadObjectStart();
      } else {
        r.ReadArrayStart();
      }
      return;
    }
    Value v;
    if (!r.ReadValue(&v)) return;
    if constexpr (std::is_same_v<T, Object>) {
      for (auto& [k, e] : v.as_object()) (*out)[k] = std::move(e);
    } else {
      *out = std::move(v.as_array());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    r.ReadBool(out);
  } else if constexpr (std::is_integral_v<T>) {
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    DecodeInteger(r, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    double d = 0;
    if (r.ReadDouble(&d)) *out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    r.ReadString(out);
  } else if constexpr (IsVector<T>::value) {
    if (c == 'n') {
      if (r.ReadNull()) out->clear();
      return;
    }
    if (!r.ReadArrayStart()) return;
    out->clear();
    bool first = true;
    while (r.NextElement(&first)) {
      Decode(r, &out->emplace_back());
      if (r.failed()) return;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (c == 'n') {
      if (r.ReadNull()) out->clear();
      return;
    }
    if (!r.ReadObjectStart()) return;
    bool first = true;
    std::string key;
    while (r.NextMember(&first, &key)) {
      typename T::mapped_type elem{};
      Decode(r, &elem);
      if (r.failed()) return;
      (*out)[key] = std::move(elem);
    }
  } else if constexpr (Record<T>) {
    if (c == 'n') {
      r.ReadNull();
      return;
    }
    if (!r.ReadObjectStart()) return;
    bool first = true;
    std::string key;
    while (r.NextMember(&first, &key)) {
      DecodeRecordMember(r, out, key);
      if (r.failed()) return;
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
  }
}

// Decoding from a tree: what Decode makes of the compact text of v, without
// the text. v must round-trip (RoundTrips(v)): its text then reads back as v
// itself. Returns false where Decode would fail; with out == nullptr it only
// tells whether it would (and changes nothing), so that a caller can check a
// whole tree before it changes anything.
template <class T>
bool DecodeTree(const Value& v, T* out);

// A member of a record, found as DecodeRecordMember finds it.
template <class T>
bool DecodeTreeMember(const Value& v, T* out, std::string_view key) {
  auto fields = T::JsonFields();
  bool done = false;
  bool ok = true;
  auto try_field = [&](const auto& field, bool fold) {
    if (done) return;
    std::string_view own = field.key.empty() ? field.name : field.key;
    if (fold ? !EqualFoldAscii(own, key) : own != key) return;
    done = true;
    ok = DecodeTree(v, out != nullptr ? &(out->*(field.member)) : nullptr);
  };
  std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
  std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
  return ok;
}

template <class T>
bool DecodeTree(const Value& v, T* out) {
  if constexpr (std::is_same_v<T, Value>) {
    if (out != nullptr) *out = v.Clone();
    return true;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (out == nullptr) return true;
    std::string text;
    if (AppendValue(text, v)) return false;
    out->text = std::move(text);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      if (out != nullptr) out->reset();
      return true;
    }
    if (out == nullptr) return DecodeTree<typename T::value_type>(v, nullptr);
    if (!out->has_value()) out->emplace();
    return DecodeTree(v, &**out);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    if (v.is_null()) {
      if (out != nullptr) *out = T();
      return true;
    }
    if constexpr (std::is_same_v<T, Object>) {
      const Object* members = v.if_object();
      if (members == nullptr) return false;
      if (out != nullptr) {
        for (const auto& [k, e] : *members) (*out)[k] = e.Clone();
      }
    } else {
      if (!v.is_array()) return false;
      if (out != nullptr) {
        Value copy = v.Clone();
        *out = std::move(copy.as_array());
      }
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return true;
    const bool* b = v.if_bool();
    if (b == nullptr) return false;
    if (out != nullptr) *out = *b;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return true;
    const double* d = v.if_number();
    if (d == nullptr) return false;
    // The number's text decides, as it does for Decode (a large double is
    // written with rounded digits, 1e21 and beyond with an exponent).
    std::string text;
    if (AppendNumber(text, *d)) return false;
    Reader r(text);
    T n{};
    DecodeInteger(r, &n);
    if (r.failed()) return false;
    if (out != nullptr) *out = n;
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return true;
    const double* d = v.if_number();
    if (d == nullptr) return false;
    if (out != nullptr) *out = static_cast<T>(*d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return true;
    const std::string* s = v.if_string();
    if (s == nullptr) return false;
    if (out != nullptr) *out = *s;
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      if (out != nullptr) out->clear();
      return true;
    }
    const Array* elements = v.if_array();
    if (elements == nullptr) return false;
    if (out == nullptr) {
      for (const Value& e : *elements) {
        if (!DecodeTree<typename T::value_type>(e, nullptr)) return false;
      }
      return true;
    }
    out->clear();
    for (const Value& e : *elements) {
      if (!DecodeTree(e, &out->emplace_back())) return false;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      if (out != nullptr) out->clear();
      return true;
    }
    const Object* members = v.if_object();
    if (members == nullptr) return false;
    for (const auto& [k, e] : *members) {
      if (out == nullptr) {
        if (!DecodeTree<typename T::mapped_type>(e, nullptr)) return false;
        continue;
      }
      typename T::mapped_type elem{};
      if (!DecodeTree(e, &elem)) return false;
      (*out)[k] = std::move(elem);
    }
    return true;
  } else if constexpr (Record<T>) {
    if (v.is_null()) return true;
    const Object* members = v.if_object();
    if (members == nullptr) return false;
    for (const auto& [k, e] : *members) {
      if (!DecodeTreeMember(e, out, k)) return false;
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
  }
}

}  // namespace detail
}  // namespace quillon::json
