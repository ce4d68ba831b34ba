// A caller that waits on its loop for a value another party brings (a shared
// fetch, a read on another thread), without a thread of its own.
//
// The waiter ends exactly once, on its loop's thread: with the value that
// Deliver (any thread) posts, at its context's deadline or stop (the value
// ended(ctx) makes, at once, whatever the producer still does), or when the
// loop stops (the value stopped() makes). Later deliveries are dropped.
//
//   auto w = loop::Waiter<Result<Token>>::Make(loop, ctx, std::move(done));
//   w->Arm(ended, stopped);        // on the loop thread
//   flight.waiters.push_back(w);   // the producer calls w->Deliver(token)
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "lib/common/context.h"
#include "lib/loop/loop.h"

namespace quillon::loop {

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  // Loop thread: the loop stops.
  virtual void LoopStopped() = 0;
};

// The armed waiters of one loop, ended when it stops (nothing could be
// posted to it afterwards).
class LoopWaiters : public Loop::Service {
 public:
  static LoopWaiters& Of(Loop& loop) {
    if (auto* found = static_cast<LoopWaiters*>(loop.FindService(&kKey))) return *found;
    auto made = std::make_unique<LoopWaiters>();
    LoopWaiters* out = made.get();
    loop.AddService(&kKey, std::move(made));
    return *out;
  }
  void Add(std::shared_ptr<WaiterBase> w) {
    const WaiterBase* key = w.get();
    waiters_.emplace(key, std::move(w));
  }
  void Remove(const WaiterBase* w) { waiters_.erase(w); }
  void Shutdown() override {
    auto all = std::move(waiters_);
    waiters_.clear();
    for (auto& [key, w] : all) w->LoopStopped();
  }

 private:
  static constexpr char kKey = 0;
  std::unordered_map<const WaiterBase*, std::shared_ptr<WaiterBase>> waiters_;
};

template <class T>
class Waiter final : public WaiterBase, public std::enable_shared_from_this<Waiter<T>> {
 public:
  using Done = std::function<void(T)>;

  static std::shared_ptr<Waiter> Make(Loop& loop, Context ctx, Done done) {
    return std::shared_ptr<Waiter>(new Waiter(loop, std::move(ctx), std::move(done)));
  }

  Loop& loop() const { return *loop_; }
  const Context& ctx() const { return ctx_; }
  // Loop thread.
  bool finished() const { return finished_; }

  // Loop thread, once: watches the context and the loop. A loop that is
  // already stopping ends the waiter at once with stopped().
  void Arm(std::function<T(const Context&)> ended, std::function<T()> stopped) {
    ended_ = std::move(ended);
    stopped_ = std::move(stopped);
    if (loop_->Stopping()) return Finish(stopped_());
    LoopWaiters::Of(*loop_).Add(this->shared_from_this());
    armed_ = true;
    std::weak_ptr<Waiter> weak = this->shared_from_this();
    if (auto deadline = ctx_.Deadline()) {
      timer_ = loop_->AddTimer(*deadline, [weak] {
        if (auto w = weak.lock()) w->Finish(w->ended_(w->ctx_));
      });
    }
    on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx_.StopToken(), std::function<void()>([weak] {
          if (auto w = weak.lock()) w->loop_->Post([w] { w->Finish(w->ended_(w->ctx_)); });
        }));
  }

  // Loop thread: ends the waiter with value unless it has ended.
  void Finish(T value) {
    if (finished_) return;
    finished_ = true;
    if (timer_) loop_->CancelTimer(timer_);
    // Waits for a stop callback running on another thread right now (it only posts).
    on_stop_.reset();
    if (armed_) LoopWaiters::Of(*loop_).Remove(this);
    Done done = std::move(done_);
    done(std::move(value));
  }

  // Any thread: value, posted to the loop. A loop that has finished has
  // ended its waiters already.
  void Deliver(T value) {
    auto self = this->shared_from_this();
    loop_->Post([self, value = std::move(value)]() mutable { self->Finish(std::move(value)); });
  }

  void LoopStopped() override { Finish(stopped_()); }

 private:
  Waiter(Loop& loop, Context ctx, Done done) : loop_(&loop), ctx_(std::move(ctx)), done_(std::move(done)) {}

  Loop* const loop_;
  const Context ctx_;
  // Loop thread only.
  Done done_;
  std::function<T(const Context&)> ended_;
  std::function<T()> stopped_;
  bool finished_ = false;
  bool armed_ = false;
  TimerId timer_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace quillon::loop
