#pragma once
// The addresses under which a host is published on one site: what the DNS nodes of that site
// answer for its names.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/domain/publishing.hpp"

namespace vyr::core::reconcile {

// Proxy nodes by site id, each list in node order.
using ProxiesBySite = std::unordered_map<std::uint64_t, std::vector<const domain::ProxyNode*>>;

// Record type ("A", "AAAA") → addresses in order. The host's first override for the site
// with an address decides alone; else the site's proxies that are neither in maintenance nor
// failed over (only the first in active_passive), else those of the emergency site; each
// gives its advertised IPv4, IPv6, secondary IPv4 and secondary IPv6 when set. `site` is the
// record of `siteID`, or an empty record when the site does not exist.
std::map<std::string, std::vector<std::string>> AddressesForSite(const domain::ProxyHost& host,
                                                                 const domain::Site& site, std::uint64_t siteID,
                                                                 const ProxiesBySite& proxies);

}  // namespace vyr::core::reconcile
