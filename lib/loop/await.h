// Awaiting a callback API from a coroutine, resumed on a given loop.
//
//   Task<Error> Job(loop::Loop& loop) {
//     Result<Reply> reply = co_await loop::AwaitCallback<Result<Reply>>(
//         loop, [&](auto resolve) { client.Call(request, std::move(resolve)); });
//     ...  // on loop's thread, whichever thread ran the callback
//   }
//
// start(resolve) begins the operation when the coroutine suspends; resolve
// (a copyable std::function<void(T)>) takes the result once, from any thread,
// also before start returns. The coroutine then resumes on loop's thread,
// always through Loop::Post (never inside resolve), with the value as the
// result of co_await.
//
// A coroutine destroyed while it waits (its Task destroyed, on the loop's
// thread) is not resumed: a later resolve only drops the value, and abandon,
// when given, runs at once so that the operation can be cancelled. If the
// loop has finished when resolve posts, the coroutine stays suspended until
// its owner destroys it.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

#include "lib/loop/loop.h"

namespace quillon::loop {

template <class T>
class [[nodiscard]] CallbackAwaiter {
 public:
  using Resolve = std::function<void(T)>;

  CallbackAwaiter(Loop& loop, std::function<void(Resolve)> start, std::function<void()> abandon = nullptr)
      : loop_(&loop), start_(std::move(start)), abandon_(std::move(abandon)) {}
  CallbackAwaiter(CallbackAwaiter&& other) noexcept = default;
  CallbackAwaiter& operator=(CallbackAwaiter&&) = delete;
  CallbackAwaiter(const CallbackAwaiter&) = delete;
  CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;
  ~CallbackAwaiter() {
    if (state_ && !state_->resumed) {
      state_->abandoned = true;
      if (abandon_) abandon_();
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    state_ = std::make_shared<State>();
    state_->loop = loop_;
    state_->handle = handle;
    // From here another thread may resume the coroutine and destroy this
    // awaiter: nothing of it is touched after start begins.
    std::function<void(Resolve)> start = std::move(start_);
    start([state = state_](T value) {
      state->value = std::make_unique<T>(std::move(value));
      // The loop's mutex orders the write of value before the read there.
      state->loop->Post([state] {
        if (state->abandoned) return;
        state->resumed = true;
        state->handle.resume();
      });
    });
  }
  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    Loop* loop = nullptr;
    std::coroutine_handle<> handle;
    // Behind a pointer: nothing of T's size is held while the operation runs.
    std::unique_ptr<T> value;
    // Loop thread only.
    bool abandoned = false;
    bool resumed = false;
  };

  Loop* loop_;
  std::function<void(Resolve)> start_;
  std::function<void()> abandon_;
  std::shared_ptr<State> state_;
};

// The awaitable for start (see above); T is the type resolve takes.
template <class T, class Start>
CallbackAwaiter<T> AwaitCallback(Loop& loop, Start start, std::function<void()> abandon = nullptr) {
  return CallbackAwaiter<T>(loop, std::function<void(typename CallbackAwaiter<T>::Resolve)>(std::move(start)),
                            std::move(abandon));
}

}  // namespace quillon::loop
