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
#include "internal/core/services/pool_service.hpp"
#include "internal/core/services/profile_services.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/core/services/sync_service.hpp"
#include "internal/core/services/system_service.hpp"
#include "internal/core/services/user_service.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"

namespace vyr::api {

// Start-up builds every service and keeps each for as long as the application serves; the
// required ones are references, so one left out does not compile.
struct Deps {
  core::services::AuthService& Auth;
  core::services::AccountService& Account;
  core::services::APIKeyService& APIKeys;
  core::services::UserService& Users;
  core::services::SiteService& Sites;
  core::services::PoolService& Pools;
  core::services::ProxyHostService& Hosts;
  core::services::SyncService& Sync;
  core::services::DNSRecordService& DNSRecords;
  // Also the host statistics.
  core::services::ProxyNodeService& ProxyNodes;
  core::services::DNSNodeService& DNSNodes;
  core::services::SystemService& System;
  core::services::CertService& Certs;
  core::services::ACMEAccountService& ACME;
  core::services::DNSProviderService& Providers;
  // Failback and maintenance (controllers::SiteFailoverOf binds the site failover), the
  // re-plan after them, and node clean-up (controllers::NodeCleanupOf binds the reconciler).
  controllers::SiteFailover& Failover;
  core::services::Planner& Planner;
  core::services::EventService& Events;
  controllers::NodeCleanup& Reconciler;
  core::services::IPGroupService& IPGroups;
  core::services::ProfileService& Profiles;
  core::services::SecurityProfileService& SecurityProfiles;
  core::services::ErrorProfileService& ErrorProfiles;
  core::services::ExportService& Export;
  core::backup::Service& Backup;
  core::alert::Service& Alarm;

  // Optional: without it no audit entries are written and the audit routes do not exist.
  std::shared_ptr<controllers::AuditLog> Audit;
  // Optional: without it there is no /metrics route (and the console answers that path).
  core::services::MetricsService* Metrics = nullptr;
  std::string MetricsToken;
  // The console files; absent: no console.
  std::shared_ptr<const FileTree> FrontendFS;
  // Absent: the process-wide default logger.
  std::shared_ptr<const logging::Logger> Logger;
  bool AccessLog = false;
  long APIKeyRateLimitPerMinute = 0;
  // Optional: the database the services read; its committed changes tell when a kept answer
  // (the host list) is made again. Absent: every answer is made afresh.
  storage::Database Database;
};

class Application {
 public:
  // Answers one request: the route table, then the central error handler for any error. The
  // body is in Response::body (the server's handler leaves a kept body shared instead).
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
  // Makes the kept answers (the host list) before anyone asks for them, so that the first
  // console after a start does not wait for them; runs beside the listeners. A failure leaves
  // them to be made on request.
  void MakeKeptAnswers() const;
  // The handler and options to serve this application with.
  ServerOptions Options() const;
  Handler AsHandler() const;

 private:
  friend std::shared_ptr<const Application> New(const Deps& deps);
  Response answer(Request& req) const;
  Router router_;
  // The user the request's credentials give, if any.
  std::function<std::optional<core::domain::User>(const Request&)> callerOf_;
  std::function<void()> makeKeptAnswers_;
  // Reads the browser proofs sign-ins bring; must outlive the application (as every Deps member).
  core::services::AuthService* auth_ = nullptr;
};

std::shared_ptr<const Application> New(const Deps& deps);

using CallerCheck = std::function<std::optional<core::domain::User>(const Request&)>;
// The admission rule of `Application::Admit` over any route table: callers without a user are
// anonymous (small bodies), node-calling requests count against their user, else their address.
Admission AdmitOn(const Router& routes, const Request& head, const CallerCheck& callerOf);
// The name=value pairs of every Cookie header field, in the order sent.
std::vector<std::pair<std::string, std::string>> RequestCookies(const Request& req);
// The users whose valid browser proofs the request's cookies carry (a few at most).
std::vector<std::string> KnownBrowserNames(const Request& req, core::services::AuthService& auth);

}  // namespace vyr::api
