#include "pkg/context/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  std::atomic<int> hooks{0};
  auto hook = ctx.OnDone([&] { ++hooks; });
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
    c();
  });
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
    auto hook = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}
