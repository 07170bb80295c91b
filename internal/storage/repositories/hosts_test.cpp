/*
 * Checks how proxy hosts and backend pools are stored, on an in-memory SQLite database with the
 * migrated schema. The fixture gives each test a new database holding two sites, and builds its
 * repositories on one Database handle, so what one writes the others and raw SQL see. Tests write
 * through a repository and then read back, since a returned record alone would not prove what was
 * stored. The failure tests look for leftovers of a half-done transaction. The alias tests also
 * change tables directly and run Migrate again, to see the alias table rebuilt from the hosts' own
 * lists.
 */
#include "internal/storage/repositories/hosts.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"
#include "internal/storage/repositories/nodes.hpp"
#include "internal/storage/schema.hpp"

namespace vyr::storage::repositories {
namespace {

using domain::BackendPool;
using domain::BackendPoolMember;
using domain::ProxyHost;
using domain::ProxyHostOverride;
using domain::Site;

// GoogleTest builds a new fixture object per test, so no row or id carries over. The two sites are
// ordered: siteRows[0] is berlin, siteRows[1] is bonn.
class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"berlin", "bonn"}) {
      Site s;
      s.Name = name;
      ASSERT_OK(sites->Create(s));
      siteRows.push_back(s);
    }
  }
  // Stores a host with one alias built from its name, a link to berlin and one IPv4 override
  // there. Create takes the host by reference and fills in its ID, so the returned record can be
  // passed on to Update or Delete. The alias makes two hosts of different names differ in their
  // aliases too.
  ProxyHost NewHost(std::string name, std::int64_t port = 0) {
    ProxyHost h;
    h.Hostname = std::move(name);
    h.CustomPort = port;
    h.SetAliasList(std::vector<std::string>{"alias-of-" + h.Hostname});
    h.Sites = {siteRows[0]};
    h.Overrides = {ProxyHostOverride{.SiteID = siteRows[0].ID, .IPv4 = "1.2.3.4"}};
    EXPECT_OK(hosts->Create(h));
    return h;
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // repositories below are built from it.
  Database db = testing::OpenMigrated(":memory:");
  std::shared_ptr<ProxyHostRepository> hosts = NewProxyHostRepository(db);
  std::shared_ptr<BackendPoolRepository> pools = NewBackendPoolRepository(db);
  std::shared_ptr<SiteRepository> sites = NewSiteRepository(db);
  std::vector<Site> siteRows;
};

TEST_F(Hosts, CreateLoadsBackWithLinksOverridesAndMirrors) {
  auto h = NewHost("b.example");
  // Stored second but expected first in FindAll, which shows that the order comes from the host
  // name and not from the id.
  NewHost("a.example");
  auto found = hosts->FindByID(h.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Aliases, std::vector<std::string>{"alias-of-b.example"});
  ASSERT_EQ(found->Sites.size(), 1u);
  EXPECT_EQ(found->Sites[0].Name, "berlin");
  ASSERT_EQ(found->Overrides.size(), 1u);
  EXPECT_EQ(found->Overrides[0].HostID, h.ID);
  EXPECT_TRUE(found->HTTP2);  // default on insert
  EXPECT_EQ(found->Protocol, "http");
  auto all = hosts->FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Hostname, "a.example");
  EXPECT_EQ((*all)[1].Sites.size(), 1u);
  EXPECT_EQ((*all)[1].Overrides.size(), 1u);
  EXPECT_TRUE(errs::Is(hosts->FindByID(99).error(), ErrNotFound()));
}

// Tells the two inserts apart by a host with HTTP/2 off: Create ends with it on, CreateAsEntered
// keeps it off. With it on, both would store the same, so the "off" rows are the ones that matter.
TEST_F(Hosts, CreateAsEnteredKeepsHTTP2OffInTheSameInsert) {
  struct Case {
    const char* hostname;
    bool http2;
    bool asEntered;
    bool stored;  // HTTP/2 as read back
  } cases[] = {
      {"off.example", false, true, false},
      {"on.example", true, true, true},
      {"rule.example", false, false, true},  // plain Create: the column default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname);
    ProxyHost h;
    h.Hostname = c.hostname;
    h.HTTP2 = c.http2;
    ASSERT_OK(c.asEntered ? hosts->CreateAsEntered(h) : hosts->Create(h));
    // The passed record must agree with the row as well, so that a caller can go on using it
    // without reading it again.
    EXPECT_EQ(h.HTTP2, c.stored);
    EXPECT_EQ(hosts->FindByID(h.ID)->HTTP2, c.stored);
  }
  // A refused insert stores nothing, the HTTP/2 write included.
  ProxyHost clash;
  clash.Hostname = "off.example";
  EXPECT_FALSE(hosts->CreateAsEntered(clash).ok());
  EXPECT_EQ(hosts->FindAll()->size(), 3u);
}

TEST_F(Hosts, UpdateReplacesOverridesAndLinks) {
  auto h = NewHost("a.example");
  h.Enabled = false;
  std::vector<ProxyHostOverride> ov{{.SiteID = siteRows[1].ID, .IPv6 = "::1"}};
  ASSERT_OK(hosts->Update(h, {siteRows[1]}, ov));
  // The new id is set on the caller's vector, which is why Update takes the overrides by non-const
  // reference.
  EXPECT_NE(ov[0].ID, 0u);
  auto found = hosts->FindByID(h.ID);
  ASSERT_EQ(found->Overrides.size(), 1u);
  EXPECT_EQ(found->Overrides[0].IPv6, "::1");
  ASSERT_EQ(found->Sites.size(), 1u);
  EXPECT_EQ(found->Sites[0].Name, "bonn");
  std::vector<ProxyHostOverride> none;
  // Empty lists mean "none", not "leave as is": a caller that wants to keep links or overrides has
  // to pass them again.
  ASSERT_OK(hosts->Update(h, {}, none));
  found = hosts->FindByID(h.ID);
  EXPECT_TRUE(found->Overrides.empty());
  EXPECT_TRUE(found->Sites.empty());
}

TEST_F(Hosts, FailedUpdateRollsEverythingBack) {
  auto h = NewHost("a.example");
  h.Hostname = "renamed.example";
  // Two overrides for one site break idx_override on the second insert.
  std::vector<ProxyHostOverride> ov{{.SiteID = siteRows[1].ID, .IPv4 = "5.5.5.5"}, {.SiteID = siteRows[1].ID}};
  EXPECT_FALSE(hosts->Update(h, {siteRows[1]}, ov).ok());
  // The first override was insertable by itself, but its id went with the rollback. The caller's
  // record must not keep an id that no row has.
  EXPECT_EQ(ov[0].ID, 0u);
  // The new name, the bonn link and the first override would each be visible here if their writes
  // had been committed apart from the failing one.
  auto found = hosts->FindByID(h.ID);
  EXPECT_EQ(found->Hostname, "a.example");
  ASSERT_EQ(found->Overrides.size(), 1u);
  EXPECT_EQ(found->Overrides[0].IPv4, "1.2.3.4");
  ASSERT_EQ(found->Sites.size(), 1u);
  EXPECT_EQ(found->Sites[0].Name, "berlin");

  ProxyHost gone = h;
  // An id without a row must be reported and must not turn into an insert, hence the count of one
  // below.
  gone.ID = 999;
  std::vector<ProxyHostOverride> empty;
  EXPECT_TRUE(errs::Is(hosts->Update(gone, {}, empty), ErrNotFound()));
  EXPECT_EQ(hosts->FindAll()->size(), 1u);
}

TEST_F(Hosts, DeleteRemovesLinksAndOverrides) {
  auto h = NewHost("a.example");
  ASSERT_OK(hosts->Delete(h.ID));
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM proxy_host_sites"), 0);
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM proxy_host_overrides"), 0);
  EXPECT_TRUE(errs::Is(hosts->Delete(h.ID), ErrNotFound()));
  // The site is free again.
  EXPECT_OK(sites->Delete(siteRows[0].ID));
}

// The counterpart of the delete test above, where the same site can be deleted once the host and
// its link are gone.
TEST_F(Hosts, SiteLinkedToAHostIsNotDeleted) {
  NewHost("a.example");
  EXPECT_FALSE(sites->Delete(siteRows[0].ID).ok());
}

TEST_F(Hosts, ExistsByAnyNamePerPort) {
  auto h = NewHost("a.example");
  EXPECT_TRUE(*hosts->ExistsByAnyName("a.example", 0, 0));
  EXPECT_TRUE(*hosts->ExistsByAnyName("alias-of-a.example", 0, 0));
  // With its own id excluded a host does not clash with itself, so saving it under an unchanged
  // name passes. Id 0 in the other calls excludes none of the stored hosts.
  EXPECT_FALSE(*hosts->ExistsByAnyName("a.example", 0, h.ID));
  EXPECT_FALSE(*hosts->ExistsByAnyName("a.example", 8443, 0));
  EXPECT_FALSE(*hosts->ExistsByAnyName("A.example", 0, 0));
  // The same name and alias are accepted on another port, since names need to be unique per port
  // only.
  NewHost("a.example", 8443);
  EXPECT_TRUE(*hosts->ExistsByAnyName("a.example", 8443, 0));
}

TEST_F(Hosts, ExistsByAnyNameComparesWholeAliases) {
  NewHost("b.example");
  // Inside another alias, or as its own alias's text only after escaping.
  EXPECT_FALSE(*hosts->ExistsByAnyName("of-b.example", 0, 0));
  EXPECT_FALSE(*hosts->ExistsByAnyName("alias-of-b.exampl", 0, 0));
  // A name with an ampersand must be found in its plain form, whatever form the stored list gives
  // it.
  NewHost("a&b.example");
  EXPECT_TRUE(*hosts->ExistsByAnyName("alias-of-a&b.example", 0, 0));
  EXPECT_TRUE(*hosts->ExistsByAnyName("a&b.example", 0, 0));
}

TEST_F(Hosts, AliasesAreFoundAfterUpdatesAndInADatabaseFromBeforeTheAliasTable) {
  auto h = NewHost("c.example");
  h.SetAliasList(std::vector<std::string>{"new-of-c.example"});
  // A copy, because Update sets new ids on the vector it is given.
  auto overrides = h.Overrides;
  ASSERT_OK(hosts->Update(h, h.Sites, overrides));
  EXPECT_FALSE(*hosts->ExistsByAnyName("alias-of-c.example", 0, 0));
  EXPECT_TRUE(*hosts->ExistsByAnyName("new-of-c.example", 0, 0));

  // An older database holds the lists only; opening it fills the table from them.
  ASSERT_OK(db.Exec("DROP TABLE \"proxy_host_aliases\""));
  ASSERT_OK(Migrate(db));
  EXPECT_TRUE(*hosts->ExistsByAnyName("new-of-c.example", 0, 0));
  // The refilled rows must carry the right host id, or excluding the host would no longer hide its
  // own alias.
  EXPECT_FALSE(*hosts->ExistsByAnyName("new-of-c.example", 0, h.ID));

  ASSERT_OK(hosts->Delete(h.ID));
  EXPECT_FALSE(*hosts->ExistsByAnyName("new-of-c.example", 0, 0));
}

// A release without the alias table edits the lists alone; the next start follows them.
TEST_F(Hosts, TheAliasTableFollowsListsEditedWithoutIt) {
  auto a = NewHost("a.example");
  auto b = NewHost("b.example");
  ASSERT_OK(
      db.Exec("UPDATE \"proxy_hosts\" SET \"alias_hostnames\" = '[\"alias-of-a.example\",\"taken.example\"]' "
              "WHERE \"id\" = " +
              std::to_string(a.ID)));
  // Changes the port along with the list: the old alias may be found neither on port 0 nor on
  // 8443.
  ASSERT_OK(db.Exec("UPDATE \"proxy_hosts\" SET \"alias_hostnames\" = '[]', \"custom_port\" = 8443 WHERE \"id\" = " +
                    std::to_string(b.ID)));
  ASSERT_OK(Migrate(db));
  EXPECT_TRUE(*hosts->ExistsByAnyName("taken.example", 0, 0));
  EXPECT_FALSE(*hosts->ExistsByAnyName("alias-of-b.example", 0, 0));
  EXPECT_FALSE(*hosts->ExistsByAnyName("alias-of-b.example", 8443, 0));
  // Two rows for host a, whose list now has two names, and none for host b, whose list is empty.
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM \"proxy_host_aliases\""), 2);
  // Agreeing already: nothing is rewritten.
  ASSERT_OK(db.Exec("UPDATE \"proxy_host_aliases\" SET \"updated_at\" = '2001-01-01 00:00:00+00:00'"));
  ASSERT_OK(Migrate(db));
  // The old time serves as a marker: a row written again by Migrate would not keep it, so two
  // marked rows mean that both were left alone.
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM \"proxy_host_aliases\" WHERE \"updated_at\" LIKE '2001-%'"), 2);
}

TEST_F(Hosts, PoolMembersAreReplacedAndFailedUpdatesRollBack) {
  BackendPool p;
  p.Name = "web";
  p.Members = {BackendPoolMember{.Name = "b", .Address = "10.0.0.2", .Port = 80},
               BackendPoolMember{.Name = "a", .Address = "10.0.0.1", .Port = 80, .Weight = 5}};
  ASSERT_OK(pools->Create(p));
  auto found = pools->FindByID(p.ID);
  ASSERT_EQ(found->Members.size(), 2u);
  EXPECT_EQ(found->Members[0].Name, "a");
  // Member b was given no weight and reads back as 100, while a was stored with 5. Sorting by name
  // puts a first, although it was inserted second.
  EXPECT_EQ(found->Members[1].Weight, 100);
  EXPECT_EQ(found->Balance, "roundrobin");
  auto oldIDs = std::vector<std::uint64_t>{found->Members[0].ID, found->Members[1].ID};

  BackendPool edit = *found;
  // Even an unchanged pool gets new member rows, so member ids must not be kept across an update.
  ASSERT_OK(pools->Update(edit));
  found = pools->FindByID(p.ID);
  ASSERT_EQ(found->Members.size(), 2u);
  EXPECT_NE(found->Members[0].ID, oldIDs[0]);
  EXPECT_NE(found->Members[1].ID, oldIDs[1]);

  // A pool row that breaks the unique name ends the transaction: the old members stay.
  BackendPool other;
  other.Name = "other";
  ASSERT_OK(pools->Create(other));
  BackendPool clash = *found;
  clash.Name = "other";  // unique name
  EXPECT_FALSE(pools->Update(clash).ok());
  EXPECT_EQ(pools->FindByID(p.ID)->Members.size(), 2u);
  EXPECT_EQ(pools->FindByID(p.ID)->Name, "web");

  EXPECT_TRUE(pools->CountHostsPerPool()->empty());
  auto h = NewHost("a.example");
  h.PoolID = p.ID;
  std::vector<ProxyHostOverride> none;
  ASSERT_OK(hosts->Update(h, {}, none));
  EXPECT_EQ(*pools->CountHosts(p.ID), 1);
  EXPECT_EQ(*pools->CountHostsPerPool(), (std::map<std::uint64_t, std::int64_t>{{p.ID, 1}}));
  EXPECT_TRUE(*pools->ExistsByName("web", 0));
  // Passing the pool's own id leaves it out of the check, as for hosts.
  EXPECT_FALSE(*pools->ExistsByName("web", p.ID));
  // The host still refers to this pool and the delete succeeds all the same. A caller that wants
  // to keep pools in use has to ask CountHosts first.
  ASSERT_OK(pools->Delete(p.ID));
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM backend_pool_members WHERE pool_id = ?", p.ID), 0);
}

}  // namespace
}  // namespace vyr::storage::repositories
