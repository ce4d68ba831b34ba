// Task<T>: a lazy C++20 coroutine that yields one value of type T.
//
// A Task starts when it is awaited (co_await task) and runs on the awaiter's
// thread up to its first suspension; when it finishes, its awaiter goes on
// (a task that finishes at once costs no stack: a loop awaiting a million
// of them is fine). A task has one awaiter.
// Destroying a Task destroys its coroutine frame, also one that is suspended
// halfway: the frame's locals, the tasks it awaits among them, are destroyed
// with it. Launch() starts a task from plain code; its frame is freed when it
// finishes.
//
// Errors are values (return Error or Result<T>). An exception that leaves a
// task's body is kept and rethrown to the awaiter at its co_await; one that
// leaves a launched task ends the process (std::terminate).
//
// Not thread-safe: a task is resumed by one thread at a time; which thread
// is up to what it awaits (see lib/loop/await.h).
//
//   Task<int> Twice(int x) { co_return 2 * co_await Value(x); }
//   Launch(Twice(2), [](int v) { ... });
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillon {

template <class T = void>
class Task;

namespace task_internal {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  // Set by the second of the two to get there: the awaiter's suspension
  // and the task's end. A task that ends while its awaiter is still in
  // await_suspend hands over by returning to it, not by resuming it: a loop
  // of tasks that end at once then does not grow the stack, even where the
  // compiler does not make symmetric transfer a tail call (GCC at -O1, ASan).
  std::atomic<bool> rendezvous{false};

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      PromiseBase& p = h.promise();
      // acq_rel: the awaiter sees the result; we see its continuation.
      if (p.rendezvous.exchange(true, std::memory_order_acq_rel)) return p.continuation;
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void Take() const {
    if (exception) std::rethrow_exception(exception);
  }
};

// Frees its own frame when it finishes; runs a task from plain code.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
};

}  // namespace task_internal

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_internal::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // False for a default-constructed or moved-from task.
  bool valid() const { return static_cast<bool>(handle_); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    // Runs the task up to its first suspension; false (go on without
    // suspending) when it has ended by then.
    bool await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      handle.promise().continuation = awaiting;
      handle.resume();
      return !handle.promise().rendezvous.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() const { return handle.promise().Take(); }
  };
  // Starts the task; the awaiter resumes with its value when it finishes.
  Awaiter operator co_await() const& noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() const&& noexcept { return Awaiter{handle_}; }

 private:
  friend struct task_internal::Promise<T>;
  explicit Task(Handle handle) : handle_(handle) {}

  Handle handle_;
};

namespace task_internal {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <class T, class Done>
Detached RunDetached(Task<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    co_await task;
    done();
  } else {
    done(co_await task);
  }
}

}  // namespace task_internal

// Starts task now, on the calling thread; done(value) (done() for
// Task<void>) runs when it finishes, on the thread that finishes it.
template <class T, class Done>
void Launch(Task<T> task, Done done) {
  task_internal::RunDetached(std::move(task), std::move(done));
}

}  // namespace quillon
