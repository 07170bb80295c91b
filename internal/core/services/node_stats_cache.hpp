#pragma once
// Each proxy node's backend statistics, kept for a few seconds: however many viewers open the
// host statistics, a node is asked at most once in that time, and callers of a node that is
// being asked wait for that answer instead of asking again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/drivers/drivers.hpp"

namespace vyr::core::services {

class NodeStatsCache {
 public:
  using Clock = std::chrono::steady_clock;
  // None: the node did not answer (remembered as well, so a dead node is not asked each time).
  using Stats = std::optional<std::vector<drivers::BackendStat>>;
  using Fetch = std::function<Stats()>;

  explicit NodeStatsCache(Clock::duration ttl = std::chrono::seconds(5),
                          std::function<Clock::time_point()> now = Clock::now);

  // The node's statistics, fetched when none younger than the lifetime are kept for this
  // `fingerprint` (the node's address and credentials: a changed node is asked anew).
  Stats Get(std::uint64_t nodeID, const std::string& fingerprint, const Fetch& fetch);

 private:
  struct Entry {
    std::mutex fetching;  // held while one caller fetches; guards the members below
    std::string fingerprint;
    std::optional<Clock::time_point> at;
    Stats stats;
  };

  Clock::duration ttl_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards entries_ (the map, not the entries)
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace vyr::core::services
