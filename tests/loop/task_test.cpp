#include "lib/common/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "lib/common/error.h"
#include "lib/loop/await.h"
#include "lib/loop/loop.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Runs task on loop and waits for its value.
template <class T>
T RunOn(loop::Loop& loop, Task<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  loop.Post([&] { Launch(std::move(task), [&](T v) { result.set_value(std::move(v)); }); });
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

Task<int> Value(int v) { co_return v; }

Task<Result<int>> Parse(std::string s) {
  if (s.empty()) co_return Error("empty");
  co_return static_cast<int>(s.size());
}

Task<int> Sum(int n) {
  int total = 0;
  // Each awaited task finishes at once: without symmetric transfer this
  // would nest n frames on the stack.
  for (int i = 0; i < n; ++i) total += co_await Value(1);
  co_return total;
}

Task<void> Throws() {
  throw std::runtime_error("boom");
  co_return;
}

Task<std::string> Nested() {
  Result<int> ok = co_await Parse("abc");
  Result<int> bad = co_await Parse("");
  std::string out = std::to_string(*ok) + "/" + bad.error().message();
  try {
    co_await Throws();
  } catch (const std::runtime_error& e) {
    out += std::string("/") + e.what();
  }
  co_return out;
}

TEST(TaskTest, ValuesErrorsExceptionsAndNesting) {
  std::string got;
  Launch(Nested(), [&](std::string v) { got = std::move(v); });
  EXPECT_EQ(got, "3/empty/boom");

  int sum = 0;
  Launch(Sum(1000000), [&](int v) { sum = v; });
  EXPECT_EQ(sum, 1000000);

  bool done = false;
  Launch(Task<void>([]() -> Task<void> { co_return; }()), [&] { done = true; });
  EXPECT_TRUE(done);

  // A task that is never awaited never runs.
  bool ran = false;
  {
    auto lazy = [&]() -> Task<void> {
      ran = true;
      co_return;
    }();
  }
  EXPECT_FALSE(ran);
}

// Counts live instances, to see which frames were destroyed.
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

// A root coroutine whose frame the test owns: it starts at once, awaits
// task, and is destroyed with the holder, wherever it is suspended.
struct Holder {
  struct promise_type {
    Holder get_return_object() { return Holder{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Holder(std::coroutine_handle<promise_type> h) : handle(h) {}
  Holder(Holder&& o) noexcept : handle(std::exchange(o.handle, {})) {}
  ~Holder() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

Holder Hold(Task<int> task, bool* finished) {
  (void)co_await task;
  *finished = true;
}

TEST(TaskTest, DestroyingASuspendedTaskDestroysItsFramesAndAbandonsTheWait) {
  loop::Loop loop;
  ASSERT_FALSE(loop.Start());
  int live = 0;
  int abandoned = 0;
  bool finished = false;
  std::function<void(int)> resolve;  // loop thread
  auto inner = [&]() -> Task<int> {
    Tracked t(&live);
    co_return co_await loop::AwaitCallback<int>(
        loop, [&](auto r) { resolve = std::move(r); }, [&] { ++abandoned; });
  };
  auto outer = [&]() -> Task<int> {
    Tracked t(&live);
    co_return co_await inner();
  };
  struct Case {
    const char* name;
    bool answer_first;  // the answer is posted, but the frames go before it runs
  } cases[] = {{"waiting", false}, {"answered, not yet resumed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    abandoned = 0;
    std::promise<void> done;
    loop.Post([&] {
      auto holder = std::make_unique<Holder>(Hold(outer(), &finished));
      EXPECT_EQ(live, 2);
      if (c.answer_first) resolve(7);
      holder.reset();
      EXPECT_EQ(live, 0);
      EXPECT_EQ(abandoned, 1);
      // A late answer resumes nothing.
      if (!c.answer_first) resolve(7);
      loop.Post([&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(finished);
  }
}

TEST(TaskTest, ResumesOnTheAwaitedLoopWhicheverThreadAnswers) {
  loop::Loop a("quillon-a"), b("quillon-b");
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  std::thread foreign;
  auto task = [&]() -> Task<std::string> {
    std::string where = a.InLoop() ? "a" : "?";
    // Answered on a thread of its own, resumed on b.
    int v = co_await loop::AwaitCallback<int>(
        b, [&](std::function<void(int)> resolve) { foreign = std::thread([resolve] { resolve(41); }); });
    where += b.InLoop() ? ",b" : ",?";
    // Answered at once, inside start: still resumed through a's queue.
    v += co_await loop::AwaitCallback<int>(a, [](auto resolve) { resolve(1); });
    where += a.InLoop() ? ",a" : ",?";
    co_return where + "=" + std::to_string(v);
  };
  EXPECT_EQ(RunOn(a, task()), "a,b,a=42");
  foreign.join();
}

}  // namespace
}  // namespace quillon
