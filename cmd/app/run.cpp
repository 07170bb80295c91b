#include "cmd/app/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "cmd/app/console_files.hpp"
#include "cmd/app/service_manager.hpp"
#include "cmd/app/shutdown_gate.hpp"
#include "internal/api/app.hpp"
#include "internal/api/router/server.hpp"
#include "internal/config/config.hpp"
#include "internal/core/alert/service.hpp"
#include "internal/core/backup/service.hpp"
#include "internal/core/backup/staged_restore.hpp"
#include "internal/core/certificates/engine.hpp"
#include "internal/core/certificates/renewer.hpp"
#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/account_service.hpp"
#include "internal/core/services/acme_account_service.hpp"
#include "internal/core/services/apikey_service.hpp"
#include "internal/core/services/audit_service.hpp"
#include "internal/core/services/auth_service.hpp"
#include "internal/core/services/cert_service.hpp"
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/dns_record_service.hpp"
#include "internal/core/services/event_service.hpp"
#include "internal/core/services/export_service.hpp"
#include "internal/core/services/identity/password_hasher.hpp"
#include "internal/core/services/ipgroup_service.hpp"
#include "internal/core/services/metrics_service.hpp"
#include "internal/core/services/pool_service.hpp"
#include "internal/core/services/profile_services.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/core/services/sync_service.hpp"
#include "internal/core/services/system_service.hpp"
#include "internal/core/services/user_service.hpp"
#include "internal/crypto/box.hpp"
#include "internal/crypto/master_key.hpp"
#include "internal/drivers/http/decode.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/repositories/repositories.hpp"
#include "internal/text/paths.hpp"
#include "internal/text/quote.hpp"
#include "internal/version/release.hpp"

namespace vyr::app {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

errs::Result<std::string> executableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errs::New("cannot find the executable: " + std::string(std::strerror(errno)));
  return text::DirPath(std::string_view(buf, static_cast<std::size_t>(n)));
}

// A strict decimal port: optional sign, digits only, 0..65535 (0: the system chooses).
std::optional<std::int64_t> parsePort(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0 || n > 65535) return std::nullopt;
  return n;
}

// Waits for the first SIGINT, SIGTERM or SIGHUP (blocked in every thread by main), then starts
// the graceful shut-down. SIGHUP, which operators send to reload, stops the same way: there is
// no reload, and the service manager starts VYR again, which reads config.json anew. Later
// signals stay pending and change nothing. A signal that came while the process started is
// taken as soon as the watcher runs; the gate keeps the listeners that have not started yet
// from starting afterwards.
void watchSignals(const lifecycle::Context& root, const std::shared_ptr<const logging::Logger>& logger,
                  const std::shared_ptr<ShutdownGate>& gate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logger->info("beende Server ...");
  NotifyServiceManager("STOPPING=1");
  root.cancel();
  gate->Stop();
}

// Tests hold start-up here, between the watcher's start and serving, to send a stop at that
// moment: VYR_TEST_HOLD_BEFORE_SERVE names a FIFO, and start-up goes on once a writer has
// opened and closed it. Unset, or built without the test hooks, nothing happens.
void holdBeforeServeForTests() {
#ifdef VYR_TEST_HOOKS
  const std::string fifo = env("VYR_TEST_HOLD_BEFORE_SERVE");
  if (fifo.empty()) return;
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
#endif
}

}  // namespace

errs::Result<std::string> ResolveDataDir(const std::string& flagValue) {
  std::string dir = !flagValue.empty() ? flagValue : env("VYR_DATA");
  if (dir.empty()) return executableDir();
  if (auto e = fsutil::MkdirAll(dir, 0750); !e.ok()) return errs::Wrap("create data directory", e);
  return dir;
}

errs::Error ApplyListenOverrides(std::string& host, std::int64_t& port) {
  if (std::string h = env("VYR_HOST"); !h.empty()) host = h;
  if (std::string p = env("VYR_PORT"); !p.empty()) {
    auto n = parsePort(p);
    if (!n) return errs::New("invalid VYR_PORT: " + text::Quote(p));
    port = *n;
  }
  return {};
}

std::string ResolveDatabasePath(const std::string& dataDir, const std::string& databasePath) {
  if (databasePath == ":memory:" || (!databasePath.empty() && databasePath[0] == '/')) return databasePath;
  return text::JoinPath({dataDir, databasePath});
}

errs::Result<fsutil::FileLock> LockDataDir(const std::string& dataDir) {
  const std::string path = text::JoinPath({dataDir, kDataDirLockFile});
  auto lock = fsutil::LockFile(path);
  if (lock) return lock;
  if (errs::Is(lock.error(), fsutil::ErrLocked())) {
    return errs::WithCause("data directory " + dataDir + " is already in use by another vyr process (" +
                               lock.error().text() + ")",
                           lock.error());
  }
  return errs::Wrap("lock data directory", lock.error());
}

errs::Result<std::string> PrepareSpoolDir(const std::string& dataDir) {
  const std::string dir = text::JoinPath({dataDir, kSpoolDir});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return fsutil::NewPathError("remove", dir, ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0) return fsutil::NewPathError("mkdir", dir, errno);
  return dir;
}

namespace {

namespace repos = storage::repositories;
namespace services = core::services;

// What start-up finds before anything opens the database: the data directory (held for the
// whole life of the process), the spool folder, the configuration and where it came from.
struct Installation {
  std::string dataDir;
  fsutil::FileLock dataDirLock;
  std::string spoolDir;
  std::string configPath;
  config::Config cfg;
};

// The open database and the master key that seals its secrets.
struct Sealing {
  storage::Database db;
  crypto::LoadedKey key;
  crypto::Box box;
};

// Every repository, each over the one database, owned here for the whole of Run: the
// components hold references to them and are gone before them.
struct Repositories {
  explicit Repositories(const storage::Database& db)
      : users(repos::NewUserRepository(db)),
        roles(repos::NewRoleRepository(db)),
        apiKeys(repos::NewAPIKeyRepository(db)),
        recoveryCodes(repos::NewRecoveryCodeRepository(db)),
        sites(repos::NewSiteRepository(db)),
        proxyNodes(repos::NewProxyNodeRepository(db)),
        dnsNodes(repos::NewDNSNodeRepository(db)),
        transactions(repos::NewNodeTransactionRepository(db)),
        objects(repos::NewManagedObjectRepository(db)),
        pools(repos::NewBackendPoolRepository(db)),
        hosts(repos::NewProxyHostRepository(db)),
        certificates(repos::NewCertificateRepository(db)),
        acmeAccounts(repos::NewACMEAccountRepository(db)),
        dnsCredentials(repos::NewDNSProviderCredentialRepository(db)),
        events(repos::NewEventRepository(db)),
        ipGroups(repos::NewIPGroupRepository(db)),
        errorProfiles(repos::NewErrorProfileRepository(db)),
        auditEntries(repos::NewAuditRepository(db)),
        profiles(repos::NewProfileRepository(db)),
        securityProfiles(repos::NewSecurityProfileRepository(db)),
        alertSettings(repos::NewAlertRepository(db)),
        backupSettings(repos::NewBackupRepository(db)),
        planInputs(db.Watch(core::reconcile::SharedInputTables())),
        recordVersions(repos::NewRecordVersionRepository(db)) {}

  std::unique_ptr<repos::UserRepository> users;
  std::unique_ptr<repos::RoleRepository> roles;
  std::unique_ptr<repos::APIKeyRepository> apiKeys;
  std::unique_ptr<repos::RecoveryCodeRepository> recoveryCodes;
  std::unique_ptr<repos::SiteRepository> sites;
  std::unique_ptr<repos::ProxyNodeRepository> proxyNodes;
  std::unique_ptr<repos::DNSNodeRepository> dnsNodes;
  std::unique_ptr<repos::NodeTransactionRepository> transactions;
  std::unique_ptr<repos::ManagedObjectRepository> objects;
  std::unique_ptr<repos::BackendPoolRepository> pools;
  std::unique_ptr<repos::ProxyHostRepository> hosts;
  std::unique_ptr<repos::CertificateRepository> certificates;
  std::unique_ptr<repos::ACMEAccountRepository> acmeAccounts;
  std::unique_ptr<repos::DNSProviderCredentialRepository> dnsCredentials;
  std::unique_ptr<repos::EventRepository> events;
  std::unique_ptr<repos::IPGroupRepository> ipGroups;
  std::unique_ptr<repos::ErrorProfileRepository> errorProfiles;
  std::unique_ptr<repos::AuditRepository> auditEntries;
  std::unique_ptr<repos::ProfileRepository> profiles;
  std::unique_ptr<repos::SecurityProfileRepository> securityProfiles;
  std::unique_ptr<repos::AlertRepository> alertSettings;
  std::unique_ptr<repos::BackupRepository> backupSettings;
  // The planner's view of changes to what it reads besides the hosts.
  std::shared_ptr<const storage::TableWatch> planInputs;
  std::unique_ptr<repos::RecordVersionRepository> recordVersions;
};

// Everything start-up builds, in construction order: each lives until Run returns, after the
// listeners and the background tasks are gone, and is handed on as a reference. Shared is the
// failover, which the reconciler keeps as its evaluator beside the API's seam over it.
struct Components {
  services::identity::BoundedPasswordHasher hasher;
  // The node answers decoded at once over every driver the services and the reconciler make.
  drivers::http::AnswerDecodes answerDecodes;
  std::unique_ptr<core::reconcile::StatePlanner> planner;
  // The root context every background task shares, made here because background orders of
  // the certificate service run under it.
  lifecycle::Context root = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  std::unique_ptr<services::AuthService> auth;
  std::unique_ptr<services::AccountService> account;
  std::unique_ptr<services::UserService> users;
  std::unique_ptr<services::APIKeyService> apiKeys;
  std::unique_ptr<services::SiteService> sites;
  std::unique_ptr<services::ProxyNodeService> proxyNodes;
  std::unique_ptr<services::DNSNodeService> dnsNodes;
  std::unique_ptr<services::SyncService> sync;
  std::unique_ptr<services::DNSRecordService> dnsRecords;
  std::unique_ptr<services::PoolService> pools;
  std::unique_ptr<services::ProxyHostService> hosts;
  std::unique_ptr<services::SystemService> system;
  std::unique_ptr<services::ACMEAccountService> acme;
  std::unique_ptr<services::DNSProviderService> providers;
  std::unique_ptr<services::EventService> events;
  std::shared_ptr<api::controllers::AuditLog> audit;
  std::unique_ptr<services::IPGroupService> ipGroups;
  std::unique_ptr<services::ProfileService> profiles;
  std::unique_ptr<services::SecurityProfileService> securityProfiles;
  std::unique_ptr<services::ErrorProfileService> errorProfiles;
  std::unique_ptr<services::ExportService> exporter;
  std::unique_ptr<services::MetricsService> metrics;
  std::unique_ptr<core::certificates::Engine> engine;
  std::shared_ptr<core::reconcile::Failover> failover;
  std::unique_ptr<core::reconcile::Reconciler> reconciler;
  std::unique_ptr<api::controllers::SiteFailover> siteFailover;
  std::unique_ptr<api::controllers::NodeCleanup> nodeCleanup;
  // After the reconciler it wakes.
  std::unique_ptr<services::CertService> certs;
  std::unique_ptr<core::backup::Service> backup;
  std::unique_ptr<core::alert::Service> alerts;
};

// Steps 1-3: data directory, configuration, listen overrides.
errs::Result<Installation> findInstallation(const Options& options) {
  auto dataDir = ResolveDataDir(options.dataDir);
  VYR_TRY(dataDir);
  // One service per data directory, for the whole life of the process: a second one would
  // reconcile the same nodes in parallel and race for the same rows.
  auto dataDirLock = LockDataDir(*dataDir);
  VYR_TRY(dataDirLock);
  auto spoolDir = PrepareSpoolDir(*dataDir);
  VYR_TRY(spoolDir);
  std::string configPath = !options.configPath.empty() ? options.configPath : text::JoinPath({*dataDir, "config.json"});
  auto loaded = config::LoadFrom(configPath);
  VYR_TRY(loaded);
  Installation found{*dataDir, std::move(dataDirLock).value(), *spoolDir, configPath, std::move(loaded).value()};
  VYR_TRY(ApplyListenOverrides(found.cfg.Host, found.cfg.Port));
  return found;
}

// Step 6: a staged restore goes into place before anything opens the database.
errs::Error applyStagedRestore(Installation& inst, const std::string& dbPath, const logging::Logger& logger) {
  auto applied = core::backup::ApplyPending(inst.dataDir, dbPath, inst.configPath);
  if (applied.discardedIncomplete) {
    logger.warn("incomplete restore discarded",
                {{"folder", text::JoinPath({inst.dataDir, std::string(core::backup::kStagingDir)})}});
  }
  if (!applied.err.ok()) return errs::Wrap("apply restored backup", applied.err);
  if (applied.files.empty()) return {};
  logger.warn("restored backup applied", {{"files", applied.files}});
  auto reloaded = config::LoadFrom(inst.configPath);
  VYR_TRY(reloaded);
  // The logger and the database path stay as the first reading set them.
  const std::string logLevel = inst.cfg.LogLevel;
  const std::string databasePath = inst.cfg.DatabasePath;
  inst.cfg = std::move(reloaded).value();
  inst.cfg.LogLevel = logLevel;
  inst.cfg.DatabasePath = databasePath;
  VYR_TRY(ApplyListenOverrides(inst.cfg.Host, inst.cfg.Port));
  const bool restoredKey = std::find(applied.files.begin(), applied.files.end(), std::string(crypto::kKeyFileName)) !=
                           applied.files.end();
  if (restoredKey && (!env("VYR_SECRET_KEY").empty() || !env("VYR_SECRET_KEY_FILE").empty())) {
    logger.warn("restored secret.key is shadowed by VYR_SECRET_KEY or VYR_SECRET_KEY_FILE",
                {{"file", text::JoinPath({inst.dataDir, std::string(crypto::kKeyFileName)})}});
  }
  return {};
}

// Steps 7-8: the database, prepared for this release (schema, update migrations, roles,
// seed), and the master key. A new key is made only while nothing sealed exists: with sealed
// rows in the database it would silently make every one of them unreadable.
errs::Result<Sealing> openSealedDatabase(const Installation& inst, const std::string& dbPath,
                                         const logging::Logger& logger) {
  auto db = storage::bootstrap::OpenAndPrepare(dbPath, inst.cfg.AdminInitialPassword, logger, std::cout);
  VYR_TRY(db);
  std::cout.flush();
  auto sealed = storage::bootstrap::HoldsSealedSecrets(*db);
  VYR_TRY(sealed);
  auto key = crypto::LoadKey(inst.dataDir, /*mayCreate=*/!*sealed);
  VYR_TRY(key);
  auto box = crypto::NewBox(key->key);
  VYR_TRY(box);
  // A wrong key would show empty secrets and seal new ones under itself, mixing two keys.
  VYR_TRY(storage::bootstrap::CheckKeyOpensSecrets(*db, *box));
  if (key->created) {
    logger.info("master key created — make sure to back it up",
                {{"file", text::JoinPath({inst.dataDir, "secret.key"})}});
  }
  return Sealing{*db, std::move(key).value(), std::move(box).value()};
}

// The services behind the identity, topology, publishing and catalogue routes.
void wireServices(Components& c, const config::Config& cfg, Sealing& sealing, Repositories& r,
                  const std::shared_ptr<const logging::Logger>& logger) {
  const crypto::Box& box = sealing.box;
  // Sign-in and two-factor set-up share it: a TOTP code opens one of them once.
  auto usedTOTPSteps = std::make_shared<services::identity::UsedTOTPSteps>([&users = *r.users](std::uint64_t userID,
                                                                                               std::int64_t step) {
    return users.ClaimTOTPStep(userID, step);
  });
  c.auth = std::make_unique<services::AuthService>(
      *r.users, *r.recoveryCodes, sealing.db, box, cfg.JWTSecret,
      std::chrono::duration_cast<std::chrono::seconds>(cfg.AccessTokenTTL()), c.hasher, nullptr,
      std::make_shared<services::AuthenticatedUsers>(sealing.db), usedTOTPSteps);
  c.account = std::make_unique<services::AccountService>(*r.users, *r.recoveryCodes, sealing.db, box, c.hasher,
                                                         crypto::SecureRandom(), nullptr, usedTOTPSteps);
  c.users = std::make_unique<services::UserService>(*r.users, *r.roles, c.hasher);
  c.apiKeys = std::make_unique<services::APIKeyService>(*r.apiKeys);
  c.sites = std::make_unique<services::SiteService>(*r.sites, *r.proxyNodes, *r.dnsNodes, *r.hosts);
  const auto factories = services::DriverFactories::Standard(&c.answerDecodes);
  c.proxyNodes = std::make_unique<services::ProxyNodeService>(*r.proxyNodes, *r.sites, *r.objects, *c.planner, box,
                                                              nullptr, factories);
  c.dnsNodes = std::make_unique<services::DNSNodeService>(*r.dnsNodes, *r.sites, *r.objects, box, nullptr, factories);
  c.sync = std::make_unique<services::SyncService>(*r.objects, *r.proxyNodes, *r.dnsNodes, *r.sites);
  c.dnsRecords = std::make_unique<services::DNSRecordService>(*r.dnsNodes, *r.sites, *r.objects, box, factories);
  c.pools = std::make_unique<services::PoolService>(*r.pools, *c.planner);
  c.hosts = std::make_unique<services::ProxyHostService>(services::ProxyHostRepositories{*r.hosts, *r.pools, *r.sites,
                                                                                         *r.certificates, *r.ipGroups,
                                                                                         *r.securityProfiles},
                                                         *c.planner);
  c.system = std::make_unique<services::SystemService>();
  c.acme = std::make_unique<services::ACMEAccountService>(*r.acmeAccounts, box);
  c.providers = std::make_unique<services::DNSProviderService>(*r.dnsCredentials, box);
  c.events = std::make_unique<services::EventService>(*r.events, *r.sites);
  c.audit = api::controllers::NewServiceAuditLog(std::make_shared<services::AuditService>(sealing.db, *r.auditEntries,
                                                                                          *c.hosts, logger));
  c.ipGroups = std::make_unique<services::IPGroupService>(*r.ipGroups, box, *c.planner);
  c.profiles = std::make_unique<services::ProfileService>(*r.profiles);
  c.securityProfiles = std::make_unique<services::SecurityProfileService>(*r.securityProfiles, *r.hosts);
  c.errorProfiles = std::make_unique<services::ErrorProfileService>(*r.errorProfiles, *c.planner);
  c.exporter = std::make_unique<services::ExportService>(services::ExportRepositories{
      *r.sites, *r.proxyNodes, *r.dnsNodes, *r.hosts, *r.pools, *r.ipGroups, *r.certificates, *r.acmeAccounts,
      *r.dnsCredentials});
  c.metrics = std::make_unique<services::MetricsService>(services::MetricsRepositories{
      *r.proxyNodes, *r.dnsNodes, *r.objects, *r.certificates, *r.events});
}

// The reconciler and what it drives: the failover, and the certificate engine whose orders
// wake it through the certificate service.
void wireReconciling(Components& c, const config::Config& cfg, Sealing& sealing, Repositories& r,
                     const std::shared_ptr<const logging::Logger>& logger) {
  core::certificates::EngineDeps engineDeps;
  engineDeps.certs = r.certificates.get();
  engineDeps.accounts = r.acmeAccounts.get();
  engineDeps.provider = r.dnsCredentials.get();
  engineDeps.box = sealing.box;
  engineDeps.challenges = c.proxyNodes.get();
  engineDeps.logger = logger;
  c.engine = std::make_unique<core::certificates::Engine>(std::move(engineDeps));
  c.failover = std::make_shared<core::reconcile::Failover>(core::reconcile::FailoverDeps{
      r.sites.get(), r.proxyNodes.get(), r.dnsNodes.get(), r.events.get(), logger, nullptr});
  core::reconcile::ReconcilerDeps reconcilerDeps{.proxyNodes = *r.proxyNodes,
                                                 .dnsNodes = *r.dnsNodes,
                                                 .objects = *r.objects,
                                                 .certificates = *r.certificates,
                                                 .box = sealing.box,
                                                 .planner = c.planner.get(),
                                                 .transactions = r.transactions.get(),
                                                 .failover = c.failover,
                                                 .logger = logger,
                                                 .factories = services::DriverFactories::Standard(&c.answerDecodes)};
  std::tie(reconcilerDeps.options.Interval, reconcilerDeps.options.FullReconcile) = cfg.ReconcileOptions();
  c.reconciler = std::make_unique<core::reconcile::Reconciler>(std::move(reconcilerDeps));
  c.siteFailover = api::controllers::SiteFailoverOf(*c.failover);
  c.nodeCleanup = api::controllers::NodeCleanupOf(*c.reconciler);
  c.certs = std::make_unique<services::CertService>(*r.certificates, *r.proxyNodes, *c.engine, *c.planner,
                                                    *c.reconciler, nullptr, c.root);
}

// The backup service (its restart hook ends the process for the service manager to start it
// again) and the alert service.
void wireBackupAndAlerts(Components& c, const Installation& inst, const std::string& dbPath, Sealing& sealing,
                         Repositories& r, const std::shared_ptr<const logging::Logger>& logger) {
  core::backup::ServiceDeps backupDeps;
  backupDeps.repo = r.backupSettings.get();
  backupDeps.db = sealing.db;
  backupDeps.dataDir = inst.dataDir;
  backupDeps.dbPath = dbPath;
  backupDeps.configPath = inst.configPath;
  backupDeps.version = std::string(version::kVersion);
  backupDeps.key = sealing.key.key;
  backupDeps.tempDir = inst.spoolDir;
  backupDeps.logger = logger;
  backupDeps.restart = [root = c.root] {
    root.cancel();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  };
  c.backup = std::make_unique<core::backup::Service>(std::move(backupDeps), sealing.box);
  core::alert::ServiceDeps alertDeps;
  alertDeps.settings = r.alertSettings.get();
  alertDeps.events = r.events.get();
  alertDeps.logger = logger;
  c.alerts = std::make_unique<core::alert::Service>(std::move(alertDeps), sealing.box);
}

// Step 9: wiring, in construction order.
void wire(Components& c, const Installation& inst, const std::string& dbPath, Sealing& sealing, Repositories& r,
          const std::shared_ptr<const logging::Logger>& logger) {
  c.planner = std::make_unique<core::reconcile::StatePlanner>(core::reconcile::PlannerDeps{
      r.hosts.get(), r.pools.get(), r.proxyNodes.get(), r.dnsNodes.get(), r.objects.get(), r.sites.get(),
      r.certificates.get(), r.ipGroups.get(), r.errorProfiles.get(), &sealing.box, r.planInputs,
      r.recordVersions.get()});
  wireServices(c, inst.cfg, sealing, r, logger);
  wireReconciling(c, inst.cfg, sealing, r, logger);
  wireBackupAndAlerts(c, inst, dbPath, sealing, r, logger);
}

// Steps 11-12: what the HTTP application serves, one for both listeners.
api::Deps apiDeps(Components& c, const config::Config& cfg, const storage::Database& db,
                  const std::shared_ptr<const logging::Logger>& logger) {
  api::Deps deps{.Auth = *c.auth,
                 .Account = *c.account,
                 .APIKeys = *c.apiKeys,
                 .Users = *c.users,
                 .Sites = *c.sites,
                 .Pools = *c.pools,
                 .Hosts = *c.hosts,
                 .Sync = *c.sync,
                 .DNSRecords = *c.dnsRecords,
                 .ProxyNodes = *c.proxyNodes,
                 .DNSNodes = *c.dnsNodes,
                 .System = *c.system,
                 .Certs = *c.certs,
                 .ACME = *c.acme,
                 .Providers = *c.providers,
                 .Failover = *c.siteFailover,
                 .Planner = *c.planner,
                 .Events = *c.events,
                 .Reconciler = *c.nodeCleanup,
                 .IPGroups = *c.ipGroups,
                 .Profiles = *c.profiles,
                 .SecurityProfiles = *c.securityProfiles,
                 .ErrorProfiles = *c.errorProfiles,
                 .Export = *c.exporter,
                 .Backup = *c.backup,
                 .Alarm = *c.alerts,
                 .Audit = c.audit,
                 .Metrics = c.metrics.get(),
                 .MetricsToken = cfg.MetricsToken,
                 .FrontendFS = ConsoleFiles(),
                 .Logger = logger,
                 .AccessLog = cfg.AccessLog,
                 .APIKeyRateLimitPerMinute = static_cast<long>(cfg.APIKeyRateLimitPerMinute),
                 .Database = db};
  return deps;
}

// Step 13: the loops that run beside the listeners until the root context ends.
class BackgroundTasks {
 public:
  BackgroundTasks(Components& c, const config::Config& cfg, Repositories& r,
                  const std::shared_ptr<const logging::Logger>& logger) {
    const lifecycle::Context root = c.root;
    if (cfg.ReconcileIntervalSeconds > 0) {
      reconcilerLoop_ = std::thread([reconciler = c.reconciler.get(), root] { reconciler->Start(root); });
    } else {
      logger->warn("reconciler is disabled (reconcile_interval_seconds = 0)");
    }
    if (cfg.RenewIntervalSeconds > 0) {
      renewer_ = std::make_unique<core::certificates::Renewer>(core::certificates::RenewerDeps{
          c.engine.get(), r.events.get(), [planner = c.planner.get()] { return planner->Plan(); },
          std::chrono::seconds(cfg.RenewIntervalSeconds), logger});
      renewerLoop_ = std::thread([renewer = renewer_.get(), root] { renewer->Start(root); });
    } else {
      logger->warn("certificate renewal is disabled (renew_interval_seconds = 0)");
    }
    alertLoop_ = std::thread([alerts = c.alerts.get(), root] { alerts->Start(root); });
    backupScheduler_ = std::thread([backup = c.backup.get(), root] { backup->Start(root); });
  }
  // Once the root context ended.
  void Join() {
    for (std::thread* t : {&reconcilerLoop_, &renewerLoop_, &alertLoop_, &backupScheduler_}) {
      if (t->joinable()) t->join();
    }
  }

 private:
  std::thread reconcilerLoop_;
  std::unique_ptr<core::certificates::Renewer> renewer_;
  std::thread renewerLoop_;
  std::thread alertLoop_;
  std::thread backupScheduler_;
};

// The emergency listener keeps a share of its own, so a full main listener cannot lock it out.
std::unique_ptr<api::Server> localListener(const api::Application& app, const Installation& inst) {
  if (inst.cfg.LocalPort <= 0) return nullptr;
  api::ServerOptions localOptions = app.Options();
  localOptions.spoolDir = inst.spoolDir;
  localOptions.maxConnections = 64;
  localOptions.threads = 2;
  localOptions.handlerWorkers = 2;
  localOptions.nodeWorkers = 4;
  return std::make_unique<api::Server>(app.AsHandler(), std::move(localOptions));
}

// Step 15: the loopback emergency listener; its failure is only logged.
void startLocalListener(ShutdownGate& gate, api::Server& localServer, const config::Config& cfg,
                        const logging::Logger& logger) {
  std::string address = "127.0.0.1:" + std::to_string(cfg.LocalPort);
  logger.info("local emergency access", {{"address", "http://" + address}});
  if (auto started = gate.Start(localServer, "127.0.0.1", static_cast<std::uint16_t>(cfg.LocalPort)); !started.ok()) {
    logger.error("local emergency access failed", {{"error", started.error()}});
  }
}

}  // namespace

errs::Error Run(const Options& options) {
  // Every connection is a descriptor: take what the hard limit allows (the server keeps its
  // connections below it). Request bodies come and go in bursts: with a fixed threshold the
  // large buffers are mapped on their own and go back to the system when freed.
  api::RaiseDescriptorLimit();
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Freed memory stays in the arena of the thread that used it; with an arena for every
  // thread that ever planned or read a large answer, the process keeps many times what it uses.
  ::mallopt(M_ARENA_MAX, 4);

  auto inst = findInstallation(options);
  VYR_TRY(inst);
  const config::Config& cfg = inst->cfg;
  // 4: logging. 5: database path.
  auto logger = logging::Setup(cfg.LogLevel, options.debug);
  const std::string dbPath = ResolveDatabasePath(inst->dataDir, cfg.DatabasePath);
  VYR_TRY(applyStagedRestore(*inst, dbPath, *logger));
  auto sealing = openSealedDatabase(*inst, dbPath, *logger);
  VYR_TRY(sealing);

  Repositories repositories(sealing->db);
  Components components;
  wire(components, *inst, dbPath, *sealing, repositories, logger);

  auto app = api::New(apiDeps(components, cfg, sealing->db, logger));
  api::ServerOptions mainOptions = app->Options();
  mainOptions.spoolDir = inst->spoolDir;
  api::Server mainServer(app->AsHandler(), mainOptions);

  BackgroundTasks background(components, cfg, repositories, logger);
  std::thread keptAnswers([&app = *app] { app.MakeKeptAnswers(); });
  std::unique_ptr<api::Server> localServer = localListener(*app, *inst);
  // The watcher stops the listeners that started, in start order, so the main one goes last:
  // serving returns once it is down, and Close waits until the watcher is done with the
  // emergency listener, which Run's return destroys.
  auto gate = std::make_shared<ShutdownGate>();
  std::thread(watchSignals, components.root, logger, gate).detach();

  // 14: the start line.
  logger->info("VYR started", {{"version", version::VersionWithBuild()},
                               {"address", "http://" + cfg.Host + ":" + std::to_string(cfg.Port)},
                               {"log_level", cfg.LogLevel}});
  if (localServer) startLocalListener(*gate, *localServer, cfg, *logger);
  holdBeforeServeForTests();

  // 16: serve the main address until shut-down; a stop that came first ends start-up here.
  auto served = gate->Start(mainServer, cfg.Host, static_cast<std::uint16_t>(cfg.Port));
  if (served.ok() && *served) {
    // The address bound, which port 0 leaves to the system: tests start the service so.
    logger->info("listening", {{"address", "http://" + cfg.Host + ":" + std::to_string(mainServer.Port())}});
    // systemctl start returns once the main address takes connections.
    NotifyServiceManager("READY=1");
    // The restored installation is up: the files a restore replaced are no longer needed.
    core::backup::DropPreRestore(inst->dataDir, dbPath, inst->configPath);
    mainServer.Wait();
  }
  gate->Close();
  components.root.cancel();
  background.Join();
  keptAnswers.join();
  return served.ok() ? errs::Error() : served.error();
}

}  // namespace vyr::app
