#include "internal/api/middlewares/rate_limit.hpp"

#include <iterator>
#include <utility>

#include "internal/api/apierr/apierr.hpp"
#include "internal/core/services/identity/api_key.hpp"

namespace vyr::api::middlewares {

namespace {
constexpr std::chrono::seconds kWindow{60};
}

RateLimiter::RateLimiter(long limitPerMinute, Clock now, std::size_t maxWindows)
    : limit_(limitPerMinute), now_(std::move(now)), maxWindows_(maxWindows) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

RateLimiter::Queue& RateLimiter::queueOf(Standing s) {
  switch (s) {
    case Standing::Unmatched: return unmatched_;
    case Standing::Stored: return stored_;
    case Standing::Unchecked: break;
  }
  return unchecked_;
}

void RateLimiter::place(Table::value_type* entry, Standing s) {
  // Kept in start order, so the ended windows are always at the front; the clock is read
  // before the lock is taken, so a window may start a moment before the newest.
  Queue& q = queueOf(s);
  auto pos = q.end();
  while (pos != q.begin() && (*std::prev(pos))->second.start > entry->second.start) --pos;
  entry->second.standing = s;
  entry->second.slot = q.insert(pos, entry);
}

void RateLimiter::erase(Table::iterator it) {
  queueOf(it->second.standing).erase(it->second.slot);
  windows_.erase(it);
}

void RateLimiter::sweepEnded(std::chrono::steady_clock::time_point now) {
  for (Queue* q : {&unchecked_, &unmatched_, &stored_}) {
    while (!q->empty() && now - q->front()->second.start >= kWindow) erase(windows_.find(q->front()->first));
  }
}

void RateLimiter::makeRoom() {
  // Keys nobody holds go first, then keys not yet judged; a stored key's window never goes,
  // so a flood of made-up keys can neither reset nor refuse a real one.
  while (windows_.size() >= maxWindows_) {
    Queue& q = !unmatched_.empty() ? unmatched_ : unchecked_;
    if (q.empty()) return;
    erase(windows_.find(q.front()->first));
  }
}

long RateLimiter::Count(const std::string& keyIdentity) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(keyIdentity);
  if (it != windows_.end() && now - it->second.start < kWindow) {
    Window& w = it->second;
    ++w.count;
    auto elapsed = now - w.start;
    if (w.count <= limit_) return 0;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - elapsed).count() + 1;
    return left < 1 ? 1 : left;
  }
  // The key's next window starts with what authentication last said about it.
  Standing standing = Standing::Unchecked;
  if (it != windows_.end()) {
    standing = it->second.standing;
    erase(it);
  }
  if (windows_.size() > kSweepAbove) sweepEnded(now);
  makeRoom();
  auto inserted = windows_.emplace(keyIdentity, Window{now, 1, standing, {}}).first;
  place(&*inserted, standing);
  return 0;
}

void RateLimiter::NoteKey(const std::string& keyIdentity, bool stored) {
  const Standing s = stored ? Standing::Stored : Standing::Unmatched;
  std::lock_guard lock(mu_);
  auto it = windows_.find(keyIdentity);
  if (it == windows_.end() || it->second.standing == s) return;
  queueOf(it->second.standing).erase(it->second.slot);
  place(&*it, s);
}

std::size_t RateLimiter::Windows() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

Step APIKeyRateLimit(long limitPerMinute, RateLimiter::Clock now) {
  if (limitPerMinute <= 0) return [](Context&, const Next& next) { return next(); };
  return APIKeyRateLimit(std::make_shared<RateLimiter>(limitPerMinute, std::move(now)));
}

Step APIKeyRateLimit(std::shared_ptr<RateLimiter> limiter) {
  if (!limiter) return [](Context&, const Next& next) { return next(); };
  return [limiter = std::move(limiter)](Context& c, const Next& next) {
    auto key = c.req.header("X-API-Key");
    if (!key || key->empty()) return next();
    if (long retryAfter = limiter->Count(core::services::identity::HashAPIKey(*key))) {
      c.resp.set("Retry-After", std::to_string(retryAfter));
      return apierr::New(429, "errors.api.rate_limited");
    }
    return next();
  };
}

}  // namespace vyr::api::middlewares
