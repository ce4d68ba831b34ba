// printf-style message formatting and the default printed form of values.
//
// Format("流程 [%s] %s", id, err) fills the placeholders %s %d %q %v %+v %f %w
// (and %% for a percent sign) from the arguments, which are taken by reference
// for the duration of the call. An argument is never read as a format: an error
// text holding "%" is written unchanged. The printed form of a generic value is
// the one of Printed() below.
//
// The verbs follow Go's fmt: %s a text (an error's message; a Value's or a
// string map's printed form), %d an integer, %q a double-quoted text with Go
// escapes (a quoted character for an integer), %v the default form (numbers
// as PrintedNumber, an error's message), %+v the same except an error's
// detail(), %f a float with 6 decimals (NaN, +Inf, -Inf), %w an error's
// message; also %t %x %X %o %b %c %e %g. Flags, width and precision work as
// in Go (%-5s, %05d, %.2f). A verb that does not fit its argument renders as
// "%!d(string=x)", a missing argument as "%!s(MISSING)", arguments left over
// as "%!(EXTRA string=x, int=2)", a trailing "%" as "%!(NOVERB)".
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/common/error.h"
#include "lib/json/value.h"

namespace quillon::json {

// The default printed form of a value: strings bare, numbers as %v prints a
// float64 (1, 0.5, 100000, 1.2345678e+07, 1e-05), true/false, <nil>,
// [a b] for lists and map[a:1 b:x] for objects.
std::string Printed(const Value& v);
void AppendPrinted(std::string& out, const Value& v);
// A float64 as %v prints it: shortest round-trip digits, plain when the
// decimal exponent is in -4..5, else d.ddde±XX (1e+06, 1e-05).
std::string PrintedNumber(double d);
void AppendPrintedNumber(std::string& out, double d);

// One formatting argument: a non-owning view of the caller's value.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kValue, kError, kStringMap };

  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), str_(s) {}         // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}            // NOLINT
  FmtArg(double d) : kind_(Kind::kFloat), d_(d) {}                 // NOLINT
  template <class N, std::enable_if_t<std::is_integral_v<N> && std::is_signed_v<N> && !std::is_same_v<N, bool> &&
                                          !std::is_same_v<N, char>,
                                      int> = 0>
  FmtArg(N n) : kind_(Kind::kInt), i_(static_cast<int64_t>(n)) {}  // NOLINT
  template <class N,
            std::enable_if_t<std::is_integral_v<N> && std::is_unsigned_v<N> && !std::is_same_v<N, bool>, int> = 0>
  FmtArg(N n) : kind_(Kind::kUint), u_(static_cast<uint64_t>(n)) {}  // NOLINT
  FmtArg(const Value& v) : kind_(Kind::kValue), value_(&v) {}        // NOLINT
  // A pointer to a value prints the value (<nil> for none).
  FmtArg(const Value* v) : kind_(Kind::kValue), value_(v ? v : &NullValue()) {}  // NOLINT
  // Other pointers would silently print as a boolean.
  template <class P>
  FmtArg(const P*) = delete;
  FmtArg(const Error& e) : kind_(Kind::kError), error_(&e) {}                                 // NOLINT
  FmtArg(const std::map<std::string, std::string>& m) : kind_(Kind::kStringMap), map_(&m) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Value& value() const { return *value_; }
  const Error& error() const { return *error_; }
  const std::map<std::string, std::string>& string_map() const { return *map_; }

 private:
  static const Value& NullValue() {
    static const Value null;
    return null;
  }
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    const Value* value_;
    const Error* error_;
    const std::map<std::string, std::string>* map_;
  };
};

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, {FmtArg(args)...});
}

// An error whose message is Format(format, args...).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, {FmtArg(args)...}));
}

}  // namespace quillon::json
