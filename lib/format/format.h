// printf-style message formatting and the printed form of plain values.
//
// Format("流程 [%s] %s", id, err) fills the placeholders from the arguments,
// which are taken by reference for the duration of the call. An argument is
// never read as a format: an error text holding "%" is written unchanged.
//
// The verbs are the ones the service's messages use:
//   %s   a text; an error's message; the printed form of a map or custom value
//   %d   an integer
//   %q   a text (or an error's message) between double quotes, with escapes
//   %v   the printed form: numbers as PrintedNumber, an error's message
//   %+v  the same, except that an error prints its detail()
//   %f   a float with 6 decimals (NaN, +Inf, -Inf)
//   %w   an error's message
//   %%   a percent sign
// A verb that does not fit its argument renders as "%!d(string=x)", a
// missing argument as "%!s(MISSING)", arguments left over as
// "%!(EXTRA string=x, int=2)", a trailing "%" as "%!(NOVERB)". There are no
// widths or precisions.
//
// Values of other modules (a JSON value) are printed through a customisation
// point: the module declares, in the type's namespace,
//   format::View FormatView(const T& value);
// and such a value, or a pointer to one (nullptr prints <nil>), becomes an
// argument.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/common/error.h"

namespace quillon::format {

// A float64 as %v prints it: shortest round-trip digits, plain when the
// decimal exponent is in -4..5, else d.ddde±XX (1e+06, 1e-05).
std::string PrintedNumber(double d);
void AppendPrintedNumber(std::string& out, double d);

// How a value of another module looks to the formatter.
struct View {
  std::string printed;           // the printed form: %v %s, and %q quotes it
  std::string_view type;         // its type in a mark for a verb that does not fit; empty for nil
  std::optional<double> number;  // set for a number, which %f then prints
};

namespace internal {

// Found beside the module's own FormatView, so that a type which merely
// converts to one (a pointer to bool, bool to a JSON value) is not taken
// for it.
template <class T>
void FormatView(const T&) = delete;

template <class T, class = void>
struct HasView : std::false_type {};
template <class T>
struct HasView<T, std::void_t<decltype(FormatView(std::declval<const T&>()))>> : std::true_type {};

template <class T>
View ViewOf(const void* p) {
  return FormatView(*static_cast<const T*>(p));
}
inline View NilView(const void*) { return View{"<nil>", {}, std::nullopt}; }

}  // namespace internal

// One formatting argument: a non-owning view of the caller's value.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kStringMap, kCustom };

  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  Arg(const char* s) : kind_(Kind::kString), str_(s) {}         // NOLINT
  Arg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}            // NOLINT
  Arg(double d) : kind_(Kind::kFloat), d_(d) {}                 // NOLINT
  template <class N, std::enable_if_t<std::is_integral_v<N> && std::is_signed_v<N> && !std::is_same_v<N, bool> &&
                                          !std::is_same_v<N, char>,
                                      int> = 0>
  Arg(N n) : kind_(Kind::kInt), i_(static_cast<int64_t>(n)) {}  // NOLINT
  template <class N,
            std::enable_if_t<std::is_integral_v<N> && std::is_unsigned_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Arg(N n) : kind_(Kind::kUint), u_(static_cast<uint64_t>(n)) {}                           // NOLINT
  Arg(const Error& e) : kind_(Kind::kError), error_(&e) {}                                 // NOLINT
  Arg(const std::map<std::string, std::string>& m) : kind_(Kind::kStringMap), map_(&m) {}  // NOLINT
  template <class T, std::enable_if_t<internal::HasView<T>::value, int> = 0>
  Arg(const T& v) : kind_(Kind::kCustom), custom_{&v, &internal::ViewOf<T>} {}  // NOLINT
  // A pointer to a custom value prints the value (<nil> for none).
  template <class T, std::enable_if_t<internal::HasView<T>::value, int> = 0>
  Arg(const T* v) : kind_(Kind::kCustom), custom_{v, v ? &internal::ViewOf<T> : &internal::NilView} {}  // NOLINT
  // Other pointers would silently print as a boolean.
  template <class P, std::enable_if_t<!internal::HasView<P>::value, int> = 0>
  Arg(const P*) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& error() const { return *error_; }
  const std::map<std::string, std::string>& string_map() const { return *map_; }
  View custom() const { return custom_.view(custom_.obj); }

 private:
  struct Custom {
    const void* obj;
    View (*view)(const void*);
  };
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    const Error* error_;
    const std::map<std::string, std::string>* map_;
    Custom custom_;
  };
};

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, {Arg(args)...});
}

// An error whose message is Format(format, args...).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, {Arg(args)...}));
}

}  // namespace quillon::format
