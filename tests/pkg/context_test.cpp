/*
 * Exercises cancellation and deadlines on contexts derived from a background root. A derived
 * context comes with a cancel function, and the tests follow the end of a context through its
 * sleepers, its registered hooks, its error and its descendants. Deadlines run first on real time
 * and then on a fake clock that moves when the test advances it. The handle returned on
 * registering a hook has to stay alive for as long as the hook is wanted.
 */
#include "pkg/context/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

using namespace ferrolane;
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(Context, CancelWakesSleeperAndRunsHooksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because the hook may run on the cancelling thread while this one owns the counter.
  std::atomic<int> hooks{0};
  auto hook = ctx.OnDone([&] { ++hooks; });
  // The second call checks that cancelling is idempotent: the counter must stay at 1.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
    c();
  });
  // False means the context ended before the sleep did, here after about 20ms of the 10s.
  EXPECT_FALSE(ctx.SleepFor(10s));
  t.join();
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCanceled));
}

TEST(Context, DeadlineEndsContextAndFiresHook) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto hook = ctx.OnDone([&] { fired = true; });
  ctx.Wait();
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // Wait may return before the hook has run, so poll for up to 100 × 5ms = 500ms.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ParentCancellationReachesChildren) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 10s);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrorKind::kCanceled));
}

TEST(Context, ChildCancellationLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, HookResetBeforeEndNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The handle dies with this block, which withdraws the hook before cancel is called.
    auto hook = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A deadline on a simulated clock passes only when the clock is moved past
// it, however much real time goes by; children follow the same clock.
TEST(Context, SimulatedClockDrivesTheDeadline) {
  auto clock = std::make_shared<ferrolane::testing::FakeClock>();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
  auto [child, cancelChild] = WithCancel(ctx);
  std::atomic<int> fired{0};
  auto hook = ctx.OnDone([&] { ++fired; });

  EXPECT_TRUE(ctx.SleepFor(20ms));  // real time alone ends nothing
  EXPECT_EQ(ctx.Remaining(), std::optional<std::chrono::nanoseconds>(10s));
  // Stops 1ms short of the deadline, so the next 1ms step lands exactly on it.
  clock->Advance(10s - 1ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(fired.load(), 0);

  clock->Advance(1ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), std::optional<std::chrono::nanoseconds>(0s));
}

// A simulated deadline does not hold back an earlier real one above it, and
// a context whose deadline passed while nobody looked reads as ended.
TEST(Context, SimulatedDeadlineUnderARealOne) {
  auto clock = std::make_shared<ferrolane::testing::FakeClock>();
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 10ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h, clock);
  // The fake clock has not moved, so the parent's real 10ms deadline is what ends this wait.
  child.Wait();
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");

  auto [lone, cancelLone] = WithDeadline(Context::Background(), clock->Now() + 1s, clock);
  clock->Advance(2s);
  EXPECT_TRUE(lone.Done());
  // Cancelling after the deadline has passed must not replace the first reason.
  cancelLone();
  EXPECT_EQ(lone.Err().Message(), "context deadline exceeded");
}
