#pragma once
// A cancellable context shared by background tasks and the calls they make: cancelling a
// parent cancels every child; a deadline cancels on its own. Waiting and transfers watch it
// so that shut-down ends them at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/errs/error.hpp"

namespace vyr::lifecycle {

class Context {
 public:
  struct State;
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();
  // A child that ends when `cancel` is called or the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or `timeout` from now).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and its children (idempotent). On Background it does nothing.
  void cancel() const;
  bool done() const;
  // Empty while running; "context canceled" or "context deadline exceeded" once done.
  errs::Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to `d`; returns false when the context ended first.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Calls `fn` once when the context ends (at once, on this thread, when it already has).
  // The returned handle unregisters on destruction; `fn` may run on any thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The sentinel errors of ended contexts (compare with errs::Is).
const errs::Error& Canceled();
const errs::Error& DeadlineExceeded();

}  // namespace vyr::lifecycle
