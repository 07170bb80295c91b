/*
 * Tests the page validation and the three profile services on the fixture's repositories. Error
 * profiles get their own fixture with a stored standard profile, because creating without pages
 * copies from it; performance and security profiles share a plainer one. Refusals are compared as
 * the message key with its parameters, and missing records by the storage layer's not-found error.
 * The planner's call count shows which operations plan: accepted changes to error profiles do,
 * refused deletions and performance profiles do not.
 */
#include "internal/core/services/profile_services.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/errorpages/errorpages.hpp"
#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

using testing::Refusal;

// Ends each page with its own key, as in "<p>page</p>timeout", so that pages stored under the
// wrong key would be noticed.
ErrorPages NinePages(const std::string& text = "<p>page</p>") {
  ErrorPages pages;
  for (const auto& c : errorpages::Cases()) pages[std::string(c.key)] = text + std::string(c.key);
  return pages;
}

struct ErrorProfileTest : testing::PublishingFixture {
  ErrorProfileService service{*errorProfiles, *planner};
  domain::ErrorProfile standard;

  // Stored through the repository because the service's Create sets Standard to false. It also
  // leaves the planner's count at zero, and the ID set on `standard` is used by later tests.
  void SetUp() override {
    standard.Name = "Standard";
    standard.Standard = true;
    standard.SetPages(errorpages::Defaults());
    ASSERT_OK(errorProfiles->Create(standard));
  }
};

TEST_F(ErrorProfileTest, NewProfileCopiesItsTemplate) {
  // With neither pages nor a template ID, the standard profile is the source.
  auto copied = service.Create("  copy  ", {}, std::nullopt);
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_FALSE(copied->record.Standard);
  EXPECT_EQ(copied->record.Name, "copy");
  EXPECT_EQ(copied->record.Pages, errorpages::Defaults());
  EXPECT_EQ(planner->calls, 1);

  auto custom = service.Create("custom", NinePages("<b>own</b>"), std::nullopt);
  ASSERT_TRUE(custom.ok());
  // The custom pages differ from the defaults, so equality here proves that the named template was
  // used and not the standard one.
  auto fromCustom = service.Create("from custom", {}, custom->record.ID);
  ASSERT_TRUE(fromCustom.ok());
  EXPECT_EQ(fromCustom->record.Pages, NinePages("<b>own</b>"));
  // Given pages win over copy_from.
  auto given = service.Create("given", NinePages("<i>x</i>"), custom->record.ID);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->record.Pages.at("timeout"), "<i>x</i>timeout");
  EXPECT_TRUE(errs::Is(service.Create("missing template", {}, 9999).error(), storage::ErrNotFound()));

  auto stored = service.Get(given->record.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Pages, given->record.Pages);
  auto list = service.List();
  ASSERT_TRUE(list.ok());
  // The standard profile plus copy, custom, from custom and given; the attempt with the missing
  // template stored nothing.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_TRUE((*list)[0].Standard);  // the standard profile first
}

TEST_F(ErrorProfileTest, WithoutAStandardProfileThereIsNoTemplate) {
  // Goes through the repository, since the service refuses to delete the standard profile.
  ASSERT_OK(errorProfiles->Delete(standard.ID));
  EXPECT_TRUE(errs::Is(service.Create("copy", {}, std::nullopt).error(), storage::ErrNotFound()));
}

// The order is that of `errorpages::Cases()`, not the alphabetical order of the map: an empty map
// reports not_found, although bad_gateway would sort first.
TEST_F(ErrorProfileTest, PagesInKeyOrder) {
  // Keeps the keys but blanks their text, which tests the blank page; the empty map in the table
  // tests the absent one.
  auto without = [](std::initializer_list<const char*> keys, std::string blank = "") {
    ErrorPages p = NinePages();
    for (const char* k : keys) p[k] = blank;
    return p;
  };
  // The two sizes sit on either side of the limit: 15001 bytes are refused and 15000 accepted.
  ErrorPages big = NinePages();
  big["bad_gateway"] = std::string(15001, 'x');
  ErrorPages exact = NinePages();
  exact["bad_gateway"] = std::string(15000, 'x');
  // The limit holds for the text as stored and served, surrounding blanks included.
  ErrorPages padded = NinePages();
  // 14990 characters and 20 blanks make 15010 bytes. Trimmed, the page would fit, so the refusal
  // shows that the blanks are counted.
  padded["unavailable"] = std::string(14990, 'x') + std::string(20, ' ');
  ErrorPages extra = NinePages();
  extra["teapot"] = std::string(20000, 'x');
  struct Case {
    ErrorPages pages;
    std::string want;
  } cases[] = {
      {{}, "errors.errorprofile.page_missing case=not_found"},
      {without({"timeout"}, " \n "), "errors.errorprofile.page_missing case=timeout"},
      {without({"timeout", "forbidden_internal"}), "errors.errorprofile.page_missing case=forbidden_internal"},
      {big, "errors.errorprofile.page_too_large case=bad_gateway max=15000 size=15001"},
      {exact, "ok"},
      {padded, "errors.errorprofile.page_too_large case=unavailable max=15000 size=15010"},
      {extra, "ok"},  // other keys are not checked
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(ValidPages(c.pages)), c.want) << c.want;
}

TEST_F(ErrorProfileTest, UpdateAndDelete) {
  auto p = service.Create("custom", NinePages(), std::nullopt);
  ASSERT_TRUE(p.ok());
  ErrorPages withExtra = NinePages("  <p>untrimmed</p>  ");
  withExtra["extra"] = "kept";
  auto updated = service.Update(p->record.ID, " renamed ", withExtra);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  auto stored = service.Get(p->record.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_EQ(stored->Pages, withExtra);  // as given, untrimmed, other keys included
  // "renamed" is this profile's own name and passes, so the empty pages are what gets refused.
  // Update does not fall back to a template as Create does.
  EXPECT_EQ(Refusal(service.Update(p->record.ID, "renamed", {}).error()),
            "errors.errorprofile.page_missing case=not_found");
  // This name belongs to another profile, so here the same check refuses.
  EXPECT_EQ(Refusal(service.Update(p->record.ID, "Standard", NinePages()).error()),
            "errors.errorprofile.name_taken name=Standard");
  EXPECT_TRUE(errs::Is(service.Update(9999, "x2", NinePages()).error(), storage::ErrNotFound()));

  EXPECT_EQ(Refusal(service.Delete(standard.ID)), "errors.errorprofile.standard");  // even unused
  domain::ProxyHost h;
  h.Hostname = "a.example";
  h.ErrorProfileID = p->record.ID;
  ASSERT_OK(hosts->Create(h));
  // Creating and updating have planned already, so the count is noted before the refused deletion.
  const int plans = planner->calls;
  EXPECT_EQ(Refusal(service.Delete(p->record.ID)), "errors.errorprofile.in_use count=1");
  EXPECT_EQ(planner->calls, plans);
  // With the host gone the count falls to zero, and the same deletion goes through and plans once.
  ASSERT_OK(hosts->Delete(h.ID));
  EXPECT_OK(service.Delete(p->record.ID));
  EXPECT_EQ(planner->calls, plans + 1);
  EXPECT_TRUE(errs::Is(service.Delete(p->record.ID), storage::ErrNotFound()));
}

// Neither service is given the planner. Deleting security profiles needs the hosts to count their
// users.
struct ProfileTest : testing::PublishingFixture {
  ProfileService performance{*profiles};
  SecurityProfileService security{*securityProfiles, *hosts};
};

TEST_F(ProfileTest, PerformanceProfiles) {
  ProfileInput in{" fast ", "  quick backends ", {}};
  // The largest accepted connect timeout; one more is refused further down.
  in.Options.TimeoutConnectMs = 86400000;
  in.Options.Reuse = "aggressive";
  auto created = performance.Create(in);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created->Name, "fast");
  EXPECT_EQ(created->Description, "quick backends");
  EXPECT_EQ(created->TimeoutConnectMs, 86400000);
  // The input still says " fast ", so the clash is found on the trimmed name.
  EXPECT_EQ(Refusal(performance.Create(in).error()), "errors.profile.name_taken name=fast");
  in.Name = "slow";
  in.Options.TimeoutConnectMs = 86400001;
  EXPECT_EQ(Refusal(performance.Create(in).error()), "errors.backend.timeout_range field=connect-timeout");
  // Zero is accepted as a timeout. The name "slow" is still free because the refused Create stored
  // nothing.
  in.Options.TimeoutConnectMs = 0;
  ASSERT_TRUE(performance.Update(created->ID, in).ok());
  EXPECT_EQ(performance.Get(created->ID)->Name, "slow");
  EXPECT_TRUE(errs::Is(performance.Update(999, in).error(), storage::ErrNotFound()));
  EXPECT_OK(performance.Delete(created->ID));
  EXPECT_TRUE(errs::Is(performance.Delete(created->ID), storage::ErrNotFound()));
  EXPECT_EQ(planner->calls, 0);
}

// Mode and country inputs are chosen so that each one changes when stored; none of them leads to a
// refusal.
TEST_F(ProfileTest, SecurityProfilesNormaliseAndRefuseDeletionWhileUsed) {
  SecurityProfileInput in;
  in.Name = " strict ";
  in.Description = " d ";
  in.WAFMode = "Detect";
  in.GeoBlockMode = " ALLOW ";
  in.GeoCountries = " de, at ";
  in.HSTS = true;
  auto created = security.Create(in);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->Name, "strict");
  EXPECT_EQ(created->Description, "d");
  EXPECT_EQ(created->WAFMode, "block");
  EXPECT_EQ(created->GeoBlockMode, "allow");
  EXPECT_EQ(created->GeoCountries, "DE, AT");
  EXPECT_TRUE(created->HSTS);
  in.WAFMode = " LOG ";
  // The profile keeps its own name here without a clash, while the Create below is refused for the
  // same name.
  ASSERT_TRUE(security.Update(created->ID, in).ok());
  EXPECT_EQ(security.Get(created->ID)->WAFMode, "log");
  EXPECT_EQ(Refusal(security.Create(in).error()), "errors.security_profile.name_taken name=strict");

  for (const char* name : {"a.example", "b.example"}) {
    domain::ProxyHost h;
    h.Hostname = name;
    h.SecurityProfileID = created->ID;
    ASSERT_OK(hosts->Create(h));
  }
  // Refused with a message and its count, never with the database's foreign-key error.
  const auto refused = security.Delete(created->ID);
  EXPECT_EQ(Refusal(refused), "errors.security_profile.in_use count=2");
  EXPECT_NE(AsValidationError(refused), nullptr);
  // The refused deletion has left the profile stored.
  EXPECT_TRUE(security.Get(created->ID).ok());
  auto all = hosts->FindAll();
  ASSERT_TRUE(all.ok());
  // Once the hosts are gone the use count is zero. The second deletion then gets past that check
  // too, and the repository reports the missing profile.
  for (const auto& h : *all) ASSERT_OK(hosts->Delete(h.ID));
  EXPECT_OK(security.Delete(created->ID));
  EXPECT_TRUE(errs::Is(security.Delete(created->ID), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services
