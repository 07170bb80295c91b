/*
 * Runs the repositories for identity, audit, events, settings and catalog records against a
 * freshly migrated database, so the real SQL and constraints are what is checked. The Identity
 * fixture gives one database handle to its four repositories, which is why a write through one
 * shows in a read through another. Its helpers store roles before the users linked to them and
 * return the records with the ids filled in on creation. The remaining tests open their own
 * database, on file where several threads use it. Expected ids rest on each test starting with
 * empty tables.
 */
#include "internal/storage/repositories/identity.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <thread>

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::storage::repositories {
namespace {

using namespace std::chrono;
using domain::APIKey;
using domain::AuditEntry;
using domain::Event;
using domain::Role;
using domain::User;

class Identity : public ::testing::Test {
 protected:
  // Declared before the repositories because members are initialized in this order and each of
  // them is built from it. GoogleTest makes a new fixture per test, so no rows carry over.
  Database db = testing::OpenMigrated(":memory:");
  std::shared_ptr<UserRepository> users = NewUserRepository(db);
  std::shared_ptr<RoleRepository> roles = NewRoleRepository(db);
  std::shared_ptr<APIKeyRepository> keys = NewAPIKeyRepository(db);
  std::shared_ptr<RecoveryCodeRepository> codes = NewRecoveryCodeRepository(db);

  // Each permission is looked up by its code or created first, so roles naming the same code share
  // one permission row. The role has to be stored before MakeUser can link to it.
  Role MakeRole(std::string name, std::vector<std::string> perms) {
    Role r;
    r.Name = std::move(name);
    for (auto& p : perms) r.Permissions.push_back(*roles->EnsurePermission(p, "d " + p));
    EXPECT_OK(roles->Create(r));
    return r;
  }
  // The roles must already be stored; an empty list makes a user without permissions. Active is
  // left at its default, so a test that depends on it sets it.
  User MakeUser(std::string name, std::vector<Role> rs) {
    User u;
    u.Username = std::move(name);
    u.PasswordHash = "h";
    u.Roles = std::move(rs);
    EXPECT_OK(users->Create(u));
    return u;
  }
};

// The user list is kept between reads: every committed change of what it is read from shows
// in the very next read, and a transaction reads its own changes before they are committed.
TEST_F(Identity, TheUserListFollowsEveryChange) {
  auto viewer = MakeRole("viewer", {"hosts:read"});
  auto u = MakeUser("ann", {viewer});
  // Reads the list anew on each call and returns a copy of its single user, so a check cannot pass
  // on an object held from before the change.
  auto only = [&] {
    auto all = users->FindAll();
    EXPECT_OK(all.error());
    EXPECT_EQ(all->size(), 1u);
    return all->at(0);
  };
  EXPECT_TRUE(only().HasPermission("hosts:read"));
  EXPECT_TRUE(only().HasPermission("hosts:read"));  // from what was kept

  // Set both ways, because after a single update a stale list could still agree with the starting
  // value.
  u.Active = true;
  ASSERT_OK(users->Update(u));
  EXPECT_TRUE(only().Active);
  u.Active = false;
  ASSERT_OK(users->Update(u));
  EXPECT_FALSE(only().Active);

  // SetRoles replaces the links: viewer is gone afterwards, not joined by admin.
  auto admin = MakeRole("admin", {"users:write"});
  ASSERT_OK(users->SetRoles(u, {admin}));
  EXPECT_EQ(only().RoleNames(), std::vector<std::string>{"admin"});

  // Only the role changes here and no user is written, so the kept list has to depend on the role
  // tables too.
  ASSERT_OK(roles->SetPermissions(admin, {*roles->EnsurePermission("sites:read", "d")}));
  EXPECT_FALSE(only().HasPermission("users:write"));
  EXPECT_TRUE(only().HasPermission("sites:read"));

  // Plain SQL goes past the repositories: the list must notice a change in the database itself,
  // not just calls to its own methods.
  ASSERT_OK(db.Exec("UPDATE \"permissions\" SET \"description\" = 'changed' WHERE \"code\" = 'sites:read'"));
  EXPECT_EQ(only().Roles.at(0).Permissions.at(0).Description, "changed");

  // The error returned after the update rolls it back. The read inside must see Ann, yet must not
  // be kept, or the read after the rollback would still show it. The conditional turns the outcome
  // round: ASSERT_OK passes only if the transaction failed.
  ASSERT_OK(db.Transaction([&]() -> errs::Error {
                VYR_TRY(db.Exec("UPDATE \"users\" SET \"first_name\" = 'Ann'"));
                EXPECT_EQ(only().FirstName, "Ann");
                return errs::New("rolled back");
              }).ok()
                ? errs::New("the transaction should fail")
                : errs::Error());
  EXPECT_EQ(only().FirstName, "");
}

TEST_F(Identity, UsersLoadRolesWithPermissions) {
  auto viewer = MakeRole("viewer", {"hosts:read", "sites:read"});
  auto u = MakeUser("ann", {viewer});
  auto found = users->FindByUsername("ann");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Roles.size(), 1u);
  EXPECT_TRUE(found->HasPermission("sites:read"));
  // Usernames are matched by exact case, so Ann does not find ann.
  EXPECT_TRUE(errs::Is(users->FindByUsername("Ann").error(), ErrNotFound()));
  EXPECT_EQ(*users->Count(), 1);
  auto admin = MakeRole("admin", {"users:write"});
  ASSERT_OK(users->SetRoles(u, {admin}));
  EXPECT_EQ(users->FindByID(u.ID)->RoleNames(), std::vector<std::string>{"admin"});
}

// A step is claimed once and only upwards; a save of the user as read before a claim keeps it.
TEST_F(Identity, TOTPStepsAreClaimedOnceAndNeverLowered) {
  User u = MakeUser("tia", {});
  User other = MakeUser("tom", {});
  // The order of the rows matters, as each claim meets the step left by those before it. For the
  // first user 100 is taken, then 100 again and 99 are refused, and 101 is taken; the second
  // user's 100 succeeds because steps are kept per user.
  struct Claim {
    std::uint64_t user;
    std::int64_t step;
    bool claimed;
  } claims[] = {
      {u.ID, 100, true}, {u.ID, 100, false}, {u.ID, 99, false}, {other.ID, 100, true}, {u.ID, 101, true},
  };
  for (const auto& c : claims) EXPECT_EQ(*users->ClaimTOTPStep(c.user, c.step), c.claimed) << c.user << "/" << c.step;
  u.FirstName = "Tia";  // still holds the step it was read with
  // Update must leave the stored step alone: u was filled before the claims, and writing its older
  // step back would let 101 be claimed a second time.
  ASSERT_OK(users->Update(u));
  EXPECT_EQ(users->FindByID(u.ID)->TOTPLastStep, 101);
  EXPECT_FALSE(*users->ClaimTOTPStep(u.ID, 101));
  EXPECT_FALSE(*users->ClaimTOTPStep(999, 500));  // no such user: nothing opens
}

// The code identifies a permission. A second call returns the existing row and ignores the new
// description, so wording already stored is not overwritten.
TEST_F(Identity, EnsurePermissionKeepsTheStoredDescription) {
  auto first = roles->EnsurePermission("hosts:read", "old");
  auto again = roles->EnsurePermission("hosts:read", "new");
  EXPECT_EQ(first->ID, again->ID);
  EXPECT_EQ(again->Description, "old");
}

TEST_F(Identity, DeletingAUserTakesLinksKeysAndCodesAlong) {
  auto u = MakeUser("bob", {MakeRole("viewer", {"hosts:read"})});
  APIKey k;
  k.Name = "ci";
  k.KeyHash = "abc";
  k.UserID = u.ID;
  ASSERT_OK(keys->Create(k));
  // Scope was not set above: Create fills in the default and writes it back to the caller's
  // record.
  EXPECT_EQ(k.Scope, "readwrite");
  ASSERT_OK(codes->Create(u.ID, {"h1", "h2"}));
  EXPECT_EQ(*codes->CountPending(u.ID), 2);
  ASSERT_OK(users->Delete(u.ID));
  // Whole tables are counted, which works because bob is the only user with rows in them.
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM user_roles"), 0);
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM api_keys"), 0);
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM recovery_codes"), 0);
  // Deleting an id that is gone reports not found instead of passing silently.
  EXPECT_TRUE(errs::Is(users->Delete(u.ID), ErrNotFound()));
}

TEST_F(Identity, ActiveKeysOnly) {
  auto u = MakeUser("carl", {MakeRole("viewer", {"hosts:read"})});
  // The hash doubles as the name. A missing expiry means the key does not run out.
  auto add = [&](std::string hash, std::optional<domain::Time> expires, bool revoked) {
    APIKey k;
    k.Name = hash;
    k.KeyHash = hash;
    k.UserID = u.ID;
    k.ExpiresAt = expires;
    EXPECT_OK(keys->Create(k));
    if (revoked) {
      EXPECT_OK(keys->Revoke(k.ID));
    }
    return k;
  };
  add("live", std::nullopt, false);
  add("future", system_clock::now() + hours(1), false);
  // Already past when it is stored, so the result does not depend on how fast the test runs; the
  // future key has an hour to spare.
  add("expired", system_clock::now() - seconds(1), false);
  add("revoked", std::nullopt, true);
  auto live = keys->FindActiveByHash("live");
  ASSERT_TRUE(live);
  // The key brings its owner along with roles and permissions, so a permission can be checked
  // without a second lookup.
  ASSERT_TRUE(live->User.has_value());
  EXPECT_TRUE(live->User->HasPermission("hosts:read"));
  EXPECT_TRUE(keys->FindActiveByHash("future"));
  EXPECT_TRUE(errs::Is(keys->FindActiveByHash("expired").error(), ErrNotFound()));
  EXPECT_TRUE(errs::Is(keys->FindActiveByHash("revoked").error(), ErrNotFound()));
  // An unknown id is an error for Revoke but not for TouchLastUsed, which accepts having nothing
  // to update.
  EXPECT_TRUE(errs::Is(keys->Revoke(999), ErrNotFound()));
  EXPECT_OK(keys->TouchLastUsed(999));
  ASSERT_OK(keys->TouchLastUsed(live->ID));
  EXPECT_TRUE(keys->FindByID(live->ID)->LastUsedAt.has_value());
}

TEST_F(Identity, RecoveryCodes) {
  auto u = MakeUser("dora", {});
  ASSERT_OK(codes->Create(u.ID, {"a", "b"}));
  auto c = codes->FindPending(u.ID, "a");
  ASSERT_TRUE(c);
  // The caller sets the time of use on the record, and Invalidate stores it. From then on the code
  // no longer counts as pending, while the user's other code stays usable.
  c->UsedAt = system_clock::now();
  ASSERT_OK(codes->Invalidate(*c));
  EXPECT_TRUE(errs::Is(codes->FindPending(u.ID, "a").error(), ErrNotFound()));
  EXPECT_EQ(*codes->CountPending(u.ID), 1);
  ASSERT_OK(codes->DeleteForUser(u.ID));
  EXPECT_EQ(*codes->CountPending(u.ID), 0);
}

TEST_F(Identity, AuditNewestFirstFilteredAndLimited) {
  auto audit = NewAuditRepository(db);
  // 210 entries are more than the 200 returned when no limit is given. Odd i gives proxy_host, and
  // of those i = 1, 5, 9 and so on get entity id 3, which makes 53 matches for a limit of 5.
  for (int i = 0; i < 210; ++i) {
    AuditEntry e;
    e.Action = "update";
    e.Entity = i % 2 ? "proxy_host" : "site";
    e.EntityID = i % 4 == 1 ? 3 : 4;
    ASSERT_OK(audit->Create(e));
  }
  // An empty entity and an id of 0 mean no filter, and a limit of 0 means the default of 200.
  EXPECT_EQ(audit->FindAll("", 0, 0)->size(), 200u);
  auto five = audit->FindAll("proxy_host", 3, 5);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_GT((*five)[0].ID, (*five)[1].ID);
  for (const auto& e : *five) EXPECT_EQ(e.EntityID, 3u);
}

TEST_F(Identity, EventsUnalertedInBatchesAndCounts) {
  auto events = NewEventRepository(db);
  // Every third event, starting with i = 0, is cert_expiry: 40 of the 120, leaving 80 for
  // site_down.
  for (int i = 0; i < 120; ++i) {
    Event e;
    e.Type = i % 3 ? "site_down" : "cert_expiry";
    e.Message = "{}";
    e.SiteID = 1;
    ASSERT_OK(events->Create(e));
  }
  // Oldest first and at most 50 at a time. Marking ids 1 to 50 as alerted is what moves the next
  // batch on to 51.
  auto first = events->Unalerted();
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ((*first)[0].ID, 1u);
  for (const auto& e : *first) ASSERT_OK(events->Alerted(e.ID));
  EXPECT_EQ((*events->Unalerted())[0].ID, 51u);
  EXPECT_EQ(events->FindAll("", 0, false, 0)->size(), 120u);
  EXPECT_EQ(events->FindAll("cert_expiry", 1, false, 0)->size(), 40u);
  // Confirming twice is accepted and counts once, so 119 of 120 stay unconfirmed.
  ASSERT_OK(events->Confirm(1));
  ASSERT_OK(events->Confirm(1));
  EXPECT_EQ(events->FindAll("", 0, true, 0)->size(), 119u);
  EXPECT_TRUE(errs::Is(events->Confirm(999), ErrNotFound()));
  EXPECT_EQ(*events->CountPerType(), (std::map<std::string, std::int64_t>{{"cert_expiry", 40}, {"site_down", 80}}));
}

TEST(Settings, FirstFetchCreatesDefaultsOnceEvenWhenConcurrent) {
  // Declared before the database so that the directory outlives everything that works in it.
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  auto alerts = NewAlertRepository(db);
  auto backups = NewBackupRepository(db);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // All threads may find the row missing at once; the ones that lose the race to create it
      // must still get the settings, not an error.
      if (!alerts->Fetch()) ++failures;
      if (!backups->Fetch()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto a = alerts->Fetch();
  EXPECT_EQ(a->ID, 1u);
  EXPECT_EQ(a->SMTPPort, 587);
  EXPECT_EQ(a->LanguageOrDefault(), "en");
  auto b = backups->Fetch();
  EXPECT_EQ(b->IntervalHours, 24);
  EXPECT_EQ(b->Retention, 14);
  EXPECT_EQ(b->Target, "path");
  b->Retention = 3;
  ASSERT_OK(backups->Save(*b));
  EXPECT_EQ(backups->Fetch()->Retention, 3);
  // Five fetches in total, four of them concurrent, left a single row.
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM alert_settings"), 1);
}

TEST(Catalog, IPGroupHostCountMatchesWholeIDsOnly) {
  Database db = testing::OpenMigrated(":memory:");
  auto groups = NewIPGroupRepository(db);
  std::vector<domain::IPGroup> made;
  // Seventy groups, so that 7, 17 and 70 all exist and a match on part of a number would show as a
  // wrong count.
  for (int i = 1; i <= 70; ++i) {
    domain::IPGroup g;
    g.Name = "g" + std::to_string(i);
    g.CIDRs = "[]";
    ASSERT_OK(groups->Create(g));
    EXPECT_EQ(g.AuthMode, "ip_only");
    EXPECT_EQ(g.BasicAuthUsers, "[]");
  }
  auto addHost = [&](std::string name, std::optional<std::uint64_t> direct, std::vector<domain::PathRule> rules) {
    domain::ProxyHost h;
    h.Hostname = std::move(name);
    h.IPGroupID = direct;
    h.SetPathList(rules);
    ASSERT_OK(Insert(db, h));
  };
  // Group 7 is named by a and b through path rules, whatever their action, and by c both directly
  // and in a rule, which counts once: 3 hosts. Host d names 70, which must not count for 7.
  addHost("a", std::nullopt, {{.Match = "prefix", .Path = "/", .Action = "restrict", .IPGroupID = 7}});
  addHost("b", std::nullopt,
          {{.Match = "prefix", .Path = "/", .Action = "redirect", .IPGroupID = 7, .Location = "/x"}});
  addHost("c", 7, {{.Match = "prefix", .Path = "/", .Action = "restrict", .IPGroupID = 7}});
  addHost("d", std::nullopt, {{.Match = "prefix", .Path = "/", .Action = "restrict", .IPGroupID = 70}});
  EXPECT_EQ(*groups->CountHosts(7), 3);
  EXPECT_EQ(*groups->CountHosts(70), 1);
  EXPECT_EQ(*groups->CountHosts(17), 0);
  EXPECT_FALSE(groups->Delete(7).ok());  // still named directly by host c
}

TEST(Catalog, ErrorProfilesStandardFirstWithPages) {
  Database db = testing::OpenMigrated(":memory:");
  auto profiles = NewErrorProfileRepository(db);
  // Created out of order on purpose: the standard profile z comes first despite its name, then a
  // and b by name. Each page text is its profile's own name, so pages loaded for the wrong profile
  // would show.
  for (auto [name, standard] : std::vector<std::pair<std::string, bool>>{{"b", false}, {"z", true}, {"a", false}}) {
    domain::ErrorProfile p;
    p.Name = name;
    p.Standard = standard;
    p.SetPages({{"timeout", name}});
    ASSERT_OK(profiles->Create(p));
  }
  auto all = profiles->FindAll();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "z");
  EXPECT_EQ((*all)[1].Name, "a");
  EXPECT_EQ((*all)[0].Pages.at("timeout"), "z");
  EXPECT_EQ(profiles->FindStandard()->Name, "z");
}

TEST(Catalog, CertificatesLoadTheirAccountAndCredential) {
  Database db = testing::OpenMigrated(":memory:");
  auto certs = NewCertificateRepository(db);
  auto accounts = NewACMEAccountRepository(db);
  domain::ACMEAccount acc;
  acc.Name = "le";
  acc.DirectoryURL = "https://acme";
  // Stored first, because the certificate refers to the id this fills in.
  ASSERT_OK(accounts->Create(acc));
  domain::Certificate c;
  c.Name = "web";
  c.Domains = "[]";
  c.Source = "acme";
  c.ACMEAccountID = acc.ID;
  ASSERT_OK(certs->Create(c));
  // Left unset above; Create writes the defaults back to the record.
  EXPECT_EQ(c.KeyType, "ec256");
  EXPECT_EQ(c.Challenge, "dns");
  EXPECT_EQ(c.Status, "pending");
  auto found = certs->FindByID(c.ID);
  ASSERT_TRUE(found->ACMEAccount.has_value());
  EXPECT_EQ(found->ACMEAccount->Name, "le");
  EXPECT_EQ(*accounts->CountCertificates(acc.ID), 1);
  EXPECT_FALSE(accounts->Delete(acc.ID).ok());  // still referenced
}

}  // namespace
}  // namespace vyr::storage::repositories
