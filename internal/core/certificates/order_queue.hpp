#pragma once
// The waiting line of the certificate orders started through the API: one worker takes them
// one after another, a certificate waits in it at most once (a repeated request joins the
// waiting one), and the line is bounded, so that a flood of requests costs neither threads
// nor the renewals' turn at the order lock. Orders still waiting when the queue stops are
// dropped without a trace in their rows: a stop is not a failure of the order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/lifecycle/context.hpp"

namespace vyr::core::certificates {

inline constexpr std::size_t kOrderQueueCapacity = 64;
// What a refused request is told to wait before it tries again.
inline constexpr std::chrono::seconds kOrderQueueRetryAfter{60};

class OrderQueue {
 public:
  // Runs one order; its context ends when the queue stops.
  using Work = std::function<void(const lifecycle::Context&, std::uint64_t id)>;
  enum class Admission { kQueued, kJoined, kFull };

  OrderQueue(Work work, lifecycle::Context parent, std::size_t capacity = kOrderQueueCapacity);
  // Stops: drops what waits, cancels the running order and waits for it.
  ~OrderQueue();
  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

  Admission Submit(std::uint64_t id);
  // True when a new certificate could not wait in the line now.
  bool Full() const;
  // Blocks until nothing waits or runs.
  void Wait();

 private:
  void run();

  Work work_;
  lifecycle::Context ctx_;
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards waiting_, queued_, running_ and stopping_
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::uint64_t> waiting_;
  std::set<std::uint64_t> queued_;  // the ids in `waiting_`
  bool running_ = false;
  bool stopping_ = false;
  lifecycle::Context::Registration onStop_;
  std::thread worker_;
};

}  // namespace vyr::core::certificates
