#pragma once
// The per-key limit for API-key requests: fixed windows of 60 s counted from a key's first
// request, at most `limit` passed per window; refused requests count too and are answered
// 429 `errors.api.rate_limited` with Retry-After. Keys are told apart by the SHA-256 of the
// header value, valid or not (the limiter runs before authentication).

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/api/router/routes.hpp"

namespace vyr::api::middlewares {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Past this many windows, ended ones are swept before a new window is stored.
  static constexpr std::size_t kSweepAbove = 10000;
  // The hard bound against a flood of made-up keys. Only live windows of keys that matched no
  // stored key make room when it is reached; a stored key's live window is never dropped.
  static constexpr std::size_t kMaxWindows = 100000;

  explicit RateLimiter(long limitPerMinute, Clock now = nullptr, std::size_t maxWindows = kMaxWindows);

  // Counts one request of the key; 0 = pass, else the Retry-After seconds.
  long Count(const std::string& keyIdentity);
  // What authentication found: whether the key matches a stored key. A window that once
  // matched keeps that standing until it ends.
  void NoteKey(const std::string& keyIdentity, bool stored);
  std::size_t Windows() const;

 private:
  enum class Standing { Unchecked, Unmatched, Stored };
  struct Window;
  // Windows of one standing, oldest first. They point at the table's entries, which stay put
  // in memory until erased.
  using Queue = std::list<std::pair<const std::string, Window>*>;
  struct Window {
    std::chrono::steady_clock::time_point start;
    long count = 0;
    Standing standing = Standing::Unchecked;
    Queue::iterator slot;
  };
  using Table = std::unordered_map<std::string, Window>;

  Queue& queueOf(Standing s);
  void place(Table::value_type* entry, Standing s);
  void erase(Table::iterator it);
  void sweepEnded(std::chrono::steady_clock::time_point now);
  void makeRoom();

  long limit_;
  Clock now_;
  std::size_t maxWindows_;
  mutable std::mutex mu_;  // guards windows_ and the three queues
  Table windows_;
  Queue unchecked_, unmatched_, stored_;
};

// The limiter step; a limit of 0 or less (or no limiter) gives a step that only passes the
// request on. The application shares the limiter with authentication, which notes each key's
// verdict (NoteKey).
Step APIKeyRateLimit(long limitPerMinute, RateLimiter::Clock now = nullptr);
Step APIKeyRateLimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace vyr::api::middlewares
