#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vek::platform {
namespace {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Err().has_value());
  cancel();
  cancel();  // a second call adds nothing
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(Is(*child.Err(), ErrorKind::kCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A child of an ended context starts ended, and a late callback runs at once.
  auto [late, late_cancel] = WithCancel(child);
  EXPECT_TRUE(late.Done());
  bool ran = false;
  auto reg2 = late.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineFiresOnItsOwnTimer) {
  // Timed from before the context exists: on a busy machine making it and registering may
  // take a good part of the 50 ms, and that time counts towards the deadline.
  const auto start = MonoClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50 * kMillisecond);
  ScopedCancel release(cancel);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  // Nobody asks the context; the timer alone must end it.
  while (!fired && MonoClock::now() - start < 5 * kSecond) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fired);
  EXPECT_GE(MonoClock::now() - start, 45 * kMillisecond);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrorKind::kDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverOutlivesTheParents) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30 * kMillisecond);
  ScopedCancel release(cancel);
  auto [child, child_cancel] = WithTimeout(parent, 10 * kSecond);
  ScopedCancel release_child(child_cancel);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5 * kSecond));
  EXPECT_TRUE(Is(*child.Err(), ErrorKind::kDeadlineExceeded));
}

TEST(Context, WaitForGivesUpWithoutEnding) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10 * kMillisecond));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(5 * kSecond));
  t.join();
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, HugeTimeoutsSaturateInsteadOfWrapping) {
  // The largest durations a user can type: a deadline past the clock's end is a far one, not
  // one that passed (signed overflow would put it in the past, or be undefined).
  const Duration typed = 2562047 * kHour + 47 * kMinute;  // "-upload-timeout 2562047h47m"
  for (Duration d : {typed, Duration::max(), 1000000 * kHour}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    ScopedCancel release(cancel);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), MonoClock::now() + 1000 * kHour);
    EXPECT_FALSE(ctx.WaitFor(10 * kMillisecond));
  }
  auto [past, cancel] = WithTimeout(Context::Background(), Duration::min());
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(AddSaturating(MonoTime::max(), kSecond), MonoTime::max());
  EXPECT_EQ(AddSaturating(MonoTime::min(), -kSecond), MonoTime::min());
}

TEST(Context, RegistrationWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> in_callback{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    in_callback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  std::thread t([c = cancel] { c(); });
  while (!in_callback) std::this_thread::yield();
  reg.reset();  // must wait for the callback
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace vek::platform
