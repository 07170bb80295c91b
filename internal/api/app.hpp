#pragma once
// The one web application of VYR: the JSON API under /api/v1 and the embedded console, served
// on the main address and on the loopback emergency port alike. Start-up fills `Deps` once;
// `New` builds the route table, which is fixed from then on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/controllers/failover_controller.hpp"
#include "internal/api/router/files.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/api/router/server.hpp"
#include "internal/core/alert/service.hpp"
#include "internal/core/backup/service.hpp"
#include "internal/core/services/account_service.hpp"
#include "internal/core/services/acme_account_service.hpp"
#include "internal/core/services/apikey_service.hpp"
#include "internal/core/services/auth_service.hpp"
#include "internal/core/services/cert_service.hpp"
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/dns_record_service.hpp"
#include "internal/core/services/event_service.hpp"
#include "internal/core/services/export_service.hpp"
#include "internal/core/services/ipgroup_service.hpp"
#include "internal/core/services/metrics_service.hpp"
#include "internal/core/services/planner.hpp"
#include "internal/core/services/pool_service.hpp"
#include "internal/core/services/profile_services.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/core/services/sync_service.hpp"
#include "internal/core/services/system_service.hpp"
#include "internal/core/services/user_service.hpp"
#include "internal/logging/logger.hpp"

namespace vyr::api {

struct Deps {
  std::shared_ptr<core::services::AuthService> Auth;
  std::shared_ptr<core::services::AccountService> Account;
  std::shared_ptr<core::services::APIKeyService> APIKeys;
  std::shared_ptr<core::services::UserService> Users;
  std::shared_ptr<core::services::SiteService> Sites;
  std::shared_ptr<core::services::PoolService> Pools;
  std::shared_ptr<core::services::ProxyHostService> Hosts;
  std::shared_ptr<core::services::SyncService> Sync;
  std::shared_ptr<core::services::DNSRecordService> DNSRecords;
  // Also the host statistics; absent there: an empty statistics object.
  std::shared_ptr<core::services::ProxyNodeService> ProxyNodes;
  std::shared_ptr<core::services::DNSNodeService> DNSNodes;
  std::shared_ptr<core::services::SystemService> System;
  // Certificates, ACME accounts and DNS providers: their routes exist when all three are given.
  std::shared_ptr<core::services::CertService> Certs;
  std::shared_ptr<core::services::ACMEAccountService> ACME;
  std::shared_ptr<core::services::DNSProviderService> Providers;
  // The services of the later endpoint groups join here, in the order of their groups.
  // Failback and maintenance (controllers::SiteFailoverOf binds the site failover), the
  // re-plan after them, and node clean-up (controllers::NodeCleanupOf binds the reconciler).
  std::shared_ptr<controllers::SiteFailover> Failover;
  std::shared_ptr<core::services::Planner> Planner;
  std::shared_ptr<core::services::EventService> Events;
  std::shared_ptr<controllers::NodeCleanup> Reconciler;

  // Optional: without it no audit entries are written and the audit routes do not exist.
  std::shared_ptr<controllers::AuditLog> Audit;
  // Optional, each: without it its five routes do not exist.
  std::shared_ptr<core::services::IPGroupService> IPGroups;
  std::shared_ptr<core::services::ProfileService> Profiles;
  std::shared_ptr<core::services::SecurityProfileService> SecurityProfiles;
  std::shared_ptr<core::services::ErrorProfileService> ErrorProfiles;
  std::shared_ptr<core::services::ExportService> Export;
  // Optional: without it there is no /metrics route.
  std::shared_ptr<core::services::MetricsService> Metrics;
  // Optional, each: without it the backup routes, and the alert-settings routes, do not exist.
  std::shared_ptr<core::backup::Service> Backup;
  std::shared_ptr<core::alert::Service> Alarm;
  std::string MetricsToken;
  // The console files; absent: no console.
  std::shared_ptr<const FileTree> FrontendFS;
  // Absent: the process-wide default logger.
  std::shared_ptr<const logging::Logger> Logger;
  bool AccessLog = false;
  long APIKeyRateLimitPerMinute = 0;
};

class Application {
 public:
  // Answers one request: the route table, then the central error handler for any error.
  Response Serve(Request& req) const;
  // The adapter's own answers (413 for an over-long body, 500 for an exception that escaped).
  Response ErrorResponse(int status) const;
  // How to take a request, from its head: a route that waits on nodes runs apart, and a
  // route's large body is taken (into a temporary file) only from a caller holding the
  // route's permission; everyone else keeps the usual 4 MiB.
  Admission Admit(const Request& head, std::optional<std::uint64_t> declaredBodyBytes) const;
  // Whether the request's credentials (API key, else bearer token) give a user holding the
  // permission; a read-only key on a mutating method gives none.
  bool HoldsPermission(const Request& req, const std::string& permission) const;
  // The user the request's credentials give, as HoldsPermission reads them.
  std::optional<core::domain::User> CallerOf(const Request& req) const;
  // Every route of the table, in registration order.
  std::vector<Router::RouteName> RouteNames() const { return router_.RouteNames(); }
  // The handler and options to serve this application with.
  ServerOptions Options() const;
  Handler AsHandler() const;

 private:
  friend std::shared_ptr<const Application> New(const Deps& deps);
  Router router_;
  // The user the request's credentials give, if any.
  std::function<std::optional<core::domain::User>(const Request&)> callerOf_;
};

std::shared_ptr<const Application> New(const Deps& deps);

using CallerCheck = std::function<std::optional<core::domain::User>(const Request&)>;
// The admission rule of `Application::Admit` over any route table: callers without a user are
// anonymous (small bodies), node-calling requests count against their user, else their address.
Admission AdmitOn(const Router& routes, const Request& head, const CallerCheck& callerOf);

}  // namespace vyr::api
