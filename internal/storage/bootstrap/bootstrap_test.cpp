/*
 * Checks start-up preparation against real SQLite databases, either a file in a temporary
 * directory taken through OpenAndPrepare or an in-memory one where EnsureRoles and Seed are called
 * singly. Results are read back through the repositories and through plain SQL counts, so both the
 * stored rows and what callers see of them are covered. Where the steps are called singly,
 * EnsureRoles has to run before Seed, because the first administrator needs the admin role. Each
 * test builds its own database and shares no state with the others. Expected counts and texts are
 * written out here, so a change to the built-in data has to be repeated in this file.
 */
#include "internal/storage/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <sstream>

#include "internal/crypto/password.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::storage::bootstrap {
namespace {

namespace domain = core::domain;

// The table name is pasted into the SQL as a quoted identifier, so pass only literal names. The
// result is dereferenced unchecked: the query must succeed.
std::int64_t Count(const Database& db, const std::string& table) {
  return *ScalarInt(db, "SELECT count(*) FROM \"" + table + "\"");
}

// Dereferences the lookup directly, so the role must exist; PermissionCodes below is the variant
// that tolerates a missing one.
std::size_t RolePermissions(const Database& db, const std::string& role) {
  return repositories::NewRoleRepository(db)->FindByName(role)->Permissions.size();
}

TEST(Bootstrap, FirstStartSeedsEverythingAndPrintsTheBannerOnce) {
  testing::TempDir dir;
  std::string path = dir.file("vyr.db");
  EXPECT_TRUE(IsFreshInstall(path));
  std::ostringstream out;
  logging::Logger quiet(logging::Level::Error, [](std::string_view) {});
  // The empty password selects the generated one, which is what makes the banner appear on `out`.
  auto db = OpenAndPrepare(path, "", quiet, out);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_FALSE(IsFreshInstall(path));
  EXPECT_TRUE(std::filesystem::exists(dir.file("version.json")));

  // 26 record tables (the transactions opened on proxy nodes among them), 3 join tables and
  // update_migrations.
  EXPECT_EQ(*ScalarInt(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"),
            30);
  // A fresh install records every registered migration as a baseline without running it.
  EXPECT_EQ(Count(*db, "update_migrations"), 1);
  EXPECT_EQ(*ScalarInt(*db, "SELECT count(*) FROM update_migrations WHERE baseline = 0"), 0);
  EXPECT_EQ(Count(*db, "permissions"), 27);
  EXPECT_EQ(Count(*db, "roles"), 4);
  EXPECT_EQ(RolePermissions(*db, "admin"), 27u);
  // The 11 reading permissions plus write access to hosts, pools, certs and sync: 11 + 4 = 15.
  EXPECT_EQ(RolePermissions(*db, "manager"), 15u);
  EXPECT_EQ(RolePermissions(*db, "viewer"), 11u);
  EXPECT_EQ(RolePermissions(*db, "system"), 11u);
  EXPECT_EQ(Count(*db, "ip_groups"), 1);
  EXPECT_EQ(Count(*db, "error_profiles"), 1);
  EXPECT_EQ(Count(*db, "performance_profiles"), 4);
  EXPECT_EQ(Count(*db, "security_profiles"), 4);
  EXPECT_EQ(Count(*db, "users"), 2);

  auto users = repositories::NewUserRepository(*db);
  auto admin = users->FindByUsername("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->RoleNames(), std::vector<std::string>{"admin"});
  EXPECT_FALSE(admin->IsSystem);
  EXPECT_TRUE(admin->Active);
  EXPECT_EQ(admin->FirstName, "Administrator");
  auto system = users->FindByUsername("system");
  EXPECT_TRUE(system->IsSystem);
  EXPECT_EQ(system->RoleNames(), std::vector<std::string>{"system"});
  EXPECT_NE(system->Email, admin->Email);

  std::string banner = out.str();
  const std::string rule(56, '=');
  auto at = banner.find("  Password: ");
  ASSERT_NE(at, std::string::npos) << banner;
  // The label "  Password: " is 12 characters long, so the password starts at `at + 12`. Taking
  // exactly 16 characters also fixes its length: a longer or shorter one would make the comparison
  // of the whole banner fail.
  std::string password = banner.substr(at + 12, 16);
  EXPECT_EQ(banner, "\n" + rule + "\n  First start: administrator created\n  User:     admin\n  Password: " + password +
                        "\n  (Write it down — it will not be shown again.)\n" + rule + "\n\n");
  // Ties the printed password to the stored hash; a banner showing some other password would lock
  // the operator out.
  EXPECT_TRUE(crypto::VerifyPassword(admin->PasswordHash, password));

  auto group = repositories::NewIPGroupRepository(*db)->FindAll();
  EXPECT_EQ((*group)[0].Name, "Internal");
  EXPECT_EQ((*group)[0].CIDRList().size(), 4u);
  auto standard = repositories::NewErrorProfileRepository(*db)->FindStandard();
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->Name, "Standard");
  EXPECT_EQ(standard->Pages.size(), 9u);
  auto perf = repositories::NewProfileRepository(*db)->FindAll();
  EXPECT_EQ((*perf)[0].Name, "High load & API");
  EXPECT_EQ((*perf)[0].Reuse, "aggressive");
  auto sec = repositories::NewSecurityProfileRepository(*db)->FindAll();
  // Searched by name, so the profile's position does not matter. The flag stays false both when
  // the profile is missing and when one of its settings differs.
  bool dach = false;
  for (const auto& p : *sec)
    if (p.Name == "Strict WAF (DACH only)")
      dach = p.GeoBlockEnabled && p.GeoCountries == "DE, AT, CH" && p.GeoBlockMode == "allow";
  EXPECT_TRUE(dach);

  // A second start changes nothing and prints nothing.
  std::ostringstream again;
  // `db` is still open here, so two connection pools work on the same file during the second
  // start.
  auto db2 = OpenAndPrepare(path, "", quiet, again);
  ASSERT_TRUE(db2);
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(Count(*db2, "users"), 2);
  EXPECT_EQ(Count(*db2, "permissions"), 27);
  // One role link for each of the two users; a repeated start must not add duplicates.
  EXPECT_EQ(Count(*db2, "user_roles"), 2);
  EXPECT_EQ(Count(*db2, "role_permissions"), 27 + 15 + 11 + 11);
}

// A failed lookup comes back as a one-element list naming the role, so the caller's comparison
// fails with a readable message instead of dereferencing an error.
std::vector<std::string> PermissionCodes(const Database& db, const std::string& role) {
  auto found = repositories::NewRoleRepository(db)->FindByName(role);
  std::vector<std::string> codes;
  if (!found.ok()) return {"no role " + role};
  for (const auto& p : found->Permissions) codes.push_back(p.Code);
  return codes;
}

// Each built-in role lists its permissions in the order of its definition, also after its
// links were rewritten in another order.
TEST(Bootstrap, BuiltInRolesListTheirPermissionsInDefinitionOrder) {
  const std::vector<std::string> reads = {"sites:read", "nodes:read",  "hosts:read",    "pools:read",
                                          "sync:read",  "certs:read",  "ipgroups:read", "profiles:read",
                                          "audit:read", "backup:read", "settings:read"};
  // The four write permissions follow all the reads, so this order differs from that of `all`,
  // where hosts:write comes directly after hosts:read.
  std::vector<std::string> manager = reads;
  for (const char* code : {"hosts:write", "pools:write", "certs:write", "sync:write"}) manager.emplace_back(code);
  const std::vector<std::string> all = {
      "sites:read",     "sites:write",   "nodes:read",     "nodes:write", "hosts:read",     "hosts:write",
      "pools:read",     "pools:write",   "sync:read",      "sync:write",  "users:read",     "users:write",
      "roles:read",     "roles:write",   "apikeys:manage", "certs:read",  "certs:write",    "ipgroups:read",
      "ipgroups:write", "profiles:read", "profiles:write", "audit:read",  "audit:rollback", "backup:read",
      "backup:write",   "settings:read", "settings:write"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"admin", all}, {"manager", manager}, {"viewer", reads}, {"system", reads}};

  Database db = testing::OpenMigrated(":memory:");
  ASSERT_OK(EnsureRoles(db));
  for (const auto& [role, codes] : cases) EXPECT_EQ(PermissionCodes(db, role), codes) << role;

  auto roles = repositories::NewRoleRepository(db);
  for (const auto& [role, codes] : cases) {
    auto r = roles->FindByName(role);
    ASSERT_TRUE(r.ok()) << role;
    // The same set in another order: an EnsureRoles that compared only membership would find
    // nothing to do and leave the order wrong.
    std::vector<domain::Permission> reversed(r->Permissions.rbegin(), r->Permissions.rend());
    ASSERT_OK(roles->SetPermissions(*r, reversed));
    // Confirms that the reversed order was really stored; without this the final check could pass
    // although nothing had been disturbed.
    ASSERT_EQ(PermissionCodes(db, role), std::vector<std::string>(codes.rbegin(), codes.rend())) << role;
  }
  ASSERT_OK(EnsureRoles(db));
  for (const auto& [role, codes] : cases) EXPECT_EQ(PermissionCodes(db, role), codes) << role << " after a restart";
}

TEST(Bootstrap, RolesAreResetAndDefaultsComeBackWhenTheirTableIsEmpty) {
  Database db = testing::OpenMigrated(":memory:");
  std::ostringstream out;
  ASSERT_OK(EnsureRoles(db));
  // A configured password is already known to the operator, so no banner may be printed.
  ASSERT_OK(Seed(db, "configured-password", out));
  EXPECT_EQ(out.str(), "");
  auto admin = repositories::NewUserRepository(db)->FindByUsername("admin");
  EXPECT_TRUE(crypto::VerifyPassword(admin->PasswordHash, "configured-password"));

  auto roles = repositories::NewRoleRepository(db);
  auto manager = roles->FindByName("manager");
  // The permission exists already, but manager does not hold it, so adding it takes the role from
  // 15 to 16 and gives EnsureRoles something to remove.
  auto extra = roles->EnsurePermission("users:write", "x");
  manager->Permissions.push_back(*extra);
  ASSERT_OK(roles->SetPermissions(*manager, manager->Permissions));
  EXPECT_EQ(RolePermissions(db, "manager"), 16u);
  ASSERT_OK(EnsureRoles(db));
  EXPECT_EQ(RolePermissions(db, "manager"), 15u);

  // Defaults return only to an empty table. With one of four profiles deleted, Seed leaves the
  // other three alone, so an operator's deletion survives a restart; after all are deleted, the
  // four come back.
  ASSERT_OK(db.Exec("DELETE FROM performance_profiles WHERE name = 'Standard'"));
  // The empty password generates nothing here, since users exist already; `out` therefore stays
  // empty to the end.
  ASSERT_OK(Seed(db, "", out));
  EXPECT_EQ(Count(db, "performance_profiles"), 3);
  ASSERT_OK(db.Exec("DELETE FROM performance_profiles"));
  ASSERT_OK(Seed(db, "", out));
  EXPECT_EQ(Count(db, "performance_profiles"), 4);
  EXPECT_EQ(out.str(), "");
}

TEST(Bootstrap, AFailingSeedLeavesNothingBehind) {
  Database db = testing::OpenMigrated(":memory:");
  ASSERT_OK(EnsureRoles(db));
  // The links go first because foreign keys are enforced on every connection and role_permissions
  // refers to the role.
  ASSERT_OK(
      db.Exec("DELETE FROM role_permissions WHERE role_id = (SELECT id FROM roles WHERE name = 'admin'); "
              "DELETE FROM roles WHERE name = 'admin'"));
  std::ostringstream out;
  auto err = Seed(db, "", out);
  EXPECT_EQ(err.text(), "admin-rolle: not found");
  // No users and no default rows may remain, since Seed does all its work in one transaction. The
  // banner is held back until after the commit, so a failed seed must not announce a password
  // either.
  EXPECT_EQ(Count(db, "users"), 0);
  EXPECT_EQ(Count(db, "ip_groups"), 0);
  EXPECT_EQ(out.str(), "");
}

TEST(Bootstrap, VersionFileSitsBesideTheDatabase) {
  EXPECT_EQ(VersionFilePath("/srv/v/data/vyr.db"), "/srv/v/data/version.json");
  // For a file directly under the root the directory is "/", which must neither be dropped nor
  // doubled.
  EXPECT_EQ(VersionFilePath("/vyr.db"), "/version.json");
  EXPECT_EQ(VersionFilePath(":memory:"), "version.json");
  EXPECT_EQ(VersionFilePath("vyr.db"), "version.json");
  EXPECT_FALSE(IsFreshInstall(":memory:"));
}

}  // namespace
}  // namespace vyr::storage::bootstrap

namespace vyr::storage::bootstrap {
namespace {

TEST(Bootstrap, SealedSecretsAreFoundWhereverTheyAre) {
  testing::TempDir dir;
  std::ostringstream out;
  logging::Logger quiet(logging::Level::Error, [](std::string_view) {});
  auto db = OpenAndPrepare(dir.file("vyr.db"), "initial-password-1", quiet, out);
  ASSERT_TRUE(db) << db.error().text();
  // A seeded database holds hashes but nothing sealed.
  EXPECT_FALSE(*HoldsSealedSecrets(*db));
  // An empty JSON list is a stored value without any secret in it, so it must not count as sealed.
  ASSERT_OK(db->Exec("UPDATE ip_groups SET basic_auth_users = '[]'"));
  EXPECT_FALSE(*HoldsSealedSecrets(*db));
  // The text is written by plain SQL, not sealed with a key: HoldsSealedSecrets takes no key and
  // judges only whether a value is present.
  ASSERT_OK(db->Exec("UPDATE users SET totp_secret = 'c2VhbGVk' WHERE username = 'admin'"));
  EXPECT_TRUE(*HoldsSealedSecrets(*db));
}

// Every column of the ACME account that holds the authority's data or keys is sealed, the
// registration included: a database holding only one of them still needs its master key.
TEST(Bootstrap, EachSealedAccountColumnAloneNeedsTheMasterKey) {
  for (const char* column : {"eab_hmac", "registration_json", "account_key_pem"}) {
    // A new database for each column, so that a value left by the previous round cannot make this
    // one pass.
    testing::TempDir dir;
    std::ostringstream out;
    logging::Logger quiet(logging::Level::Error, [](std::string_view) {});
    auto db = OpenAndPrepare(dir.file("vyr.db"), "initial-password-1", quiet, out);
    ASSERT_TRUE(db) << db.error().text();
    // Exec takes no parameters and a column name could not be bound anyway, so the name is joined
    // into the text. The row sets just one of the three columns, which shows that each is looked
    // at by itself.
    ASSERT_OK(db->Exec(std::string("INSERT INTO acme_accounts (name, directory_url, ") + column +
                       ") VALUES ('ca', 'https://ca.example/dir', 'c2VhbGVk')"));
    EXPECT_TRUE(*HoldsSealedSecrets(*db)) << column;
  }
}

}  // namespace
}  // namespace vyr::storage::bootstrap
