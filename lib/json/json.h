// The process-wide JSON codec.
//
// Marshal writes compact JSON: object keys in byte order, < > & and U+2028,
// U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as
// \ufffd, numbers as the shortest text that reads back the same double (plain
// for 0 and [1e-6, 1e21), exponent form such as 1e-07 or 1e+21 otherwise).
// NaN and infinities fail with "unsupported value: NaN" (+Inf, -Inf).
// Unmarshal is strict JSON: numbers become doubles in a Value; anything but
// white space after the first value fails with "there are bytes left after
// unmarshal"; nesting deeper than 10000 levels fails. Decoding errors read
// "<step>: <reason>, error found in #<pos> byte of ...|<excerpt>|..., bigger
// context ...|<excerpt>|..." (see codec.h). Records bind through record.h.
//
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "lib/common/error.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/json/value.h"

namespace quillon::json {

Result<std::string> Marshal(const Value& v);

// Records, vectors, maps, optionals and scalars.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = detail::Encode(out, v)) return err;
  return out;
}

Error Unmarshal(std::string_view data, Value* out);

// Records: members matched to keys without regard to case, unknown members
// skipped, absent members keep the target's value.
template <class T>
Error Unmarshal(std::string_view data, T* out) {
  Reader r(data);
  detail::Decode(r, out);
  if (!r.failed() && !r.AtEnd()) r.ReportError("Unmarshal", "there are bytes left after unmarshal");
  return r.error();
}

// Indented JSON: the prefix must be empty and the indent only spaces; each
// level is indented by that many spaces (none: compact output). Members are
// written as "key": value.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

namespace detail {
Error CheckIndent(std::string_view prefix, std::string_view indent);
}  // namespace detail

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  if (Error err = detail::CheckIndent(prefix, indent)) return err;
  Result<std::string> compact = Marshal(v);
  if (!compact) return compact.error();
  return IndentCompact(*compact, indent.size());
}

// Fills *dst from src by a JSON round trip: members of dst that the JSON of
// src does not mention keep their values. A Value is decoded from its tree
// when that gives what the text gives; the text is made only for an error
// (its message quotes the text) or for a value that would not read back as
// itself.
template <class D, class S>
Error CopyByJson(D* dst, const S& src) {
  if (dst == nullptr) return Error("dst cannot be nil");
  if constexpr (std::is_same_v<S, Value>) {
    if (src.is_null()) return Error("src cannot be nil");
    if (RoundTrips(src) && detail::DecodeTree<D>(src, nullptr)) {
      detail::DecodeTree(src, dst);
      return Error();
    }
  }
  Result<std::string> text = Marshal(src);
  if (!text) return Error("Unable to marshal src: " + text.error().message());
  if (Error err = Unmarshal(*text, dst)) return Error("Unable to unmarshal into dst: " + err.message());
  return Error();
}

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error("dst cannot be nil");
  if (src == nullptr) return Error("src cannot be nil");
  return CopyByJson(dst, *src);
}

}  // namespace quillon::json
