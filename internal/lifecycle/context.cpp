#include "internal/lifecycle/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr::lifecycle {

const errs::Error& Canceled() {
  static const errs::Error e = errs::New("context canceled");
  return e;
}

const errs::Error& DeadlineExceeded() {
  static const errs::Error e = errs::New("context deadline exceeded");
  return e;
}

// A node of the context tree. Children register a callback on their parent so that a
// parent's end reaches them; the callbacks are unregistered when a child is destroyed.
struct Context::State {
  std::mutex mu;  // guards every member below but parentLink
  std::condition_variable cv;
  errs::Error err;  // set once, when the context ends
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool cancellable = true;

  // Keeps the parent's registration alive for the child's lifetime.
  Context::Registration parentLink;

  void end(const errs::Error& why) {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = why;
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }

  // Ends the context when its deadline has passed; returns whether it is done.
  bool check() {
    errs::Error e;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    end(DeadlineExceeded());
    return true;
  }
};

namespace {
// Deadlines must fire even when nobody waits (a transfer's progress callback polls done()),
// and registered callbacks must run when the time comes: one watcher thread serves them all.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    // Leaked on purpose: it must outlive every context, including static ones at exit.
    static auto* w = new DeadlineWatcher();
    return *w;
  }
  void add(const std::shared_ptr<Context::State>& s, Context::Clock::time_point at) {
    std::lock_guard lock(mu_);
    queue_.emplace(at, s);
    cv_.notify_all();
  }

 private:
  DeadlineWatcher() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.begin()->first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = queue_.begin()->second;
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->check();
      lock.lock();
    }
  }
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};
}  // namespace

Context Context::Background() {
  static const auto bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  if (parent.state_->cancellable) {
    s->parentLink = parent.onDone([weak, parent] {
      if (auto child = weak.lock()) child->end(parent.err());
    });
  }
  if (auto d = parent.deadline()) s->deadline = d;
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  }
  DeadlineWatcher::instance().add(c.state_, *c.state_->deadline);
  c.state_->check();
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const {
  if (state_->cancellable) state_->end(Canceled());
}

bool Context::done() const { return state_->check(); }

errs::Error Context::err() const {
  state_->check();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (!state_->err.ok()) return false;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (Clock::now() >= until) return true;
    state_->cv.wait_until(lock, wake);
    if (state_->deadline && Clock::now() >= *state_->deadline && state_->err.ok()) {
      lock.unlock();
      state_->check();
      lock.lock();
    }
  }
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (!state_->err.ok()) return;
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
      if (state_->err.ok() && Clock::now() >= *state_->deadline) {
        lock.unlock();
        state_->check();
        lock.lock();
      }
    } else {
      state_->cv.wait(lock);
    }
  }
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (!state_->cancellable) return r;
  state_->check();
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.ok()) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::~Registration() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

}  // namespace vyr::lifecycle
