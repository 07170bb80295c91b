#pragma once
// Bounds the certificate fetches of each user: one at a time and a few per minute. A fetch
// dials any address and port the user names, so without a bound it maps what VYR reaches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vyr::core::certificates {

struct FetchLimits {
  int burst = 10;                                                        // fetches at once after a quiet spell
  std::chrono::steady_clock::duration refill = std::chrono::seconds(6);  // one more fetch per this much time
};

class FetchLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = FetchLimits;

  explicit FetchLimiter(Limits limits = {}, std::function<Clock::time_point()> now = nullptr);

  // A fetch of `user` may start: 0. Otherwise the seconds to wait (at least 1).
  std::int64_t Begin(std::uint64_t user);
  // The fetch started by a successful Begin has ended.
  void End(std::uint64_t user);

 private:
  struct Budget {
    double tokens = 0;
    Clock::time_point at;
    bool busy = false;
  };

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards users_
  std::map<std::uint64_t, Budget> users_;
};

}  // namespace vyr::core::certificates
