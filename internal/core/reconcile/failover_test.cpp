/*
 * These tests run the failover against the repositories of a test world, with a clock that moves
 * only when a test moves it. A typical test stores a node status as the reconciler would,
 * evaluates, and then reads stamps, site flag and events back from storage. The return value of
 * each evaluation is checked too, since it tells the caller whether anything changed. One test
 * wraps the node repository to land an edit between a read and its write.
 */
#include "internal/core/reconcile/failover.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::core::reconcile {
namespace {

using namespace std::chrono_literals;
using lifecycle::Context;

// One site with one proxy and no DNS node, so a test that wants a switch must add a witness first.
// `now` and `lines` are declared before `failover` because its clock and logger refer to them.
struct FailoverTest : ::testing::Test {
  testing::World w;
  std::shared_ptr<repos::EventRepository> events = repos::NewEventRepository(w.db);
  // A fixed moment, 20000 days after the epoch, so that results don't depend on when the tests
  // run.
  const domain::Time t0 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  domain::Time now = t0;
  std::vector<std::string> lines;
  Failover failover{
      {w.sites.get(), w.proxyNodes.get(), w.dnsNodes.get(), events.get(),
       std::make_shared<logging::Logger>(logging::Level::Debug, [this](std::string_view l) { lines.emplace_back(l); }),
       [this] { return now; }}};
  domain::Site site;
  domain::ProxyNode edge;
  int dnsNodes = 0;

  void SetUp() override {
    site = w.site("home");
    edge = w.proxy("edge", site.ID, "192.0.2.1");
  }
  // A site's stored settings; 0 is kept as written.
  void Settings(std::int64_t threshold, std::int64_t grace) {
    auto s = *w.sites->FindByID(site.ID);
    s.FailoverThresholdSeconds = threshold;
    s.GracePeriodSeconds = grace;
    ASSERT_OK(w.sites->Update(s));
  }
  // The counter keeps names distinct when a test adds several DNS nodes.
  domain::DNSNode Witness(const std::string& status) {
    auto d = w.dns("resolver-" + std::to_string(++dnsNodes), site.ID);
    d.Status = status;
    EXPECT_OK(w.dnsNodes->Update(d));
    return d;
  }
  // The node as the reconciler leaves it: status, and last seen when it answered.
  void Node(const std::string& status, std::optional<domain::Time> lastSeen) {
    // Starts from the stored node, so that stamps written by an earlier evaluation are still in
    // the value passed to the save.
    auto n = *w.proxyNodes->FindByID(edge.ID);
    n.Status = status;
    n.LastSeen = lastSeen;
    ASSERT_OK(w.proxyNodes->SaveStatus(n));
  }
  // Read anew each time: assertions see what was stored, not a copy held in memory.
  domain::ProxyNode Stored() { return *w.proxyNodes->FindByID(edge.ID); }
  // An error fails the test and counts as no change.
  bool Evaluate() {
    auto r = failover.Evaluate(Context::Background());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() && *r;
  }
  // Types of the stored events, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // The repository lists the newest event first, hence the reverse walk.
    auto all = *events->FindAll("", 0, false, 0);
    for (auto it = all.rbegin(); it != all.rend(); ++it) out.push_back(it->Type);
    return out;
  }
};

// Each case runs one outage through switch, recovery and grace, with times just before, at and
// after the limits.
TEST_F(FailoverTest, ThresholdAndGraceAtTheirBoundaries) {
  Witness("HEALTHY");
  struct Case {
    std::int64_t threshold, grace;  // as stored
    std::chrono::seconds seenAgo;   // when the node went quiet
    bool switched;
    std::chrono::seconds healthyFor;  // after recovering, before the next evaluation
    bool back;
  };
  // The rows with 0/0 must act like 30/300, and the rows with 5/10 show that stored settings win
  // over the defaults.
  const std::vector<Case> cases = {
      {30, 300, 29s, false, 0s, false}, {30, 300, 30s, true, 299s, false}, {30, 300, 31s, true, 300s, true},
      {0, 0, 29s, false, 0s, false},    {0, 0, 30s, true, 299s, false},    {0, 0, 30s, true, 300s, true},
      {5, 10, 5s, true, 9s, false},     {5, 10, 5s, true, 10s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold << "/" << c.grace << " seen " << c.seenAgo.count() << "s ago");
    Settings(c.threshold, c.grace);
    // A case that ends without going back leaves the node stamped; this clears it so that the next
    // one starts in DNS.
    ASSERT_OK(failover.Failback(site.ID));
    Node("UNREACHABLE", now - c.seenAgo);
    EXPECT_EQ(Evaluate(), c.switched);
    EXPECT_EQ(Stored().FailedOverSince.has_value(), c.switched);
    EXPECT_EQ(w.sites->FindByID(site.ID)->FailoverActive, c.switched);
    // A node that never switched has no recovery to check.
    if (!c.switched) continue;
    Node("HEALTHY", now);
    EXPECT_TRUE(Evaluate());  // recovering: healthy since now, still out of DNS
    EXPECT_EQ(Stored().HealthySince, now);
    // Only the clock moves. With a grace of 300, 299 s after `HealthySince` keeps the stamp and
    // 300 s clears it.
    now += c.healthyFor;
    EXPECT_EQ(Evaluate(), c.back);
    EXPECT_EQ(Stored().FailedOverSince.has_value(), !c.back);
    now += 1h;  // the next case starts later
  }
}

// The site keeps the settings it was created with, and the message carries its 30 seconds as a
// parameter.
TEST_F(FailoverTest, SwitchEventCarriesTheStoredThreshold) {
  Witness("UNKNOWN");                 // any status but UNREACHABLE witnesses
  Node("UNREACHABLE", std::nullopt);  // never seen: switched at once
  EXPECT_TRUE(Evaluate());
  auto all = *events->FindAll("failover_switch", 0, false, 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Message, R"({"key":"events.failover.switched","params":{"node":"edge","seconds":30}})");
  EXPECT_EQ(all[0].NodeID, edge.ID);
  EXPECT_EQ(all[0].NodeKind, "proxy");
  EXPECT_EQ(all[0].SiteID, site.ID);
  EXPECT_EQ(w.sites->FindByID(site.ID)->FailoverSince, now);
  EXPECT_FALSE(Evaluate()) << "nothing new while it stays down";
  // One line after two evaluations: the second one, which changed nothing, logged nothing either.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=failover type=failover_switch node=edge message="), std::string::npos);
}

// Two proxies down on a site whose DNS nodes have the given statuses.
void SiteDown(FailoverTest& t, const std::vector<std::string>& dns) {
  // A second proxy is needed to show that the event is written per site and not per node.
  t.w.proxy("edge-b", t.site.ID, "192.0.2.2");
  for (const auto& s : dns) t.Witness(s);
  auto down = t.w.proxyNodes->FindAll();
  for (auto& n : *down) {
    n.Status = "UNREACHABLE";
    ASSERT_OK(t.w.proxyNodes->SaveStatus(n));
  }
  EXPECT_TRUE(t.Evaluate());
  // The site is now among the remembered ones, so the lasting outage is neither told nor counted
  // as a change.
  EXPECT_FALSE(t.Evaluate()) << "told once while it lasts";
  EXPECT_FALSE(t.Evaluate());
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"site_down"})) << "one per site and outage";
  auto after = t.w.proxyNodes->FindAll();
  // Without a witness no node may be stamped, or an outage of VYR's own uplink would empty the DNS
  // records.
  for (const auto& n : *after) EXPECT_FALSE(n.FailedOverSince) << n.Name;
  EXPECT_FALSE(t.w.sites->FindByID(t.site.ID)->FailoverActive);
  auto all = *t.events->FindAll("", 0, false, 0);
  EXPECT_EQ(all[0].Message, R"({"key":"events.failover.site_down","params":{"site":"home"}})");
  EXPECT_FALSE(all[0].NodeID);

  // One node answers again: the other still holds the outage, nothing new.
  t.Node("HEALTHY", t.now);
  // `edge-b` is still unreachable and keeps the site in the remembered set.
  EXPECT_FALSE(t.Evaluate());
  // Every node answers: the outage ended; the next one is told anew.
  for (auto n : *t.w.proxyNodes->FindAll()) {
    n.Status = "HEALTHY";
    ASSERT_OK(t.w.proxyNodes->SaveStatus(n));
  }
  // Forgetting the ended outage is not a change: the planner has nothing new to see.
  EXPECT_FALSE(t.Evaluate());
  t.Node("UNREACHABLE", t.now);
  // The second event proves that the healthy evaluation before it dropped the site from the set.
  EXPECT_TRUE(t.Evaluate());
  EXPECT_FALSE(t.Evaluate());
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"site_down", "site_down"}));
}

// Two DNS nodes, both unreachable: their number doesn't matter, only whether one answers.
TEST_F(FailoverTest, OnlyDNSNodeUnreachableMeansSiteDown) { SiteDown(*this, {"UNREACHABLE", "UNREACHABLE"}); }
TEST_F(FailoverTest, NoDNSNodeMeansNoWitness) { SiteDown(*this, {}); }

// The witness answers, so the result comes from the node's own flag and not from the site-down
// path.
TEST_F(FailoverTest, FailoverDisabledReportsOutagesAndStaysInDNS) {
  Witness("HEALTHY");
  auto n = Stored();
  n.FailoverDisabled = true;
  ASSERT_OK(w.proxyNodes->Update(n));
  // An hour is far beyond the threshold, yet the node must stay unstamped.
  Node("UNREACHABLE", now - 1h);
  EXPECT_TRUE(Evaluate());
  EXPECT_FALSE(Evaluate()) << "told once while it lasts";
  EXPECT_FALSE(Stored().FailedOverSince);
  EXPECT_EQ(Events(), (std::vector<std::string>{"failover_outage"}));
  Node("HEALTHY", now);
  // The recovery writes no event, but it ends the remembered outage, which the next step relies
  // on.
  EXPECT_FALSE(Evaluate());
  // Last seen just now: the threshold plays no part for such a node, so its outage is told at
  // once.
  Node("UNREACHABLE", now);
  EXPECT_TRUE(Evaluate()) << "a new outage";
  EXPECT_FALSE(Evaluate());
  EXPECT_EQ(Events(), (std::vector<std::string>{"failover_outage", "failover_outage"}));
}

// Seconds from the start: switched at 0, healthy at 10, down at 110, healthy at 260, back at 310.
// The grace of 300 runs from second 10, so the second outage doesn't restart it.
TEST_F(FailoverTest, RecoveringNodeThatFailsAgainKeepsItsFirstRecovery) {
  Witness("HEALTHY");
  Node("UNREACHABLE", now - 1min);
  EXPECT_TRUE(Evaluate());
  now += 10s;
  Node("HEALTHY", now);
  EXPECT_TRUE(Evaluate());
  const auto firstRecovery = now;
  now += 100s;
  Node("UNREACHABLE", now);
  // The stamp is already there, so the renewed outage writes neither a stamp nor an event.
  EXPECT_FALSE(Evaluate()) << "already stamped: nothing";
  EXPECT_EQ(Stored().HealthySince, firstRecovery);
  now += 150s;
  Node("HEALTHY", now);
  EXPECT_FALSE(Evaluate()) << "250 s since the first recovery";
  now += 50s;
  EXPECT_TRUE(Evaluate()) << "300 s since the first recovery";
  EXPECT_FALSE(Stored().FailedOverSince);
  EXPECT_FALSE(Stored().HealthySince);
  EXPECT_FALSE(w.sites->FindByID(site.ID)->FailoverActive);
  EXPECT_FALSE(w.sites->FindByID(site.ID)->FailoverSince);
  EXPECT_EQ(Events(), (std::vector<std::string>{"failover_switch", "failover_failback"}));
}

// Follows one node through maintenance on, a manual failback, a new evaluation and maintenance
// off.
TEST_F(FailoverTest, MaintenanceLeavesTheSiteFlagAlone) {
  Witness("HEALTHY");
  Node("HEALTHY", now);
  ASSERT_OK(failover.Maintenance(edge.ID, true));
  EXPECT_TRUE(Stored().MaintenanceMode);
  EXPECT_EQ(Stored().FailedOverSince, now);
  EXPECT_FALSE(Evaluate()) << "already stamped: nothing";
  // The node is out of DNS, but its stamp comes from maintenance and must not raise the flag.
  EXPECT_FALSE(w.sites->FindByID(site.ID)->FailoverActive);

  // A failback clears the stamp of a node still in maintenance; the evaluation stamps it again.
  ASSERT_OK(failover.Failback(site.ID));
  EXPECT_FALSE(Stored().FailedOverSince);
  now += 1min;
  EXPECT_TRUE(Evaluate());
  // The new stamp carries the time of this evaluation, a minute after the first one.
  EXPECT_EQ(Stored().FailedOverSince, now);
  EXPECT_FALSE(Evaluate());

  ASSERT_OK(failover.Maintenance(edge.ID, false));
  EXPECT_FALSE(Stored().MaintenanceMode);
  EXPECT_FALSE(Stored().FailedOverSince);
  // In order: maintenance on, the manual failback, the new stamp by the evaluation, maintenance
  // off.
  EXPECT_EQ(Events(), (std::vector<std::string>{"failover_maintenance", "failover_failback", "failover_maintenance",
                                                "failover_failback"}));
  // Newest first, so index 0 is the end of maintenance and index 2 the manual failback, which
  // names a site and no node.
  auto all = *events->FindAll("", 0, false, 0);
  EXPECT_EQ(all[0].Message, R"({"key":"events.failover.maintenance_end","params":{"node":"edge"}})");
  EXPECT_EQ(all[2].Message, R"({"key":"events.failover.manual_failback","params":{"site":"home"}})");
  EXPECT_FALSE(all[2].NodeID);
  // No node has this id; the repository's error must reach the caller unchanged.
  EXPECT_TRUE(errs::Is(failover.Maintenance(999, true), storage::ErrNotFound()));
}

// The proxy-node repository with a hook that runs after each FindByID, as an edit landing
// between the read and the write would.
class EditAfterRead final : public repos::ProxyNodeRepository {
 public:
  explicit EditAfterRead(std::shared_ptr<repos::ProxyNodeRepository> inner) : inner_(std::move(inner)) {}
  // Empty until a test sets it; reads then pass straight through.
  std::function<void()> afterRead;

  errs::Error Create(domain::ProxyNode& n) override { return inner_->Create(n); }
  errs::Error Update(domain::ProxyNode& n) override { return inner_->Update(n); }
  errs::Error SaveEdit(domain::ProxyNode& n) override { return inner_->SaveEdit(n); }
  errs::Error Delete(std::uint64_t id) override { return inner_->Delete(id); }
  errs::Result<domain::ProxyNode> FindByID(std::uint64_t id) override {
    // The node is read before the hook runs, so the caller goes on with a value that the hook has
    // made stale.
    auto n = inner_->FindByID(id);
    if (afterRead) afterRead();
    return n;
  }
  errs::Result<std::vector<domain::ProxyNode>> FindAll() override { return inner_->FindAll(); }
  errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) override { return inner_->CountBySite(siteID); }
  errs::Error SaveStatus(domain::ProxyNode& n) override { return inner_->SaveStatus(n); }
  errs::Error SaveUnreachable(domain::ProxyNode& n) override { return inner_->SaveUnreachable(n); }
  errs::Error SaveFailover(domain::ProxyNode& n) override { return inner_->SaveFailover(n); }
  errs::Error SaveMaintenance(domain::ProxyNode& n) override { return inner_->SaveMaintenance(n); }

 private:
  std::shared_ptr<repos::ProxyNodeRepository> inner_;
};

// Fails if Maintenance writes back the whole node it read, because that would undo the edit and
// the status.
TEST_F(FailoverTest, MaintenanceKeepsAnEditAndAStatusSaveMadeMeanwhile) {
  auto nodes = std::make_shared<EditAfterRead>(w.proxyNodes);
  // The null logger also exercises the constructor's default.
  Failover f{{w.sites.get(), nodes.get(), w.dnsNodes.get(), events.get(), nullptr, [this] { return now; }}};
  // The hook uses the inner repository; through the wrapper, its own FindByID would call the hook
  // again without end.
  nodes->afterRead = [&] {
    auto edit = *w.proxyNodes->FindByID(edge.ID);
    edit.EndpointURL = "https://edited";
    edit.AdvertisedIPv4 = "192.0.2.9";
    ASSERT_OK(w.proxyNodes->Update(edit));
    edit.Status = "HEALTHY";
    edit.LastSeen = now;
    edit.ServiceVersion = "3.1";
    ASSERT_OK(w.proxyNodes->SaveStatus(edit));
  };
  // Both directions read before they write, so both are tried.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    ASSERT_OK(f.Maintenance(edge.ID, on));
    auto stored = Stored();
    EXPECT_EQ(stored.MaintenanceMode, on);
    EXPECT_EQ(stored.FailedOverSince.has_value(), on);
    EXPECT_EQ(stored.EndpointURL, "https://edited");
    EXPECT_EQ(stored.AdvertisedIPv4, "192.0.2.9");
    EXPECT_EQ(stored.Status, "HEALTHY");
    EXPECT_EQ(stored.LastSeen, now);
    EXPECT_EQ(stored.ServiceVersion, "3.1");
  }
}

// Covers a site with nothing to fail back, an unknown site, and a node that is still down
// afterwards.
TEST_F(FailoverTest, ManualFailback) {
  Witness("HEALTHY");
  ASSERT_OK(failover.Failback(site.ID));
  EXPECT_TRUE(Events().empty()) << "no stamped node: nothing written";
  EXPECT_TRUE(errs::Is(failover.Failback(999), storage::ErrNotFound()));

  // Never seen, so the switch comes at the first evaluation without moving the clock.
  Node("UNREACHABLE", std::nullopt);
  EXPECT_TRUE(Evaluate());
  ASSERT_TRUE(w.sites->FindByID(site.ID)->FailoverActive);
  ASSERT_OK(failover.Failback(site.ID));
  EXPECT_FALSE(Stored().FailedOverSince);
  EXPECT_FALSE(w.sites->FindByID(site.ID)->FailoverActive);
  EXPECT_EQ(Events(), (std::vector<std::string>{"failover_switch", "failover_failback"}));
  // Still down: the next evaluation switches it again.
  EXPECT_TRUE(Evaluate());
  // A failback is no lasting override: the node is stamped again as long as it is unreachable and
  // a witness answers.
  EXPECT_TRUE(Stored().FailedOverSince);
}

TEST_F(FailoverTest, SetClockReplacesTheClock) {
  Witness("HEALTHY");
  Node("UNREACHABLE", std::nullopt);
  // The fixture's own clock stays at `t0`, so a stamp 48 hours later can only come from the
  // replacement.
  const domain::Time later = t0 + 48h;
  failover.SetClock([later] { return later; });
  EXPECT_TRUE(Evaluate());
  EXPECT_EQ(Stored().FailedOverSince, later);
}

}  // namespace
}  // namespace vyr::core::reconcile
