/*
 * Serves API requests in-process, without a socket, so that a test can act as each role and
 * inspect the answer and the stored records. SetUp stores the users, chooses the node fakes,
 * builds the application and signs each user in through the login route. A test's request then
 * goes through as(), which adds the caller's credentials, to call(), which serves it and reduces
 * the answer to a Reply; create() and the record helpers take the same path as the admin. The
 * services are built once, on first use, over the fixture's own repositories, so a test can also
 * read through these what the API wrote.
 */
#pragma once
// Fixture of the topology, operations and publishing endpoint tests: the application over the
// real services on a temporary database with the built-in roles, one user per role and a
// read-only API key, fake proxy and DNS nodes chosen by endpoint URL, and doubles of the
// failover, planner and reconciler seams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "internal/errs/errs_test_support.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/app.hpp"
#include "internal/api/route_table_test_support.hpp"
#include "internal/core/services/audit_service.hpp"
#include "internal/core/services/dns_record_test_support.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/core/services/node_access_test_support.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::api::testing {

namespace repos = storage::repositories;
namespace services = core::services;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
  // Null unless the body starts with '{' or '[' and the answer was not held back by holdAnswers.
  json doc;
  // Empty when the body is no object or its message carries no key, so a check for a given error
  // key fails as a plain mismatch. A message that is present must itself be an object.
  std::string key() const { return doc.is_object() && doc.contains("message") ? doc["message"].value("key", "") : ""; }
};

class OpsAPITest : public ::testing::Test {
 protected:
  // The order matters: users need the roles, the application needs the node factories, and signing
  // in needs the application. A failed ASSERT leaves SetUp early, and the test body is then not
  // run.
  void SetUp() override {
    ASSERT_OK(storage::bootstrap::EnsureRoles(db));
    for (const char* role : {"admin", "manager", "viewer"}) {
      core::domain::User u;
      u.Username = role;
      u.Email = std::string(role) + "@example.test";
      // Pairs with login(): the user "admin" is stored with "plain$admin-password" and signs in
      // with "admin-password", which the PlainHasher has to accept.
      u.PasswordHash = "plain$" + std::string(role) + "-password";
      u.Active = true;
      u.Roles.push_back(*roles->FindByName(role));
      ASSERT_OK(users->Create(u));
      userIDs[role] = u.ID;
    }
    ON_CALL(upProxy, Probe).WillByDefault(::testing::Return(drivers::ProxyInfo{"3.0", 1, true, ""}));
    ON_CALL(downProxy, Probe).WillByDefault(::testing::Return(errs::New("dial tcp 10.9.9.9:5555: connection refused")));

    // Set before MakeDeps, because the table keeps its own copy of the factories; assigning here
    // later would not reach services already built.
    factories.proxy = [this](std::string_view, std::string_view url, std::string_view, std::string_view,
                             bool) -> errs::Result<std::unique_ptr<drivers::ProxyDriver>> {
      auto& mock = url.find("down") != std::string_view::npos ? downProxy : upProxy;
      return std::unique_ptr<drivers::ProxyDriver>(std::make_unique<services::testing::ProxyForward>(mock));
    };
    factories.dns = services::testing::FakeDNSFactory(dnsNodes);
    app = New(MakeDeps());

    for (const char* role : {"admin", "manager", "viewer"}) tokens[role] = login(role);
    // keyService exists only since MakeDeps built the table, so this cannot move above it. The key
    // belongs to the admin, which lets a test compare its answers with the admin's.
    auto key = keyService->Create("read-only", userIDs["admin"], "read", std::nullopt);
    ASSERT_TRUE(key.ok());
    readKey = key->Key;
  }

  // The services over the fixture's repositories and fakes, built on the first call (once
  // SetUp chose the node fakes) and kept for every later table; tests that need more add to it.
  Deps MakeDeps() { return tableServices().Of(identity()); }

  // MakeDeps with the audit log and the metrics: the whole table.
  Deps MakeDepsWithMachineRoutes() { return tableServices().WithMachineRoutes(identity()); }

  // Builds the identity services together with the table, so a non-null table means that all five
  // are there. The TableRepositories passed in is a temporary, but the services refer to the
  // repositories behind its pointers, and the fixture's own shared_ptrs keep those alive.
  TableServices& tableServices() {
    if (!table) {
      auth = std::make_unique<services::AuthService>(*users, *codes, db, box, "ops-test-token-key-0123456789",
                                                     std::chrono::minutes(60), hasher);
      account = std::make_unique<services::AccountService>(*users, *codes, db, box, hasher);
      keyService = std::make_unique<services::APIKeyService>(*keys);
      userService = std::make_unique<services::UserService>(*users, *roles, hasher);
      table = std::make_unique<TableServices>(
          TableRepositories{sites, proxies, dns, objects, events, hosts, pools, certificates, ipGroups, acmeAccounts,
                            dnsCredentials, securityProfiles, profiles, errorProfiles, auditEntries},
          db, box,
          TableSeams{*planner, *failover, *cleanup, factories, dir.path().string(), [this] { ++restarts; },
                     std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {})});
    }
    return *table;
  }
  // Dereferences pointers that tableServices() fills, so that call has to come first. In
  // `tableServices().Of(identity())` it does: C++17 evaluates the object before the arguments.
  IdentityServices identity() { return {*auth, *account, *keyService, *userService}; }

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
    // Every request comes from this one address, whoever the caller is.
    req.remoteIP = "192.0.2.7";
    Response resp = app->Serve(req);
    if (holdAnswers) {
      // The body is copied before the response is moved into `held`. The stream is not run and doc
      // stays null, so a test in this mode has just the status and the unstreamed body to check.
      Reply r{resp.status, resp.body, json()};
      held.push_back(std::move(resp));
      return r;
    }
    // A streamed answer is written here as the server would write it.
    if (resp.stream && !resp.stream([&](std::string_view piece) {
          resp.body.append(piece);
          return true;
        })) {
      // Replaces whatever pieces had arrived. The text does not start with '{' or '[', so it is
      // not parsed and shows up as it is in a failed expectation.
      resp.body = "<the stream failed>";
    }
    Reply r{resp.status, resp.body, json()};
    // Plain-text answers are left unparsed. A body that looks like JSON but is malformed makes
    // parse throw, which fails the test.
    if (!resp.body.empty() && (resp.body.front() == '{' || resp.body.front() == '[')) r.doc = json::parse(resp.body);
    return r;
  }
  // As one of "admin", "manager", "viewer"; "key" is the admin's read-only API key; "" is anonymous.
  Reply as(const std::string& who, const std::string& method, const std::string& target, const std::string& body = "") {
    Headers h;
    // The names are matched against `tokens` by operator[], so a name without a login is sent with
    // an empty bearer token and not as anonymous.
    if (who == "key") h.emplace("X-API-Key", readKey);
    else if (!who.empty()) h.emplace("Authorization", "Bearer " + tokens[who]);
    return call(method, target, body, std::move(h));
  }
  std::string login(const std::string& user) {
    Reply r = call("POST", "/api/v1/auth/login", json{{"username", user}, {"password", user + "-password"}}.dump(), {});
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value; the
    // test goes on after a failure.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc.value("token", "");
  }

  // Created through the API as the admin; the id of the new record.
  std::uint64_t create(const std::string& path, const json& body) {
    Reply r = as("admin", "POST", "/api/v1" + path, body.dump());
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    // An answer without an id gives 0; the status check above has usually reported the failure by
    // then.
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

  // Members are destroyed in reverse order: the application first, then the table, the identity
  // services, the fakes, the repositories, the database and last its directory. Each one refers to
  // some declared above it, so keep a new member below what it uses.
  storage::testing::TempDir dir;
  // The file name has to stay "vyr.db", the name under which the backup service looks for the
  // database in the same directory.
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
  std::shared_ptr<repos::DNSProviderCredentialRepository> dnsCredentials =
      repos::NewDNSProviderCredentialRepository(db);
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
  // This and the next four pointers are null until tableServices() first runs.
  std::unique_ptr<services::AuthService> auth;
  std::unique_ptr<services::AccountService> account;
  std::unique_ptr<services::APIKeyService> keyService;
  std::unique_ptr<services::UserService> userService;
  std::unique_ptr<TableServices> table;
  std::map<std::string, std::uint64_t> userIDs;
  std::map<std::string, std::string> tokens;
  std::string readKey;
  int restarts = 0;  // of the backup service's restart hook
  std::shared_ptr<const Application> app;
};

}  // namespace vyr::api::testing
