/*
 * Checks how cancellation and deadlines travel through a tree of contexts: down to children and
 * callbacks, not up to the parent, and into a sleep that is already running. Real clocks and
 * threads are used, so the long limits only bound a failing run.
 */
#include "internal/lifecycle/context.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <thread>

namespace vyr::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  // One hour does not elapse here, so only the cancel of root can end the grandchild; hence the
  // expected error is Canceled, not DeadlineExceeded.
  Context grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  auto reg = grandchild.onDone([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(errs::Is(grandchild.err(), Canceled()));
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto late = grandchild.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
  EXPECT_OK(root.err());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context c = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = c.onDone([&] { fired = true; });
  EXPECT_FALSE(c.sleepFor(10s));
  EXPECT_TRUE(errs::Is(c.err(), DeadlineExceeded()));
  EXPECT_EQ(c.err().text(), "context deadline exceeded");
  // The callback may still be on its way when the sleep returns, so it gets up to 200 times 5 ms,
  // one second.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_FALSE(c.sleepFor(30s));
  t.join();
  EXPECT_TRUE(Context::Background().sleepFor(1ms));
}

TEST(Context, DestroyedRegistrationIsNotCalled) {
  Context c = Context::WithCancel(Context::Background());
  bool called = false;
  {
    // reg dies with this block, before the cancel below.
    auto reg = c.onDone([&] { called = true; });
  }
  c.cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vyr::lifecycle
