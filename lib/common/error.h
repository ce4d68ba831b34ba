// Error values and results.
//
// An Error is either empty (no error) or carries a message text. Errors are
// values: they are copied cheaply (shared, immutable state) and never thrown
// across module boundaries. `if (err)` is true when there is an error.
//
// Beside the message an error may carry:
//  - a kind, a short machine tag that lets a caller recognise an error without
//    parsing its text (for example the Redis nil reply, or a gRPC status name);
//  - a detail, the "%+v" rendering (for example the message and a call stack),
//    given as a text or as a function that renders it on first use.
// Both types are [[nodiscard]]: a dropped error is a compile warning; where
// one is dropped on purpose the call site says why.
// Thread-safe: an Error never changes after construction (a lazily rendered
// detail is rendered once, whichever thread asks first).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillon {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, std::string detail = {})
      : state_(std::make_shared<const State>(std::move(message), std::move(kind), std::move(detail))) {}
  // An error whose detail is render(), called only when detail() is first
  // asked for.
  Error(std::string message, std::string kind, std::function<std::string()> render)
      : state_(std::make_shared<const State>(std::move(message), std::move(kind), std::string(), std::move(render))) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The message text; empty for no error.
  const std::string& message() const { return state_ ? state_->message : Empty(); }
  const std::string& kind() const { return state_ ? state_->kind : Empty(); }
  // The detailed form: the detail when the error has one, else the message.
  const std::string& detail() const {
    if (!state_) return Empty();
    if (state_->render) std::call_once(state_->rendered, [this] { state_->detail = state_->render(); });
    return state_->detail.empty() ? state_->message : state_->detail;
  }
  bool Is(std::string_view kind) const { return state_ && !kind.empty() && state_->kind == kind; }

 private:
  struct State {
    State(std::string m, std::string k, std::string d, std::function<std::string()> r = nullptr)
        : message(std::move(m)), kind(std::move(k)), detail(std::move(d)), render(std::move(r)) {}
    std::string message;
    std::string kind;
    mutable std::string detail;  // written once, under rendered, when render is set
    std::function<std::string()> render;
    mutable std::once_flag rendered;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const State> state_;
};

// "prefix: <inner message>". The inner kind is not carried over: the new error
// is a different error.
inline Error Wrap(std::string_view prefix, const Error& inner) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + inner.message().size());
  msg.append(prefix).append(": ").append(inner.message());
  return Error(std::move(msg));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quillon
