#pragma once
// Sites: the locations that hold proxy and DNS nodes, with their failover settings. Site
// changes are never planned at once; they reach the nodes at the reconciler's next re-plan.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

inline constexpr std::string_view kFailoverActiveActive = "active_active";
inline constexpr std::string_view kFailoverActivePassive = "active_passive";

// A site in the list, with the number of its nodes of each kind.
struct SiteView {
  domain::Site Site;
  std::int64_t ProxyNodeCount = 0;
  std::int64_t DNSNodeCount = 0;
};

// The failover settings an operator sets on a site.
struct SiteFailover {
  std::string Mode;
  std::int64_t ThresholdSeconds = 0;
  std::int64_t GracePeriodSeconds = 0;
  std::optional<std::uint64_t> EmergencySiteID;  // absent: none
};

class SiteService {
 public:
  SiteService(storage::repositories::SiteRepository& sites, storage::repositories::ProxyNodeRepository& proxies,
              storage::repositories::DNSNodeRepository& dns, storage::repositories::ProxyHostRepository& hosts);

  // By name.
  errs::Result<std::vector<SiteView>> List();
  errs::Result<domain::Site> Get(std::uint64_t id);
  // Name and description only; the failover settings take the stored defaults.
  // `audit`'s entry is written with the change, in its transaction.
  errs::Result<domain::Site> Create(std::string_view name, std::string_view description,
                                    const ChangeAudit<domain::Site>& audit = {});
  errs::Result<domain::Site> Update(std::uint64_t id, std::string_view name, std::string_view description,
                                    const SiteFailover& failover, const ChangeAudit<domain::Site>& audit = {});
  // Refused while nodes of either kind still name the site (errors.site.has_nodes), then while
  // hosts are still published there (errors.site.in_use).
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});

 private:
  errs::Error validateName(const std::string& name, std::uint64_t id);
  errs::Error validateFailover(std::uint64_t id, const SiteFailover& failover);

  storage::repositories::SiteRepository& sites_;
  storage::repositories::ProxyNodeRepository& proxies_;
  storage::repositories::DNSNodeRepository& dns_;
  storage::repositories::ProxyHostRepository& hosts_;
};

}  // namespace vyr::core::services
