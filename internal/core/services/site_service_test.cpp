/*
 * Runs the site service against a migrated in-memory database through the real repositories, so
 * unique names, defaults and links behave as stored. Most tests act through the service and then
 * read the row back from the repository, which shows what was written and not just what was
 * answered. One test puts a repository wrapper under a second service to slip a failover save
 * between an update's read and its write. Refusals are compared by message key and, where it
 * matters, by parameters.
 */
#include "internal/core/services/site_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/services/identity_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;
using testing::KeyOf;

// Members are built in the order they stand: the database first, then the repositories on it, then
// the service, which keeps references to the repositories. Moving one up would use something not
// yet constructed.
struct SiteServiceTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  std::shared_ptr<repos::DNSNodeRepository> dns = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::ProxyHostRepository> hosts = repos::NewProxyHostRepository(db);
  SiteService service{*sites, *proxies, *dns, *hosts};

  // A failed creation is reported and an empty site returned, so the test runs on instead of
  // dereferencing an error.
  domain::Site Make(const std::string& name) {
    auto s = service.Create(name, "");
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : domain::Site{};
  }
  // Serves both node kinds, since they share these fields. Every node gets the same name, so tests
  // that add two of a kind rely on node names not having to be unique. ASSERT_OK ends only this
  // helper, not the test that called it.
  template <typename N>
  void AddNode(repos::NodeRepository<N>& repo, std::uint64_t siteID) {
    N n;
    n.Name = "n";
    n.SiteID = siteID;
    n.Type = "t";
    n.EndpointURL = "http://n";
    ASSERT_OK(repo.Create(n));
  }
  // An empty list publishes the host on all sites and creates no link to any one of them.
  void PublishAt(const std::string& hostname, const std::vector<domain::Site>& at) {
    domain::ProxyHost h;
    h.Hostname = hostname;
    h.Sites = at;
    ASSERT_OK(hosts->Create(h));
  }
};

TEST_F(SiteServiceTest, CreateTrimsAndTakesTheDefaults) {
  auto site = service.Create("  Berlin ", " main hall ");
  ASSERT_TRUE(site.ok());
  // Reads the row afresh, since the defaults for failover are expected in the database, not just
  // in the returned object.
  auto stored = *sites->FindByID(site->ID);
  EXPECT_EQ(stored.Name, "Berlin");
  EXPECT_EQ(stored.Description, "main hall");
  EXPECT_EQ(stored.FailoverMode, "active_active");
  EXPECT_EQ(stored.FailoverThresholdSeconds, 30);
  EXPECT_EQ(stored.GracePeriodSeconds, 300);
  EXPECT_FALSE(stored.EmergencySiteID);
  // Clashes with the trimmed name stored above, although that site was entered with blanks around
  // it. The next check is one character short of the minimum of 2.
  EXPECT_EQ(KeyOf(service.Create("Berlin", "").error()), "errors.site.name_taken");
  EXPECT_EQ(KeyOf(service.Create("B", "").error()), "errors.common.name_length");
}

TEST_F(SiteServiceTest, FailoverSettingsAtTheirBoundaries) {
  const auto home = Make("home");
  const auto other = Make("other");
  // Plain texts in the table: with a std::string in each row GCC 12 at -O3 takes the rows'
  // strings for maybe uninitialized (a false alarm).
  struct Settings {
    const char* Mode;
    std::int64_t ThresholdSeconds;
    std::int64_t GracePeriodSeconds;
    std::optional<std::uint64_t> EmergencySiteID;
  };
  // The name is the same in each call and passes, because the site's own ID is excluded from the
  // uniqueness check; what differs is the failover input alone.
  struct Case {
    Settings f;
    const char* key;  // empty: accepted
  };
  // The two accepted rows take the lower and then the upper end of both ranges, 5 and 0, then 3600
  // and 86400; the refused ones lie just outside or further off. The mode is matched exactly, so a
  // trailing blank or capitals are refused. An emergency ID of 0 is not read as none: it is looked
  // up and found missing.
  const std::vector<Case> cases = {
      {{"active_active", 5, 0, std::nullopt}, ""},
      {{"active_passive", 3600, 86400, other.ID}, ""},
      {{"active_active", 4, 300, std::nullopt}, "errors.site.threshold_range"},
      {{"active_active", 3601, 300, std::nullopt}, "errors.site.threshold_range"},
      {{"active_active", -5, 300, std::nullopt}, "errors.site.threshold_range"},
      {{"active_active", 30, 86401, std::nullopt}, "errors.site.grace_range"},
      {{"active_active", 30, -1, std::nullopt}, "errors.site.grace_range"},
      {{"active_active ", 30, 300, std::nullopt}, "errors.site.failover_mode_invalid"},
      {{"ACTIVE_ACTIVE", 30, 300, std::nullopt}, "errors.site.failover_mode_invalid"},
      {{"active_active", 30, 300, home.ID}, "errors.site.emergency_self"},
      {{"active_active", 30, 300, 0}, "errors.site.emergency_unknown"},
      {{"active_active", 30, 300, 999}, "errors.site.emergency_unknown"},
  };
  for (const auto& c : cases) {
    auto r = service.Update(home.ID, "home", "",
                            {c.f.Mode, c.f.ThresholdSeconds, c.f.GracePeriodSeconds, c.f.EmergencySiteID});
    EXPECT_EQ(r.ok() ? "" : KeyOf(r.error()), c.key)
        << c.f.Mode << " " << c.f.ThresholdSeconds << " " << c.f.GracePeriodSeconds;
  }
  // Ten refused updates followed the second row, so finding its values here shows that a refusal
  // writes nothing.
  auto stored = *sites->FindByID(home.ID);
  EXPECT_EQ(stored.FailoverMode, "active_passive");  // the last accepted case
  EXPECT_EQ(stored.EmergencySiteID, other.ID);
  // Absent clears the emergency site.
  ASSERT_TRUE(service.Update(home.ID, "home", "", {"active_active", 30, 300, std::nullopt}).ok());
  EXPECT_FALSE(sites->FindByID(home.ID)->EmergencySiteID);

  // The error is kept in a variable because v points into it.
  const errs::Error modeErr = service.Update(home.ID, "home", "", {"x", 30, 300, {}}).error();
  const auto* v = AsValidationError(modeErr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v->message().Params.at("a").text(), "active_active");
  EXPECT_EQ(*v->message().Params.at("b").text(), "active_passive");
}

// A name counts as taken only when another site holds it: " alpha " trims to the site's own name
// and passes, "beta" does not. The unknown ID 77 answers not found although its other input is
// valid.
TEST_F(SiteServiceTest, RenameChecksOtherSitesOnly) {
  const auto a = Make("alpha");
  Make("beta");
  const SiteFailover f{"active_active", 30, 300, std::nullopt};
  EXPECT_TRUE(service.Update(a.ID, " alpha ", "", f).ok());
  EXPECT_EQ(KeyOf(service.Update(a.ID, "beta", "", f).error()), "errors.site.name_taken");
  EXPECT_TRUE(errs::Is(service.Update(77, "gamma", "", f).error(), storage::ErrNotFound()));
}

// A site repository that runs `afterRead` after each FindByID, as a failover evaluation's
// save landing between an update's read and its write would.
class FailoverSaveAfterRead final : public repos::SiteRepository {
 public:
  // Keeps a reference to the wrapped repository, which must outlive it. Everything but FindByID is
  // passed straight on.
  explicit FailoverSaveAfterRead(repos::SiteRepository& inner) : inner_(inner) {}
  std::function<void()> afterRead;

  errs::Error Create(domain::Site& s) override { return inner_.Create(s); }
  errs::Error Update(domain::Site& s) override { return inner_.Update(s); }
  errs::Error SaveEdit(domain::Site& s) override { return inner_.SaveEdit(s); }
  errs::Error Delete(std::uint64_t id) override { return inner_.Delete(id); }
  errs::Result<domain::Site> FindByID(std::uint64_t id) override {
    auto s = inner_.FindByID(id);
    // The hook is emptied before it runs, so it fires once for each time it is set. In Update that
    // is the read of the edited site; the later lookup of the emergency site no longer triggers
    // it. The result was taken before the hook, so the caller works with the outdated row.
    if (afterRead) std::exchange(afterRead, nullptr)();
    return s;
  }
  errs::Result<std::vector<domain::Site>> FindAll() override { return inner_.FindAll(); }
  errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) override {
    return inner_.ExistsByName(name, id);
  }
  errs::Result<std::pair<std::map<std::uint64_t, std::int64_t>, std::map<std::uint64_t, std::int64_t>>> CountNodes()
      override {
    return inner_.CountNodes();
  }
  errs::Error SaveFailover(domain::Site& s) override { return inner_.SaveFailover(s); }

 private:
  repos::SiteRepository& inner_;
};

// An operator's update whose read came before the failover stamped the site writes the
// operator's fields and leaves the failover flag and its time; it answers with the site as
// stored. The flag cleared meanwhile stays cleared too.
TEST_F(SiteServiceTest, UpdateKeepsTheFailoverFlagSavedMeanwhile) {
  const auto home = Make("home");
  const auto other = Make("other");
  FailoverSaveAfterRead raced{*sites};
  // Only the site repository is wrapped; both services work on the same database.
  SiteService racedService{raced, *proxies, *dns, *hosts};

  domain::Site flagged;
  // Uses the plain repository, so the save is not itself intercepted. The row is read back because
  // the update must keep the time as the database returns it.
  raced.afterRead = [&] {
    auto s = *sites->FindByID(home.ID);
    s.FailoverActive = true;
    s.FailoverSince = domain::Time{} + std::chrono::hours(480000);
    ASSERT_OK(sites->SaveFailover(s));
    flagged = *sites->FindByID(home.ID);
  };
  auto updated = racedService.Update(home.ID, " home-2 ", " hall ", {"active_passive", 60, 600, other.ID});
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  // Makes sure the hook ran and stored a time; with both sides empty the comparison of times below
  // would prove nothing.
  ASSERT_TRUE(flagged.FailoverSince);
  // Checks the stored row and the answer alike, since an answer built from the outdated read would
  // still show the flag unset.
  for (const domain::Site& s : {*sites->FindByID(home.ID), *updated}) {
    EXPECT_EQ(s.Name, "home-2");
    EXPECT_EQ(s.Description, "hall");
    EXPECT_EQ(s.FailoverMode, "active_passive");
    EXPECT_EQ(s.FailoverThresholdSeconds, 60);
    EXPECT_EQ(s.GracePeriodSeconds, 600);
    EXPECT_EQ(s.EmergencySiteID, other.ID);
    EXPECT_TRUE(s.FailoverActive);
    EXPECT_EQ(s.FailoverSince, flagged.FailoverSince);
  }

  // The site as flagged when the next update reads it; the failback clears it meanwhile.
  {
    auto s = *sites->FindByID(home.ID);
    s.FailoverActive = true;
    s.FailoverSince = flagged.FailoverSince;
    ASSERT_OK(sites->SaveFailover(s));
  }
  // The opposite race: the update has read the flag as set, and it is cleared before the write.
  // Saving the whole row as read would bring the flag back.
  raced.afterRead = [&] {
    auto s = *sites->FindByID(home.ID);
    s.FailoverActive = false;
    s.FailoverSince.reset();
    ASSERT_OK(sites->SaveFailover(s));
  };
  updated = racedService.Update(home.ID, "home-3", "", {"active_active", 30, 300, std::nullopt});
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  for (const domain::Site& s : {*sites->FindByID(home.ID), *updated}) {
    EXPECT_EQ(s.Name, "home-3");
    EXPECT_FALSE(s.EmergencySiteID);
    EXPECT_FALSE(s.FailoverActive);
    EXPECT_FALSE(s.FailoverSince);
  }
}

TEST_F(SiteServiceTest, DeleteRefusesSitesWithNodes) {
  const auto busy = Make("busy");
  AddNode(*proxies, busy.ID);
  AddNode(*dns, busy.ID);
  AddNode(*dns, busy.ID);
  // One proxy node and two DNS nodes: the refusal names their sum, 3, while the list below still
  // tells them apart as 1 and 2.
  const errs::Error err = service.Delete(busy.ID);
  const auto* v = AsValidationError(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->message().Key, "errors.site.has_nodes");
  EXPECT_EQ(v->message().Params.at("count").integer(), 3);
  EXPECT_EQ(v->String(), "The site still has 3 nodes — delete or move them first");

  // The list also shows that the refused deletion left the site in place.
  auto list = service.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ProxyNodeCount, 1);
  EXPECT_EQ((*list)[0].DNSNodeCount, 2);

  const auto empty = Make("empty");
  EXPECT_OK(service.Delete(empty.ID));
  // A second deletion finds no row and answers not found instead of passing silently.
  EXPECT_TRUE(errs::Is(service.Delete(empty.ID), storage::ErrNotFound()));
}

// Nodes are counted before hosts: a site with both is refused for its nodes first.
TEST_F(SiteServiceTest, DeleteRefusalsInTheirOrder) {
  struct Case {
    std::string name;
    int proxyNodes, dnsNodes, hostsThere;
    std::string key;  // empty: deleted
    std::int64_t count;
  };
  // In the first two rows the key tells which check refused, because nodes and hosts are equal in
  // number there: two of each, then one of each.
  const std::vector<Case> cases = {
      {"nodes-and-hosts", 1, 1, 2, "errors.site.has_nodes", 2},
      {"dns-node-and-host", 0, 1, 1, "errors.site.has_nodes", 1},
      {"hosts-only", 0, 0, 2, "errors.site.in_use", 2},
      {"one-host", 0, 0, 1, "errors.site.in_use", 1},
      {"bare", 0, 0, 0, "", 0},
  };
  // Every linked host is also published here, so this site gathers hosts from case to case. By
  // "one-host" it has 2 + 1 + 2 + 1 = 6, yet the expected count is 1: only hosts linked to the
  // site being deleted may be counted.
  const auto other = Make("other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto site = Make(c.name);
    for (int i = 0; i < c.proxyNodes; ++i) AddNode(*proxies, site.ID);
    for (int i = 0; i < c.dnsNodes; ++i) AddNode(*dns, site.ID);
    for (int i = 0; i < c.hostsThere; ++i) PublishAt(c.name + std::to_string(i) + ".example", {other, site});
    // A host published on all sites holds no link and never blocks a deletion.
    PublishAt(c.name + "-everywhere.example", {});
    const errs::Error err = service.Delete(site.ID);
    if (c.key.empty()) {
      // By this case five hosts are published everywhere, one from each row, and the deletion
      // still goes through.
      EXPECT_OK(err) << err.text();
      EXPECT_TRUE(errs::Is(sites->FindByID(site.ID).error(), storage::ErrNotFound()));
      continue;
    }
    const auto* v = AsValidationError(err);
    ASSERT_NE(v, nullptr) << err.text();
    EXPECT_EQ(v->message().Key, c.key);
    EXPECT_EQ(v->message().Params.at("count").integer(), c.count);
    EXPECT_TRUE(sites->FindByID(site.ID).ok());
  }
}

}  // namespace
}  // namespace vyr::core::services
