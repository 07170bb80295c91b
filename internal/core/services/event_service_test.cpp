/*
 * Runs EventService against real repositories on a migrated in-memory database. The fixture's
 * helpers store sites and events directly through the repositories, and the tests then read them
 * back through the service, checking the limit, the filters, the site names, the JSON and
 * confirmation.
 */
#include "internal/core/services/event_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "internal/errs/errs_test_support.hpp"

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;

struct EventServiceTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::EventRepository> events = repos::NewEventRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  EventService service{*events, *sites};

  // Create fills in the ID of the object it is given, which is why the ID can be returned here.
  std::uint64_t AddSite(const std::string& name) {
    domain::Site s;
    s.Name = name;
    s.FailoverMode = "active_active";
    EXPECT_OK(sites->Create(s));
    return s.ID;
  }
  domain::Event AddEvent(std::string type, std::optional<std::uint64_t> site, bool confirmed = false) {
    domain::Event e;
    e.Type = std::move(type);
    e.SiteID = site;
    e.Message = R"({"key":"events.site_down"})";
    e.Confirmed = confirmed;
    EXPECT_OK(events->Create(e));
    return e;
  }
};

TEST_F(EventServiceTest, LimitOutsideItsRangeMeansFiveHundred) {
  // Ten more than the cap, so a limit that is not applied would show as 510 rows instead of 500.
  ASSERT_OK(db.Transaction([&] {
    for (int i = 0; i < 510; ++i) AddEvent("site_down", std::nullopt);
    return errs::Error();
  }));
  const std::vector<std::pair<std::int64_t, std::size_t>> cases = {{0, 500},   {-3, 500}, {1000, 500}, {501, 500},
                                                                   {500, 500}, {20, 20},  {1, 1}};
  for (const auto& [limit, want] : cases) {
    auto list = service.List("", 0, false, limit);
    ASSERT_TRUE(list.ok()) << limit;
    EXPECT_EQ(list->size(), want) << limit;
  }
}

TEST_F(EventServiceTest, SiteNamesNewestFirstAndTheFilters) {
  const auto berlin = AddSite("Berlin");
  const auto gone = AddSite("Gone");
  AddEvent("site_down", berlin);
  AddEvent("failover_switch", gone, /*confirmed=*/true);
  const auto last = AddEvent("cert_expiry", std::nullopt);
  // Deleting the site must leave its event in place: the list below still expects three events.
  ASSERT_OK(sites->Delete(gone));

  auto all = service.List("", 0, false, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Newest first reverses the creation order: cert_expiry is at 0, failover_switch at 1, site_down
  // at 2.
  EXPECT_EQ((*all)[0].Event.ID, last.ID);
  EXPECT_EQ((*all)[0].SiteName, "");
  EXPECT_EQ((*all)[1].SiteName, "");  // the site no longer exists
  EXPECT_EQ((*all)[2].SiteName, "Berlin");

  // The confirmed failover_switch drops out, which leaves two of the three.
  auto pending = service.List("", 0, true, 0);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->size(), 2u);
  auto ofType = service.List("site_down", 0, false, 0);
  ASSERT_TRUE(ofType.ok());
  ASSERT_EQ(ofType->size(), 1u);
  auto ofSite = service.List("", berlin, false, 0);
  ASSERT_TRUE(ofSite.ok());
  ASSERT_EQ(ofSite->size(), 1u);

  // ordered_json keeps members in the order they were written. The plain json type would sort them
  // and put "type" behind "site_name", so the check on the last member could not work.
  auto doc = nlohmann::ordered_json::parse(ToJSON((*all)[2]));
  EXPECT_EQ(doc["site_name"], "Berlin");
  EXPECT_EQ(doc["type"], "site_down");
  EXPECT_EQ(std::prev(doc.end()).key(), "site_name");
}

TEST_F(EventServiceTest, ConfirmMarksAndReportsAMissingEvent) {
  const auto e = AddEvent("site_down", std::nullopt);
  EXPECT_OK(service.Confirm(e.ID));
  // The second call covers an event that is already confirmed.
  EXPECT_OK(service.Confirm(e.ID));
  EXPECT_TRUE(events->FindByID(e.ID)->Confirmed);
  EXPECT_TRUE(errs::Is(service.Confirm(e.ID + 100), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services
