#pragma once
// Sites with their failover settings. Create and update fill the failover defaults (mode
// active_active, threshold 30 s, grace period 300 s) before the service checks them.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/site_service.hpp"

namespace vyr::api::controllers {

class SiteController {
 public:
  SiteController(core::services::SiteService& sites, std::shared_ptr<AuditLog> audit)
      : sites_(&sites), audit_(std::move(audit)) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  // 422 errors.site.has_nodes or errors.site.in_use {count} while nodes or hosts name the site.
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SiteController> self);

 private:
  core::services::SiteService* sites_;
  std::shared_ptr<AuditLog> audit_;
};

// The site with `proxy_node_count` and `dns_node_count` after its own members.
std::string ToJSON(const core::services::SiteView& view);

}  // namespace vyr::api::controllers
