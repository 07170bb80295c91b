/*
 * A node's entry is found or created under mu_, which is released before the fetch runs under the
 * entry's own lock, so a slow node holds up only its own callers.
 */
#include "internal/core/services/node_stats_cache.hpp"

namespace vyr::core::services {

NodeStatsCache::NodeStatsCache(Clock::duration ttl, std::function<Clock::time_point()> now)
    : ttl_(ttl), now_(std::move(now)) {}

NodeStatsCache::Stats NodeStatsCache::Get(std::uint64_t nodeID, const std::string& fingerprint, const Fetch& fetch) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[nodeID];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard fetching(entry->fetching);
  // An answer exactly ttl_ old is fetched again.
  if (entry->at && entry->fingerprint == fingerprint && now_() - *entry->at < ttl_) return entry->stats;
  entry->stats = fetch();
  entry->fingerprint = fingerprint;
  // Read after the fetch, so its duration does not shorten the lifetime.
  entry->at = now_();
  return entry->stats;
}

}  // namespace vyr::core::services
