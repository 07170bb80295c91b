/*
 * Expiry is tested with a clock the test sets by hand, and call sharing with real threads. Both
 * tests count how often the fetch callback runs, since that count shows whether an answer was
 * reused.
 */
#include "internal/core/services/node_stats_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyr::core::services {
namespace {

using namespace std::chrono_literals;

std::vector<drivers::BackendStat> OneStat(std::int64_t requests) {
  drivers::BackendStat s;
  s.Name = "vyr_pool_web";
  s.Requests = requests;
  return {s};
}

TEST(NodeStatsCache, ANodeIsAskedOncePerLifetimeAndAgainWhenItChanges) {
  NodeStatsCache::Clock::time_point now{};
  NodeStatsCache cache(5s, [&] { return now; });
  int asked = 0;
  auto fetch = [&]() -> NodeStatsCache::Stats {
    ++asked;
    return OneStat(asked);
  };
  // The steps share one cache, so their order matters: "b" replaces node 1's entry at 4s, and at
  // 10s that answer is 6s old, past the 5s lifetime.
  struct Step {
    const char* what;
    std::chrono::seconds at;
    std::uint64_t node;
    const char* fingerprint;
    int askedAfter;
  } steps[] = {
      {"first view", 0s, 1, "a", 1},       {"within the lifetime", 4s, 1, "a", 1}, {"another node", 4s, 2, "a", 2},
      {"the node changed", 4s, 1, "b", 3}, {"lifetime over", 10s, 1, "b", 4},
  };
  for (const auto& s : steps) {
    now = NodeStatsCache::Clock::time_point{} + s.at;
    auto stats = cache.Get(s.node, s.fingerprint, fetch);
    ASSERT_TRUE(stats.has_value()) << s.what;
    EXPECT_EQ(asked, s.askedAfter) << s.what;
  }
}

TEST(NodeStatsCache, ADeadNodeIsRememberedAndParallelViewersShareOneCall) {
  // The lifetime far exceeds the sleep, so a viewer starting late still finds the remembered
  // nullopt.
  NodeStatsCache cache(60s);
  std::atomic<int> asked{0};
  auto slowDead = [&]() -> NodeStatsCache::Stats {
    ++asked;
    // Keeps the first fetch running while other viewers arrive and wait on the entry's lock.
    std::this_thread::sleep_for(100ms);
    return std::nullopt;
  };
  std::vector<std::thread> viewers;
  for (int i = 0; i < 16; ++i) {
    viewers.emplace_back([&] { EXPECT_FALSE(cache.Get(7, "x", slowDead).has_value()); });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace vyr::core::services
