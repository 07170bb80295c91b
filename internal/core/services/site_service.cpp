/*
 * Checks and stores sites, and refuses to delete one that is still in use. Input is trimmed and
 * validated before anything is written, and each write runs inside StoreAudited so that it and its
 * audit entry belong together. The name is checked twice: by a query up front, and by the unique
 * index at the write, whose clash is turned into the same refusal. Results come back as values,
 * with refusals and storage failures in the error.
 */
#include "internal/core/services/site_service.hpp"

#include "internal/core/services/name_rule.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/storage/database.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;

SiteService::SiteService(repos::SiteRepository& sites, repos::ProxyNodeRepository& proxies,
                         repos::DNSNodeRepository& dns, repos::ProxyHostRepository& hosts)
    : sites_(sites), proxies_(proxies), dns_(dns), hosts_(hosts) {}

// Expects the name already trimmed. The site with this id is left out of the uniqueness query, so
// an update may keep its own name; Create passes 0.
errs::Error SiteService::validateName(const std::string& name, std::uint64_t id) {
  // Counts characters, not bytes: a two-letter name with umlauts has length 2 and is accepted.
  const std::size_t length = text::RuneCount(name);
  if (length < 2 || length > 64) return Invalid("errors.common.name_length");
  VYR_ASSIGN_OR_RETURN(auto taken, sites_.ExistsByName(name, id));
  if (taken) return Invalid("errors.site.name_taken", "name", name);
  return {};
}

// The checks run in a fixed order, so input with several mistakes is refused for the first one
// only. Both ends of each range are allowed.
errs::Error SiteService::validateFailover(std::uint64_t id, const SiteFailover& f) {
  if (f.Mode != kFailoverActiveActive && f.Mode != kFailoverActivePassive) {
    return Invalid("errors.site.failover_mode_invalid", "a", kFailoverActiveActive, "b", kFailoverActivePassive);
  }
  if (f.ThresholdSeconds < 5 || f.ThresholdSeconds > 3600) return Invalid("errors.site.threshold_range");
  if (f.GracePeriodSeconds < 0 || f.GracePeriodSeconds > 86400) return Invalid("errors.site.grace_range");
  if (!f.EmergencySiteID) return {};
  // Must come before the lookup, which would find the site itself and accept it.
  if (*f.EmergencySiteID == id) return Invalid("errors.site.emergency_self");
  if (auto other = sites_.FindByID(*f.EmergencySiteID); !other) {
    // Only a missing site is the operator's mistake; another storage error is passed on as it is.
    if (errs::Is(other.error(), storage::ErrNotFound())) return Invalid("errors.site.emergency_unknown");
    return other.error();
  }
  return {};
}

errs::Result<std::vector<SiteView>> SiteService::List() {
  VYR_ASSIGN_OR_RETURN(auto sites, sites_.FindAll());
  VYR_ASSIGN_OR_RETURN(auto counts, sites_.CountNodes());
  const auto& [proxies, dns] = counts;
  std::vector<SiteView> out;
  out.reserve(sites.size());
  for (auto& s : sites) {
    // The site is moved out of s here, so the lines below read the ID from v. A site missing from
    // a count map keeps 0.
    SiteView v{std::move(s)};
    if (auto it = proxies.find(v.Site.ID); it != proxies.end()) v.ProxyNodeCount = it->second;
    if (auto it = dns.find(v.Site.ID); it != dns.end()) v.DNSNodeCount = it->second;
    out.push_back(std::move(v));
  }
  return out;
}

errs::Result<domain::Site> SiteService::Get(std::uint64_t id) { return sites_.FindByID(id); }

errs::Result<domain::Site> SiteService::Create(std::string_view name, std::string_view description,
                                               const ChangeAudit<domain::Site>& audit) {
  domain::Site site;
  site.Name = text::TrimSpace(name);
  VYR_TRY(validateName(site.Name, 0));
  site.Description = text::TrimSpace(description);
  return StoreAudited(audit, [&]() -> errs::Result<domain::Site> {
    VYR_TRY(TakenOnClash(sites_.Create(site), "sites.name", "errors.site.name_taken", "name", site.Name));
    return site;
  });
}

errs::Result<domain::Site> SiteService::Update(std::uint64_t id, std::string_view name, std::string_view description,
                                               const SiteFailover& failover, const ChangeAudit<domain::Site>& audit) {
  // Read first, so an unknown id answers not found before any input is judged.
  VYR_ASSIGN_OR_RETURN(auto site, sites_.FindByID(id));
  const std::string trimmed = text::TrimSpace(name);
  VYR_TRY(validateName(trimmed, id));
  VYR_TRY(validateFailover(id, failover));
  site.Name = trimmed;
  site.Description = text::TrimSpace(description);
  site.FailoverMode = failover.Mode;
  site.FailoverThresholdSeconds = failover.ThresholdSeconds;
  site.GracePeriodSeconds = failover.GracePeriodSeconds;
  site.EmergencySiteID = failover.EmergencySiteID;
  // SaveEdit takes the site by reference and the same object is returned, so the answer shows the
  // failover flag as stored, not as read above.
  return StoreAudited(audit, [&]() -> errs::Result<domain::Site> {
    // The operator's fields only: a failover flag the evaluation saves meanwhile stays.
    VYR_TRY(TakenOnClash(sites_.SaveEdit(site), "sites.name", "errors.site.name_taken", "name", site.Name));
    return site;
  });
}

errs::Error SiteService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  VYR_TRY(sites_.FindByID(id));
  VYR_ASSIGN_OR_RETURN(auto proxies, proxies_.CountBySite(id));
  VYR_ASSIGN_OR_RETURN(auto dns, dns_.CountBySite(id));
  // Both kinds are added up: one proxy node and two DNS nodes give count 3.
  if (const std::int64_t count = proxies + dns; count > 0) return Invalid("errors.site.has_nodes", "count", count);
  // Hosts hold the site by a foreign key; without this count the database's refusal would
  // not tell the operator what still uses the site.
  VYR_ASSIGN_OR_RETURN(auto hosts, hosts_.CountBySite(id));
  VYR_TRY(RefuseInUse(hosts, "errors.site.in_use"));
  // The callback yields the id as its result; the caller gets only the error part.
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        VYR_TRY(sites_.Delete(id));
                        return id;
                      })
      .error();
}

}  // namespace vyr::core::services
