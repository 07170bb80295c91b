// DNS nodes as operators leave them: a name spelled in other letters, an entry switched off,
// a rewrite added by hand beside VYR's, a device that prints TTLs as a clock. A host is
// planned and carried to a fake AdGuard Home and RouterOS by the reconciler; each case then
// changes the node as an operator would and runs fresh cycles (each one checks for drift).

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <algorithm>
#include <functional>

#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/e2e/e2e_test_support.hpp"
#include "tests/fakes/adguard/fake_adguard.hpp"
#include "tests/fakes/routeros/fake_routeros.hpp"
#include "tests/haproxy/node.hpp"

namespace vyr::tests::e2e {
namespace {

namespace reconcile = core::reconcile;
namespace services = core::services;
namespace domain = core::domain;
using lifecycle::Context;

// Open to the case table below, whose lambdas reach into the fixture.
class DNSNodes : public ::testing::Test {
 public:
  // Leaves a settled starting point for the cases: the topology is stored, one host is planned,
  // and a first cycle carries it until each record reads SYNCED. A skip or a failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    if (haproxy::HAProxyPath().empty()) GTEST_SKIP() << "haproxy is not installed";
    ASSERT_TRUE(adguard.start());
    ASSERT_TRUE(routeros.start());
    services::SiteService sites(*w.sites, *w.proxyNodes, *w.dnsNodes, *w.hosts);
    auto site = sites.Create("home", "");
    ASSERT_OK(site);
    // Kept as a member so that a case can later copy it, change one field and update the same
    // node.
    edgeInput.SiteID = site->ID;
    edgeInput.Name = "edge";
    edgeInput.Type = "haproxy";
    edgeInput.EndpointURL = proxy.url() + "/";
    edgeInput.Username = "admin";
    edgeInput.Password = "secret";
    edgeInput.AdvertisedIPv4 = "192.0.2.10";
    auto edge = proxies.Create(edgeInput);
    ASSERT_OK(edge);
    edgeID = edge->ID;
    services::DNSNodeService resolvers(*w.dnsNodes, *w.sites, *w.objects, w.box);
    // The copy keeps the site and the admin/secret pair, which both fakes are set up with, so only
    // name, type and URL change. The URLs are read after the fakes have started.
    services::NodeInput in = edgeInput;
    in.Name = "adguard";
    in.Type = "adguard_home";
    in.EndpointURL = adguard.url();
    ASSERT_OK(resolvers.Create(in));
    in.Name = "router";
    in.Type = "mikrotik_routeros";
    in.EndpointURL = routeros.url();
    ASSERT_OK(resolvers.Create(in));
    // The empty callback leaves the host as the world makes it. The plan comes before the cycle
    // because it stores the objects the cycle then carries.
    w.host("shop.example", [](domain::ProxyHost&) {});
    ASSERT_OK(planner->Plan());
    cycle();
    expectEveryRecord("SYNCED");
  }

  // One cycle of a fresh reconciler: its first cycle checks every node for drift.
  void cycle() { reconcile::Reconciler(FailingReconcilerDeps(w, *planner, *events)).Run(Context::Background()); }

  // Takes the record objects out of all that are managed, the proxy node's own kinds left aside. A
  // failed read is reported and gives an empty list.
  std::vector<domain::ManagedObject> records() {
    std::vector<domain::ManagedObject> out;
    auto all = w.objects->All();
    EXPECT_OK(all);
    if (!all.ok()) return out;
    for (auto& o : *all)
      if (o.Kind == "record") out.push_back(std::move(o));
    return out;
  }

  // An empty list fails first, since the loop alone would pass without having checked a record.
  void expectEveryRecord(const std::string& state) {
    const auto rows = records();
    ASSERT_FALSE(rows.empty());
    for (const auto& o : rows) EXPECT_EQ(o.State, state) << o.NodeID << " " << o.Key << ": " << o.LastError;
  }

  // The order of these members matters: the world opens its database in the directory, and the
  // planner, the event repository and the proxy service are built from the world. Destruction runs
  // the other way round.
  storage::testing::TempDir dir;
  reconcile::testing::World w{dir.file("vyr.db")};
  std::shared_ptr<reconcile::StatePlanner> planner = std::make_shared<reconcile::StatePlanner>(w.deps());
  std::shared_ptr<storage::repositories::EventRepository> events = storage::repositories::NewEventRepository(w.db);
  services::ProxyNodeService proxies{*w.proxyNodes, *w.sites, *w.objects, *planner, w.box};
  haproxy::CheckedNode proxy;
  fakes::FakeAdGuard adguard{fakes::ServerOptions{"127.0.0.1", 0, "admin", "secret", std::nullopt}};
  fakes::FakeRouterOS routeros{fakes::ServerOptions{"127.0.0.1", 0, "admin", "secret", std::nullopt}};
  services::NodeInput edgeInput;
  std::uint64_t edgeID = 0;
};

// The cases share one fixture and run in table order, so each starts from the node its predecessor
// left. The conflict case has to stay last: its added rewrite and moved address remain, and a
// later check for SYNCED would meet them.
TEST_F(DNSNodes, WhatOperatorsDoOnTheNodeSettlesOrIsRepaired) {
  struct Case {
    const char* what;
    std::function<void(DNSNodes&)> change;
    // After the change: two fresh cycles and a plan between them, as the loop does.
    std::function<void(DNSNodes&)> check;
  };
  const Case cases[] = {
      {"a rewrite spelled in other letters holds VYR's value: no drift, no write",
       [](DNSNodes& t) {
         // The list is a copy, so the fake changes only when it is handed back.
         auto rw = t.adguard.rewrites();
         for (auto& r : rw) r.domain = "Shop.Example";
         t.adguard.setRewrites(rw);
       },
       [](DNSNodes& t) {
         t.expectEveryRecord("SYNCED");
         // The log is cleared after the change and before the cycles, so zero means that neither
         // cycle wrote; the writes made in the set-up don't count.
         EXPECT_EQ(t.adguard.server().writeCount(), 0u);
       }},
      {"a device printing TTLs as a clock: the TTL reads as written, no write",
       [](DNSNodes& t) { t.routeros.setClockDurations(true); },
       [](DNSNodes& t) {
         t.expectEveryRecord("SYNCED");
         EXPECT_EQ(t.routeros.server().writeCount(), 0u);
       }},
      {"entries switched off on both nodes are switched on again",
       [](DNSNodes& t) {
         t.adguard.setListsEnabled(true);
         auto rw = t.adguard.rewrites();
         for (auto& r : rw) r.enabled = false;
         t.adguard.setRewrites(rw);
         // Only the disabled flag changes; name and address still match, so a comparison of values
         // alone would find nothing to repair.
         for (const auto& e : t.routeros.entries()) t.routeros.setDisabled(e.id, true);
       },
       [](DNSNodes& t) {
         t.expectEveryRecord("SYNCED");
         for (const auto& r : t.adguard.rewrites()) EXPECT_TRUE(r.enabled) << r.domain << " " << r.answer;
         for (const auto& e : t.routeros.entries()) EXPECT_FALSE(e.disabled) << e.name << " " << e.address;
       }},
      {"a rewrite added by hand beside VYR's: the next write of the set is a conflict, nothing deleted",
       [](DNSNodes& t) {
         auto rw = t.adguard.rewrites();
         rw.push_back({"shop.example", "203.0.113.9"});
         t.adguard.setRewrites(rw);
         services::NodeInput moved = t.edgeInput;
         moved.AdvertisedIPv4 = "192.0.2.20";
         moved.Password = "";  // kept
         ASSERT_OK(t.proxies.Update(t.edgeID, moved));
       },
       [](DNSNodes& t) {
         const auto rw = t.adguard.rewrites();
         auto has = [&rw](const std::string& answer) {
           return std::any_of(rw.begin(), rw.end(), [&](const auto& r) { return r.answer == answer; });
         };
         EXPECT_TRUE(has("203.0.113.9"));
         EXPECT_TRUE(has("192.0.2.10")) << "VYR's old value stays while the set waits";
         // One conflicting record is enough, because the router has no added entry and its record
         // may settle. Each conflict must name the foreign answer, so that an operator can find
         // it.
         bool conflict = false;
         for (const auto& o : t.records()) {
           if (o.State == "CONFLICT") {
             conflict = true;
             EXPECT_NE(o.LastError.find("203.0.113.9"), std::string::npos) << o.LastError;
           }
         }
         EXPECT_TRUE(conflict);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DNSNodes& t = *this;
    c.change(t);
    // Cleared between change and cycles, so that the write counts in the checks cover the two
    // cycles and nothing earlier.
    adguard.server().clearLog();
    routeros.server().clearLog();
    // A repair can need both cycles: the first marks what has drifted, the plan makes it pending
    // again, and the second writes it.
    cycle();
    ASSERT_OK(planner->Plan());
    cycle();
    c.check(t);
    // Back to the state of the start for the next case.
    adguard.setListsEnabled(true);
    // Only the fakes' switches are put back; rewrites, entries and the stored address stay as the
    // case left them.
    routeros.setClockDurations(false);
  }
}

}  // namespace
}  // namespace vyr::tests::e2e
