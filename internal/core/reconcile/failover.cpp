/*
 * Each evaluation loads all sites and nodes once, then walks every site's proxy nodes and moves
 * their two stamps: `FailedOverSince` marks a node as out of DNS and `HealthySince` starts its
 * grace period. The site flag is derived from those stamps afterwards, so the stamps must be
 * settled first. Failback and Maintenance change the same stamps directly, and the next evaluation
 * continues from whatever they stored. Outages that leave no stamp are remembered in two in-memory
 * sets that each evaluation rebuilds.
 */
#include "internal/core/reconcile/failover.hpp"

#include <algorithm>
#include <chrono>

#include "internal/core/reconcile/names.hpp"

namespace vyr::core::reconcile {

namespace {

// Zero and negative settings mean the default: 0 gives 30 s, 5 gives 5 s.
std::chrono::seconds Threshold(const domain::Site& s) {
  return std::chrono::seconds(s.FailoverThresholdSeconds > 0 ? s.FailoverThresholdSeconds : 30);
}

std::chrono::seconds Grace(const domain::Site& s) {
  return std::chrono::seconds(s.GracePeriodSeconds > 0 ? s.GracePeriodSeconds : 300);
}

// Every other status, an unknown one included, counts as answering, both for proxies and for DNS
// witnesses.
bool Unreachable(const domain::NodeBase& n) { return n.Status == domain::kStatusUnreachable; }

}  // namespace

Failover::Failover(FailoverDeps deps) : deps_(std::move(deps)) {
  deps_.now = services::OrSystemClock(std::move(deps_.now));
  if (!deps_.logger) deps_.logger = logging::Default();
}

// Takes only the clock's lock, so it need not wait for a running evaluation; sites evaluated after
// the swap already get the new time.
void Failover::SetClock(services::Clock clock) {
  std::lock_guard<std::mutex> lock(clockMu_);
  deps_.now = services::OrSystemClock(std::move(clock));
}

// The clock runs while the lock is held, so a clock function must not call SetClock: the mutex is
// not recursive.
domain::Time Failover::now() {
  std::lock_guard<std::mutex> lock(clockMu_);
  return deps_.now();
}

// Callers skip the node on false and leave their copy as it was, so the next evaluation meets the
// same state and tries again.
bool Failover::saveStamps(domain::ProxyNode& node) {
  if (auto err = deps_.proxyNodes->SaveFailover(node); !err.ok()) {
    deps_.logger->error("save node", {{"node", node.Name}, {"error", err}});
    return false;
  }
  return true;
}

// The log line comes before the store, so the decision is logged even when the event cannot be
// written. A null `node` makes it an event of the whole site.
bool Failover::writeEvent(std::string_view type, const domain::Site& site, const domain::ProxyNode* node,
                          const i18n::Message& message) {
  std::vector<logging::Attr> attrs{{"type", type}};
  if (node) attrs.emplace_back("node", node->Name);
  attrs.emplace_back("message", message.String());
  deps_.logger->log(logging::Level::Warn, "failover", attrs);
  domain::Event e;
  e.Type = type;
  e.SiteID = site.ID;
  if (node) {
    e.NodeID = node->ID;
    e.NodeKind = kNodeKindProxy;
  }
  e.Message = message.Encode();
  if (auto err = deps_.events->Create(e); !err.ok()) {
    deps_.logger->error("write event", {{"error", err}});
    return false;
  }
  return true;
}

// The lock spans the whole run: two evaluations at once could both find an outage untold and
// report it twice.
errs::Result<bool> Failover::Evaluate(const lifecycle::Context&) {
  std::lock_guard<std::mutex> lock(evaluateMu_);
  VYR_ASSIGN_OR_RETURN(auto sites, deps_.sites->FindAll());
  VYR_ASSIGN_OR_RETURN(auto proxies, deps_.proxyNodes->FindAll());
  VYR_ASSIGN_OR_RETURN(auto dns, deps_.dnsNodes->FindAll());
  bool changed = false;
  std::set<std::uint64_t> down, outages;
  for (auto& site : sites) {
    std::vector<domain::ProxyNode> siteProxies;
    for (const auto& p : proxies)
      if (p.SiteID == site.ID) siteProxies.push_back(p);
    std::vector<domain::DNSNode> siteDNS;
    for (const auto& d : dns)
      if (d.SiteID == site.ID) siteDNS.push_back(d);
    // The call stands left of `||` on purpose; the other way round, the first change would
    // short-circuit the evaluation of all later sites.
    changed = evaluateSite(site, siteProxies, siteDNS, now(), down, outages) || changed;
  }
  // An outage that ended (or whose site or node is gone) is forgotten, so a new one is told.
  sitesDown_ = std::move(down);
  nodeOutages_ = std::move(outages);
  return changed;
}

// The cases are tried in a fixed order: maintenance, failover disabled, unreachable, recovering.
// Each node takes the first that applies, so a node in maintenance is never judged by its
// reachability.
bool Failover::evaluateSite(domain::Site& site, std::vector<domain::ProxyNode>& proxies,
                            const std::vector<domain::DNSNode>& dns, domain::Time now, std::set<std::uint64_t>& down,
                            std::set<std::uint64_t>& outages) {
  // Without any DNS node this is false, the same as when all of them are unreachable.
  const bool witness = std::any_of(dns.begin(), dns.end(), [](const auto& d) { return !Unreachable(d); });
  bool changed = false;
  bool siteDown = false;
  for (auto& node : proxies) {
    // Changes go to a copy that replaces the node only once stored, so that a failed save
    // leaves the node, and the site flag computed from it, as stored.
    domain::ProxyNode next = node;
    if (node.MaintenanceMode) {
      // Maintenance() stamps the node itself, so this branch acts only when the stamp has been
      // cleared since, as Failback does.
      if (node.FailedOverSince) continue;
      next.FailedOverSince = now;
      next.HealthySince.reset();
      if (!saveStamps(next)) continue;
      node = next;
      changed = true;
      // The stamp is stored by now, so a failed event write is not repeated: the next evaluation
      // finds the node stamped.
      writeEvent(kEventMaintenance, site, &node, i18n::M("events.failover.maintenance", "node", node.Name));
      continue;
    }
    if (node.FailoverDisabled) {
      // Such a site fails over by itself (VRRP): the outage is reported once, the node stays
      // in DNS. Nothing is stored for it, so it is a change only when its event is written.
      if (!Unreachable(node) || node.FailedOverSince) continue;
      // Already told: the node is carried into the new set, or the next evaluation would take the
      // same outage for a new one.
      if (nodeOutages_.count(node.ID)) {
        outages.insert(node.ID);
        continue;
      }
      if (writeEvent(kEventOutage, site, &node, i18n::M("events.failover.vrrp_outage", "node", node.Name))) {
        outages.insert(node.ID);
        changed = true;
      }
      continue;
    }
    if (Unreachable(node)) {
      if (!witness) {
        // Without a DNS node that still answers, the outage is probably VYR's own uplink. The
        // site is told once per outage; a failed store is tried again at the next evaluation.
        if (!siteDown) {
          // Set at the first unreachable node, so further ones in this site write no second event.
          siteDown = true;
          if (sitesDown_.count(site.ID)) {
            down.insert(site.ID);
          } else if (writeEvent(kEventSiteDown, site, nullptr,
                                i18n::M("events.failover.site_down", "site", site.Name))) {
            down.insert(site.ID);
            changed = true;
          }
        }
        continue;
      }
      // `HealthySince` stays untouched here, so a node that fails again during its grace period
      // keeps counting from its first recovery.
      if (node.FailedOverSince) continue;
      // The comparison is strict: with a threshold of 30, 29 s of silence waits and exactly 30 s
      // switches. A node that was never seen has nothing to wait for and switches at once.
      if (node.LastSeen && now - *node.LastSeen < Threshold(site)) continue;
      next.FailedOverSince = now;
      next.HealthySince.reset();
      if (!saveStamps(next)) continue;
      node = next;
      changed = true;
      writeEvent(kEventSwitch, site, &node,
                 i18n::M("events.failover.switched", "node", node.Name, "seconds", site.FailoverThresholdSeconds));
      continue;
    }
    if (!node.FailedOverSince) continue;
    // The first healthy evaluation only starts the grace period; the node stays out of DNS until a
    // later one finds it elapsed.
    if (!node.HealthySince) {
      next.HealthySince = now;
      if (!saveStamps(next)) continue;
      node = next;
      changed = true;
      continue;
    }
    // With a grace of 300, 299 s still waits and 300 s goes back.
    if (now - *node.HealthySince < Grace(site)) continue;
    next.FailedOverSince.reset();
    next.HealthySince.reset();
    if (!saveStamps(next)) continue;
    node = next;
    changed = true;
    writeEvent(kEventFailback, site, &node, i18n::M("events.failover.back", "node", node.Name));
  }

  // Maintenance stamps don't count, so planned work on a node doesn't show as a failover of its
  // site.
  const bool failedOver = std::any_of(proxies.begin(), proxies.end(), [](const domain::ProxyNode& n) {
    return n.FailedOverSince && !n.MaintenanceMode;
  });
  // Saved only when the flag flips, so `FailoverSince` keeps the time of the first failover when a
  // second node follows.
  if (failedOver != site.FailoverActive) {
    site.FailoverActive = failedOver;
    site.FailoverSince = failedOver ? std::optional<domain::Time>(now) : std::nullopt;
    if (auto err = deps_.sites->SaveFailover(site); !err.ok()) {
      deps_.logger->error("save site", {{"site", site.Name}, {"error", err}});
    }
    changed = true;
  }
  return changed;
}

// The first failing save ends it, with earlier nodes already cleared; the next evaluation derives
// the site flag from the stamps that remain.
errs::Error Failover::Failback(std::uint64_t siteID) {
  VYR_ASSIGN_OR_RETURN(auto site, deps_.sites->FindByID(siteID));
  VYR_ASSIGN_OR_RETURN(auto proxies, deps_.proxyNodes->FindAll());
  bool cleared = false;
  for (auto& node : proxies) {
    if (node.SiteID != siteID || !node.FailedOverSince) continue;
    node.FailedOverSince.reset();
    node.HealthySince.reset();
    VYR_TRY(deps_.proxyNodes->SaveFailover(node));
    cleared = true;
  }
  // Nothing was stamped: no site save and no event.
  if (!cleared) return {};
  site.FailoverActive = false;
  site.FailoverSince.reset();
  VYR_TRY(deps_.sites->SaveFailover(site));
  domain::Event e;
  e.Type = kEventFailback;
  e.SiteID = site.ID;
  e.Message = i18n::M("events.failover.manual_failback", "site", site.Name).Encode();
  (void)deps_.events->Create(e);
  return {};
}

errs::Error Failover::Maintenance(std::uint64_t nodeID, bool on) {
  VYR_ASSIGN_OR_RETURN(auto node, deps_.proxyNodes->FindByID(nodeID));
  node.MaintenanceMode = on;
  // Switching off clears the stamp whatever set it; if the node is unreachable, the next
  // evaluation judges it afresh.
  node.FailedOverSince = on ? std::optional<domain::Time>(now()) : std::nullopt;
  node.HealthySince.reset();
  // Only the switch and its stamps: an edit or a status save landing meanwhile stays.
  VYR_TRY(deps_.proxyNodes->SaveMaintenance(node));
  domain::Event e;
  // The end of maintenance shares the failback type; the message key tells the two apart.
  e.Type = on ? kEventMaintenance : kEventFailback;
  e.SiteID = node.SiteID;
  e.NodeID = node.ID;
  e.NodeKind = kNodeKindProxy;
  e.Message =
      i18n::M(on ? "events.failover.maintenance" : "events.failover.maintenance_end", "node", node.Name).Encode();
  // The switch is already stored here, so an error from this line concerns the event alone.
  return deps_.events->Create(e);
}

}  // namespace vyr::core::reconcile
