/*
 * Runs submitted ids one by one on a single worker thread. Submit adds to the line and wakes the
 * worker, and run takes the front id and works on it unlocked. A stop, by the destructor or the
 * parent context, clears the line and releases Wait.
 */
#include "internal/core/certificates/order_queue.hpp"

namespace vyr::core::certificates {

OrderQueue::OrderQueue(Work work, lifecycle::Context parent, std::size_t capacity)
    : work_(std::move(work)), ctx_(lifecycle::Context::WithCancel(parent)), capacity_(capacity) {
  // The parent's end (the process stopping) wakes the worker, which then drops the line.
  onStop_ = ctx_.onDone([this] {
    // Taking the lock keeps this wake from falling between the worker's check and its sleep, where
    // it would be lost.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  worker_ = std::thread([this] { run(); });
}

OrderQueue::~OrderQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ctx_.cancel();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  onStop_ = {};
}

OrderQueue::Admission OrderQueue::Submit(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (queued_.contains(id)) return Admission::kJoined;
  if (stopping_ || ctx_.done() || waiting_.size() >= capacity_) return Admission::kFull;
  waiting_.push_back(id);
  queued_.insert(id);
  wake_.notify_all();
  return Admission::kQueued;
}

bool OrderQueue::Full() const {
  std::lock_guard lock(mu_);
  return stopping_ || ctx_.done() || waiting_.size() >= capacity_;
}

void OrderQueue::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return (waiting_.empty() && !running_) || stopping_; });
}

void OrderQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || ctx_.done() || !waiting_.empty(); });
    if (stopping_ || ctx_.done()) break;
    const std::uint64_t id = waiting_.front();
    waiting_.pop_front();
    // Forgotten before it runs, so the same id can queue again behind its own running order.
    queued_.erase(id);
    running_ = true;
    lock.unlock();
    work_(ctx_, id);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  // When only the context has ended, stopping_ is still false and Wait depends on this clearing.
  waiting_.clear();
  queued_.clear();
  running_ = false;
  idle_.notify_all();
}

}  // namespace vyr::core::certificates
