#include "internal/core/certificates/order_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vyr::core::certificates {
namespace {

using Admission = OrderQueue::Admission;

// Holds the running order until released; records which ids ran and whether their context
// had ended when they did.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool started = false;
  std::vector<std::uint64_t> ran;
  std::vector<bool> endedWhileRunning;
  void operator()(const lifecycle::Context& ctx, std::uint64_t id) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // The stop ends the order as a transfer would end: by the context, without a release.
    while (!open && !ctx.done()) cv.wait_for(lock, std::chrono::milliseconds(5));
    ran.push_back(id);
    endedWhileRunning.push_back(ctx.done());
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void awaitStart() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
};

TEST(OrderQueue, OneWaitingOrderPerCertificateAndABoundedLine) {
  Worker w;
  auto queue = std::make_unique<OrderQueue>([&](const lifecycle::Context& c, std::uint64_t id) { w(c, id); },
                                            lifecycle::Context::Background(), 2);
  EXPECT_EQ(queue->Submit(1), Admission::kQueued);
  w.awaitStart();                                   // 1 runs; the line is empty again
  EXPECT_EQ(queue->Submit(1), Admission::kQueued);  // one more after the running one
  EXPECT_EQ(queue->Submit(1), Admission::kJoined);
  EXPECT_EQ(queue->Submit(2), Admission::kQueued);
  EXPECT_TRUE(queue->Full());
  EXPECT_EQ(queue->Submit(3), Admission::kFull);
  EXPECT_EQ(queue->Submit(2), Admission::kJoined);  // joining needs no room
  w.release();
  queue->Wait();
  EXPECT_EQ(w.ran, (std::vector<std::uint64_t>{1, 1, 2}));
  EXPECT_FALSE(queue->Full());
}

TEST(OrderQueue, AStopDropsTheWaitingOrdersAndEndsTheRunningOne) {
  Worker w;
  auto root = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  auto queue = std::make_unique<OrderQueue>([&](const lifecycle::Context& c, std::uint64_t id) { w(c, id); }, root);
  ASSERT_EQ(queue->Submit(1), Admission::kQueued);
  w.awaitStart();
  ASSERT_EQ(queue->Submit(2), Admission::kQueued);
  root.cancel();
  queue->Wait();
  queue.reset();
  // Only the running order ran, and it saw the stop; 2 was dropped without running.
  EXPECT_EQ(w.ran, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(w.endedWhileRunning, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace vyr::core::certificates
