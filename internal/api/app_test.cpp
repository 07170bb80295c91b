// The application over plain requests: route table, guards, error bodies and the identity
// endpoints, with the real services on a temporary database.

#include "internal/api/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/rate_limit.hpp"
#include "internal/api/route_table_test_support.hpp"
#include "internal/api/router/gzip_test_support.hpp"
#include "internal/api/router/server.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/i18n/error.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/text/timefmt.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::api {
namespace {

namespace repos = storage::repositories;
namespace services = core::services;
using core::domain::Role;
using core::domain::User;
using nlohmann::json;

// Given to the admin role in SetUp. LoginRepliesAndAudit expects all 27 back in the profile, so a
// code added here changes that count.
const char* const kAllCodes[] = {
    "sites:read",     "sites:write",   "nodes:read",     "nodes:write", "hosts:read",     "hosts:write",
    "pools:read",     "pools:write",   "sync:read",      "sync:write",  "users:read",     "users:write",
    "roles:read",     "roles:write",   "apikeys:manage", "certs:read",  "certs:write",    "ipgroups:read",
    "ipgroups:write", "profiles:read", "profiles:write", "audit:read",  "audit:rollback", "backup:read",
    "backup:write",   "settings:read", "settings:write"};
// Eleven codes, held by both viewer and system, so that a user with both roles shows whether
// doubles are merged. apikeys:manage is not among them, which GroupGuardsRunBeforeTheCatchAll
// relies on.
const char* const kReadCodes[] = {"sites:read", "nodes:read",  "hosts:read",    "pools:read",
                                  "sync:read",  "certs:read",  "ipgroups:read", "profiles:read",
                                  "audit:read", "backup:read", "settings:read"};

// An audit log that remembers what it was given, and can be told to fail its reads.
class MemoryAudit final : public controllers::AuditLog {
 public:
  void Record(const User* actor, std::string_view action, std::string_view entity, std::uint64_t entityID,
              std::string beforeJSON, std::string afterJSON, std::string_view clientIP) override {
    core::domain::AuditEntry e;
    // IDs start at 1 and follow the position, so Get finds entry n at index n - 1. A test that
    // clears the entries starts the count anew.
    e.ID = entries.size() + 1;
    if (actor) e.Username = actor->Username;
    e.Action = action;
    e.Entity = entity;
    e.EntityID = entityID;
    e.BeforeJSON = std::move(beforeJSON);
    e.AfterJSON = std::move(afterJSON);
    e.IP = clientIP;
    entries.push_back(e);
  }
  errs::Result<std::vector<core::domain::AuditEntry>> List(std::string_view entity, std::uint64_t entityID,
                                                           std::int64_t limit) override {
    // A plain error without a catalogue message, so the API has to answer 500 and keep this text
    // to itself.
    if (failReads) return errs::New("database is locked");
    // Remembered but not applied, so that a test can see which limit the route passed.
    lastLimit = limit;
    std::vector<core::domain::AuditEntry> out;
    // Walks backwards to list the newest entry first. An empty entity and an entityID of 0 each
    // mean no filter.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if ((entity.empty() || it->Entity == entity) && (entityID == 0 || it->EntityID == entityID)) out.push_back(*it);
    }
    return out;
  }
  errs::Result<core::domain::AuditEntry> Get(std::uint64_t id) override {
    if (id == 0 || id > entries.size()) return storage::ErrNotFound();
    return entries[id - 1];
  }
  // Refuses whatever the ID, with a catalogue error that is answered as 422. A 404 on a rollback
  // therefore cannot come from here.
  errs::Error RollbackHost(std::uint64_t) override { return i18n::Err("errors.audit.no_before"); }

  std::vector<core::domain::AuditEntry> entries;
  std::int64_t lastLimit = 0;
  bool failReads = false;
};

// The plain test hasher, which can be told to hold every check until released.
class HeldHasher final : public services::identity::PasswordHasher {
 public:
  errs::Result<std::string> Hash(std::string_view password) override { return plain_.Hash(password); }
  errs::Result<bool> Check(std::string_view encoded, std::string_view password) override {
    // The check is counted before it waits, so checking() tells a test that a sign-in has reached
    // the hasher and is stuck there. Waiting gives up the mutex, which lets hold, release and
    // checking run meanwhile. Hash is not held, so storing a password works at any time.
    std::unique_lock lock(mu_);
    ++checking_;
    cv_.wait(lock, [&] { return !held_; });
    return plain_.Check(encoded, password);
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notified outside the lock so that a woken thread can take the mutex at once; all must wake,
    // since they wait for the same flag.
    cv_.notify_all();
  }
  int checking() {
    std::lock_guard lock(mu_);
    return checking_;
  }

 private:
  services::testing::PlainHasher plain_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int checking_ = 0;
};

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  json doc;
  // Gives an empty string when the body has no message, so a wrong answer fails a comparison
  // instead of throwing out of the test.
  std::string key() const { return doc.contains("message") ? doc["message"].value("key", "") : ""; }
  // An absent header reads as empty too; where the difference matters, tests ask headers.count
  // instead.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Runs the application without a server: SetUp stores roles and users in a fresh database and
// builds app over the real services, and call hands requests straight to Serve. The members depend
// on one another in the order they stand, the database before the repositories and these before
// the services, because members are built in that order and destroyed in reverse. A new member
// must go below whatever it refers to.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Role admin{0, {}, {}, "admin", "", {}}, viewer{0, {}, {}, "viewer", "", {}}, system{0, {}, {}, "system", "", {}},
        empty{0, {}, {}, "empty", "", {}}, writer{0, {}, {}, "writer", "", {}};
    for (const char* code : kAllCodes) admin.Permissions.push_back(*roles->EnsurePermission(code, ""));
    for (const char* code : kReadCodes) {
      viewer.Permissions.push_back(*roles->EnsurePermission(code, ""));
      system.Permissions.push_back(*roles->EnsurePermission(code, ""));
    }
    writer.Permissions.push_back(*roles->EnsurePermission("users:read", ""));
    writer.Permissions.push_back(*roles->EnsurePermission("users:write", ""));
    writer.Permissions.push_back(*roles->EnsurePermission("audit:read", ""));
    // The roles have to be stored before the first addUser, which looks them up by name.
    for (Role* r : {&admin, &viewer, &system, &empty, &writer}) ASSERT_OK(roles->Create(*r));
    adminUser = addUser("admin", {"admin"});
    systemUser = addUser("system", {"system"}, /*isSystem=*/true);

    // The four identity services are the fixture's own, so tests can act on the same repositories
    // and hasher that the application uses; table fills the remaining members of Deps.
    Deps deps = table.Of({auth, account, apiKeys, userService});
    deps.Audit = audit;
    deps.FrontendFS = std::make_shared<FileTree>(FileTree{{"index.html", "<!doctype html>console"},
                                                          {"assets/app-1234.js", "console.log(1)"}});
    // The served tests log from several server threads at once.
    deps.Logger = std::make_shared<logging::Logger>(logging::Level::Info, [this](std::string_view l) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(l);
    });
    deps.AccessLog = true;
    // StoredKeyKeepsItsCountWhenMadeUpKeysFillTheLimiter counts on this value: it sends 100
    // requests with one key and expects the next to be refused.
    deps.APIKeyRateLimitPerMinute = 100;
    app = New(std::move(deps));
  }

  static crypto::Box box() { return services::testing::TestBox(); }

  User addUser(const std::string& name, std::vector<std::string> roleNames, bool isSystem = false) {
    User u;
    u.Username = name;
    u.Email = name + "@example.test";
    // Written in the form PlainHasher checks against, so user vera signs in with "vera-password",
    // which is also what login tries by default.
    u.PasswordHash = "plain$" + name + "-password";
    u.FirstName = "";
    u.Active = true;
    u.IsSystem = isSystem;
    // The look-up is dereferenced untested, so each name must be a role that SetUp has stored.
    for (const auto& r : roleNames) u.Roles.push_back(*roles->FindByName(r));
    // Create has to fill in the new ID, since tests build paths from the user returned here.
    EXPECT_OK(users->Create(u));
    return u;
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "", Headers headers = {}) {
    Request req;
    req.method = method;
    req.setTarget(target);
    req.body = body;
    // JSON is assumed unless the test names a type. An empty Content-Type counts as named and
    // stays, which is how a body without a type is sent.
    if (!body.empty() && !headers.count("Content-Type")) headers.emplace("Content-Type", "application/json");
    req.headers = std::move(headers);
    // Audit entries, access log lines and node-call holders are compared with this address.
    req.remoteIP = "192.0.2.7";
    Response resp = app->Serve(req);
    // A streamed answer is written here as the server would write it.
    if (resp.stream && !resp.stream([&](std::string_view piece) {
          resp.body.append(piece);
          return true;
        })) {
      resp.body = "<the stream failed>";
    }
    Reply r{resp.status, resp.headers, resp.body, json()};
    // Parses just what looks like an object or, below, an array; a console page or the empty body
    // of a 204 leaves doc null.
    if (!resp.body.empty() && resp.body.front() == '{') r.doc = json::parse(resp.body);
    if (!resp.body.empty() && resp.body.front() == '[') r.doc = json::parse(resp.body);
    return r;
  }
  Reply as(const std::string& token, const std::string& method, const std::string& target,
           const std::string& body = "") {
    return call(method, target, body, {{"Authorization", "Bearer " + token}});
  }

  // Signs in through the real route, so each call also adds a "login" entry to audit and a line to
  // the log. Tests that count either must include it or clear the list afterwards. An empty
  // password stands for the one addUser gave.
  std::string login(const std::string& user, const std::string& password = "") {
    Reply r = call("POST", "/api/v1/auth/login",
                   json{{"username", user}, {"password", password.empty() ? user + "-password" : password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc.value("token", "");
  }

  // Stands before db so that the database is closed before its directory goes away.
  storage::testing::TempDir dir;
  storage::Database db = storage::testing::OpenMigrated(dir.file("vyr.db"));
  std::shared_ptr<repos::UserRepository> users = repos::NewUserRepository(db);
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db);
  std::shared_ptr<repos::APIKeyRepository> keys = repos::NewAPIKeyRepository(db);
  std::shared_ptr<repos::RecoveryCodeRepository> codes = repos::NewRecoveryCodeRepository(db);
  HeldHasher hasher;
  crypto::Box sealer = box();
  services::AuthService auth{*users,
                             *codes,
                             db,
                             sealer,
                             "test-token-key-0123456789",
                             std::chrono::minutes(60),
                             hasher,
                             nullptr,
                             std::make_shared<services::AuthenticatedUsers>(db)};
  services::AccountService account{*users, *codes, db, sealer, hasher};
  services::APIKeyService apiKeys{*keys};
  services::UserService userService{*users, *roles, hasher};
  services::testing::FakePlanner planner;
  testing::FakeFailover failover;
  testing::FakeCleanup cleanup;
  // The other route groups, which these tests do not call.
  testing::TableRepositories tableRepositories = testing::TableRepositories::Over(db);
  testing::TableServices table{
      tableRepositories, db, sealer,
      testing::TableSeams{planner,
                          failover,
                          cleanup,
                          {},
                          dir.path().string(),
                          [] {},
                          std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {})}};
  std::shared_ptr<MemoryAudit> audit = std::make_shared<MemoryAudit>();
  std::mutex logMu;
  std::vector<std::string> logLines;
  User adminUser, systemUser;
  // Declared last and so destroyed first, while the services it points at still exist.
  std::shared_ptr<const Application> app;
};

TEST_F(AppTest, ErrorBodyAndSecurityHeadersOnUnknownEndpoints) {
  for (auto [method, path] : {std::pair{"GET", "/api/v1/nothing-here"},
                              {"DELETE", "/api/v1/health"},
                              {"POST", "/api/v1/users/1/roles"},
                              {"GET", "/api/v1"}}) {
    Reply r = call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"Unknown API endpoint","message":{"key":"errors.api.unknown_endpoint"}})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  }
  Reply health = call("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

// An unknown path below a guarded group first meets the group's guard: 401 without a login, 403
// without the permission. A caller has to pass both to learn that the endpoint does not exist.
TEST_F(AppTest, GroupGuardsRunBeforeTheCatchAll) {
  Reply anon = call("GET", "/api/v1/account/nothing-here");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.key(), "errors.api.login_required");

  addUser("vera", {"viewer"});
  std::string vera = login("vera");
  Reply keys = as(vera, "GET", "/api/v1/apikeys/nothing-here");
  EXPECT_EQ(keys.status, 403);
  EXPECT_EQ(keys.doc["message"],
            json::parse(R"({"key":"errors.api.permission_missing","params":{"permission":"apikeys:manage"}})"));
  EXPECT_EQ(as(login("admin"), "GET", "/api/v1/apikeys/nothing-here").status, 404);
}

// The writer role holds users:write but neither roles code. It may list users, yet changing roles
// needs roles:write although the path lies below /users.
TEST_F(AppTest, RolePermissionsGuardTheRoleRoutes) {
  addUser("wanda", {"writer"});
  std::string wanda = login("wanda");
  Reply roles = as(wanda, "PUT", "/api/v1/users/" + std::to_string(adminUser.ID) + "/roles", R"({"roles":["admin"]})");
  EXPECT_EQ(roles.status, 403);
  EXPECT_EQ(roles.doc["message"]["params"]["permission"], "roles:write");
  EXPECT_EQ(as(wanda, "GET", "/api/v1/roles").doc["message"]["params"]["permission"], "roles:read");
  EXPECT_EQ(as(wanda, "GET", "/api/v1/users").status, 200);
}

// An unknown GET path gives the console page with 200, so that the console's own routing can take
// it from there.
TEST_F(AppTest, ConsoleFallbackAndCacheHeaders) {
  Reply page = call("GET", "/dashboard/sites");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>console");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  // Built from kVersion and kBuild, so this expectation has to move along whenever either of them
  // changes.
  EXPECT_EQ(page.header("ETag"), "\"0.2.0-38\"");
  EXPECT_EQ(page.header("Last-Modified"), "");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");

  Reply root = call("GET", "/");
  EXPECT_EQ(root.body, "<!doctype html>console");
  EXPECT_EQ(root.header("Cache-Control"), "no-cache");

  // An asset that is not there falls back to the page as well. It must not carry the year-long
  // cache time, or browsers would keep the page under the address of a script.
  Reply missing = call("GET", "/assets/missing.js");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "<!doctype html>console");
  EXPECT_EQ(missing.headers.count("Cache-Control"), 0u);

  Reply script = call("GET", "/assets/app-1234.js");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(script.header("Cache-Control"), "public, max-age=31536000");
  EXPECT_EQ(script.header("ETag"), "");

  // No metrics service: the console answers.
  EXPECT_EQ(call("GET", "/metrics").body, "<!doctype html>console");

  // The console route is registered for GET alone, so a POST outside the API ends in the router's
  // own 404, which names method and path.
  Reply post = call("POST", "/elsewhere");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.doc["message"],
            json::parse(R"({"key":"errors.api.http","params":{"detail":"Cannot POST /elsewhere","status":404}})"));
}

// Console files allow scripts from the console's own origin only; API answers and error
// answers (which carry inline styles of their own elsewhere) are left without the policy.
TEST_F(AppTest, ContentSecurityPolicyOnConsoleFilesOnly) {
  for (const char* path : {"/", "/dashboard/sites", "/assets/app-1234.js", "/assets/missing.js"}) {
    EXPECT_EQ(call("GET", path).header("Content-Security-Policy"), "script-src 'self'") << path;
  }
  EXPECT_EQ(call("GET", "/api/v1/health").headers.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(call("GET", "/api/v1/nothing").headers.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(call("POST", "/elsewhere").headers.count("Content-Security-Policy"), 0u);
}

// An ID has to be plain digits within 32 bits. 4294967296 is 2^32 and is refused as malformed with
// 400, while 4294967295 and 0 are well formed and are simply not found.
TEST_F(AppTest, IdsQueryNumbersAndBodies) {
  std::string admin = login("admin");
  for (const char* id : {"abc", "-1", "4294967296", "+1", "1.0"}) {
    Reply r = as(admin, "GET", std::string("/api/v1/users/") + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.key(), "errors.api.invalid_id") << id;
  }
  Reply zero = as(admin, "GET", "/api/v1/users/0");
  EXPECT_EQ(zero.status, 404);
  EXPECT_EQ(zero.key(), "errors.api.not_found");
  EXPECT_EQ(as(admin, "GET", "/api/v1/users/4294967295").status, 404);

  Reply badParam = as(admin, "GET", "/api/v1/audit?entity_id=x");
  EXPECT_EQ(badParam.status, 400);
  EXPECT_EQ(badParam.doc["message"],
            json::parse(R"({"key":"errors.api.invalid_param","params":{"param":"entity_id"}})"));

  // The body is valid JSON and still refused, because its type is not declared; the empty header
  // keeps call from adding one.
  Reply noType = call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"x"})", {{"Content-Type", ""}});
  EXPECT_EQ(noType.status, 400);
  EXPECT_EQ(noType.key(), "errors.api.invalid_body");
  // An array, a number in place of a string, a cut-off object and a bare string: each has to end
  // in the same key, so that no parser detail shows.
  for (const char* body : {"[1]", "{\"username\": 5}", "{\"username\":", "\"text\""}) {
    EXPECT_EQ(call("POST", "/api/v1/auth/login", body).key(), "errors.api.invalid_body") << body;
  }
  // Names match regardless of case; unknown members are ignored.
  Reply mixed = call("POST", "/api/v1/auth/login", R"({"UserName":"admin","PASSWORD":"admin-password","extra":[1]})",
                     {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(mixed.status, 200) << mixed.body;
}

// Each block takes another way through Resolve: refusals of a service as 422, a protected user as
// 403, and a failed read without a catalogue message as 500.
TEST_F(AppTest, ServiceErrorsMapToStatuses) {
  std::string admin = login("admin");
  Reply weak = as(admin, "POST", "/api/v1/users", R"({"username":"newbie","password":"short"})");
  EXPECT_EQ(weak.status, 422);
  EXPECT_EQ(
      weak.body,
      R"({"error":"The password must be at least 10 characters long","message":{"key":"errors.user.password_weak"}})");

  Reply unknownRole = as(admin, "POST", "/api/v1/users",
                         R"({"username":"newbie","password":"long enough pw","roles":["nope"]})");
  EXPECT_EQ(unknownRole.status, 422);
  EXPECT_EQ(unknownRole.key(), "errors.user.role_unknown");

  Reply system = as(admin, "PUT", "/api/v1/users/" + std::to_string(systemUser.ID), R"({"first_name":"X"})");
  EXPECT_EQ(system.status, 403);
  EXPECT_EQ(system.key(), "errors.user.protected");

  // The whole body is compared below because the text "database is locked" must not appear
  // anywhere in it.
  audit->failReads = true;
  Reply failed = as(admin, "GET", "/api/v1/audit");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"error":"Internal error — please try again later","message":{"key":"errors.api.internal"}})");
}

TEST_F(AppTest, LoginRepliesAndAudit) {
  Reply empty = call("POST", "/api/v1/auth/login", R"({"username":"admin","password":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.key(), "errors.auth.credentials_required");

  Reply wrong = call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.key(), "errors.auth.invalid_credentials");
  EXPECT_FALSE(wrong.doc.contains("totp_required"));

  // A deactivated user with the right password gets the same key as a wrong password, so the
  // answer does not tell the two apart.
  User off = addUser("off", {"viewer"});
  off.Active = false;
  ASSERT_OK(users->Update(off));
  EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"off","password":"off-password"})").key(),
            "errors.auth.invalid_credentials");
  // None of the three refused sign-ins may leave an entry; the sign-in below is therefore the
  // first.
  EXPECT_TRUE(audit->entries.empty());

  std::string token = login("admin");
  ASSERT_EQ(audit->entries.size(), 1u);
  EXPECT_EQ(audit->entries[0].Action, "login");
  EXPECT_EQ(audit->entries[0].Entity, "auth");
  EXPECT_EQ(audit->entries[0].EntityID, adminUser.ID);
  EXPECT_EQ(audit->entries[0].IP, "192.0.2.7");

  Reply me = as(token, "GET", "/api/v1/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.doc["username"], "admin");
  EXPECT_EQ(me.doc["permissions"].size(), 27u);
  EXPECT_EQ(call("GET", "/api/v1/auth/me").status, 401);
}

// Without a first name the display name is the last name alone, with no space in front of it.
TEST_F(AppTest, ProfileNamesRolesAndPermissions) {
  User lastOnly = addUser("lastonly", {"viewer", "system"});
  lastOnly.LastName = "Lovelace";
  ASSERT_OK(users->Update(lastOnly));
  Reply me = as(login("lastonly"), "GET", "/api/v1/auth/me");
  EXPECT_EQ(me.doc["display_name"], "Lovelace");
  EXPECT_EQ(me.doc["roles"], json::parse(R"(["viewer","system"])"));
  EXPECT_EQ(me.doc["permissions"].size(), 11u);  // codes held by both roles appear once

  // No roles give an empty array, but no permissions give null. The raw text is searched because
  // it also fixes the order of the two members; a role without permissions, as hollow has, gives
  // null as well.
  addUser("bare", {});
  Reply bare = as(login("bare"), "GET", "/api/v1/auth/me");
  EXPECT_EQ(bare.body.find(R"("roles":[],"permissions":null)") != std::string::npos, true) << bare.body;
  addUser("hollow", {"empty"});
  EXPECT_TRUE(as(login("hollow"), "GET", "/api/v1/auth/me").doc["permissions"].is_null());
}

// Takes one user through the whole set-up: turning it off before it is on is a 409, start hands
// out the secret, and a current code confirms it and brings ten recovery codes. The token from
// before stays usable throughout.
TEST_F(AppTest, TwoFactorSetUpAndSignIn) {
  addUser("tess", {"viewer"});
  std::string token = login("tess");
  Reply off = as(token, "POST", "/api/v1/account/2fa/disable", R"({"password":"tess-password"})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.key(), "errors.account.totp_not_active");

  Reply start = as(token, "POST", "/api/v1/account/2fa/start", R"({"password":"tess-password"})");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string secret = start.doc["secret"];
  // With a start position of 0, rfind can match at the beginning only, so this tests the prefix.
  EXPECT_EQ(start.doc["qr_code"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // The code is worked out from the secret just received, as an authenticator app does. It is made
  // at the moment of the call because such a code holds for a short time only.
  Reply confirm = as(token, "POST", "/api/v1/account/2fa/confirm",
                     json{{"code", services::identity::TOTPCode(secret, std::chrono::system_clock::now())}}.dump());
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(confirm.doc["recovery_codes"].size(), 10u);

  Reply again = as(token, "POST", "/api/v1/account/2fa/start", R"({"password":"tess-password"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.key(), "errors.account.totp_active");

  Reply account = as(token, "GET", "/api/v1/account");
  EXPECT_EQ(account.doc["recovery_codes_remaining"], 10);
  EXPECT_EQ(account.doc["user"]["totp_enabled"], true);

  // The right password alone no longer suffices. totp_required lets the client ask for a code
  // instead of reporting a failed sign-in, and it stays set after a wrong code so that the user
  // can try again.
  Reply missing = call("POST", "/api/v1/auth/login", R"({"username":"tess","password":"tess-password"})");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.key(), "errors.auth.totp_required");
  EXPECT_EQ(missing.doc["totp_required"], true);
  // The letter at the end keeps this from ever being equal to the current numeric code by chance.
  Reply badCode = call("POST", "/api/v1/auth/login",
                       R"({"username":"tess","password":"tess-password","code":"000000x"})");
  EXPECT_EQ(badCode.status, 401);
  EXPECT_EQ(badCode.key(), "errors.account.wrong_code");
  EXPECT_EQ(badCode.doc["totp_required"], true);
  std::string recovery = confirm.doc["recovery_codes"][0];
  Reply withRecovery = call("POST", "/api/v1/auth/login",
                            json{{"username", "tess"}, {"password", "tess-password"}, {"code", recovery}}.dump());
  EXPECT_EQ(withRecovery.status, 200) << withRecovery.body;
  // A recovery code is used up by the sign-in it allows: ten less one leaves nine.
  EXPECT_EQ(as(token, "GET", "/api/v1/account").doc["recovery_codes_remaining"], 9);
}

TEST_F(AppTest, AccountChanges) {
  addUser("paul", {"viewer"});
  std::string token = login("paul");
  // The spaces around the first name have to be trimmed, and the empty last name must not leave
  // one behind in the display name.
  Reply profile = as(token, "PUT", "/api/v1/account",
                     R"({"first_name":" Paul ","last_name":"","email":"p@example.test"})");
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.doc["display_name"], "Paul");
  EXPECT_EQ(as(token, "PUT", "/api/v1/account/language", R"({"language":"de"})").doc["language"], "de");
  // Language codes are taken exactly as written, so capitals are refused rather than converted.
  EXPECT_EQ(as(token, "PUT", "/api/v1/account/language", R"({"language":"EN"})").status, 422);
  Reply wrong = as(token, "PUT", "/api/v1/account/password", R"({"current_password":"x","new_password":"0123456789"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.key(), "errors.account.wrong_password");
  Reply changed = as(token, "PUT", "/api/v1/account/password",
                     R"({"current_password":"paul-password","new_password":"a much better one"})");
  EXPECT_EQ(changed.status, 204);
  EXPECT_EQ(changed.body, "");
  // login expects a 200 itself, so this line proves that the new password was stored and is
  // accepted.
  login("paul", "a much better one");
  // The two sign-ins of this test, one before and one after the change of password.
  EXPECT_TRUE(audit->entries.size() >= 2);
  for (const auto& e : audit->entries) EXPECT_EQ(e.Entity, "auth");  // account changes are not audited
}

TEST_F(AppTest, UserAdministrationWritesAuditEntries) {
  std::string admin = login("admin");
  // Drops the administrator's own sign-in, so that entries 0 to 3 are the changes made below.
  audit->entries.clear();
  Reply created =
      as(admin, "POST", "/api/v1/users",
         R"({"username":" NewBie ","email":"n@example.test","password":"long enough pw","roles":["viewer"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The name is trimmed and put in lower case before it is stored: " NewBie " becomes "newbie".
  EXPECT_EQ(created.doc["username"], "newbie");
  EXPECT_FALSE(created.doc.contains("password_hash"));
  std::string id = std::to_string(created.doc["id"].get<std::uint64_t>());

  Reply updated = as(admin, "PUT", "/api/v1/users/" + id, R"({"first_name":"New","active":false})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.doc["active"], false);
  Reply roles = as(admin, "PUT", "/api/v1/users/" + id + "/roles", R"({"roles":["admin","viewer"]})");
  EXPECT_EQ(roles.doc["roles"].size(), 2u);
  EXPECT_EQ(as(admin, "DELETE", "/api/v1/users/" + id).status, 204);
  // The user is gone by now, so this is a 404 and adds no entry: five writes, four entries.
  EXPECT_EQ(as(admin, "DELETE", "/api/v1/users/" + id).status, 404);

  ASSERT_EQ(audit->entries.size(), 4u);
  // Setting the roles is recorded as an update of the user, which is why update stands twice.
  const char* actions[] = {"create", "update", "update", "delete"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(audit->entries[i].Action, actions[i]);
    EXPECT_EQ(audit->entries[i].Entity, "user");
    EXPECT_EQ(audit->entries[i].Username, "admin");
    EXPECT_EQ(std::to_string(audit->entries[i].EntityID), id);
  }
  // A creation has no state before it and a deletion none after it; the empty string marks both.
  EXPECT_TRUE(audit->entries[0].BeforeJSON.empty());
  EXPECT_EQ(json::parse(audit->entries[0].AfterJSON)["username"], "newbie");
  EXPECT_EQ(json::parse(audit->entries[1].BeforeJSON)["active"], true);
  EXPECT_TRUE(audit->entries[3].AfterJSON.empty());

  Reply list = as(admin, "GET", "/api/v1/users");
  // Just admin and system from SetUp remain, since the user made here was deleted.
  EXPECT_EQ(list.doc.size(), 2u);
  EXPECT_EQ(as(admin, "GET", "/api/v1/roles").doc.size(), 5u);
}

// Tokens name users that are kept between requests: every change of the user, its roles or
// their permissions is seen by the very next request, whichever way it was stored.
TEST_F(AppTest, IdentityChangesCountFromTheVeryNextRequest) {
  const std::string admin = login("admin");
  User ops = addUser("ops", {"writer"});
  const std::string token = login("ops");
  const std::string id = std::to_string(ops.ID);
  ASSERT_EQ(as(token, "GET", "/api/v1/users").status, 200);

  // A revoked role, through the API.
  ASSERT_EQ(as(admin, "PUT", "/api/v1/users/" + id + "/roles", R"({"roles":["empty"]})").status, 200);
  EXPECT_EQ(as(token, "GET", "/api/v1/users").status, 403);
  // Gives the role back, so that the next refusal can be due only to the permission taken away
  // there.
  ASSERT_EQ(as(admin, "PUT", "/api/v1/users/" + id + "/roles", R"({"roles":["writer"]})").status, 200);
  ASSERT_EQ(as(token, "GET", "/api/v1/users").status, 200);

  // A permission taken from the role, in the repository.
  Role writer = *roles->FindByName("writer");
  std::vector<core::domain::Permission> kept;
  for (const auto& p : writer.Permissions) {
    if (p.Code != "users:read") kept.push_back(p);
  }
  // Goes past the API on purpose: the change has to be noticed from the storage, not from the
  // route that made it.
  ASSERT_TRUE(roles->SetPermissions(writer, kept).ok());
  EXPECT_EQ(as(token, "GET", "/api/v1/users").status, 403);
  // audit:read was kept, so this 200 shows that the user is still signed in and has lost that one
  // permission, no more.
  ASSERT_EQ(as(token, "GET", "/api/v1/audit").status, 200);

  // A deactivated user, inside a transaction of its own.
  ASSERT_TRUE(db.Transaction([&]() -> errs::Error {
                  User u = *users->FindByID(ops.ID);
                  u.Active = false;
                  return users->Update(u);
                }).ok());
  Reply inactive = as(token, "GET", "/api/v1/auth/me");
  EXPECT_EQ(inactive.status, 401);
  // Another user's token still works, so the 401 above is about the deactivated user and not a
  // general failure.
  EXPECT_EQ(as(admin, "GET", "/api/v1/auth/me").status, 200);

  // A deleted user.
  ASSERT_EQ(as(admin, "PUT", "/api/v1/users/" + id, R"({"active":true})").status, 200);
  // The old token works again: it is judged by the present state of its user and was not made void
  // by the deactivation.
  ASSERT_EQ(as(token, "GET", "/api/v1/auth/me").status, 200);
  ASSERT_EQ(as(admin, "DELETE", "/api/v1/users/" + id).status, 204);
  EXPECT_EQ(as(token, "GET", "/api/v1/auth/me").status, 401);

  // A deleted API key.
  Reply created = as(admin, "POST", "/api/v1/apikeys", R"({"name":"ci"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string key = created.doc["key"];
  // Used once before it is deleted, so that if anything is kept for this key, the deletion has to
  // clear it.
  ASSERT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", key}}).status, 200);
  const std::string keyID = std::to_string(created.doc["api_key"]["id"].get<std::uint64_t>());
  ASSERT_EQ(as(admin, "DELETE", "/api/v1/apikeys/" + keyID).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", key}}).status, 401);
}

TEST_F(AppTest, APIKeys) {
  std::string admin = login("admin");
  Reply noName = as(admin, "POST", "/api/v1/apikeys", R"({"name":"","scope":"read"})");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.key(), "errors.apikey.name_required");
  // Scopes are matched exactly, so "READ" is not taken for "read".
  EXPECT_EQ(as(admin, "POST", "/api/v1/apikeys", R"({"name":"k","scope":"READ"})").key(),
            "errors.apikey.scope_invalid");

  audit->entries.clear();
  // A number of days below one means that the key does not expire, so -3 is accepted and
  // expires_at is null.
  Reply forever = as(admin, "POST", "/api/v1/apikeys", R"({"name":"ci","scope":"read","expires_in_days":-3})");
  ASSERT_EQ(forever.status, 201) << forever.body;
  std::string key = forever.doc["key"];
  EXPECT_EQ(key.size(), 47u);
  EXPECT_TRUE(forever.doc["api_key"]["expires_at"].is_null());
  // The stored hash has no place in an answer; the key itself is given in a member of its own.
  EXPECT_FALSE(forever.doc["api_key"].contains("key_hash"));
  EXPECT_EQ(forever.doc["api_key"]["user_id"], adminUser.ID);
  Reply week = as(admin, "POST", "/api/v1/apikeys", R"({"name":"week","expires_in_days":7})");
  EXPECT_TRUE(week.doc["api_key"]["expires_at"].is_string());

  // The read-only key reads, and is refused on changes even where no login is needed.
  Reply read = call("GET", "/api/v1/users", "", {{"X-API-Key", key}});
  EXPECT_EQ(read.status, 200);
  Reply post = call("POST", "/api/v1/auth/login", R"({"username":"a","password":"b"})", {{"X-API-Key", key}});
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.key(), "errors.api.key_read_only");

  EXPECT_EQ(as(admin, "GET", "/api/v1/apikeys").doc.size(), 2u);
  std::string id = std::to_string(forever.doc["api_key"]["id"].get<std::uint64_t>());
  EXPECT_EQ(as(admin, "DELETE", "/api/v1/apikeys/" + id).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/users", "", {{"X-API-Key", key}}).status, 401);
  // Two creations and one deletion. The deletion of the unknown key below must not add a fourth.
  ASSERT_EQ(audit->entries.size(), 3u);
  EXPECT_EQ(audit->entries[2].Action, "delete");
  EXPECT_EQ(audit->entries[2].Entity, "apikey");

  Reply missing = as(admin, "DELETE", "/api/v1/apikeys/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.key(), "errors.api.not_found");
  EXPECT_EQ(audit->entries.size(), 3u);
}

TEST_F(AppTest, StoredKeyKeepsItsCountWhenMadeUpKeysFillTheLimiter) {
  std::string admin = login("admin");
  std::string busy = as(admin, "POST", "/api/v1/apikeys", R"({"name":"busy"})").doc["key"];
  std::string quiet = as(admin, "POST", "/api/v1/apikeys", R"({"name":"quiet"})").doc["key"];
  // Uses up the limit of 100 that SetUp sets, so that the next request with this key is number 101
  // and is refused.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", busy}}).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", busy}}).status, 429);

  // More made-up keys than the limiter's table may hold: authentication tells it which
  // windows belong to stored keys, so only the made-up ones give way.
  Request junk;
  // Built once by hand and passed straight to Serve, since just the key header differs between
  // these many requests.
  junk.method = "GET";
  junk.path = junk.rawPath = "/api/v1/health";
  junk.remoteIP = "192.0.2.66";
  // A thousand more keys than the table holds windows, so it is forced to give some up.
  for (std::size_t i = 0; i < middlewares::RateLimiter::kMaxWindows + 1000; ++i) {
    junk.headers = {{"X-API-Key", "vyr_junk_" + std::to_string(i)}};
    // /health needs no login, so a made-up key is still answered with 200 while the limiter counts
    // it.
    ASSERT_EQ(app->Serve(junk).status, 200);
  }
  // Had the window of busy been given up, its count would start again at zero and this would be a
  // 200.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", busy}}).status, 429);
  // The full table must not turn away a stored key that has made no request so far.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", quiet}}).status, 200);
}

// Days ahead up to a hundred years give an expiry in the future; more are refused before
// anything is stored; none or fewer than one give no expiry.
TEST_F(AppTest, APIKeyExpiryDays) {
  std::string admin = login("admin");
  const auto now = std::chrono::system_clock::now();
  // 36500 is 100 * 365 and the last value accepted, 36501 the first refused. The largest signed
  // 64-bit number is among the cases because adding that many days to the clock would overflow, so
  // the range has to be checked before any arithmetic.
  struct Case {
    std::string days;
    int status;
    bool expires;
  } cases[] = {
      {"1", 201, true},       {"36500", 201, true},     {"36501", 422, false},
      {"100000", 422, false}, {"10000000", 422, false}, {"9223372036854775807", 422, false},
      {"0", 201, false},      {"-1", 201, false},
  };
  for (const auto& c : cases) {
    Reply r = as(admin, "POST", "/api/v1/apikeys", R"({"name":"k","expires_in_days":)" + c.days + "}");
    ASSERT_EQ(r.status, c.status) << c.days << ": " << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.doc["message"], json::parse(R"({"key":"errors.apikey.expiry_range","params":{"max":36500}})"))
          << c.days;
      continue;
    }
    const json& expires = r.doc["api_key"]["expires_at"];
    ASSERT_EQ(expires.is_string(), c.expires) << c.days << ": " << expires;
    if (c.expires) {
      auto at = text::ParseRFC3339(expires.get<std::string>());
      ASSERT_TRUE(at) << expires;
      // The shortest case is one day; 23 hours leave room for rounding, while an expiry that
      // wrapped into the past would fail.
      EXPECT_GT(*at, now + std::chrono::hours(23)) << c.days;
    }
    // Each key that was accepted has to work at once, also the one that lasts a hundred years.
    EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"X-API-Key", r.doc["key"].get<std::string>()}}).status, 200)
        << c.days;
  }
  // Accepted were 1, 36500, 0 and -1. The four refused requests must not have stored a key.
  EXPECT_EQ(as(admin, "GET", "/api/v1/apikeys").doc.size(), 4u);
}

TEST_F(AppTest, AuditRoutes) {
  std::string admin = login("admin");
  // A second sign-in, so that the filtered list has two entries to return.
  login("admin");
  Reply list = as(admin, "GET", "/api/v1/audit?entity=auth&entity_id=" + std::to_string(adminUser.ID));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.doc.size(), 2u);
  // The request names no limit, so 200 is what the route passes by itself.
  EXPECT_EQ(audit->lastLimit, 200);
  EXPECT_EQ(as(admin, "GET", "/api/v1/audit?entity=user").doc.size(), 0u);
  Reply one = as(admin, "GET", "/api/v1/audit/1");
  EXPECT_EQ(one.doc["action"], "login");
  EXPECT_EQ(as(admin, "GET", "/api/v1/audit/77").status, 404);
  // Entry 1 exists, so the refusal of MemoryAudit comes through as 422. Entry 77 does not and is a
  // 404, although MemoryAudit would refuse it in the same way.
  Reply rollback = as(admin, "POST", "/api/v1/audit/1/rollback");
  EXPECT_EQ(rollback.status, 422);
  EXPECT_EQ(rollback.key(), "errors.audit.no_before");
  EXPECT_EQ(as(admin, "POST", "/api/v1/audit/77/rollback").status, 404);
}

TEST_F(AppTest, AccessLogLines) {
  logLines.clear();
  std::string admin = login("admin");
  as(admin, "GET", "/api/v1/users");
  call("GET", "/api/v1/users");
  // One line for each request, whether it succeeded or not: the sign-in, the list with a token and
  // the list without one.
  ASSERT_EQ(logLines.size(), 3u);
  EXPECT_NE(logLines[0].find("level=INFO msg=request method=POST path=/api/v1/auth/login status=200"),
            std::string::npos)
      << logLines[0];
  EXPECT_NE(logLines[1].find("status=200 duration_ms="), std::string::npos);
  // The name is known only after Authenticate, which runs inside the access log step, so the line
  // has to be written once the request is done.
  EXPECT_NE(logLines[1].find("ip=192.0.2.7 user=admin"), std::string::npos) << logLines[1];
  // The refused request is logged as WARN, where the successful sign-in above is INFO.
  EXPECT_NE(logLines[2].find("level=WARN msg=request method=GET path=/api/v1/users status=401"), std::string::npos);
}

// The server gives these answers when no route could run; a client must still be able to read them
// like any other error, with the same members and security headers.
TEST_F(AppTest, AdapterAnswersCarryTheErrorBody) {
  Response big = app->ErrorResponse(413);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(
      big.body,
      R"({"error":"Request rejected (413): Request Entity Too Large","message":{"key":"errors.api.http","params":{"detail":"Request Entity Too Large","status":413}}})");
  EXPECT_EQ(big.header("X-Content-Type-Options").value_or(""), "nosniff");
  Response internal = app->ErrorResponse(500);
  EXPECT_EQ(internal.status, 500);
  EXPECT_NE(internal.body.find("errors.api.internal"), std::string::npos);
}

}  // namespace
}  // namespace vyr::api

namespace vyr::api {
namespace {

// AdmitOn runs over a small table of its own with empty handlers, so the traits of RestoreUpload
// and CallsNodes decide and nothing else. Callers are still identified by the real application,
// with real tokens and a real key.
TEST_F(AppTest, LargeBodiesOnlyFromCallersHoldingTheRoutePermission) {
  Router routes;
  Group api = routes.group("/api/v1");
  api.Post(
      "/backup/restore", {}, [](Context&) { return errs::Error(); }, controllers::RestoreUpload());
  api.Get(
      "/dns-records", {}, [](Context&) { return errs::Error(); }, controllers::CallsNodes());
  api.Post("/users", {}, [](Context&) { return errs::Error(); });
  addUser("reader", {"viewer"});
  const std::string adminToken = login("admin"), readerToken = login("reader");
  Reply created = as(adminToken, "POST", "/api/v1/apikeys", R"({"name":"ro","scope":"read"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string readOnlyKey = created.doc.value("key", "");
  ASSERT_FALSE(readOnlyKey.empty()) << created.body;

  auto admit = [&](const std::string& method, const std::string& path, Headers headers) {
    Request head;
    head.method = method;
    head.path = head.rawPath = path;
    head.headers = std::move(headers);
    head.remoteIP = "192.0.2.7";
    // A declared length makes AdmitOn look for the caller; a request without a body would return
    // before that.
    if (method != "GET") head.headers.emplace("Content-Length", "2");
    return AdmitOn(routes, head, [&](const Request& r) { return app->CallerOf(r); });
  };
  struct Case {
    const char* who;
    Headers headers;
    bool large;
  };
  // The read-only key belongs to the administrator, but on a POST it gives no user. It therefore
  // counts as anonymous and gets no large body, unlike the administrator's token.
  const std::vector<Case> cases = {
      {"anonymous", {}, false},
      {"viewer token", {{"Authorization", "Bearer " + readerToken}}, false},
      {"read-only key of the administrator", {{"X-API-Key", readOnlyKey}}, false},
      {"forged token", {{"Authorization", "Bearer not-a-token"}}, false},
      {"administrator token", {{"Authorization", "Bearer " + adminToken}}, true},
  };
  for (const auto& c : cases) {
    Admission a = admit("POST", "/api/v1/backup/restore", c.headers);
    EXPECT_EQ(a.bodyToFile, c.large) << c.who;
    // 0 means that the route sets no limit of its own, so the usual one applies.
    EXPECT_EQ(a.maxBodyBytes, c.large ? controllers::kRestoreUploadBytes : 0u) << c.who;
    EXPECT_FALSE(a.waitsOnNodes) << c.who;
    // Only a valid credential signs the caller in; everyone else sends small bodies.
    EXPECT_EQ(a.anonymous, std::string(c.who) == "anonymous" || std::string(c.who) == "forged token" ||
                               std::string(c.who) == "read-only key of the administrator")
        << c.who;
  }
  // Other routes never take large bodies, whoever calls.
  Admission users = admit("POST", "/api/v1/users", {{"Authorization", "Bearer " + adminToken}});
  EXPECT_FALSE(users.bodyToFile);
  EXPECT_EQ(users.maxBodyBytes, 0u);
  // Whether a request waits on nodes depends on the route alone, so it holds without a login too.
  EXPECT_TRUE(admit("GET", "/api/v1/dns-records", {}).waitsOnNodes);
  // Node calls count against the user, else the client address.
  EXPECT_EQ(admit("GET", "/api/v1/dns-records", {}).holder, "address:192.0.2.7");
  EXPECT_EQ(admit("GET", "/api/v1/dns-records", {{"Authorization", "Bearer " + readerToken}}).holder,
            "user:" + std::to_string(app->CallerOf([&] {
                                          // CallerOf needs no more than the Authorization header,
                                          // so a request with nothing else gives the ID to expect.
                                          Request r;
                                          r.headers.emplace("Authorization", "Bearer " + readerToken);
                                          return r;
                                        }())
                                         ->ID));
  // This table has no /health route, so there are no traits to read and the defaults must hold.
  EXPECT_FALSE(admit("GET", "/api/v1/health", {}).waitsOnNodes);
}

// Sign-ins hash on a pool of their own: with it full, the next sign-in is told to come back
// later, and the one request thread still serves everything else.
// The app on a real server over loopback, for answers as they go on the wire (compressed).
class ServedAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The handler and options point back at app. The server belongs to the derived fixture and is
    // destroyed before the members of AppTest, so app outlives it.
    server = std::make_unique<Server>(app->AsHandler(), app->Options());
    const int port = tests::FreePort();
    ASSERT_TRUE(server->Start("127.0.0.1", static_cast<std::uint16_t>(port)).ok());
    base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  }
  void TearDown() override {
    // The test for null matters when SetUp stopped before the server was made. Shutting down here
    // ends the server before the database and services go away.
    if (server) server->Shutdown();
  }

  tests::HTTPReply send(const std::string& token, const std::string& method, const std::string& route,
                        const std::string& body = "", std::map<std::string, std::string> headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    return tests::HTTPCall(method, base + route, body, headers);
  }
  // The id of what a POST made.
  std::string made(const std::string& token, const std::string& route, const std::string& body) {
    tests::HTTPReply r = send(token, "POST", route, body);
    EXPECT_EQ(r.status, 201) << route << " " << r.body;
    // Returns "0" after a failure, so that callers can still build their next path or body; the
    // failure itself is already recorded above.
    return r.status == 201 ? std::to_string(json::parse(r.body)["id"].get<std::uint64_t>()) : "0";
  }
  // The host list as the repository reads it now, in the answer's form.
  std::string storedHosts() {
    // Reads past the kept list on purpose, since a fresh reading is what shows up a stale answer.
    // RecordsJSON puts it in the same form, so the two can be compared as text.
    auto hosts = repos::NewProxyHostRepository(db)->FindAll();
    EXPECT_TRUE(hosts.ok());
    return hosts.ok() ? controllers::RecordsJSON(*hosts) : "";
  }

  std::unique_ptr<Server> server;
  std::string base;
};

// The host list is kept between changes: after any committed change of what it shows, by the
// API or beside it, in a transaction or not, the list as stored is answered, plain and
// compressed alike: at once to whoever sent the change, to others once it is made again.
TEST_F(ServedAppTest, KeptHostListFollowsEveryCommittedChange) {
  const std::string admin = login("admin");
  auto listIsStored = [&](const std::string& after, bool byReader) {
    // A change made beside the API, or by someone else, may be seen late, so the list is asked for
    // up to 200 times with 25 ms between, about five seconds. After the reader's own change there
    // is no such grace: the first answer has to match.
    if (!byReader) {
      for (int i = 0; i < 200 && send(admin, "GET", "/hosts").body != storedHosts(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    tests::HTTPReply plain = send(admin, "GET", "/hosts");
    ASSERT_EQ(plain.status, 200) << after;
    EXPECT_EQ(plain.body, storedHosts()) << after;
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size())) << after;
    tests::HTTPReply packed = send(admin, "GET", "/hosts", "", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(packed.status, 200) << after;
    // A list shorter than compressMinBytes goes out as it is, even to a client that accepts gzip;
    // the longer ones must unpack to exactly the plain text.
    if (plain.body.size() >= app->Options().compressMinBytes) {
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << after;
      EXPECT_EQ(Gunzip(packed.body), plain.body) << after;
    } else {
      EXPECT_EQ(packed.body, plain.body) << after;
    }
    // Expected in both cases, because a cache in between must not hand a packed answer to a client
    // that did not ask for one.
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << after;
  };
  listIsStored("nothing stored", true);

  // The host refers to this site and to the profile below. Renaming either changes what the list
  // shows although the host itself is not written.
  const std::string berlin = made(admin, "/sites", R"({"name":"Berlin"})");
  const std::string profile = made(admin, "/security-profiles", R"({"name":"strict"})");
  // Left without its closing brace, so that each change can add members of its own before closing
  // it.
  const std::string host = R"({"hostname":"a.example.org","target_address":"10.0.0.1","target_port":80,)"
                           R"("all_sites":false,"site_ids":[)" +
                           berlin + R"(],"security_profile_id":)" + profile;
  // Filled by the first change and read by later ones through the captured reference, so the order
  // of the rows matters.
  std::string id;
  const struct {
    const char* change;
    bool byReader;  // sent through the API by the reader itself
    std::function<void()> write;
  } changes[] = {
      {"a host created", true, [&] { id = made(admin, "/hosts", host + "}"); }},
      {"a second host, listed first", true,
       [&] { made(admin, "/hosts", R"({"hostname":"0.example.org","target_address":"10.0.0.2","target_port":80})"); }},
      {"the host changed", true,
       [&] { EXPECT_EQ(send(admin, "PUT", "/hosts/" + id, host + R"(,"target_port":8080})").status, 200); }},
      {"its site renamed", true,
       [&] { EXPECT_EQ(send(admin, "PUT", "/sites/" + berlin, R"({"name":"Berlin-Mitte"})").status, 200); }},
      {"its security profile renamed", true,
       [&] { EXPECT_EQ(send(admin, "PUT", "/security-profiles/" + profile, R"({"name":"stricter"})").status, 200); }},
      {"an override stored beside the services", false,
       [&] {
         // Plain SQL, so no service or controller hears of the change; it can be noticed through
         // the database alone.
         EXPECT_OK(db.Exec("INSERT INTO proxy_host_overrides (host_id, site_id, ipv4) VALUES (" + id + ", " + berlin +
                           ", '192.0.2.44')"));
       }},
      {"the host changed in a transaction", false,
       [&] {
         // The same in a transaction, where the list may change only with the commit.
         EXPECT_OK(db.Transaction([&] {
           return db.Exec("UPDATE proxy_hosts SET target_port = 9090 WHERE id = " + id);
         }));
       }},
      {"the host changed by another process, as the command line does", false,
       [&] {
         // A second Database on the same file stands in for the other process: its commits do not
         // pass through db, the object the application was given.
         storage::Database other = storage::testing::OpenMigrated(dir.file("vyr.db"));
         auto hosts = repos::NewProxyHostRepository(other);
         auto h = hosts->FindByID(std::stoull(id));
         ASSERT_OK(h);
         h->TargetPort = 7070;
         auto overrides = h->Overrides;
         EXPECT_OK(hosts->Update(*h, h->Sites, overrides));
       }},
      {"the host deleted", true, [&] { EXPECT_EQ(send(admin, "DELETE", "/hosts/" + id).status, 204); }},
  };
  for (const auto& c : changes) {
    c.write();
    listIsStored(c.change, c.byReader);
  }
  // The second host was not deleted, so the last comparison was not merely one empty list against
  // another.
  EXPECT_NE(storedHosts(), "[]") << "a host is left to list";

  // The kept list answers only who may read hosts.
  addUser("nobody", {"empty"});
  EXPECT_EQ(send(login("nobody"), "GET", "/hosts").status, 403);
  EXPECT_EQ(send("", "GET", "/hosts").status, 401);
}

// A host whose creation has been answered is in every list asked for afterwards, while other
// callers keep asking for (and making) the list meanwhile.
TEST_F(ServedAppTest, KeptHostListHoldsEveryAnsweredWriteUnderConcurrentReads) {
  const std::string admin = login("admin");
  made(admin, "/sites", R"({"name":"Berlin"})");
  std::atomic<bool> writing{true};
  std::atomic<int> failedReads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // Keeps lists in the making while hosts are added, so that a list begun before a commit may
      // be finished after it. Such a list must not be what the writer gets.
      while (writing) {
        // Counted here and checked after the threads have ended, so that one failed read does not
        // stop the load on the server.
        if (send(admin, "GET", "/hosts", "", {{"Accept-Encoding", "gzip"}}).status != 200) ++failedReads;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const std::string name = "h" + std::to_string(i) + ".example.org";
    made(admin, "/hosts", R"({"hostname":")" + name + R"(","target_address":"10.0.0.1","target_port":80})");
    // Asked for at once, without waiting, because the promise to whoever sent the change holds
    // from the next request on.
    tests::HTTPReply list = send(admin, "GET", "/hosts");
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"" + name + "\""), std::string::npos) << name << " missing after its creation";
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failedReads, 0);
  // With the writing over, the answer must equal the stored list as a whole and not just contain
  // the last name.
  EXPECT_EQ(send(admin, "GET", "/hosts").body, storedHosts());
}

TEST_F(AppTest, SignInBeyondThePasswordPoolIs429WithRetryAfter) {
  // One request thread, one password worker and no queue: the first sign-in takes the only place
  // there is, so the second has to be refused.
  ServerOptions o = app->Options();
  o.threads = 1;
  o.passwordWorkers = 1;
  o.passwordQueue = 0;
  Server server(app->AsHandler(), o);
  const int port = tests::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1", static_cast<std::uint16_t>(port)).ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  const std::string body = R"({"username":"admin","password":"admin-password"})";
  const std::map<std::string, std::string> asJSON{{"Content-Type", "application/json"}};

  // Held before the first request is sent, since otherwise that sign-in could finish before the
  // second one arrives.
  hasher.hold();
  tests::HTTPReply first;
  // Runs on a thread of its own because the call does not return before release. The loop below
  // waits until the hasher really has it; a second sign-in sent sooner might take the place
  // itself.
  std::thread signingIn([&] { first = tests::HTTPCall("POST", base + "/auth/login", body, asJSON); });
  while (hasher.checking() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  tests::HTTPReply refused = tests::HTTPCall("POST", base + "/auth/login", body, asJSON);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(json::parse(refused.body)["message"]["params"]["status"], 429) << refused.body;
  // With a single request thread, an answer here shows that the waiting sign-in does not occupy
  // it.
  EXPECT_EQ(tests::HTTPCall("GET", base + "/health").status, 200);
  // Still one: the refused sign-in was turned away before its password reached the hasher.
  EXPECT_EQ(hasher.checking(), 1);

  hasher.release();
  // The thread writes first, so it has to be joined before first is read.
  signingIn.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("\"token\""), std::string::npos);
  server.Shutdown();
}

// The second field is named in lower case, so both are found just when header names are matched
// regardless of case. Blanks and quotes around values go, pairs without a name or an equals sign
// are dropped, and the order of the fields is kept.
TEST(RequestCookies, ReadsEveryPairOfEveryCookieField) {
  Request req;
  req.headers.emplace("Cookie", "a=1; b = two ;c=\"q\"");
  req.headers.emplace("cookie", "empty=;=nameless;novalue;d=x=y");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "two"}, {"c", "q"}, {"empty", ""}, {"d", "x=y"}};
  EXPECT_EQ(RequestCookies(req), want);
}

}  // namespace
}  // namespace vyr::api
