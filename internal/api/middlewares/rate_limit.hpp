#pragma once
// The per-key limit for API-key requests: fixed windows of 60 s counted from a key's first
// request, at most `limit` passed per window; refused requests count too and are answered
// 429 `errors.api.rate_limited` with Retry-After. Keys are told apart by the SHA-256 of the
// header value, valid or not (the limiter runs before authentication).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/api/router/routes.hpp"

namespace vyr::api::middlewares {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A flood of distinct keys must not grow the table without bound: past this many live
  // windows the oldest one is dropped.
  static constexpr std::size_t kMaxWindows = 10000;

  explicit RateLimiter(long limitPerMinute, Clock now = nullptr);

  // Counts one request of the key; 0 = pass, else the Retry-After seconds.
  long Count(const std::string& keyIdentity);
  std::size_t Windows() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    long count = 0;
  };
  long limit_;
  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  // Keys in the order their windows started (each live window exactly once).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

// The limiter step; a limit of 0 or less gives a step that only passes the request on.
Step APIKeyRateLimit(long limitPerMinute, RateLimiter::Clock now = nullptr);
Step APIKeyRateLimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace vyr::api::middlewares
