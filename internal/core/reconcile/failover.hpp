#pragma once
// Site failover: decides per proxy node whether its addresses belong in DNS. A node that stays
// unreachable past its site's threshold while the site's DNS nodes still answer is stamped as
// failed over; the planner then leaves it out of the records. A node that answers again goes
// back after the site's grace period. Every decision is written as an event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/errs/result.hpp"
#include "internal/i18n/message.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::core::reconcile {

// What the reconciler loop runs after every cycle; true when something changed that the
// planner must see.
class FailoverEvaluator {
 public:
  virtual ~FailoverEvaluator() = default;
  virtual errs::Result<bool> Evaluate(const lifecycle::Context& ctx) = 0;
};

inline constexpr std::string_view kEventSiteDown = "site_down";
inline constexpr std::string_view kEventSwitch = "failover_switch";
inline constexpr std::string_view kEventFailback = "failover_failback";
inline constexpr std::string_view kEventOutage = "failover_outage";
inline constexpr std::string_view kEventMaintenance = "failover_maintenance";

// The repositories are required and must outlive the failover.
struct FailoverDeps {
  storage::repositories::SiteRepository* sites = nullptr;
  storage::repositories::ProxyNodeRepository* proxyNodes = nullptr;
  storage::repositories::DNSNodeRepository* dnsNodes = nullptr;
  storage::repositories::EventRepository* events = nullptr;
  std::shared_ptr<const logging::Logger> logger;
  services::Clock now;  // the system clock when empty
};

class Failover final : public FailoverEvaluator {
 public:
  explicit Failover(FailoverDeps deps);

  // Every site in name order; only the three initial reads fail it.
  errs::Result<bool> Evaluate(const lifecycle::Context& ctx) override;
  // The operator's failback: every stamped proxy node of the site returns to DNS at once.
  errs::Error Failback(std::uint64_t siteID);
  // Maintenance takes the node out of DNS at once; switching it off puts it back.
  errs::Error Maintenance(std::uint64_t nodeID, bool on);
  void SetClock(services::Clock clock);

 private:
  // `down` and `outages` collect the sites and nodes whose outage holds after this evaluation.
  bool evaluateSite(domain::Site& site, std::vector<domain::ProxyNode>& proxies,
                    const std::vector<domain::DNSNode>& dns, domain::Time now, std::set<std::uint64_t>& down,
                    std::set<std::uint64_t>& outages);
  // The node's stamps stored; false (logged) when the store failed.
  bool saveStamps(domain::ProxyNode& node);
  // Logged and stored; false when the store failed.
  bool writeEvent(std::string_view type, const domain::Site& site, const domain::ProxyNode* node,
                  const i18n::Message& message);
  domain::Time now();

  FailoverDeps deps_;
  std::mutex clockMu_;  // guards deps_.now, which tests may replace
  // The sites whose `site_down` and the nodes whose `failover_outage` was written for the
  // outage that still lasts: each is told once, and again only after it ended. In memory, so a
  // restart may tell a lasting outage once more.
  std::mutex evaluateMu_;  // guards sitesDown_ and nodeOutages_
  std::set<std::uint64_t> sitesDown_;
  std::set<std::uint64_t> nodeOutages_;
};

}  // namespace vyr::core::reconcile
