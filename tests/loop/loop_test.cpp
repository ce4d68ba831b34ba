#include "lib/loop/loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillon::loop {
namespace {

using namespace std::chrono_literals;

// Runs fn on the loop and waits for it.
template <class F>
void OnLoop(Loop& loop, F fn) {
  std::promise<void> done;
  ASSERT_TRUE(loop.Post([&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(loop_.Start()); }
  Loop loop_;
};

TEST_F(LoopTest, PostsRunInOrderOnTheLoopThread) {
  std::vector<int> order;
  std::promise<void> done;
  EXPECT_FALSE(loop_.InLoop());
  // Hold the loop until all three are queued.
  std::promise<void> gate;
  loop_.Post([f = gate.get_future().share()] { f.wait(); });
  for (int i = 0; i < 3; ++i) {
    loop_.Post([&, i] {
      EXPECT_TRUE(loop_.InLoop());
      EXPECT_EQ(Loop::Current(), &loop_);
      order.push_back(i);
      // Posted from the loop: after everything posted before it.
      loop_.Post([&, i] {
        order.push_back(10 + i);
        if (i == 2) done.set_value();
      });
    });
  }
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11, 12}));
}

TEST_F(LoopTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 5000;
  std::vector<int> last(kThreads, -1);  // loop thread only
  int out_of_order = 0;
  int ran = 0;
  std::promise<void> done;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop_.Post([&, t, i] {
          if (i != last[t] + 1) ++out_of_order;
          last[t] = i;
          if (++ran == kThreads * kPosts) done.set_value();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out_of_order, 0);
}

TEST_F(LoopTest, TimersRunInOrderOfTimeThenOfAdding) {
  std::vector<std::string> order;
  std::promise<void> done;
  OnLoop(loop_, [&] {
    const auto base = SteadyClock::now();
    auto add = [&](std::chrono::microseconds after, std::string name) {
      const auto at = base + after;
      return loop_.AddTimer(at, [&, at, name] {
        EXPECT_GE(SteadyClock::now(), at) << name << " ran early";
        order.push_back(name);
        if (name == "last") done.set_value();
      });
    };
    add(30ms, "c");
    add(-5ms, "past");  // already due: the next turn
    add(10ms, "a1");
    add(10ms, "a2");
    TimerId cancelled = add(20ms, "cancelled");
    add(20ms + 1us, "b");
    add(40ms, "last");
    loop_.CancelTimer(cancelled);
    loop_.CancelTimer(cancelled);  // twice: a no-op
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"past", "a1", "a2", "b", "c", "last"}));
}

TEST_F(LoopTest, ATimerCanCancelAnotherThatIsDueInTheSameTurn) {
  int ran_second = 0;
  std::promise<void> done;
  TimerId second;
  OnLoop(loop_, [&] {
    const auto at = SteadyClock::now() + 5ms;
    loop_.AddTimer(at, [&] { loop_.CancelTimer(second); });
    second = loop_.AddTimer(at, [&] { ++ran_second; });
    loop_.AddTimer(at + 1ms, [&] { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran_second, 0);
}

class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0); }
  ~Pair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int a() const { return fds_[0]; }
  int b() const { return fds_[1]; }
  void Send(char c) const { EXPECT_EQ(write(b(), &c, 1), 1); }

 private:
  int fds_[2];
};

TEST_F(LoopTest, WatchReportsReadinessAndCanChangeOrEndFromItsCallback) {
  Pair p;
  std::vector<std::string> seen;
  std::promise<void> done;
  OnLoop(loop_, [&] {
    ASSERT_FALSE(loop_.Watch(p.a(), EPOLLIN, [&](uint32_t events) {
      char c;
      ASSERT_EQ(read(p.a(), &c, 1), 1);
      seen.push_back(std::string("in:") + c + ((events & EPOLLIN) ? "" : "?"));
      // Re-watch from inside: the running callback must survive its replacement.
      ASSERT_FALSE(loop_.Watch(p.a(), EPOLLOUT, [&](uint32_t events) {
        seen.push_back((events & EPOLLOUT) ? "out" : "?");
        loop_.Unwatch(p.a());  // and end from inside
        done.set_value();
      }));
    }));
  });
  p.Send('x');
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // Nothing more after the unwatch, although the fd stays writable.
  OnLoop(loop_, [] {});
  OnLoop(loop_, [] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"in:x", "out"}));
}

TEST_F(LoopTest, AnUnwatchedFdGetsNoEventOfTheSameWait) {
  // Both are ready in one wait; whichever runs first unwatches the other.
  Pair p1, p2;
  int calls = 0;
  p1.Send('1');
  p2.Send('2');
  std::promise<void> done;
  OnLoop(loop_, [&] {
    ASSERT_FALSE(loop_.Watch(p1.a(), EPOLLIN, [&](uint32_t) {
      ++calls;
      loop_.Unwatch(p1.a());
      loop_.Unwatch(p2.a());
    }));
    ASSERT_FALSE(loop_.Watch(p2.a(), EPOLLIN, [&](uint32_t) {
      ++calls;
      loop_.Unwatch(p1.a());
      loop_.Unwatch(p2.a());
    }));
    loop_.AddTimer(SteadyClock::now() + 20ms, [&] { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

// Records its shutdown and posts work from it, as a transfer multiplexer
// failing its transfers would.
class RecordingService : public Loop::Service {
 public:
  RecordingService(Loop& loop, std::vector<std::string>& log) : loop_(loop), log_(log) {}
  ~RecordingService() override { log_.push_back("destroyed"); }
  void Shutdown() override {
    log_.push_back("shutdown");
    loop_.Post([this] { log_.push_back("posted by shutdown"); });
  }

 private:
  Loop& loop_;
  std::vector<std::string>& log_;
};

TEST(LoopStop, PendingWorkRunsServicesShutDownTimersAreDropped) {
  std::vector<std::string> log;  // loop thread until joined
  auto timer_state = std::make_shared<int>(0);
  static const char kKey = 0;
  {
    Loop loop;
    ASSERT_FALSE(loop.Start());
    std::promise<void> blocked;
    std::promise<void> release;
    OnLoop(loop, [&] {
      loop.AddService(&kKey, std::make_unique<RecordingService>(loop, log));
      EXPECT_NE(loop.FindService(&kKey), nullptr);
      loop.AddTimer(SteadyClock::now() + 1h, [&log, timer_state] { log.push_back("timer"); });
    });
    EXPECT_EQ(timer_state.use_count(), 2);
    // Hold the loop busy, queue work behind it, then stop.
    loop.Post([&] {
      blocked.set_value();
      release.get_future().wait();
    });
    blocked.get_future().wait();
    loop.Post([&] {
      log.push_back("queued");
      loop.Post([&] { log.push_back("posted by queued"); });
    });
    loop.Stop();
    release.set_value();
    loop.Join();
    EXPECT_FALSE(loop.Post([&] { log.push_back("too late"); }));
    EXPECT_EQ(timer_state.use_count(), 1);  // dropped without running
  }
  EXPECT_EQ(log,
            (std::vector<std::string>{"shutdown", "queued", "posted by shutdown", "posted by queued", "destroyed"}));
}

TEST(LoopStop, StopFromTheLoopAndDestroyWithoutStart) {
  Loop loop;
  ASSERT_FALSE(loop.Start());
  loop.Post([&] { loop.Stop(); });
  loop.Join();
  EXPECT_FALSE(loop.Post([] {}));

  Loop never_started;
  EXPECT_TRUE(never_started.Post([] {}));  // held; dropped with the loop
  // Stopped without a start (a group whose start failed): nothing would run
  // a post, so it is refused and its sender can settle the work itself.
  never_started.Stop();
  never_started.Join();
  EXPECT_FALSE(never_started.Post([] {}));
}

TEST(LoopGroupTest, NextGoesRoundTheLoops) {
  LoopGroup group(3, "quillon-t");
  ASSERT_FALSE(group.Start());
  std::vector<Loop*> picked;
  for (int i = 0; i < 6; ++i) picked.push_back(&group.Next());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(picked[i], &group.at(i));
    EXPECT_EQ(picked[i + 3], &group.at(i));
  }
  std::string name(16, '\0');
  OnLoop(group.at(1), [&] { pthread_getname_np(pthread_self(), name.data(), name.size()); });
  EXPECT_STREQ(name.c_str(), "quillon-t-1");
  EXPECT_GE(LoopGroup::DefaultSize(), 1u);
  EXPECT_LE(LoopGroup::DefaultSize(), 4u);
}

// A process pinned to one CPU gets one loop (the mask is the calling
// thread's, as it is for the service's main thread at start-up).
TEST(LoopGroupTest, DefaultSizeFollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const size_t pinned = LoopGroup::DefaultSize();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(LoopGroup::DefaultSize(), static_cast<size_t>(std::clamp(CPU_COUNT(&all), 1, 4)));
}

}  // namespace
}  // namespace quillon::loop
