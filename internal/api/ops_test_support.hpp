#pragma once
// Fixture of the topology, operations and publishing endpoint tests: the application over the
// real services on a temporary database with the built-in roles, one user per role and a
// read-only API key, fake proxy and DNS nodes chosen by endpoint URL, and doubles of the
// failover, planner and reconciler seams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/app.hpp"
#include "internal/core/services/audit_service.hpp"
#include "internal/core/services/dns_record_test_support.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/core/services/node_access_test_support.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/repositories/repositories.hpp"
#include "internal/storage/database_test_support.hpp"

namespace vyr::api::testing {

namespace repos = storage::repositories;
namespace services = core::services;
using nlohmann::json;

class FakeFailover final : public controllers::SiteFailover {
 public:
  errs::Error Failback(std::uint64_t siteID) override {
    calls.push_back("failback " + std::to_string(siteID));
    return fail;
  }
  errs::Error Maintenance(std::uint64_t nodeID, bool on) override {
    calls.push_back("maintenance " + std::to_string(nodeID) + (on ? " on" : " off"));
    return fail;
  }
  std::vector<std::string> calls;
  errs::Error fail;
};

class FakeCleanup final : public controllers::NodeCleanup {
 public:
  errs::Result<std::int64_t> CleanupNode(const lifecycle::Context&, std::string_view kind, std::uint64_t id) override {
    calls.push_back(std::string(kind) + " " + std::to_string(id));
    if (!fail.ok()) return fail;
    return left;
  }
  std::vector<std::string> calls;
  std::int64_t left = 0;
  errs::Error fail;
};

struct Reply {
  int status = 0;
  std::string body;
  json doc;
  std::string key() const { return doc.is_object() && doc.contains("message") ? doc["message"].value("key", "") : ""; }
};

class OpsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(storage::bootstrap::EnsureRoles(db));
    for (const char* role : {"admin", "manager", "viewer"}) {
      core::domain::User u;
      u.Username = role;
      u.Email = std::string(role) + "@example.test";
      u.PasswordHash = "plain$" + std::string(role) + "-password";
      u.Active = true;
      u.Roles.push_back(*roles->FindByName(role));
      ASSERT_OK(users->Create(u));
      userIDs[role] = u.ID;
    }
    ON_CALL(upProxy, Probe).WillByDefault(::testing::Return(drivers::ProxyInfo{"3.0", 1, true, ""}));
    ON_CALL(downProxy, Probe).WillByDefault(::testing::Return(errs::New("dial tcp 10.9.9.9:5555: connection refused")));

    factories.proxy = [this](std::string_view, std::string_view url, std::string_view, std::string_view,
                             bool) -> errs::Result<std::unique_ptr<drivers::ProxyDriver>> {
      auto& mock = url.find("down") != std::string_view::npos ? downProxy : upProxy;
      return std::unique_ptr<drivers::ProxyDriver>(std::make_unique<services::testing::ProxyForward>(mock));
    };
    factories.dns = services::testing::FakeDNSFactory(dnsNodes);
    app = New(MakeDeps());

    for (const char* role : {"admin", "manager", "viewer"}) tokens[role] = login(role);
    auto key = keyService->Create("read-only", userIDs["admin"], "read", std::nullopt);
    ASSERT_TRUE(key.ok());
    readKey = key->Key;
  }

  // The services over the fixture's repositories and fakes; tests that need more add to it.
  Deps MakeDeps() {
    Deps deps;
    deps.Auth = std::make_shared<services::AuthService>(users, codes, db, box, "ops-test-token-key-0123456789",
                                                         std::chrono::minutes(60), hasher);
    deps.Account = std::make_shared<services::AccountService>(users, codes, db, box, hasher);
    deps.APIKeys = std::make_shared<services::APIKeyService>(keys);
    deps.Users = std::make_shared<services::UserService>(users, roles, hasher);
    deps.Sites = std::make_shared<services::SiteService>(sites, proxies, dns, hosts);
    deps.Pools = std::make_shared<services::PoolService>(pools, planner);
    deps.Hosts = std::make_shared<services::ProxyHostService>(
        services::ProxyHostRepositories{hosts, pools, sites, certificates, ipGroups, securityProfiles}, planner);
    deps.Sync = std::make_shared<services::SyncService>(objects, proxies, dns, sites);
    deps.DNSRecords = std::make_shared<services::DNSRecordService>(dns, sites, objects, box, factories);
    deps.ProxyNodes =
        std::make_shared<services::ProxyNodeService>(proxies, sites, objects, planner, box, nullptr, factories);
    deps.DNSNodes = std::make_shared<services::DNSNodeService>(dns, sites, objects, box, nullptr, factories);
    deps.System = std::make_shared<services::SystemService>();
    deps.Failover = failover;
    deps.Planner = planner;
    deps.Events = std::make_shared<services::EventService>(events, sites);
    deps.Reconciler = cleanup;
    deps.IPGroups = std::make_shared<services::IPGroupService>(ipGroups, box, planner);
    deps.Profiles = std::make_shared<services::ProfileService>(profiles);
    deps.SecurityProfiles = std::make_shared<services::SecurityProfileService>(securityProfiles, hosts);
    deps.ErrorProfiles = std::make_shared<services::ErrorProfileService>(errorProfiles, planner);
    core::certificates::EngineDeps engineDeps;
    engineDeps.certs = certificates;
    engineDeps.accounts = acmeAccounts;
    engineDeps.provider = dnsCredentials;
    engineDeps.box = box;
    engineDeps.order = [](const lifecycle::Context&, const core::certificates::Job&)
        -> errs::Result<core::certificates::OrderResult> { return errs::New("no CA in this test"); };
    deps.Certs = std::make_shared<services::CertService>(
        certificates, proxies, std::make_shared<core::certificates::Engine>(std::move(engineDeps)), planner);
    deps.ACME = std::make_shared<services::ACMEAccountService>(acmeAccounts, box);
    deps.Providers = std::make_shared<services::DNSProviderService>(dnsCredentials, box);
    deps.Logger = std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {});
    core::backup::ServiceDeps backupDeps;
    backupDeps.repo = repos::NewBackupRepository(db);
    backupDeps.db = db;
    backupDeps.dataDir = dir.path().string();
    backupDeps.dbPath = dir.file("vyr.db");
    backupDeps.configPath = dir.file("config.json");
    backupDeps.version = "0.2.0";
    backupDeps.key = std::string(32, 'k');
    backupDeps.logger = deps.Logger;
    backupDeps.restart = [this] { ++restarts; };
    deps.Backup = std::make_shared<core::backup::Service>(std::move(backupDeps), box);
    deps.Alarm = std::make_shared<core::alert::Service>(
        core::alert::ServiceDeps{repos::NewAlertRepository(db), events, deps.Logger}, box);
    if (!keyService) keyService = deps.APIKeys;
    deps.APIKeys = keyService;
    return deps;
  }

  // MakeDeps with the audit log, the configuration export and the metrics: the whole table.
  Deps MakeDepsWithMachineRoutes() {
    Deps deps = MakeDeps();
    deps.Audit = controllers::NewServiceAuditLog(std::make_shared<services::AuditService>(auditEntries, deps.Hosts));
    deps.Export = std::make_shared<services::ExportService>(services::ExportRepositories{
        sites, proxies, dns, hosts, pools, ipGroups, certificates, acmeAccounts, dnsCredentials});
    deps.Metrics = std::make_shared<services::MetricsService>(
        services::MetricsRepositories{proxies, dns, objects, certificates, events});
    return deps;
  }

  // Set: answers are kept unwritten in `held`, as a server keeps them while slow clients read.
  bool holdAnswers = false;
  std::vector<Response> held;

  Reply call(const std::string& method, const std::string& target, const std::string& body, Headers headers) {
    Request req;
    req.method = method;
    req.setTarget(target);
    req.body = body;
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    req.headers = std::move(headers);
    req.remoteIP = "192.0.2.7";
    Response resp = app->Serve(req);
    if (holdAnswers) {
      Reply r{resp.status, resp.body, json()};
      held.push_back(std::move(resp));
      return r;
    }
    // A streamed answer is written here as the server would write it.
    if (resp.stream && !resp.stream([&](std::string_view piece) {
          resp.body.append(piece);
          return true;
        })) {
      resp.body = "<the stream failed>";
    }
    Reply r{resp.status, resp.body, json()};
    if (!resp.body.empty() && (resp.body.front() == '{' || resp.body.front() == '[')) r.doc = json::parse(resp.body);
    return r;
  }
  // As one of "admin", "manager", "viewer"; "key" is the admin's read-only API key; "" is anonymous.
  Reply as(const std::string& who, const std::string& method, const std::string& target,
           const std::string& body = "") {
    Headers h;
    if (who == "key") h.emplace("X-API-Key", readKey);
    else if (!who.empty()) h.emplace("Authorization", "Bearer " + tokens[who]);
    return call(method, target, body, std::move(h));
  }
  std::string login(const std::string& user) {
    Reply r = call("POST", "/api/v1/auth/login", json{{"username", user}, {"password", user + "-password"}}.dump(), {});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc.value("token", "");
  }

  // Created through the API as the admin; the id of the new record.
  std::uint64_t create(const std::string& path, const json& body) {
    Reply r = as("admin", "POST", "/api/v1" + path, body.dump());
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    return r.doc.is_object() ? r.doc.value("id", std::uint64_t{0}) : 0;
  }
  std::uint64_t site(const std::string& name) { return create("/sites", {{"name", name}}); }
  std::uint64_t proxyNode(const std::string& name, std::uint64_t siteID, const std::string& host) {
    return create("/proxy-nodes", {{"site_id", siteID},
                                   {"name", name},
                                   {"type", "haproxy"},
                                   {"endpoint_url", "http://" + host + ":5555"},
                                   {"username", "admin"},
                                   {"password", "secret"},
                                   {"advertised_ipv4", "192.0.2.10"}});
  }
  std::uint64_t dnsNode(const std::string& name, std::uint64_t siteID, const std::string& host) {
    return create("/dns-nodes", {{"site_id", siteID},
                                 {"name", name},
                                 {"type", "adguard_home"},
                                 {"endpoint_url", "http://" + host},
                                 {"username", "admin"},
                                 {"password", "secret"}});
  }

  storage::testing::TempDir dir;
  storage::Database db = storage::testing::OpenMigrated(dir.file("vyr.db"));
  std::shared_ptr<repos::UserRepository> users = repos::NewUserRepository(db);
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db);
  std::shared_ptr<repos::APIKeyRepository> keys = repos::NewAPIKeyRepository(db);
  std::shared_ptr<repos::RecoveryCodeRepository> codes = repos::NewRecoveryCodeRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  std::shared_ptr<repos::DNSNodeRepository> dns = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::ManagedObjectRepository> objects = repos::NewManagedObjectRepository(db);
  std::shared_ptr<repos::EventRepository> events = repos::NewEventRepository(db);
  std::shared_ptr<repos::ProxyHostRepository> hosts = repos::NewProxyHostRepository(db);
  std::shared_ptr<repos::BackendPoolRepository> pools = repos::NewBackendPoolRepository(db);
  std::shared_ptr<repos::CertificateRepository> certificates = repos::NewCertificateRepository(db);
  std::shared_ptr<repos::IPGroupRepository> ipGroups = repos::NewIPGroupRepository(db);
  std::shared_ptr<repos::ACMEAccountRepository> acmeAccounts = repos::NewACMEAccountRepository(db);
  std::shared_ptr<repos::DNSProviderCredentialRepository> dnsCredentials = repos::NewDNSProviderCredentialRepository(db);
  std::shared_ptr<repos::SecurityProfileRepository> securityProfiles = repos::NewSecurityProfileRepository(db);
  std::shared_ptr<repos::ProfileRepository> profiles = repos::NewProfileRepository(db);
  std::shared_ptr<repos::ErrorProfileRepository> errorProfiles = repos::NewErrorProfileRepository(db);
  std::shared_ptr<repos::AuditRepository> auditEntries = repos::NewAuditRepository(db);
  crypto::Box box = services::testing::TestBox();
  services::testing::PlainHasher hasher;
  std::shared_ptr<services::testing::FakePlanner> planner = std::make_shared<services::testing::FakePlanner>();
  std::shared_ptr<FakeFailover> failover = std::make_shared<FakeFailover>();
  std::shared_ptr<FakeCleanup> cleanup = std::make_shared<FakeCleanup>();
  ::testing::NiceMock<drivers::MockProxyDriver> upProxy, downProxy;
  std::map<std::string, services::testing::FakeDNSNode> dnsNodes;
  services::DriverFactories factories;
  std::shared_ptr<services::APIKeyService> keyService;
  std::map<std::string, std::uint64_t> userIDs;
  std::map<std::string, std::string> tokens;
  std::string readKey;
  int restarts = 0;  // of the backup service's restart hook
  std::shared_ptr<const Application> app;
};

}  // namespace vyr::api::testing
