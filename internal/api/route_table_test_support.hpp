/*
 * Builds the real services over repositories that the caller supplies and hands them out as the
 * Deps from which an application is made. The TableServices constructor wires every service once;
 * Of() and WithMachineRoutes() then only refer to those same objects, so several applications made
 * from one table share their state. Failback, maintenance and node clean-up go to the seams, where
 * FakeFailover and FakeCleanup note each call and give the answer the test has set. The
 * repositories and the objects behind the seams must outlive the table, and the table must outlive
 * the applications.
 */
#pragma once
// The services of every route group beyond sign-in, accounts, users and API keys, over one
// database, for the API tests: each test keeps them as long as its application, as start-up
// does. The seams that reach nodes, a CA or the reconciler are the test's to choose.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/app.hpp"
#include "internal/core/certificates/engine.hpp"
#include "internal/core/services/audit_service.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::api::testing {

namespace repos = storage::repositories;

class FakeFailover final : public controllers::SiteFailover {
 public:
  // The call is noted before the answer is chosen, so failing calls are listed too: Failback(7)
  // adds "failback 7" even when `fail` is set.
  errs::Error Failback(std::uint64_t siteID) override {
    calls.push_back("failback " + std::to_string(siteID));
    return fail;
  }
  errs::Error Maintenance(std::uint64_t nodeID, bool on) override {
    // Shares the list with Failback, so a test can check the order across both: switching node 7
    // on adds "maintenance 7 on".
    calls.push_back("maintenance " + std::to_string(nodeID) + (on ? " on" : " off"));
    return fail;
  }
  std::vector<std::string> calls;
  // Returned by both methods for every id until the test changes it.
  errs::Error fail;
};

class FakeCleanup final : public controllers::NodeCleanup {
 public:
  errs::Result<std::int64_t> CleanupNode(const lifecycle::Context&, std::string_view kind, std::uint64_t id) override {
    // The kind comes first, as in "proxy 7" or "dns 7", because proxy and DNS nodes may have the
    // same id.
    calls.push_back(std::string(kind) + " " + std::to_string(id));
    // An error takes precedence over `left`, which is then not reported.
    if (!fail.ok()) return fail;
    return left;
  }
  std::vector<std::string> calls;
  // The count a successful clean-up returns, the same for each node.
  std::int64_t left = 0;
  errs::Error fail;
};

// The repositories the services of the table read, each over the one database; the services
// hold references to them, so they must outlive the TableServices.
struct TableRepositories {
  // The initialisers are matched to the fields by position, so a new repository goes at the same
  // place in both lists. Each call makes a new set of repositories over the given database.
  static TableRepositories Over(const storage::Database& db) {
    return {repos::NewSiteRepository(db),
            repos::NewProxyNodeRepository(db),
            repos::NewDNSNodeRepository(db),
            repos::NewManagedObjectRepository(db),
            repos::NewEventRepository(db),
            repos::NewProxyHostRepository(db),
            repos::NewBackendPoolRepository(db),
            repos::NewCertificateRepository(db),
            repos::NewIPGroupRepository(db),
            repos::NewACMEAccountRepository(db),
            repos::NewDNSProviderCredentialRepository(db),
            repos::NewSecurityProfileRepository(db),
            repos::NewProfileRepository(db),
            repos::NewErrorProfileRepository(db),
            repos::NewAuditRepository(db)};
  }
  // Shared pointers, so that a fixture can keep the same repositories and use them directly beside
  // the services. Copying this struct copies the pointers and not the repositories.
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::ProxyNodeRepository> proxies;
  std::shared_ptr<repos::DNSNodeRepository> dns;
  std::shared_ptr<repos::ManagedObjectRepository> objects;
  std::shared_ptr<repos::EventRepository> events;
  std::shared_ptr<repos::ProxyHostRepository> hosts;
  std::shared_ptr<repos::BackendPoolRepository> pools;
  std::shared_ptr<repos::CertificateRepository> certificates;
  std::shared_ptr<repos::IPGroupRepository> ipGroups;
  std::shared_ptr<repos::ACMEAccountRepository> acmeAccounts;
  std::shared_ptr<repos::DNSProviderCredentialRepository> dnsCredentials;
  std::shared_ptr<repos::SecurityProfileRepository> securityProfiles;
  std::shared_ptr<repos::ProfileRepository> profiles;
  std::shared_ptr<repos::ErrorProfileRepository> errorProfiles;
  std::shared_ptr<repos::AuditRepository> auditEntries;
};

// What the table's services reach beyond the database.
struct TableSeams {
  // The first three are references to objects of the test, which can still be changed after the
  // table is built. The factories are held by value, so they must be final by then.
  core::services::Planner& planner;
  controllers::SiteFailover& failover;
  controllers::NodeCleanup& cleanup;
  core::services::DriverFactories factories;
  std::string dataDir;            // of the backup service, with its vyr.db and config.json
  std::function<void()> restart;  // the backup service's restart hook
  std::shared_ptr<const logging::Logger> logger;
};

// The identity services, which each test builds over its own hasher.
struct IdentityServices {
  core::services::AuthService& auth;
  core::services::AccountService& account;
  core::services::APIKeyService& apiKeys;
  core::services::UserService& users;
};

class TableServices {
 public:
  // `r` is read only during construction: the services keep references or pointers to the
  // repositories themselves, so the struct may be a temporary as long as someone else owns what it
  // points to. The services take the planner and the factories from `seams_`, because the
  // parameter `seams` has been moved from by then.
  TableServices(const TableRepositories& r, const storage::Database& db, const crypto::Box& box, TableSeams seams)
      : db_(db),
        seams_(std::move(seams)),
        alertSettings_(repos::NewAlertRepository(db)),
        backupSettings_(repos::NewBackupRepository(db)),
        sites_(*r.sites, *r.proxies, *r.dns, *r.hosts),
        pools_(*r.pools, seams_.planner),
        hosts_(core::services::ProxyHostRepositories{*r.hosts, *r.pools, *r.sites, *r.certificates, *r.ipGroups,
                                                     *r.securityProfiles},
               seams_.planner),
        sync_(*r.objects, *r.proxies, *r.dns, *r.sites),
        dnsRecords_(*r.dns, *r.sites, *r.objects, box, seams_.factories),
        proxyNodes_(*r.proxies, *r.sites, *r.objects, seams_.planner, box, nullptr, seams_.factories),
        dnsNodes_(*r.dns, *r.sites, *r.objects, box, nullptr, seams_.factories),
        events_(*r.events, *r.sites),
        ipGroups_(*r.ipGroups, box, seams_.planner),
        profiles_(*r.profiles),
        securityProfiles_(*r.securityProfiles, *r.hosts),
        errorProfiles_(*r.errorProfiles, seams_.planner),
        engine_(noCA(r, box)),
        certs_(*r.certificates, *r.proxies, *engine_, seams_.planner, orderTrigger_),
        acme_(*r.acmeAccounts, box),
        providers_(*r.dnsCredentials, box),
        export_(core::services::ExportRepositories{*r.sites, *r.proxies, *r.dns, *r.hosts, *r.pools, *r.ipGroups,
                                                   *r.certificates, *r.acmeAccounts, *r.dnsCredentials}),
        metrics_(core::services::MetricsRepositories{*r.proxies, *r.dns, *r.objects, *r.certificates, *r.events}),
        backup_(backupDeps(*backupSettings_, db, seams_), box),
        alarm_(core::alert::ServiceDeps{alertSettings_.get(), r.events.get(), seams_.logger}, box),
        auditService_(std::make_shared<core::services::AuditService>(db, *r.auditEntries, hosts_)) {}

  // The whole table but the audit log and the metrics, which `WithMachineRoutes` adds.
  Deps Of(const IdentityServices& id) {
    // Audit and Metrics are not named here and keep their defaults. Everything else refers to
    // members of this object, to its seams or to the caller's identity services, so the result is
    // of use only while all of these live.
    return Deps{.Auth = id.auth,
                .Account = id.account,
                .APIKeys = id.apiKeys,
                .Users = id.users,
                .Sites = sites_,
                .Pools = pools_,
                .Hosts = hosts_,
                .Sync = sync_,
                .DNSRecords = dnsRecords_,
                .ProxyNodes = proxyNodes_,
                .DNSNodes = dnsNodes_,
                .System = system_,
                .Certs = certs_,
                .ACME = acme_,
                .Providers = providers_,
                .Failover = seams_.failover,
                .Planner = seams_.planner,
                .Events = events_,
                .Reconciler = seams_.cleanup,
                .IPGroups = ipGroups_,
                .Profiles = profiles_,
                .SecurityProfiles = securityProfiles_,
                .ErrorProfiles = errorProfiles_,
                .Export = export_,
                .Backup = backup_,
                .Alarm = alarm_,
                .Logger = seams_.logger,
                .Database = db_};
  }
  // With the audit log of the audit service and the metrics: every route.
  Deps WithMachineRoutes(const IdentityServices& id) {
    Deps deps = Of(id);
    deps.Audit = controllers::NewServiceAuditLog(auditService_);
    // A plain pointer to a member, so it is valid only as long as this object; the audit service
    // above is passed on as a shared_ptr.
    deps.Metrics = &metrics_;
    return deps;
  }

 private:
  // The certificate service's wake-up after an order; these tests run no reconciler.
  class IgnoredTrigger final : public core::services::Triggerer {
   public:
    void Trigger() override {}
  };
  // Static, like backupDeps, because both run while the members are still being initialised;
  // whatever they need comes in as an argument. The engine gets plain pointers to the three
  // repositories and does not own them.
  static std::unique_ptr<core::certificates::Engine> noCA(const TableRepositories& r, const crypto::Box& box) {
    core::certificates::EngineDeps engineDeps;
    engineDeps.certs = r.certificates.get();
    engineDeps.accounts = r.acmeAccounts.get();
    engineDeps.provider = r.dnsCredentials.get();
    engineDeps.box = box;
    // Stands in for the step that would contact a CA: each order fails at once with this error, so
    // a test can follow the failure path without a network.
    engineDeps.order = [](const lifecycle::Context&,
                          const core::certificates::Job&) -> errs::Result<core::certificates::OrderResult> {
      return errs::New("no CA in this test");
    };
    return std::make_unique<core::certificates::Engine>(std::move(engineDeps));
  }
  static core::backup::ServiceDeps backupDeps(repos::BackupRepository& settings, const storage::Database& db,
                                              const TableSeams& seams) {
    core::backup::ServiceDeps d;
    d.repo = &settings;
    d.db = db;
    d.dataDir = seams.dataDir;
    // Must be the file the test's database was opened from. For the data directory "/tmp/t" the
    // two paths are "/tmp/t/vyr.db" and "/tmp/t/config.json".
    d.dbPath = seams.dataDir + "/vyr.db";
    d.configPath = seams.dataDir + "/config.json";
    d.version = "0.2.0";
    d.key = std::string(32, 'k');
    d.logger = seams.logger;
    d.restart = seams.restart;
    return d;
  }

  // Members are initialised in this order, whatever the order in the constructor's list. So
  // `seams_` stands before the services that take the planner from it, the trigger and the engine
  // before `certs_`, and `hosts_` before the audit service; moving one below its user would hand
  // out an object not yet built.
  storage::Database db_;
  TableSeams seams_;
  // These two repositories are not part of TableRepositories; the table makes and owns them, and
  // the alert and backup services point to them.
  std::unique_ptr<repos::AlertRepository> alertSettings_;
  std::unique_ptr<repos::BackupRepository> backupSettings_;
  IgnoredTrigger orderTrigger_;
  core::services::SiteService sites_;
  core::services::PoolService pools_;
  core::services::ProxyHostService hosts_;
  core::services::SyncService sync_;
  core::services::DNSRecordService dnsRecords_;
  core::services::ProxyNodeService proxyNodes_;
  core::services::DNSNodeService dnsNodes_;
  core::services::SystemService system_;
  core::services::EventService events_;
  core::services::IPGroupService ipGroups_;
  core::services::ProfileService profiles_;
  core::services::SecurityProfileService securityProfiles_;
  core::services::ErrorProfileService errorProfiles_;
  std::unique_ptr<core::certificates::Engine> engine_;
  core::services::CertService certs_;
  core::services::ACMEAccountService acme_;
  core::services::DNSProviderService providers_;
  core::services::ExportService export_;
  core::services::MetricsService metrics_;
  core::backup::Service backup_;
  core::alert::Service alarm_;
  std::shared_ptr<core::services::AuditService> auditService_;
};

}  // namespace vyr::api::testing
