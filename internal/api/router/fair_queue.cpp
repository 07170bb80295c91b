#include "internal/api/router/fair_queue.hpp"

#include <algorithm>

namespace vyr::api {

FairQueue::Verdict FairQueue::Push(const std::string& source, const std::string& name, Job job, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  if (auto f = failures_.find(source); f != failures_.end() && f->second.until > now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(f->second.until - now);
    v.retryAfter = std::max(left, std::chrono::seconds(1));
    return v;
  }
  Source& s = sources_[source];
  const bool fresh = s.held == 0;
  std::size_t& byName = names_[name];
  const bool roomForSource = s.held < limits_.perSource && (name.empty() || byName < limits_.perName);
  // Places are counted over running and waiting jobs alike, so the verdict does not depend
  // on whether a worker has picked up the jobs before it yet.
  const std::size_t inFlight = running_ + waiting_;
  const std::size_t shared = limits_.workers + limits_.queue - std::min(limits_.keptForNew, limits_.queue);
  const bool room = inFlight < shared || (fresh && inFlight < limits_.workers + limits_.queue);
  if (!roomForSource || !room) {
    if (s.held == 0) sources_.erase(source);
    if (byName == 0) names_.erase(name);
    return v;
  }
  ++s.held;
  if (!name.empty()) ++byName;
  if (s.waiting.empty()) turn_.push_back(source);
  s.waiting.push_back(Waiting{name, std::move(job)});
  ++waiting_;
  v.queued = true;
  if (workers_ < limits_.workers) {
    ++workers_;
    v.startWorker = true;
  }
  return v;
}

std::optional<FairQueue::Job> FairQueue::Next() {
  std::lock_guard lock(mu_);
  if (turn_.empty()) {
    --workers_;
    return std::nullopt;
  }
  std::string source = std::move(turn_.front());
  turn_.pop_front();
  Source& s = sources_[source];
  Job job = std::move(s.waiting.front().job);
  s.waiting.pop_front();
  if (!s.waiting.empty()) turn_.push_back(source);
  --waiting_;
  ++running_;
  return job;
}

void FairQueue::Done(const std::string& source, const std::string& name, bool counted, bool failed,
                     Clock::time_point now) {
  std::lock_guard lock(mu_);
  --running_;
  if (auto it = sources_.find(source); it != sources_.end() && --it->second.held == 0) sources_.erase(it);
  if (!name.empty()) {
    if (auto it = names_.find(name); it != names_.end() && --it->second == 0) names_.erase(it);
  }
  if (!counted) return;
  if (!failed) {
    failures_.erase(source);
    return;
  }
  if (failures_.size() > 10000) forgetOldFailures(now);
  Failures& f = failures_[source];
  f.last = now;
  if (++f.inARow <= limits_.freeFailures) return;
  const std::size_t doublings = std::min<std::size_t>(f.inARow - limits_.freeFailures - 1, 16);
  f.until = now + std::min(std::chrono::seconds(std::int64_t{1} << doublings), limits_.maxBackoff);
}

// Sources that have not failed for a while start afresh, so the table stays small.
void FairQueue::forgetOldFailures(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->second.until <= now && now - it->second.last > limits_.maxBackoff * 2) {
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vyr::api
