/*
 * Chooses the addresses a host gets at one site, as lists under "A" and "AAAA"; a type without an
 * address has no key. A filled override wins over the site's nodes, and the emergency site steps
 * in when none is usable.
 */
#include "internal/core/reconcile/addresses.hpp"

#include "internal/core/services/hostnames.hpp"

namespace vyr::core::reconcile {

using domain::ProxyHost;
using domain::ProxyNode;

std::map<std::string, std::vector<std::string>> AddressesForSite(const ProxyHost& host, const domain::Site& site,
                                                                 std::uint64_t siteID, const ProxiesBySite& proxies) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& o : host.Overrides) {
    if (o.SiteID != siteID || (o.IPv4.empty() && o.IPv6.empty())) continue;
    if (!o.IPv4.empty()) out["A"].push_back(services::DottedIPv4(o.IPv4));
    if (!o.IPv6.empty()) out["AAAA"].push_back(o.IPv6);
    // The first filled override settles it: with just an IPv4 address, no node adds an AAAA entry.
    return out;
  }
  const bool onlyFirst = site.FailoverMode == "active_passive";
  auto candidates = [&](std::uint64_t id) {
    std::vector<const ProxyNode*> c;
    auto it = proxies.find(id);
    if (it == proxies.end()) return c;
    for (const ProxyNode* n : it->second) {
      if (n->MaintenanceMode || n->FailedOverSince) continue;
      c.push_back(n);
      // Comes after the skip, so if the first node is in maintenance, the second is taken.
      if (onlyFirst) break;
    }
    return c;
  };
  auto chosen = candidates(siteID);
  // The emergency site's nodes are still picked by this site's failover mode.
  if (chosen.empty() && site.EmergencySiteID) chosen = candidates(*site.EmergencySiteID);
  for (const ProxyNode* n : chosen) {
    if (!n->AdvertisedIPv4.empty()) out["A"].push_back(services::DottedIPv4(n->AdvertisedIPv4));
    if (!n->AdvertisedIPv6.empty()) out["AAAA"].push_back(n->AdvertisedIPv6);
    if (!n->AdvertisedIPv4Secondary.empty()) {
      out["A"].push_back(services::DottedIPv4(n->AdvertisedIPv4Secondary));
    }
    if (!n->AdvertisedIPv6Secondary.empty()) out["AAAA"].push_back(n->AdvertisedIPv6Secondary);
  }
  return out;
}

}  // namespace vyr::core::reconcile
