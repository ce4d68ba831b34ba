/*
 * Tests for Context, which carries cancellation, deadlines and keyed values. The root context can
 * never stop. WithCancel makes a scope whose stop reaches its descendants but never its parent or
 * siblings. WithValue and WithDeadline children keep the stop and the deadline they inherit. Each
 * test builds a small tree of contexts and checks Done, Err, Deadline and Remaining at chosen
 * nodes. One test shows that a std::stop_callback registered on a StopToken runs when cancel is
 * called on another thread.
 */
#include "lib/common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillon {
namespace {

// The address of kKey, not its value, is the key passed to WithValue and looked up by Value.
const int kKey = 0;

TEST(ContextTest, RootIsNeverDone) {
  Context root;
  EXPECT_FALSE(root.StopToken().stop_possible());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Deadline().has_value());
  EXPECT_FALSE(root.Remaining().has_value());
  EXPECT_TRUE(root.Err().ok());
}

TEST(ContextTest, CancelFlowsDownNeverUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  Context valued = parent.WithValue(&kKey, 7);
  auto [child, cancel_child] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Cancelling the deepest scope first shows that the stop does not travel up to the parent or
  // across to the sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  // Cancelling the parent then reaches every node below it, including the WithValue node between
  // parent and child.
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err().Is(kCanceledKind));
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  // The child still finds the value 7 stored on its ancestor after cancellation, so values outlive
  // the stop.
  EXPECT_EQ(std::any_cast<int>(*child.Value(&kKey)), 7);
  cancel_sibling();  // idempotent
  (void)cancel_sibling;
}

TEST(ContextTest, ChildOfStoppedParentStartsStopped) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // A scope made under an already stopped parent is stopped from the start, with no call to its
  // own cancel.
  auto [child, unused] = WithCancel(parent);
  (void)unused;
  EXPECT_TRUE(child.Cancelled());
}

TEST(ContextTest, StopCallbackRunsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> called{false};
  std::stop_callback cb(ctx.StopToken(), [&] { called = true; });
  // The callback runs inside request_stop on the calling thread, so once join returns it has
  // either run or never will.
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_TRUE(called);
}

TEST(ContextTest, DeadlineIsTheEarlierOne) {
  const auto now = SteadyClock::now();
  Context far = WithDeadline(Context(), now + std::chrono::hours(1));
  Context near = WithDeadline(far, now + std::chrono::seconds(1));
  // The deadline two hours out is later than the inherited one second deadline, so the earlier one
  // stays: Deadline reads now plus 1 s for both near and later.
  Context later = WithDeadline(near, now + std::chrono::hours(2));
  EXPECT_EQ(*near.Deadline(), now + std::chrono::seconds(1));
  EXPECT_EQ(*later.Deadline(), now + std::chrono::seconds(1));
  EXPECT_LE(*later.Remaining(), std::chrono::seconds(1));

  Context past = WithDeadline(Context(), now - std::chrono::milliseconds(1));
  EXPECT_TRUE(past.Done());
  // A deadline 1 ms in the past leaves Remaining at zero or below, never a positive wait.
  EXPECT_LE(past.Remaining()->count(), 0);
  EXPECT_TRUE(past.Err().Is(kDeadlineExceededKind));
  EXPECT_EQ(past.Err().message(), "context deadline exceeded");
  // A deadline survives WithValue and WithCancel.
  auto [child, cancel] = WithCancel(past.WithValue(&kKey, 1));
  (void)cancel;
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, HugeTimeoutIsNoDeadline) {
  // Adding nanoseconds::max to now cannot be represented, and the test expects no deadline at all
  // in that case.
  Context c = WithTimeout(Context(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(c.Deadline().has_value());
}

}  // namespace
}  // namespace quillon
