#include "internal/api/middlewares/rate_limit.hpp"

#include <utility>

#include "internal/api/apierr/apierr.hpp"
#include "internal/core/services/identity/api_key.hpp"

namespace vyr::api::middlewares {

namespace {
constexpr std::chrono::seconds kWindow{60};
}

RateLimiter::RateLimiter(long limitPerMinute, Clock now) : limit_(limitPerMinute), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

long RateLimiter::Count(const std::string& keyIdentity) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(keyIdentity);
  if (it == windows_.end() || now - it->second.start >= kWindow) {
    // Windows start in time order, so the expired ones are at the front; an expired window
    // behaves exactly like none.
    while (!order_.empty() && now - order_.front().first >= kWindow) {
      windows_.erase(order_.front().second);
      order_.pop_front();
    }
    while (windows_.size() >= kMaxWindows && !order_.empty()) {
      windows_.erase(order_.front().second);
      order_.pop_front();
    }
    windows_[keyIdentity] = Window{now, 1};
    order_.emplace_back(now, keyIdentity);
    return 0;
  }
  Window& w = it->second;
  ++w.count;
  auto elapsed = now - w.start;
  if (w.count <= limit_) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - elapsed).count() + 1;
  return left < 1 ? 1 : left;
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
