// Request context: an immutable chain of key/value pairs passed through calls,
// with optional cancellation and a deadline.
//
// Keys are addresses of private tag objects, so only the module that owns a key
// can store or read its values. A context is cheap to copy (two shared pointers
// and a time point) and safe to share between threads: nothing in it changes
// after creation except the stop state, which is thread-safe.
//
// Cancellation flows down: WithCancel gives a child and the function that stops
// it; stopping a context stops every context made from it, never its parent.
// A deadline is a steady-clock time point; a child's deadline is the earlier of
// its own and its parent's. Blocking calls take the context, honour its stop
// token (std::stop_callback, a scoped registration) and cap their own time
// limits by Remaining().
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "lib/common/error.h"

namespace quillon {

using SteadyClock = std::chrono::steady_clock;

// Kinds of the errors that Context::Err returns.
inline constexpr std::string_view kCanceledKind = "context.canceled";
inline constexpr std::string_view kDeadlineExceededKind = "context.deadline_exceeded";

class Context {
 public:
  // The empty root context: no values, never cancelled, no deadline.
  Context() = default;

  // A child of this context that holds value under key.
  Context WithValue(const void* key, std::any value) const {
    Context child = *this;
    child.node_ = std::make_shared<const Node>(Node{node_, key, std::move(value)});
    return child;
  }

  // The nearest value stored under key, or nullptr.
  const std::any* Value(const void* key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return &n->value;
    }
    return nullptr;
  }

  // The stop token of the nearest cancellable context of the chain; a token
  // that can never be stopped for a chain without one.
  std::stop_token StopToken() const { return cancel_ ? cancel_->source.get_token() : std::stop_token(); }

  bool Cancelled() const { return cancel_ && cancel_->source.stop_requested(); }

  // The earliest deadline of the chain, if any.
  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  // Time left until the deadline (zero or negative once it has passed);
  // nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const {
    if (!deadline_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - SteadyClock::now());
  }

  // Cancelled, or the deadline has passed.
  bool Done() const { return Cancelled() || (deadline_ && SteadyClock::now() >= *deadline_); }

  // No error while the context is live; else "context canceled" or "context
  // deadline exceeded" (kinds kCanceledKind and kDeadlineExceededKind).
  Error Err() const {
    if (Cancelled()) return Error("context canceled", std::string(kCanceledKind));
    if (deadline_ && SteadyClock::now() >= *deadline_) {
      return Error("context deadline exceeded", std::string(kDeadlineExceededKind));
    }
    return Error();
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, SteadyClock::time_point deadline);

  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key;
    std::any value;
  };
  // Requests stop on a child when its parent stops.
  struct Forward {
    std::stop_source child;
    void operator()() { child.request_stop(); }
  };
  struct CancelState {
    std::stop_source source;
    std::optional<std::stop_callback<Forward>> link;  // registered on the parent's token
  };

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelState> cancel_;  // nearest cancellable context; null: never cancelled
  std::optional<SteadyClock::time_point> deadline_;
};

// A child of parent that is stopped by the returned function (idempotent,
// thread-safe) or when parent stops.
inline std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<Context::CancelState>();
  std::stop_token parent_token = parent.StopToken();
  if (parent_token.stop_possible()) state->link.emplace(parent_token, Context::Forward{state->source});
  child.cancel_ = state;
  std::stop_source source = state->source;
  return {std::move(child), [source]() mutable { source.request_stop(); }};
}

// A child of parent whose deadline is the earlier of deadline and parent's.
inline Context WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  Context child = parent;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

// A child of parent with a deadline timeout from now. A timeout of a century
// or more is no deadline (the time point would overflow).
inline Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  if (timeout >= std::chrono::hours(24 * 365 * 100)) return parent;
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace quillon
