#include "internal/core/certificates/fetch_limiter.hpp"

#include <gtest/gtest.h>

namespace vyr::core::certificates {
namespace {

using namespace std::chrono_literals;

TEST(FetchLimiter, OneAtATimeAndABurstPerUserThenOnePerRefill) {
  FetchLimiter::Clock::time_point now{};
  FetchLimiter limiter({3, 6s}, [&] { return now; });
  // A second fetch while the first runs waits, another user does not.
  EXPECT_EQ(limiter.Begin(1), 0);
  EXPECT_EQ(limiter.Begin(1), 6);
  EXPECT_EQ(limiter.Begin(2), 0);
  limiter.End(1);
  EXPECT_EQ(limiter.Begin(1), 0);
  limiter.End(1);
  EXPECT_EQ(limiter.Begin(1), 0);
  limiter.End(1);
  // The burst is spent: the wait is the time until the next fetch is earned.
  EXPECT_EQ(limiter.Begin(1), 6);
  now += 4s;
  EXPECT_EQ(limiter.Begin(1), 2);
  now += 2s;
  EXPECT_EQ(limiter.Begin(1), 0);
  limiter.End(1);
  // A quiet spell gives the burst back, never more.
  now += 1h;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.Begin(1), 0) << i;
    limiter.End(1);
  }
  EXPECT_GT(limiter.Begin(1), 0);
}

}  // namespace
}  // namespace vyr::core::certificates
