/*
 * Keeps a token bucket and a busy flag per user: Begin refills, then takes a token and sets the
 * flag, which holds that user back until End.
 */
#include "internal/core/certificates/fetch_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace vyr::core::certificates {

FetchLimiter::FetchLimiter(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::int64_t FetchLimiter::Begin(std::uint64_t user) {
  const auto now = now_();
  const double perToken = std::chrono::duration<double>(limits_.refill).count();
  std::lock_guard lock(mu_);
  auto [it, fresh] = users_.try_emplace(user);
  Budget& b = it->second;
  if (fresh) {
    b.tokens = limits_.burst;
  } else {
    const double gained = std::chrono::duration<double>(now - b.at).count() / perToken;
    // The time is read before the lock, so a racing call can bring an older one; the clamp keeps
    // that from costing tokens.
    b.tokens = std::min<double>(limits_.burst, b.tokens + std::max(0.0, gained));
  }
  b.at = now;
  if (b.busy) return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(perToken)));
  // With 0.25 tokens and a refill of 6 s, the missing 4.5 s round up to 5.
  if (b.tokens < 1) return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - b.tokens) * perToken)));
  b.tokens -= 1;
  b.busy = true;
  return 0;
}

void FetchLimiter::End(std::uint64_t user) {
  std::lock_guard lock(mu_);
  if (auto it = users_.find(user); it != users_.end()) it->second.busy = false;
}

}  // namespace vyr::core::certificates
