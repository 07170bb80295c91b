#include "cmd/app/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "cmd/app/console_files.hpp"
#include "cmd/app/shutdown_gate.hpp"
#include "internal/api/app.hpp"
#include "internal/api/router/server.hpp"
#include "internal/config/config.hpp"
#include "internal/core/certificates/engine.hpp"
#include "internal/core/certificates/renewer.hpp"
#include "internal/core/alert/service.hpp"
#include "internal/core/backup/service.hpp"
#include "internal/core/backup/staged_restore.hpp"
#include "internal/core/services/audit_service.hpp"
#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/account_service.hpp"
#include "internal/core/services/acme_account_service.hpp"
#include "internal/core/services/cert_service.hpp"
#include "internal/core/services/apikey_service.hpp"
#include "internal/core/services/auth_service.hpp"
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

// A strict decimal port: optional sign, digits only, 1..65535.
std::optional<std::int64_t> parsePort(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

// Waits for the first SIGINT or SIGTERM (blocked in every thread by main), then starts the
// graceful shut-down. Later signals stay pending and change nothing. A signal that came while
// the process started is taken as soon as the watcher runs; the gate keeps the listeners that
// have not started yet from starting afterwards.
void watchSignals(const lifecycle::Context& root, const std::shared_ptr<const logging::Logger>& logger,
                  const std::shared_ptr<ShutdownGate>& gate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logger->info("beende Server ...");
  root.cancel();
  gate->Stop();
}

// Tests hold start-up here, between the watcher's start and serving, to send a stop at that
// moment: VYR_TEST_HOLD_BEFORE_SERVE names a FIFO, and start-up goes on once a writer has
// opened and closed it. Unset, nothing happens.
void holdBeforeServeForTests() {
  const std::string fifo = env("VYR_TEST_HOLD_BEFORE_SERVE");
  if (fifo.empty()) return;
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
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

errs::Error Run(const Options& options) {
  // Every connection is a descriptor: take what the hard limit allows (the server keeps its
  // connections below it). Request bodies come and go in bursts: with a fixed threshold the
  // large buffers are mapped on their own and go back to the system when freed.
  api::RaiseDescriptorLimit();
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // 1-3: data directory, configuration, listen overrides.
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
  config::Config cfg = std::move(loaded).value();
  VYR_TRY(ApplyListenOverrides(cfg.Host, cfg.Port));

  // 4: logging.
  auto logger = logging::Setup(cfg.LogLevel, options.debug);

  // 5: database path.
  std::string dbPath = ResolveDatabasePath(*dataDir, cfg.DatabasePath);

  // 6: a staged restore goes into place before anything opens the database.
  auto applied = core::backup::ApplyPending(*dataDir, dbPath, configPath);
  if (applied.discardedIncomplete) {
    logger->warn("incomplete restore discarded",
                 {{"folder", text::JoinPath({*dataDir, std::string(core::backup::kStagingDir)})}});
  }
  if (!applied.err.ok()) return errs::Wrap("apply restored backup", applied.err);
  if (!applied.files.empty()) {
    logger->warn("restored backup applied", {{"files", applied.files}});
    auto reloaded = config::LoadFrom(configPath);
    VYR_TRY(reloaded);
    // The logger and the database path stay as the first reading set them.
    const std::string logLevel = cfg.LogLevel;
    const std::string databasePath = cfg.DatabasePath;
    cfg = std::move(reloaded).value();
    cfg.LogLevel = logLevel;
    cfg.DatabasePath = databasePath;
    VYR_TRY(ApplyListenOverrides(cfg.Host, cfg.Port));
    const bool restoredKey =
        std::find(applied.files.begin(), applied.files.end(), std::string(crypto::kKeyFileName)) != applied.files.end();
    if (restoredKey && (!env("VYR_SECRET_KEY").empty() || !env("VYR_SECRET_KEY_FILE").empty())) {
      logger->warn("restored secret.key is shadowed by VYR_SECRET_KEY or VYR_SECRET_KEY_FILE",
                   {{"file", text::JoinPath({*dataDir, std::string(crypto::kKeyFileName)})}});
    }
  }

  // 7: the database, prepared for this release (schema, update migrations, roles, seed).
  auto db = storage::bootstrap::OpenAndPrepare(dbPath, cfg.AdminInitialPassword, *logger, std::cout);
  VYR_TRY(db);
  std::cout.flush();

  // 8: master key. A new key is made only while nothing sealed exists: with sealed rows in
  // the database it would silently make every one of them unreadable.
  auto sealed = storage::bootstrap::HoldsSealedSecrets(*db);
  VYR_TRY(sealed);
  auto key = crypto::LoadKey(*dataDir, /*mayCreate=*/!*sealed);
  VYR_TRY(key);
  auto box = crypto::NewBox(key->key);
  VYR_TRY(box);
  // A wrong key would show empty secrets and seal new ones under itself, mixing two keys.
  VYR_TRY(storage::bootstrap::CheckKeyOpensSecrets(*db, *box));
  if (key->created) {
    logger->info("master key created — make sure to back it up", {{"file", text::JoinPath({*dataDir, "secret.key"})}});
  }

  // 9: wiring, in construction order.
  namespace repos = storage::repositories;
  namespace services = core::services;
  auto users = repos::NewUserRepository(*db);
  auto roles = repos::NewRoleRepository(*db);
  auto apiKeys = repos::NewAPIKeyRepository(*db);
  auto recoveryCodes = repos::NewRecoveryCodeRepository(*db);
  auto sites = repos::NewSiteRepository(*db);
  auto proxyNodes = repos::NewProxyNodeRepository(*db);
  auto dnsNodes = repos::NewDNSNodeRepository(*db);
  auto objects = repos::NewManagedObjectRepository(*db);
  auto pools = repos::NewBackendPoolRepository(*db);
  auto hosts = repos::NewProxyHostRepository(*db);
  auto certificates = repos::NewCertificateRepository(*db);
  auto acmeAccounts = repos::NewACMEAccountRepository(*db);
  auto dnsCredentials = repos::NewDNSProviderCredentialRepository(*db);
  auto events = repos::NewEventRepository(*db);
  auto ipGroups = repos::NewIPGroupRepository(*db);
  auto errorProfiles = repos::NewErrorProfileRepository(*db);
  auto auditEntries = repos::NewAuditRepository(*db);
  auto profiles = repos::NewProfileRepository(*db);
  auto securityProfiles = repos::NewSecurityProfileRepository(*db);

  auto planner = std::make_shared<core::reconcile::StatePlanner>(core::reconcile::PlannerDeps{
      hosts, pools, proxyNodes, dnsNodes, objects, sites, certificates, ipGroups, errorProfiles, &*box});
  services::identity::BoundedPasswordHasher hasher;
  // Sign-in and two-factor set-up share it: a TOTP code opens one of them once.
  auto usedTOTPSteps = std::make_shared<services::identity::UsedTOTPSteps>();
  api::Deps deps;
  deps.Auth = std::make_shared<services::AuthService>(
      users, recoveryCodes, *db, *box, cfg.JWTSecret,
      std::chrono::duration_cast<std::chrono::seconds>(cfg.AccessTokenTTL()), hasher, nullptr,
      std::make_shared<services::AuthenticatedUsers>(*db), usedTOTPSteps);
  deps.Account = std::make_shared<services::AccountService>(users, recoveryCodes, *db, *box, hasher,
                                                            crypto::SecureRandom(), nullptr, usedTOTPSteps);
  deps.Users = std::make_shared<services::UserService>(users, roles, hasher);
  deps.APIKeys = std::make_shared<services::APIKeyService>(apiKeys);
  deps.Sites = std::make_shared<services::SiteService>(sites, proxyNodes, dnsNodes, hosts);
  deps.ProxyNodes = std::make_shared<services::ProxyNodeService>(proxyNodes, sites, objects, planner, *box);
  deps.DNSNodes = std::make_shared<services::DNSNodeService>(dnsNodes, sites, objects, *box);
  deps.Sync = std::make_shared<services::SyncService>(objects, proxyNodes, dnsNodes, sites);
  deps.DNSRecords = std::make_shared<services::DNSRecordService>(dnsNodes, sites, objects, *box);
  deps.Pools = std::make_shared<services::PoolService>(pools, planner);
  deps.Hosts = std::make_shared<services::ProxyHostService>(
      services::ProxyHostRepositories{hosts, pools, sites, certificates, ipGroups, securityProfiles}, planner);
  deps.System = std::make_shared<services::SystemService>();
  // The root context every background task shares (step 10), made here because background
  // orders of the certificate service run under it.
  lifecycle::Context root = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  core::certificates::EngineDeps engineDeps;
  engineDeps.certs = certificates;
  engineDeps.accounts = acmeAccounts;
  engineDeps.provider = dnsCredentials;
  engineDeps.box = *box;
  engineDeps.challenges = deps.ProxyNodes.get();
  engineDeps.logger = logger;
  auto engine = std::make_shared<core::certificates::Engine>(std::move(engineDeps));
  deps.ACME = std::make_shared<services::ACMEAccountService>(acmeAccounts, *box);
  deps.Providers = std::make_shared<services::DNSProviderService>(dnsCredentials, *box);
  deps.Certs = std::make_shared<services::CertService>(certificates, proxyNodes, engine, planner, nullptr, root);
  auto failover = std::make_shared<core::reconcile::Failover>(
      core::reconcile::FailoverDeps{sites, proxyNodes, dnsNodes, events, logger, nullptr});
  deps.Events = std::make_shared<services::EventService>(events, sites);
  deps.Audit = api::controllers::NewServiceAuditLog(
      std::make_shared<services::AuditService>(auditEntries, deps.Hosts, logger));
  deps.IPGroups = std::make_shared<services::IPGroupService>(ipGroups, *box, planner);
  deps.Profiles = std::make_shared<services::ProfileService>(profiles);
  deps.SecurityProfiles = std::make_shared<services::SecurityProfileService>(securityProfiles, hosts);
  deps.ErrorProfiles = std::make_shared<services::ErrorProfileService>(errorProfiles, planner);
  deps.Export = std::make_shared<services::ExportService>(services::ExportRepositories{
      sites, proxyNodes, dnsNodes, hosts, pools, ipGroups, certificates, acmeAccounts, dnsCredentials});
  deps.Metrics = std::make_shared<services::MetricsService>(
      services::MetricsRepositories{proxyNodes, dnsNodes, objects, certificates, events});
  core::reconcile::ReconcilerDeps reconcilerDeps;
  reconcilerDeps.proxyNodes = proxyNodes;
  reconcilerDeps.dnsNodes = dnsNodes;
  reconcilerDeps.objects = objects;
  reconcilerDeps.certificates = certificates;
  reconcilerDeps.planner = planner;
  reconcilerDeps.failover = failover;
  reconcilerDeps.box = &*box;
  std::tie(reconcilerDeps.options.Interval, reconcilerDeps.options.FullReconcile) = cfg.ReconcileOptions();
  reconcilerDeps.logger = logger;
  auto reconciler = std::make_shared<core::reconcile::Reconciler>(std::move(reconcilerDeps));
  deps.Failover = api::controllers::SiteFailoverOf(failover);
  deps.Planner = planner;
  deps.Reconciler = api::controllers::NodeCleanupOf(reconciler);
  deps.Certs->SetTrigger(reconciler);

  // The backup service (its restart hook ends the process for the service manager to start
  // it again) and the alert service.
  core::backup::ServiceDeps backupDeps;
  backupDeps.repo = repos::NewBackupRepository(*db);
  backupDeps.db = *db;
  backupDeps.dataDir = *dataDir;
  backupDeps.dbPath = dbPath;
  backupDeps.configPath = configPath;
  backupDeps.version = std::string(version::kVersion);
  backupDeps.key = key->key;
  backupDeps.tempDir = *spoolDir;
  backupDeps.logger = logger;
  backupDeps.restart = [root] {
    root.cancel();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  };
  auto backup = std::make_shared<core::backup::Service>(std::move(backupDeps), *box);
  deps.Backup = backup;
  core::alert::ServiceDeps alertDeps;
  alertDeps.settings = repos::NewAlertRepository(*db);
  alertDeps.events = events;
  alertDeps.logger = logger;
  auto alerts = std::make_shared<core::alert::Service>(std::move(alertDeps), *box);
  deps.Alarm = alerts;

  // 11: the console files.
  deps.FrontendFS = ConsoleFiles();

  // 12: the HTTP application, one for both listeners.
  deps.MetricsToken = cfg.MetricsToken;
  deps.Logger = logger;
  deps.AccessLog = cfg.AccessLog;
  deps.APIKeyRateLimitPerMinute = static_cast<long>(cfg.APIKeyRateLimitPerMinute);
  auto app = api::New(deps);
  api::ServerOptions mainOptions = app->Options();
  mainOptions.spoolDir = *spoolDir;
  api::Server mainServer(app->AsHandler(), mainOptions);
  std::unique_ptr<api::Server> localServer;

  // 13: background tasks.
  std::thread reconcilerLoop;
  if (cfg.ReconcileIntervalSeconds > 0) {
    reconcilerLoop = std::thread([&reconciler, root] { reconciler->Start(root); });
  } else {
    logger->warn("reconciler is disabled (reconcile_interval_seconds = 0)");
  }
  std::unique_ptr<core::certificates::Renewer> renewer;
  std::thread renewerLoop;
  if (cfg.RenewIntervalSeconds > 0) {
    renewer = std::make_unique<core::certificates::Renewer>(core::certificates::RenewerDeps{
        engine.get(), events, [planner] { return planner->Plan(); }, std::chrono::seconds(cfg.RenewIntervalSeconds),
        logger});
    renewerLoop = std::thread([&renewer, root] { renewer->Start(root); });
  } else {
    logger->warn("certificate renewal is disabled (renew_interval_seconds = 0)");
  }
  std::thread alertLoop([&alerts, root] { alerts->Start(root); });
  std::thread backupScheduler([&backup, root] { backup->Start(root); });

  if (cfg.LocalPort > 0) {
    // The emergency listener keeps a share of its own, so a full main listener cannot lock it out.
    api::ServerOptions localOptions = app->Options();
    localOptions.spoolDir = *spoolDir;
    localOptions.maxConnections = 64;
    localOptions.threads = 2;
    localOptions.nodeWorkers = 4;
    localServer = std::make_unique<api::Server>(app->AsHandler(), std::move(localOptions));
  }
  // The watcher stops the listeners that started, in start order, so the main one goes last:
  // serving returns once it is down, and Close waits until the watcher is done with the
  // emergency listener, which Run's return destroys.
  auto gate = std::make_shared<ShutdownGate>();
  std::thread(watchSignals, root, logger, gate).detach();

  // 14: the start line.
  logger->info("VYR started", {{"version", version::VersionWithBuild()},
                               {"address", "http://" + cfg.Host + ":" + std::to_string(cfg.Port)},
                               {"log_level", cfg.LogLevel}});

  // 15: the loopback emergency listener; its failure is only logged.
  if (localServer) {
    std::string address = "127.0.0.1:" + std::to_string(cfg.LocalPort);
    logger->info("local emergency access", {{"address", "http://" + address}});
    if (auto started = gate->Start(*localServer, "127.0.0.1", static_cast<std::uint16_t>(cfg.LocalPort));
        !started.ok()) {
      logger->error("local emergency access failed", {{"error", started.error()}});
    }
  }
  holdBeforeServeForTests();

  // 16: serve the main address until shut-down; a stop that came first ends start-up here.
  auto served = gate->Start(mainServer, cfg.Host, static_cast<std::uint16_t>(cfg.Port));
  if (served.ok() && *served) {
    // The restored installation is up: the files a restore replaced are no longer needed.
    core::backup::DropPreRestore(*dataDir, dbPath, configPath);
    mainServer.Wait();
  }
  gate->Close();
  root.cancel();
  if (reconcilerLoop.joinable()) reconcilerLoop.join();
  if (renewerLoop.joinable()) renewerLoop.join();
  alertLoop.join();
  backupScheduler.join();
  return served.ok() ? errs::Error() : served.error();
}

}  // namespace vyr::app
