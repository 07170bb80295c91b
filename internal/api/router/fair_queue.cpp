/*
 * Shares a limited number of workers and waiting places fairly among sources, and makes sources
 * that keep failing wait. Push either refuses a job or queues it and says whether the caller must
 * start a worker. A worker loops over Next, which takes one job per source in turn, and each job
 * has to be reported through Done once, which frees its places and updates the failure record. All
 * state is guarded by one mutex; the jobs run outside it.
 */
#include "internal/api/router/fair_queue.hpp"

#include <algorithm>

namespace vyr::api {

FairQueue::Verdict FairQueue::Push(const std::string& source, const std::string& name, bool known, Job job,
                                   Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  const auto f = failures_.find(source);
  if (f != failures_.end() && f->second.until > now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(f->second.until - now);
    v.retryAfter = std::max(left, std::chrono::seconds(1));
    return v;
  }
  // Only sources that have failed count against the name: guesses from ever-new addresses
  // must not hold the places of its owner.
  const bool byName = !known && !name.empty() && f != failures_.end() && f->second.inARow > 0;
  if (byName) {
    auto n = names_.find(name);
    if (n != names_.end() && n->second >= limits_.perName) return v;
  }
  auto [it, added] = sources_.try_emplace(source);
  Source& s = it->second;
  const bool fresh = s.held == 0;
  // Places are counted over running and waiting jobs alike, so the verdict does not depend
  // on whether a worker has picked up the jobs before it yet.
  const std::size_t inFlight = running_ + waiting_;
  const std::size_t all = limits_.workers + limits_.queue;
  const std::size_t keptKnown = std::min(limits_.keptForKnown, limits_.queue);
  const std::size_t keptNew = std::min(limits_.keptForNew, limits_.queue - keptKnown);
  const std::size_t others = all - keptKnown;
  // With 2 workers, a queue of 8, 2 places kept for known and 3 for new sources, an unknown source
  // already holding a place is refused from 5 jobs in flight, a fresh one from 8 and a known one
  // from 10.
  const bool room = known ? inFlight < all : inFlight < others - keptNew || (fresh && inFlight < others);
  if (s.held >= limits_.perSource || !room) {
    // An entry without jobs would never reach Done, which is what removes entries.
    if (added) sources_.erase(it);
    return v;
  }
  ++s.held;
  s.known = known;
  if (byName) ++names_[name];
  // Entered only when nothing of this source waits yet, so a source has a single turn however many
  // jobs it has.
  if (s.waiting.empty()) (known ? knownTurn_ : turn_).push_back(source);
  s.waiting.push_back(Waiting{byName, std::move(job)});
  ++waiting_;
  v.queued = true;
  if (workers_ < limits_.workers) {
    ++workers_;
    v.startWorker = true;
  }
  return v;
}

std::optional<std::function<void()>> FairQueue::Next() {
  std::lock_guard lock(mu_);
  std::list<std::string>& turn = knownTurn_.empty() ? turn_ : knownTurn_;
  if (turn.empty()) {
    // Signed off under the same lock as Push, so a job arriving next sees the free slot and starts
    // a new worker.
    --workers_;
    return std::nullopt;
  }
  std::string source = std::move(turn.front());
  turn.pop_front();
  Source& s = sources_[source];
  Waiting next = std::move(s.waiting.front());
  s.waiting.pop_front();
  // Back to the end: if A has three jobs and B one, they run as A, B, A, A.
  if (!s.waiting.empty()) turn.push_back(source);
  --waiting_;
  ++running_;
  return [next = std::move(next)] { next.job(next.nameCounted); };
}

void FairQueue::Done(const std::string& source, const std::string& name, bool counted, bool failed,
                     Clock::time_point now) {
  std::lock_guard lock(mu_);
  --running_;
  if (auto it = sources_.find(source); it != sources_.end() && --it->second.held == 0) sources_.erase(it);
  // Pass the name only if the job was told that it was counted; otherwise another job's place is
  // released.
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
  // The first failure beyond the free ones costs 1 second, then 2, 4 and so on up to maxBackoff;
  // the limit of 16 keeps the shift in range.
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
