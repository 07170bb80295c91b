// The loser of a check-then-write race: the uniqueness check passed, but another request
// stored the same name before this one's write. A trigger plays that other request, so the
// unique index refuses the write; the answer must be the same refusal the check gives.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>
#include <set>
#include <string>

#include "internal/core/domain/records.hpp"
#include "internal/core/errorpages/errorpages.hpp"
#include "internal/core/services/account_service.hpp"
#include "internal/core/services/ipgroup_service.hpp"
#include "internal/core/services/pool_service.hpp"
#include "internal/core/services/profile_services.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/core/services/user_service.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;
using testing::Refusal;

// Builds the services on the fixture's database, so a trigger made through db meets their writes.
// Members are initialized in the order they are declared, and the services are given references to
// the repositories and the hasher, so those have to stand above them.
struct UniqueClashTest : testing::PublishingFixture {
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  std::shared_ptr<repos::DNSNodeRepository> dns = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::UserRepository> users = repos::NewUserRepository(db);
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db);
  std::shared_ptr<repos::RecoveryCodeRepository> codes = repos::NewRecoveryCodeRepository(db);
  testing::PlainHasher hasher;

  SiteService siteService{*sites, *proxies, *dns, *hosts};
  PoolService poolService{*pools, *planner};
  IPGroupService groupService{*groups, testing::TestBox(), *planner};
  ProfileService profileService{*profiles};
  SecurityProfileService securityService{*securityProfiles, *hosts};
  ErrorProfileService errorService{*errorProfiles, *planner};
  ProxyHostService hostService{{*hosts, *pools, *sites, *certificates, *groups, *securityProfiles}, *planner};
  UserService userService{*users, *roles, hasher};
  AccountService accountService{*users, *codes, db, testing::TestBox(), hasher};

  // Makes the next write of `table` that `when` matches find `insert` stored just before it.
  void RaceOn(const std::string& table, const std::string& event, const std::string& when, const std::string& insert) {
    // There is one trigger named race at a time. Without the drop, the second call would fail
    // because the name is in use, and the trigger of an earlier case could fire in a later one.
    ASSERT_OK(db.Exec("DROP TRIGGER IF EXISTS race"));
    // A BEFORE trigger runs inside the statement that fires it: the service's own name check is
    // already over, and the unique index has not yet seen the row being written. The trigger's
    // insert may itself match `when`, but SQLite does not fire a trigger from within itself unless
    // recursive_triggers is switched on.
    ASSERT_OK(db.Exec("CREATE TRIGGER race BEFORE " + event + " ON " + table + " WHEN " + when + " BEGIN " + insert +
                      "; END"));
  }
};

// Only the name matters to the race; the single member makes up the rest of a pool that the
// service accepts.
PoolInput Pool(std::string name) {
  PoolInput in;
  in.Name = std::move(name);
  MemberInput member;
  member.Name = "web1";
  member.Address = "10.0.0.1";
  member.Port = 8080;
  in.Members.push_back(member);
  return in;
}

// As with Pool, the one network is there to get past the service's input checks.
IPGroupInput Group(std::string name) {
  IPGroupInput in;
  in.Name = std::move(name);
  in.CIDRs = {"10.0.0.0/8"};
  return in;
}

// The port decides which refusal is expected: with 0 a clash is answered by hostname_taken, with a
// port such as 8443 by hostname_taken_port, which names the port too.
ProxyHostInput Host(std::string name, std::int64_t port = 0) {
  ProxyHostInput in;
  in.Hostname = std::move(name);
  in.CustomPort = port;
  in.TargetAddress = "10.0.0.5";
  in.TargetPort = 8080;
  return in;
}

SecurityProfileInput Security(std::string name) {
  SecurityProfileInput in;
  in.Name = std::move(name);
  return in;
}

// The password has 20 characters, twice the least that UserService asks for, and the role list is
// empty, so only the user name or the address is left to be refused.
NewUser Person(std::string username, std::string email) {
  return NewUser{std::move(username), std::move(email), "long enough password", "", "", {}};
}

// Stores one record of each kind under a name starting with "first", so the rename cases have
// something to rename. Then each case sets its trigger, makes the service call and compares the
// refusal.
TEST_F(UniqueClashTest, TheRaceLoserGetsTheTakenRefusal) {
  const auto site = siteService.Create("home", "");
  ASSERT_TRUE(site.ok());
  const auto pool = poolService.Create(Pool("first-pool"));
  ASSERT_TRUE(pool.ok());
  const auto group = groupService.Create(Group("first-group"));
  ASSERT_TRUE(group.ok());
  const auto profile = profileService.Create(ProfileInput{"first-profile", "", {}});
  ASSERT_TRUE(profile.ok());
  const auto security = securityService.Create(Security("first-security"));
  ASSERT_TRUE(security.ok());
  const auto errorProfile = errorService.Create("first-pages", errorpages::Defaults(), std::nullopt);
  ASSERT_TRUE(errorProfile.ok());
  const auto host = hostService.Create(Host("first.example"));
  ASSERT_TRUE(host.ok());
  // This user serves two cases: the administrator's change of the address and the user's own.
  auto person = userService.CreateUser(Person("first", "first@example.test"));
  ASSERT_TRUE(person.ok()) << person.error().text();

  // Update takes the failover settings together with the name, so the rename has to bring some
  // along; they play no part in the clash.
  const SiteFailover failover{"active_active", 30, 300, std::nullopt};
  // One race: the parts of the trigger for RaceOn, the service call that has to lose, and the
  // refusal as text, with the key first and then the arguments as name=value.
  struct Case {
    std::string name;
    std::string table, event, when, insert;
    // Held as a function so that it runs after its trigger is set. Called while the list is being
    // built, it would store its name with no rival.
    std::function<errs::Error()> write;
    std::string refusal;
  };
  // Create cases fire on INSERT and rename cases on UPDATE, as a service answers the two in
  // separate methods. Hosts are unique by name and port together, so the rival copies custom_port
  // as well. In the e-mail cases the rival is named 'other', so that only the address clashes; in
  // the user name case it has an empty address, so that only the name does. Comparing OLD with NEW
  // keeps the trigger to a write that really changes the value.
  const std::vector<Case> cases = {
      {"site create", "sites", "INSERT", "NEW.name = 'raced'", "INSERT INTO sites (name) VALUES (NEW.name)",
       [&] { return siteService.Create("raced", "").error(); }, "errors.site.name_taken name=raced"},
      {"site rename", "sites", "UPDATE", "NEW.name = 'raced'", "INSERT INTO sites (name) VALUES (NEW.name)",
       [&] { return siteService.Update(site->ID, "raced", "", failover).error(); },
       "errors.site.name_taken name=raced"},
      {"pool create", "backend_pools", "INSERT", "NEW.name = 'raced'",
       "INSERT INTO backend_pools (name) VALUES (NEW.name)", [&] { return poolService.Create(Pool("raced")).error(); },
       "errors.pool.name_taken name=raced"},
      {"pool rename", "backend_pools", "UPDATE", "NEW.name = 'raced'",
       "INSERT INTO backend_pools (name) VALUES (NEW.name)",
       [&] { return poolService.Update(pool->record.ID, Pool("raced")).error(); }, "errors.pool.name_taken name=raced"},
      {"IP group create", "ip_groups", "INSERT", "NEW.name = 'raced'",
       "INSERT INTO ip_groups (name, cidrs) VALUES (NEW.name, '[]')",
       [&] { return groupService.Create(Group("raced")).error(); }, "errors.ipgroup.name_taken name=raced"},
      {"IP group rename", "ip_groups", "UPDATE", "NEW.name = 'raced'",
       "INSERT INTO ip_groups (name, cidrs) VALUES (NEW.name, '[]')",
       [&] { return groupService.Update(group->record.ID, Group("raced")).error(); },
       "errors.ipgroup.name_taken name=raced"},
      {"performance profile create", "performance_profiles", "INSERT", "NEW.name = 'raced'",
       "INSERT INTO performance_profiles (name) VALUES (NEW.name)",
       [&] {
         // No profile of this name is stored when the call starts, so a check made before the
         // write finds nothing and the refusal has to come from the write.
         return profileService.Create(ProfileInput{"raced", "", {}}).error();
       },
       "errors.profile.name_taken name=raced"},
      {"performance profile rename", "performance_profiles", "UPDATE", "NEW.name = 'raced'",
       "INSERT INTO performance_profiles (name) VALUES (NEW.name)",
       [&] {
         // Renames the profile stored above; as the update is refused, that profile keeps the name
         // first-profile.
         return profileService.Update(profile->ID, ProfileInput{"raced", "", {}}).error();
       },
       "errors.profile.name_taken name=raced"},
      {"security profile create", "security_profiles", "INSERT", "NEW.name = 'raced'",
       "INSERT INTO security_profiles (name) VALUES (NEW.name)",
       [&] { return securityService.Create(Security("raced")).error(); },
       "errors.security_profile.name_taken name=raced"},
      {"security profile rename", "security_profiles", "UPDATE", "NEW.name = 'raced'",
       "INSERT INTO security_profiles (name) VALUES (NEW.name)",
       [&] { return securityService.Update(security->ID, Security("raced")).error(); },
       "errors.security_profile.name_taken name=raced"},
      {"error profile create", "error_profiles", "INSERT", "NEW.name = 'raced'",
       "INSERT INTO error_profiles (name) VALUES (NEW.name)",
       [&] { return errorService.Create("raced", errorpages::Defaults(), std::nullopt).error(); },
       "errors.errorprofile.name_taken name=raced"},
      {"error profile rename", "error_profiles", "UPDATE", "NEW.name = 'raced'",
       "INSERT INTO error_profiles (name) VALUES (NEW.name)",
       [&] { return errorService.Update(errorProfile->record.ID, "raced", errorpages::Defaults()).error(); },
       "errors.errorprofile.name_taken name=raced"},
      {"host create", "proxy_hosts", "INSERT", "NEW.hostname = 'raced.example'",
       "INSERT INTO proxy_hosts (hostname, custom_port) VALUES (NEW.hostname, NEW.custom_port)",
       [&] { return hostService.Create(Host("raced.example")).error(); },
       "errors.host.hostname_taken hostname=raced.example"},
      {"host create on a port", "proxy_hosts", "INSERT", "NEW.hostname = 'raced.example'",
       "INSERT INTO proxy_hosts (hostname, custom_port) VALUES (NEW.hostname, NEW.custom_port)",
       [&] { return hostService.Create(Host("raced.example", 8443)).error(); },
       "errors.host.hostname_taken_port hostname=raced.example port=8443"},
      {"host rename", "proxy_hosts", "UPDATE", "NEW.hostname = 'raced.example' AND OLD.hostname <> NEW.hostname",
       "INSERT INTO proxy_hosts (hostname, custom_port) VALUES (NEW.hostname, NEW.custom_port)",
       [&] { return hostService.Update(host->record.ID, Host("raced.example")).error(); },
       "errors.host.hostname_taken hostname=raced.example"},
      {"user name", "users", "INSERT", "NEW.username = 'raced'",
       "INSERT INTO users (username, email, password_hash) VALUES (NEW.username, '', 'x')",
       [&] { return userService.CreateUser(Person("raced", "raced@example.test")).error(); },
       "errors.user.username_taken"},
      {"user e-mail on create", "users", "INSERT", "NEW.email = 'raced@example.test'",
       "INSERT INTO users (username, email, password_hash) VALUES ('other', NEW.email, 'x')",
       [&] { return userService.CreateUser(Person("raced", "raced@example.test")).error(); },
       "errors.user.email_taken"},
      {"user e-mail on change", "users", "UPDATE", "NEW.email = 'raced@example.test' AND OLD.email <> NEW.email",
       "INSERT INTO users (username, email, password_hash) VALUES ('other', NEW.email, 'x')",
       [&] {
         // Only the address is set, so this edit touches neither password nor roles. It is
         // refused, which leaves the old address in place, and the next case can try the same
         // change through AccountService.
         UserChanges changes;
         changes.Email = "raced@example.test";
         return userService.UpdateUser(person->ID, changes).error();
       },
       "errors.user.email_taken"},
      {"own e-mail on change", "users", "UPDATE", "NEW.email = 'raced@example.test' AND OLD.email <> NEW.email",
       "INSERT INTO users (username, email, password_hash) VALUES ('other', NEW.email, 'x')",
       [&] { return accountService.UpdateProfile(person->ID, "First", "", "raced@example.test").error(); },
       "errors.user.email_taken"},
  };
  // The cases share one database and mostly the same name. That works because a write refused by
  // the unique index undoes its whole statement, including the row the trigger inserted: after
  // "site create" no site is called raced, and "site rename" starts with the name free again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceOn(c.table, c.event, c.when, c.insert);
    // The arguments are compared along with the key, so the case with port 8443 also proves that
    // both host name and port reach the message.
    EXPECT_EQ(Refusal(c.write()), c.refusal);
  }
}

// Every unique index of the schema, and who answers a write it refuses. A new one needs a
// decision: a taken refusal in its service (and a case above), or a reason why no request
// can hit it.
TEST(UniqueIndexes, EachHasAnAnswer) {
  // Each entry is spelled the way the loops below build it: the table, a dot, then the columns
  // joined by commas.
  const std::set<std::string> answered = {
      // The cases above.
      "backend_pools.name",
      "error_profiles.name",
      "ip_groups.name",
      "performance_profiles.name",
      "proxy_hosts.hostname,custom_port",
      "security_profiles.name",
      "sites.name",
      "users.email",
      "users.username",
      // No service writes these yet; their services check the name first.
      "acme_accounts.name",
      "certificates.name",
      "dns_provider_credentials.name",
      // Written at start-up only, by code.
      "permissions.code",
      "roles.name",
      // 32 random bytes, hashed.
      "api_keys.key_hash",
      "recovery_codes.code_hash",
      // One host's overrides: a second one for the same site is refused before the write.
      "proxy_host_overrides.host_id,site_id",
      // The planner's own rows, written by one planning run at a time.
      "managed_objects.node_kind,node_id,kind,key",
  };
  // Collected from the record descriptors and not from a database, so this test needs no fixture.
  std::set<std::string> found;
  // Uniqueness can be declared in two places: as a mark on a single field, or as an index of its
  // own that may span several columns. Both have to be read, or a part of the constraints would go
  // unnoticed.
  for (const domain::RecordDesc* d : domain::AllTables()) {
    for (const auto& f : d->fields)
      if (f.stored() && f.has(domain::Unique)) found.insert(std::string(d->table) + "." + std::string(f.column));
    for (const auto& i : d->indexes) {
      // A plain index refuses no write, so it needs no answer.
      if (!i.unique) continue;
      std::string columns;
      // The comma goes before each column but the first: hostname and custom_port become
      // "hostname,custom_port". The order of the columns is the descriptor's, and the entries
      // above have to follow it.
      for (auto c : i.columns) columns += (columns.empty() ? "" : ",") + std::string(c);
      // A column declared unique in both places ends up as one entry, since found is a set.
      found.insert(std::string(d->table) + "." + columns);
    }
  }
  // Equality catches both directions: a new unique index that has no entry, and an entry whose
  // index is gone.
  EXPECT_EQ(found, answered);
}

// Other database failures are not mistaken for a taken name.
TEST_F(UniqueClashTest, OtherWriteFailuresPassUnchanged) {
  // This trigger inserts no rival. It aborts the write with a message of its own, so the error
  // comes from the same statement as a clash would, but is none.
  RaceOn("sites", "INSERT", "NEW.name = 'refused'", "SELECT RAISE(ABORT, 'disk on fire')");
  // The name is free, so the service gets as far as the write and only the trigger stops it.
  const errs::Error err = siteService.Create("refused", "").error();
  // A taken refusal is a validation error; null shows that this failure was not turned into one.
  EXPECT_EQ(AsValidationError(err), nullptr);
  EXPECT_EQ(err.text(), "disk on fire");
}

}  // namespace
}  // namespace vyr::core::services
