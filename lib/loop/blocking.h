// Waiting for a coroutine from plain, blocking code (tools, tests and the
// blocking forms of asynchronous APIs).
//
// Each calling thread gets a private loop of its own, started on first use
// and stopped when the thread ends: the coroutine runs and resumes there
// while the caller waits. Never call from a loop thread that the coroutine
// needs (its own private loop is another thread, so a blocking form called
// from inside another blocking form's coroutine still works).
//
//   std::optional<Error> err = loop::RunBlocking<Error>([&](loop::Loop& l) { return Send(l, request); });
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "lib/common/task.h"
#include "lib/loop/loop.h"

namespace quillon::loop {

// The calling thread's private loop; null when it cannot be started.
Loop* PrivateLoop();

// Runs make(loop)'s task on the private loop and waits for its value;
// nothing when no loop could run it.
template <class T>
std::optional<T> RunBlocking(const std::function<Task<T>(Loop&)>& make) {
  Loop* loop = PrivateLoop();
  if (loop == nullptr) return std::nullopt;
  std::promise<T> ended;
  std::future<T> value = ended.get_future();
  if (!loop->Post([&] { Launch(make(*loop), [&ended](T v) { ended.set_value(std::move(v)); }); })) {
    return std::nullopt;
  }
  return value.get();
}

}  // namespace quillon::loop
