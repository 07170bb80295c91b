/*
 * Exercises the planner that turns stored records (sites, nodes, pools, hosts, groups, profiles)
 * into the objects each proxy and DNS node should hold. The fixture tests store records through
 * World, run the planner and read the rows back per node under "kind/key" ids; the ComputeDesired
 * and AddressesForSite tests skip the database and work on records in memory. Rows keep their
 * state between runs, so several tests plan, mark the rows synced, change something and plan
 * again, and that order is what gives a later PENDING its meaning. Runs about single hosts are
 * judged against a complete run by a fresh planner, which must find nothing left to write. The
 * threading tests wrap the host repository to see when, and on which thread, a run reads the
 * hosts.
 */
#include "internal/core/reconcile/planner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/errs/errs_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/core/reconcile/addresses.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"

namespace vyr::core::reconcile {
namespace {

using testing::World;

// Collects the map ids, such as "route/all.example", not the bare row keys. Rows marked deleting
// still sit in the table, so they are left out unless asked for; with withDeleting true, an empty
// result proves that the node has no row at all.
std::set<std::string> Keys(const std::map<std::string, domain::ManagedObject>& rows, bool withDeleting = false) {
  std::set<std::string> out;
  for (const auto& [k, r] : rows)
    if (withDeleting || !r.Deleting) out.insert(k);
  return out;
}

// Returns r.Key without the kind prefix that Keys keeps, so a pool's backend comes out as
// "vyr_pool_web_1". Rows marked deleting are skipped, which lets a test compare the result with
// the exact set a node should keep.
std::set<std::string> KeysOfKind(const std::map<std::string, domain::ManagedObject>& rows, std::string_view kind) {
  std::set<std::string> out;
  for (const auto& [k, r] : rows)
    if (r.Kind == kind && !r.Deleting) out.insert(r.Key);
  return out;
}

// Decodes the payload stored under a "kind/key" id. A missing row or a failed decode is recorded
// as a test failure, but the function still returns a P, default-built or as far as Decode got, so
// the caller runs on and its field checks may fail as well.
template <typename P>
P PayloadOf(const std::map<std::string, domain::ManagedObject>& rows, const std::string& id) {
  P p;
  auto it = rows.find(id);
  // EXPECT and not ASSERT: the fatal macros return without a value, which a function returning P
  // cannot do. The check below then keeps the end iterator from being dereferenced.
  EXPECT_NE(it, rows.end()) << id;
  if (it != rows.end()) {
    EXPECT_OK(Decode(it->second, p)) << id;
  }
  return p;
}

// Builds a site without storing it, so the id is chosen by hand and must match the ids used in
// nodes, overrides and the proxy map. Leaving out emergency means the site names no other site to
// fall back to.
domain::Site SiteOf(std::uint64_t id, std::string mode, std::optional<std::uint64_t> emergency = std::nullopt) {
  domain::Site s;
  s.ID = id;
  s.FailoverMode = std::move(mode);
  s.EmergencySiteID = emergency;
  return s;
}

// An empty string stands for "no address of this family". An override with both empty has no
// effect, as the address table below shows.
domain::ProxyHostOverride Override(std::uint64_t siteID, std::string v4, std::string v6) {
  domain::ProxyHostOverride o;
  o.SiteID = siteID;
  o.IPv4 = std::move(v4);
  o.IPv6 = std::move(v6);
  return o;
}

// Port 80 and weight 100 are fixed here, and expected server lists further down spell them out, so
// changing them breaks those tests. A member in maintenance reaches the backend as a server in
// state "maint", any other as "ready".
domain::BackendPoolMember Member(std::string name, std::string address, bool maintenance = false) {
  domain::BackendPoolMember m;
  m.Name = std::move(name);
  m.Address = std::move(address);
  m.Port = 80;
  m.Weight = 100;
  m.Maintenance = maintenance;
  return m;
}

class PlannerTest : public ::testing::Test {
 protected:
  // Must stay above planner: members are built in declaration order and planner's initializer
  // calls w.deps(). Destruction runs the other way round, so the planner goes before the records
  // it works on.
  World w;
  StatePlanner planner{w.deps()};
};

// Plans the same records twice and demands that the second run writes nothing, not even UpdatedAt.
// The setup mixes own targets, a pool, a pinned certificate, a group, a path rule and an error
// page, so that unstable ordering or encoding in any of their payloads would show up as a
// rewritten row.
TEST_F(PlannerTest, ReplanOfAnUnchangedStateChangesNoRow) {
  auto a = w.site("a");
  auto b = w.site("b");
  auto pa = w.proxy("pa", a.ID, "192.0.2.1", "2001:db8::1");
  w.proxy("pb", b.ID, "192.0.2.2");
  w.dns("da", a.ID);
  w.errorProfile("standard", true, {{"not_found", "<h1>gone & away</h1>"}});
  auto office = w.ipGroup("office", R"(["10.0.0.0/8"])", "and", {{"alice", "s3cret:x"}});
  auto pool = w.pool("web", {Member("w1", "10.0.1.1")});
  w.host("shop.example.com", [&](domain::ProxyHost& h) {
    h.PoolID = pool.ID;
    h.SetAliasList(std::vector<std::string>{"www.example.com"});
    // The rule sits on a host that uses a pool, so it has to travel in the pool's shared backend;
    // the PathRules checks at the end of this test look for it there.
    h.SetPathList(std::vector<domain::PathRule>{{"prefix", "/admin", "restrict", 0, office.ID, ""}});
    h.ForceHTTPS = true;
  });
  w.host("api.example.com", [&](domain::ProxyHost& h) {
    h.CustomPort = 8443;
    h.AllSites = false;
    h.Sites = {a};
    h.BackendProtocol = "https";
    h.BackendTLSMode = "pinned";
    h.PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    h.CN = "api.internal";
    // The qualified name picks the SerialNumber that the host inherits from PinnedCertificate. It
    // must come out in the pinned_ca row below.
    h.PinnedCertificate::SerialNumber = "0A";
    h.SetHeaderList(std::vector<domain::HostHeader>{{"response", "X-Frame-Options", "DENY"}});
  });

  ASSERT_OK(planner.Plan());
  auto first = w.Must(w.objects->All());
  ASSERT_FALSE(first.empty());
  for (const auto& r : first) EXPECT_EQ(r.State, "PENDING") << r.Kind << "/" << r.Key;

  // Without this step the rows would still be PENDING from the first run, and a second run that
  // wrongly reset them could not be told from one that left them alone.
  w.markAllSynced();
  // Read again after the marking, because that changed the rows. The comparison needs them exactly
  // as the second run finds them.
  auto synced = w.Must(w.objects->All());
  ASSERT_OK(planner.Plan());
  auto second = w.Must(w.objects->All());
  // Fatal because the loop walks both lists by the same index; a shorter second list would be read
  // past its end.
  ASSERT_EQ(second.size(), synced.size());
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Equal ids at equal positions show two things: both lists are in the same order, and no row
    // was dropped and created anew with the same content.
    EXPECT_EQ(second[i].ID, synced[i].ID);
    EXPECT_EQ(second[i].State, "SYNCED") << second[i].Kind << "/" << second[i].Key;
    EXPECT_EQ(second[i].Payload, synced[i].Payload) << second[i].Kind << "/" << second[i].Key;
    EXPECT_EQ(second[i].UpdatedAt, synced[i].UpdatedAt) << "rewritten: " << second[i].Kind << "/" << second[i].Key;
    EXPECT_FALSE(second[i].Deleting);
  }

  // The assembled objects of the pinned host on the proxy of its site.
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  // Dots turn into underscores and the custom port is appended: api.example.com on 8443 gives
  // vyr_host_api_example_com_8443. The pinned file below follows the same pattern with another
  // prefix.
  auto be = PayloadOf<BackendPayload>(rows, "backend/vyr_host_api_example_com_8443");
  EXPECT_EQ(be.TargetCertificateFile, "/etc/haproxy/general/vyr_pin_api_example_com_8443.pem");
  EXPECT_EQ(be.TargetCertificateName, "api.internal");
  ASSERT_EQ(be.Header.size(), 1u);
  // The backend lists eight error files although the profile was given a text for not_found alone;
  // statuses without a text of their own still get a file.
  EXPECT_EQ(be.ErrorFiles.size(), 8u);
  EXPECT_EQ(be.ErrorFiles.at(403), "/etc/haproxy/general/vyr_err_1_forbidden_external.http");
  auto pin = PayloadOf<CertPayload>(rows, "pinned_ca/vyr_pin_api_example_com_8443.pem");
  EXPECT_EQ(pin.SerialNumber, "0A");
  // The pinned PEM comes from the host's own record and not from a stored certificate, so there is
  // no certificate id to carry.
  EXPECT_EQ(pin.CertificateID, 0u);
  auto bind = PayloadOf<BindPayload>(rows, "bind/8443");
  EXPECT_EQ(bind, (BindPayload{8443, true, "/etc/haproxy/certs/", "h2,http/1.1"}));
  auto group = PayloadOf<IPGroupPayload>(rows, "ipgroup/office");
  // The password itself contains a colon, yet the user still yields a single token, which starts
  // with the group's name.
  EXPECT_EQ(group.AuthTokens, std::vector<std::string>{"office:YWxpY2U6czNjcmV0Ong"});
  auto poolBackend = PayloadOf<BackendPayload>(rows, "backend/vyr_pool_web");
  ASSERT_EQ(poolBackend.PathRules.size(), 1u);
  EXPECT_EQ(poolBackend.PathRules[0].Hosts, (std::vector<std::string>{"shop.example.com", "www.example.com"}));
  EXPECT_EQ(poolBackend.PathRules[0].Group, "office");
  EXPECT_EQ(poolBackend.PathRules[0].Mode, "and");
  EXPECT_EQ(poolBackend.PathRules[0].InternalFile, "/etc/haproxy/general/vyr_err_1_forbidden_internal.http");
  auto page = PayloadOf<ErrorPagePayload>(rows, "error_page/vyr_err_1_not_found.http");
  EXPECT_NE(page.Response.find("<h1>gone & away</h1>"), std::string::npos);
  // The decoded page above has plain markup, but the stored JSON text escapes <, > and &. Rows are
  // compared by their text, so the escaping is part of what must stay stable between runs.
  EXPECT_NE(rows.at("error_page/vyr_err_1_not_found.http").Payload.find("\\u003ch1\\u003egone \\u0026 away"),
            std::string::npos);
}

// A row can leave SYNCED while its desired content stays the same: by a failed attempt, by drift
// found on the node, or by a deletion mark. Comparing payloads alone would miss all three, so the
// plan also has to look at the state, the error and the mark.
TEST_F(PlannerTest, RowsOutOfStepBecomePendingAgain) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  w.host("app.example", [](domain::ProxyHost& h) {
    h.SetAliasList(std::vector<std::string>{"b.example", "c.example"});
  });
  domain::ManagedObject foreign;
  foreign.NodeKind = "proxy";
  foreign.NodeID = pa.ID;
  foreign.Kind = "route";
  foreign.Key = "c.example";
  foreign.Payload = "{}";
  foreign.SourceKind = "certificate";
  foreign.SourceID = 3;
  // Stored before the first run, under the key that the alias c.example will need. The planner
  // therefore meets an existing row from a certificate and has to replace both its source and its
  // "{}" payload.
  ASSERT_OK(w.objects->Upsert(foreign));
  ASSERT_OK(planner.Plan());
  w.markAllSynced();
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  ASSERT_OK(w.objects->Failed(rows.at("route/app.example"), "boom"));
  ASSERT_OK(w.objects->SetState(rows.at("route/b.example").ID, "DRIFT", "drift.route_missing"));
  ASSERT_OK(w.objects->MarkDeleting("proxy", pa.ID, "backend", "vyr_host_app_example"));

  ASSERT_OK(planner.Plan());
  // The map is a copy taken before the run, so it has to be read again to show what the plan did.
  rows = w.rows(kNodeKindProxy, pa.ID);
  for (const char* id : {"route/app.example", "route/b.example", "backend/vyr_host_app_example"}) {
    EXPECT_EQ(rows.at(id).State, "PENDING") << id;
    EXPECT_EQ(rows.at(id).Attempts, 0) << id;
    EXPECT_EQ(rows.at(id).LastError, "") << id;
    EXPECT_FALSE(rows.at(id).Deleting) << id;
  }
  // The plan takes over a row of another source under a key it wants.
  EXPECT_EQ(rows.at("route/c.example").SourceKind, "proxy_host");
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/c.example").Backend, "vyr_host_app_example");
}

// Every node's objects as "kind/key" → payload text and source id.
std::map<std::string, std::pair<std::string, std::uint64_t>> ObjectsOf(const domain::NodeDesired& node) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  // Two objects with the same kind and key would collapse into one entry here, the later one
  // winning, so a comparison of these maps cannot reveal duplicates within a node.
  for (const auto& o : node.desired->objects()) out[std::string(o.kind) + "/" + o.key] = {*o.payload, o.sourceID};
  return out;
}

// Runs the whole computation without a database: two proxies and a DNS node on two sites, with one
// host on its own target, one on a pool behind a group, and one disabled. Each node's objects are
// compared as a complete map, so a surplus object fails the test just as a missing one does.
TEST(ComputeDesired, EveryNodesObjectsFromRecordsInMemory) {
  // The same box seals the group's password below and is handed to ComputeDesired to open it,
  // since records carry passwords sealed even when they are built in memory.
  const crypto::Box box = World::Must(crypto::NewBox(std::string(crypto::kKeySize, 'k')));
  PlanInputs in;
  domain::Site a = SiteOf(1, "active_active"), b = SiteOf(2, "active_active");
  in.sites = {a, b};
  domain::ProxyNode pb, pa;  // out of name order: the plan orders nodes by name
  pb.ID = 11;
  pb.Name = "pb";
  pb.SiteID = b.ID;
  pb.AdvertisedIPv4 = "192.0.2.2";
  pa.ID = 10;
  pa.Name = "pa";
  pa.SiteID = a.ID;
  pa.AdvertisedIPv4 = "192.0.2.1";
  in.proxyNodes = {pb, pa};
  domain::DNSNode da;
  da.ID = 20;
  da.Name = "da";
  da.SiteID = a.ID;
  in.dnsNodes = {da};
  domain::IPGroup office;
  office.ID = 8;
  office.Name = "office";
  office.CIDRs = R"(["10.0.0.0/8"])";
  office.AuthMode = "ip_only";
  office.BasicAuthUsers = R"([{"username":"alice","password":")" + World::Must(box.Seal("s3cret")) + R"("}])";
  in.ipGroups = {office};
  domain::BackendPool web;
  web.ID = 3;
  web.Name = "web";
  web.Balance = "roundrobin";
  web.BackendProtocol = "http";
  web.Members = {Member("w1", "10.0.1.1")};
  in.pools = {web};
  domain::ProxyHost app;  // own target, site a only, with an alias
  app.ID = 5;
  app.Hostname = "app.example";
  app.Enabled = true;
  app.Sites = {a};
  app.TargetAddress = "10.0.0.10";
  app.TargetPort = 8080;
  app.BackendProtocol = "http";
  app.ForceHTTPS = true;
  app.DNSEnabled = true;
  app.DNSTTLSeconds = 300;
  app.SetAliasList(std::vector<std::string>{"www.app.example"});
  domain::ProxyHost all;  // on the pool and every site, behind the IP group
  all.ID = 6;
  all.Hostname = "all.example";
  all.Enabled = true;
  all.AllSites = true;
  all.PoolID = web.ID;
  all.IPGroupID = office.ID;
  // Copied from app with just the id and the name changed before it is switched off, so being
  // disabled is the one thing that can explain why off.example appears nowhere.
  domain::ProxyHost off = app;  // disabled: contributes nothing
  off.ID = 7;
  off.Hostname = "off.example";
  off.Enabled = false;
  in.hosts = {off, app, all};

  auto desired = ComputeDesired(in, &box);
  ASSERT_TRUE(desired) << desired.error().text();
  ASSERT_EQ(desired->nodes.size(), 3u);
  std::vector<std::string> order;
  for (const auto& n : desired->nodes) order.push_back(std::string(n.nodeKind) + "/" + std::to_string(n.nodeID));
  // Proxies come before DNS nodes, and pa (10) before pb (11) although the input lists pb first. A
  // stable order keeps the result independent of the order in which records were read.
  EXPECT_EQ(order, (std::vector<std::string>{"proxy/10", "proxy/11", "dns/20"}));

  using Objects = std::map<std::string, std::pair<std::string, std::uint64_t>>;
  const std::string allRoute = R"({"host":"all.example","backend":"vyr_pool_web"})";
  // This host asks for no limit and no flags; the IP group alone calls for the entry. The
  // auth_mode field goes with the group, and the entries of app.example, which has none, lack it.
  const std::string allLimit =
      R"({"host":"all.example","limit":0,"ip_group":"office","flags":"","auth_mode":"ip_only"})";
  const std::string group =
      R"({"name":"office","cidrs":["10.0.0.0/8"],"auth_tokens":["office:YWxpY2U6czNjcmV0"],"entries":{"10.0.0.0/8":"office"}})";
  Objects onA = ObjectsOf(desired->nodes[0]);
  ASSERT_EQ(onA.count("backend/vyr_host_app_example"), 1u);
  ASSERT_EQ(onA.count("backend/vyr_pool_web"), 1u);
  // Both backend texts are taken from the result and put back into the expected map. The
  // comparison below therefore proves that these objects are there with no others beside them,
  // while their content is checked separately.
  const auto appBackend = onA.at("backend/vyr_host_app_example");
  const auto poolBackend = onA.at("backend/vyr_pool_web");
  EXPECT_EQ(appBackend.second, 5u);
  // The shared backend is recorded under host 6, which uses the pool, and not under the pool's own
  // id 3.
  EXPECT_EQ(poolBackend.second, 6u);
  // The "f" in the flags comes from ForceHTTPS. Hostname and alias each get a route and a
  // rate-limit entry of their own, and both routes lead to the one backend of the host.
  EXPECT_EQ(onA,
            (Objects{
                {"backend/vyr_host_app_example", appBackend},
                {"route/app.example", {R"({"host":"app.example","backend":"vyr_host_app_example"})", 5}},
                {"route/www.app.example", {R"({"host":"www.app.example","backend":"vyr_host_app_example"})", 5}},
                {"ratelimit/app.example", {R"({"host":"app.example","limit":0,"ip_group":"","flags":"f"})", 5}},
                {"ratelimit/www.app.example", {R"({"host":"www.app.example","limit":0,"ip_group":"","flags":"f"})", 5}},
                {"backend/vyr_pool_web", poolBackend},
                {"route/all.example", {allRoute, 6}},
                {"ratelimit/all.example", {allLimit, 6}},
                {"ipgroup/office", {group, 8}},
            }));
  BackendPayload pool;
  domain::ManagedObject asStored;
  // Decode takes a stored row, so the text is wrapped in an otherwise empty one; the payload is
  // all that is needed here.
  asStored.Payload = poolBackend.first;
  ASSERT_OK(Decode(asStored, pool));
  ASSERT_EQ(pool.Server.size(), 1u);
  EXPECT_EQ(pool.Server[0].Address, "10.0.1.1");
  // Node pb stands on site b. app.example is limited to site a, so nothing of it appears here,
  // while the pool host and its group come out identical to those on pa.
  EXPECT_EQ(ObjectsOf(desired->nodes[1]), (Objects{
                                              {"backend/vyr_pool_web", poolBackend},
                                              {"route/all.example", {allRoute, 6}},
                                              {"ratelimit/all.example", {allLimit, 6}},
                                              {"ipgroup/office", {group, 8}},
                                          }));
  // The answer is the address of site a's proxy alone, because app.example is served there and
  // nowhere else. The host on the pool never sets DNSEnabled, and accordingly no record for it
  // appears.
  EXPECT_EQ(ObjectsOf(desired->nodes[2]),
            (Objects{
                {"record/app.example/A",
                 {R"({"name":"app.example","type":"A","values":["192.0.2.1"],"ttl_seconds":300})", 5}},
                {"record/www.app.example/A",
                 {R"({"name":"www.app.example","type":"A","values":["192.0.2.1"],"ttl_seconds":300})", 5}},
            }));

  // The texts that end a run come from the computation alone.
  PlanInputs lost;
  // The inputs hold no pool, and no site or node either. The broken link still ends the
  // computation, so the check does not depend on a node that would receive the host.
  lost.hosts = {all};
  auto failed = ComputeDesired(lost, &box);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "host all.example points to a pool that does not exist");
}

// One host is tied to site a and one is open to all sites; each site has a proxy and a DNS node.
// Both kinds of node follow the same scoping, so a name is not announced by a site that does not
// serve it.
TEST_F(PlannerTest, SiteScoping) {
  auto a = w.site("a");
  auto b = w.site("b");
  auto pa = w.proxy("pa", a.ID, "192.0.2.1");
  auto pb = w.proxy("pb", b.ID, "192.0.2.2");
  auto da = w.dns("da", a.ID);
  auto db = w.dns("db", b.ID);
  w.host("one.example", [&](domain::ProxyHost& h) {
    h.AllSites = false;
    h.Sites = {a};
  });
  w.host("all.example", [&](domain::ProxyHost& h) { h.SetAliasList(std::vector<std::string>{"alias.example"}); });
  ASSERT_OK(planner.Plan());

  struct Case {
    std::string_view nodeKind;
    std::uint64_t nodeID;
    // The complete set for the node. No ratelimit id is listed because neither host sets a limit,
    // group, flag or profile, and such hosts get no entry.
    std::set<std::string> want;
  } cases[] = {
      {kNodeKindProxy,
       pa.ID,
       {"backend/vyr_host_all_example", "route/all.example", "route/alias.example", "backend/vyr_host_one_example",
        "route/one.example"}},
      {kNodeKindProxy, pb.ID, {"backend/vyr_host_all_example", "route/all.example", "route/alias.example"}},
      {kNodeKindDNS, da.ID, {"record/all.example/A", "record/alias.example/A", "record/one.example/A"}},
      {kNodeKindDNS, db.ID, {"record/all.example/A", "record/alias.example/A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(w.rows(c.nodeKind, c.nodeID)), c.want) << c.nodeKind << c.nodeID;
  auto rec = PayloadOf<RecordPayload>(w.rows(kNodeKindDNS, db.ID), "record/all.example/A");
  EXPECT_EQ(rec, (RecordPayload{"all.example", "A", {"192.0.2.2"}, 300}));
}

// Follows a host through being disabled and enabled again. Its rows must stay in the table with a
// deletion mark, since the nodes still have to remove the objects, and the rows of everything else
// must stay SYNCED through both runs.
TEST_F(PlannerTest, DisabledHostIsRemovedEverywhereAndComesBack) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID, "192.0.2.1");
  auto pb = w.proxy("pb", a.ID, "192.0.2.2");
  auto da = w.dns("da", a.ID);
  auto host = w.host("gone.example", [](domain::ProxyHost& h) { h.RateLimitPer10s = 5; });
  w.host("stays.example");
  // A row from another source that no host wants. The plan must leave it untouched: a cleanup that
  // marked every row missing from its own result would take this one along.
  domain::ManagedObject foreign;
  foreign.NodeKind = "proxy";
  foreign.NodeID = pa.ID;
  foreign.Kind = "route";
  foreign.Key = "acme.example";
  foreign.Payload = "{}";
  foreign.SourceKind = "certificate";
  foreign.SourceID = 9;
  ASSERT_OK(w.objects->Upsert(foreign));
  ASSERT_OK(planner.Plan());
  w.markAllSynced();

  host.Enabled = false;
  // Update takes the overrides by non-const reference, so even an empty list needs a named
  // variable.
  std::vector<domain::ProxyHostOverride> none;
  ASSERT_OK(w.hosts->Update(host, {}, none));
  ASSERT_OK(planner.Plan());
  for (auto node : {std::make_pair(kNodeKindProxy, pa.ID), std::make_pair(kNodeKindProxy, pb.ID),
                    std::make_pair(kNodeKindDNS, da.ID)}) {
    for (const auto& [k, r] : w.rows(node.first, node.second)) {
      // Both parts are needed: ids are counted per kind of record, so a certificate may carry the
      // same number as the host.
      const bool gone = r.SourceKind == "proxy_host" && r.SourceID == host.ID;
      EXPECT_EQ(r.Deleting, gone) << k;
      // Removal is work for the node too, so a row to be deleted goes back to PENDING and does not
      // keep the SYNCED of its last delivery.
      EXPECT_EQ(r.State, gone ? "PENDING" : "SYNCED") << k;
    }
  }
  // The loop above accepts whatever rows it finds. This pins down that the limit of 5 really
  // produced a rate-limit row and that the row is still present while its deletion is pending.
  EXPECT_EQ(w.rows(kNodeKindProxy, pa.ID).count("ratelimit/gone.example"), 1u);

  host.Enabled = true;
  ASSERT_OK(w.hosts->Update(host, {}, none));
  ASSERT_OK(planner.Plan());
  for (const auto& [k, r] : w.rows(kNodeKindProxy, pb.ID)) {
    EXPECT_FALSE(r.Deleting) << k;
    // Clearing the deletion mark is not enough: the node may already have dropped the objects, so
    // the host's rows must be sent again. The rows of stays.example had no reason to move.
    EXPECT_EQ(r.State, r.SourceID == host.ID ? "PENDING" : "SYNCED") << k;
  }
}

// Checks how a site's addresses are picked for a host, one rule per row: an override first, then
// the site's own usable proxies, and last those of the emergency site. Maintenance and failover
// make a proxy unusable.
TEST(AddressesForSite, Table) {
  const domain::Site aa = SiteOf(1, "active_active");
  const domain::Site ap = SiteOf(2, "active_passive");
  const domain::Site apEmergency = SiteOf(2, "active_passive", 9);
  const domain::Site aaEmergency = SiteOf(1, "active_active", 9);
  auto node = [](std::string v4, std::string v6, std::string v4b = "", std::string v6b = "") {
    domain::ProxyNode n;
    n.AdvertisedIPv4 = std::move(v4);
    n.AdvertisedIPv6 = std::move(v6);
    n.AdvertisedIPv4Secondary = std::move(v4b);
    n.AdvertisedIPv6Secondary = std::move(v6b);
    // Every node gets a public address, and none of the expected results contains it: advertised
    // addresses are the ones that count. The node called bare has nothing but this one and yields
    // no record.
    n.PublicIPv4 = "203.0.113.99";
    return n;
  };
  domain::ProxyNode n1 = node("192.0.2.1", "2001:db8::1", "192.0.2.11");
  domain::ProxyNode n2 = node("192.0.2.2", "", "", "2001:db8::22");
  domain::ProxyNode maint = node("192.0.2.3", "");
  maint.MaintenanceMode = true;
  domain::ProxyNode failed = node("192.0.2.4", "");
  // A default-constructed time is enough to count as failed over, so it matters that the field is
  // set, not which moment it holds.
  failed.FailedOverSince = domain::Time{};
  domain::ProxyNode e1 = node("198.51.100.1", "");
  domain::ProxyNode e2 = node("198.51.100.2", "");
  domain::ProxyNode bare = node("", "");

  domain::ProxyHost plain;
  domain::ProxyHost v6Override;
  v6Override.Overrides = {Override(7, "1.1.1.1", ""), Override(1, "", ""), Override(1, "", "2001:db8::99"),
                          Override(1, "9.9.9.9", "")};
  using Map = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    const domain::ProxyHost& host;
    const domain::Site& site;
    // Emergency nodes count when no local node is usable and the site names an emergency site. The
    // mode of the host's own site still applies to them: e1 and e2 both answer for the
    // active_active site, e1 alone for the active_passive one.
    std::vector<const domain::ProxyNode*> local, emergency;
    Map want;
  } cases[] = {
      {"active_active",
       plain,
       aa,
       {&n1, &n2},
       {},
       {{"A", {"192.0.2.1", "192.0.2.11", "192.0.2.2"}}, {"AAAA", {"2001:db8::1", "2001:db8::22"}}}},
      {"active_passive", plain, ap, {&n1, &n2}, {}, {{"A", {"192.0.2.1", "192.0.2.11"}}, {"AAAA", {"2001:db8::1"}}}},
      {"maintenance skipped", plain, ap, {&maint, &n2}, {}, {{"A", {"192.0.2.2"}}, {"AAAA", {"2001:db8::22"}}}},
      {"failed over skipped", plain, aa, {&failed, &n2}, {}, {{"A", {"192.0.2.2"}}, {"AAAA", {"2001:db8::22"}}}},
      {"emergency site", plain, aaEmergency, {&failed, &maint}, {&e1, &e2}, {{"A", {"198.51.100.1", "198.51.100.2"}}}},
      {"emergency, own site passive", plain, apEmergency, {&failed}, {&e1, &e2}, {{"A", {"198.51.100.1"}}}},
      {"no emergency site", plain, aa, {&failed}, {&e1}, {}},
      {"IPv6-only override", v6Override, aa, {&n1}, {}, {{"AAAA", {"2001:db8::99"}}}},
      {"no address", plain, aa, {&bare}, {}, {}},
  };
  for (const auto& c : cases) {
    ProxiesBySite proxies;
    proxies[c.site.ID] = c.local;
    // 9 is the id that both emergency variants above name. It is filled for every row, so the case
    // without an emergency site proves that e1 goes unused although it is in the map.
    proxies[9] = c.emergency;
    EXPECT_EQ(AddressesForSite(c.host, c.site, c.site.ID, proxies), c.want) << c.name;
  }
}

// When the last usable proxy of a site fails over, there is nothing left to answer with. The
// record is then marked for deletion, not rewritten with an empty list of values.
TEST_F(PlannerTest, NoAddressOnASiteMarksItsRecordsDeleting) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID, "192.0.2.1");
  auto da = w.dns("da", a.ID);
  w.host("app.example");
  ASSERT_OK(planner.Plan());
  // The record's key carries its type, so an A and an AAAA record of one name would be separate
  // rows. This check also proves that the record existed before the failover.
  EXPECT_EQ(KeysOfKind(w.rows(kNodeKindDNS, da.ID), kKindRecord), std::set<std::string>{"app.example/A"});
  pa.FailedOverSince = std::chrono::system_clock::now();
  ASSERT_OK(w.proxyNodes->Update(pa));
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindDNS, da.ID);
  EXPECT_TRUE(rows.at("record/app.example/A").Deleting);
}

// A host gets a rate-limit entry when it has something to say: a limit, a group, a flag or a
// profile other than the standard one. Hosts without any of these must be absent, and the entries
// that exist must render to the exact map value.
TEST_F(PlannerTest, RateLimitEntries) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto standard = w.errorProfile("standard", true);
  auto other = w.errorProfile("other", false);
  auto office = w.ipGroup("office", R"(["10.0.0.0/8"])", "basic_only");
  w.host("none.example");
  w.host("custom.example", [&](domain::ProxyHost& h) { h.ErrorProfileID = other.ID; });
  // Naming the standard profile amounts to naming none, so this host needs no entry.
  w.host("named-std.example", [&](domain::ProxyHost& h) { h.ErrorProfileID = standard.ID; });
  // An unknown profile does not end the run, as a missing pool or group does; the host is planned
  // as if it had named none.
  w.host("missing-profile.example", [&](domain::ProxyHost& h) { h.ErrorProfileID = 999; });
  w.host("group.example", [&](domain::ProxyHost& h) {
    h.IPGroupID = office.ID;
    h.HSTS = true;
    h.SecurityHeaders = true;
    h.RateLimitPer10s = 20;
  });
  w.host("port.example", [&](domain::ProxyHost& h) {
    h.CustomPort = 8443;
    h.ForceHTTPS = true;
    h.SetAliasList(std::vector<std::string>{"a.example", "b.example"});
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  // A custom port is part of the key, for the aliases as well: a.example on 8443 becomes
  // a.example:8443. The three hosts with no profile or the standard or an unknown one do not
  // appear.
  EXPECT_EQ(KeysOfKind(rows, kKindRateLimit),
            (std::set<std::string>{"custom.example", "group.example", "port.example:8443", "a.example:8443",
                                   "b.example:8443"}));
  struct Case {
    std::string key;
    // The parts are limit, group, flags, auth mode and profile, separated by slashes, and empty
    // parts at the end are dropped. Port 8443 with ForceHTTPS gives "0//f"; custom.example has
    // neither group nor flags but a profile in the last place, so the parts before it are kept:
    // "0///ip_only/" and the profile's reference.
    std::string value;
  } cases[] = {
      {"custom.example", "0///ip_only/" + other.Ref()},
      {"group.example", "20/office/hs/basic_only"},
      {"port.example:8443", "0//f"},
      {"b.example:8443", "0//f"},
  };
  for (const auto& c : cases) {
    auto p = PayloadOf<RateLimitPayload>(rows, "ratelimit/" + c.key);
    EXPECT_EQ(p.Host, c.key);
    EXPECT_EQ(p.Value(), c.value) << c.key;
  }
  // Routes do not depend on the entries: the hosts that were left out above still have theirs.
  EXPECT_EQ(KeysOfKind(rows, kKindRoute),
            (std::set<std::string>{"none.example", "custom.example", "named-std.example", "missing-profile.example",
                                   "group.example", "port.example:8443", "a.example:8443", "b.example:8443"}));
}

// Each rule that shapes a backend on the node, from a pool or from a host's own target: one
// record setting and what the node's backend gets from it. Planned in memory, from the records.
TEST(ComputeDesired, BackendsCarryWhatTheirPoolOrHostSays) {
  domain::Site site = SiteOf(1, "active_active");
  domain::ProxyNode node;
  node.ID = 10;
  node.Name = "pa";
  node.SiteID = site.ID;
  // Each case starts from a copy of this pool, so a setting made in one case cannot leak into the
  // next, and a field no case mentions keeps the value given here.
  domain::BackendPool baseline;
  baseline.ID = 3;
  baseline.Name = "web";
  baseline.Balance = "roundrobin";
  baseline.BackendProtocol = "http";
  baseline.Members = {Member("w1", "10.0.1.1")};
  struct Case {
    const char* what;
    bool onPool;  // the host points to the pool; else it has its own target
    // Gets both records whichever one the case is about; it changes its own copies just before the
    // inputs are put together.
    std::function<void(domain::BackendPool&, domain::ProxyHost&)> set;
    std::function<void(const BackendPayload&)> check;
  } cases[] = {
      {"pool: balance, protocol, verified TLS, the HTTP check and the options", true,
       [](auto& p, auto&) {
         p.Balance = "leastconn";
         p.BackendProtocol = "https";
         p.BackendTLSVerify = true;
         p.HealthCheck = true;
         p.HealthCheckURI = "/healthz";
         p.TimeoutServerMs = 30000;
         p.CookieName = " SRV ";
       },
       [](const BackendPayload& b) {
         EXPECT_EQ(b.Balance, "leastconn");
         EXPECT_EQ(b.Protocol, "https");
         // The pool has a yes-or-no setting for verification while the payload has a mode: verify
         // turned on, together with https, becomes "system".
         EXPECT_EQ(b.TLSMode, "system");
         EXPECT_EQ(b.CheckURI, "/healthz");
         EXPECT_TRUE(b.CheckHTTP);
         EXPECT_EQ(b.TimeoutServerMs, 30000);
         // The blanks around " SRV " are gone, so the name is trimmed on its way into the payload.
         EXPECT_EQ(b.CookieName, "SRV");
       }},
      {"pool: a check URI without the health check is no HTTP check", true,
       [](auto& p, auto&) { p.HealthCheckURI = "/healthz"; },
       [](const BackendPayload& b) {
         // The URI is passed on even though the check is off. A reader of the payload has to go by
         // CheckHTTP and not by whether a URI is present.
         EXPECT_EQ(b.CheckURI, "/healthz");
         EXPECT_FALSE(b.CheckHTTP);
         EXPECT_EQ(b.TLSMode, "");
       }},
      {"pool: the health check without a URI is no HTTP check", true, [](auto& p, auto&) { p.HealthCheck = true; },
       [](const BackendPayload& b) { EXPECT_FALSE(b.CheckHTTP); }},
      {"pool: every member is a server with its own settings", true,
       [](auto& p, auto&) {
         domain::BackendPoolMember spare = Member("w2", "10.0.1.2");
         spare.Port = 8081;
         spare.Weight = 7;
         spare.Backup = true;
         spare.MaxConnections = 50;
         p.Members.push_back(spare);
       },
       [](const BackendPayload& b) {
         // Member fields map one to one, with the state added. w1 shows the values of a plain
         // member: port 80, weight 100, no backup, and 0 where no connection limit is set.
         EXPECT_EQ(b.Server, (std::vector<drivers::Server>{{"w1", "10.0.1.1", 80, 100, false, "ready", 0},
                                                           {"w2", "10.0.1.2", 8081, 7, true, "ready", 50}}));
       }},
      {"host: one target server at weight 100, round robin, its protocol and TLS mode", false,
       [](auto&, auto& h) {
         h.BackendProtocol = "https";
         h.BackendTLSMode = "system";
       },
       [](const BackendPayload& b) {
         EXPECT_EQ(b.Balance, "roundrobin");
         // A host without a pool has no member names to use, so its one server is called "target".
         EXPECT_EQ(b.Server, (std::vector<drivers::Server>{{"target", "10.0.0.10", 8080, 100, false, "ready", 0}}));
         EXPECT_EQ(b.Protocol, "https");
         EXPECT_EQ(b.TLSMode, "system");
       }},
      {"host: its options and features", false,
       [](auto&, auto& h) {
         h.TimeoutConnectMs = 5000;
         h.Retries = 2;
         h.HTTP3 = true;
         h.CacheEnabled = true;
         h.CacheTTLSeconds = 30;
       },
       [](const BackendPayload& b) {
         EXPECT_EQ(b.TimeoutConnectMs, 5000);
         EXPECT_EQ(b.Retries, 2);
         EXPECT_TRUE(b.HTTP3);
         EXPECT_TRUE(b.CacheEnabled);
         EXPECT_EQ(b.CacheTTLSeconds, 30);
       }},
      {"host: its own firewall without a profile", false,
       [](auto&, auto& h) {
         h.WAFEnabled = true;
         h.WAFMode = "log";
         h.WAFSQLi = true;
       },
       [](const BackendPayload& b) {
         EXPECT_TRUE(b.WAFEnabled);
         EXPECT_EQ(b.WAFMode, "log");
         EXPECT_TRUE(b.WAFSQLi);
         EXPECT_FALSE(b.WAFXSS);
       }},
      {"host: a security profile with its firewall on decides the firewall", false,
       [](auto&, auto& h) {
         h.WAFEnabled = true;
         h.WAFSQLi = true;
         // Both the host and its profile turn the firewall on here, with different rule sets, so
         // the result shows which of them wins.
         domain::SecurityProfile profile;
         profile.WAFEnabled = true;
         profile.WAFMode = "block";
         profile.WAFXSS = true;
         h.SecurityProfile = profile;
       },
       [](const BackendPayload& b) {
         EXPECT_TRUE(b.WAFEnabled);
         EXPECT_EQ(b.WAFMode, "block");
         // The profile replaces the host's firewall as a whole. Merging the two would leave SQLi
         // on from the host.
         EXPECT_FALSE(b.WAFSQLi);
         EXPECT_TRUE(b.WAFXSS);
       }},
      {"host: a security profile with its firewall off leaves the host's", false,
       [](auto&, auto& h) {
         h.WAFEnabled = true;
         h.WAFSQLi = true;
         domain::SecurityProfile profile;
         // The profile asks for XSS but its own WAFEnabled stays unset, so this flag must not
         // reach the backend.
         profile.WAFXSS = true;
         h.SecurityProfile = profile;
       },
       [](const BackendPayload& b) {
         EXPECT_TRUE(b.WAFEnabled);
         EXPECT_TRUE(b.WAFSQLi);
         EXPECT_FALSE(b.WAFXSS);
       }},
      {"host: WebSocket without a tunnel timeout gets an hour", false, [](auto&, auto& h) { h.WebSocket = true; },
       [](const BackendPayload& b) { EXPECT_EQ(b.TimeoutTunnelMs, 3600000); }},
      {"host: server-sent events without a tunnel timeout get an hour", false, [](auto&, auto& h) { h.SSE = true; },
       [](const BackendPayload& b) {
         EXPECT_EQ(b.TimeoutTunnelMs, 3600000);
         EXPECT_TRUE(b.SSE);
       }},
      {"host: a stream's own tunnel timeout stays", false,
       [](auto&, auto& h) {
         h.WebSocket = true;
         h.TimeoutTunnelMs = 90000;
       },
       [](const BackendPayload& b) { EXPECT_EQ(b.TimeoutTunnelMs, 90000); }},
      {"host: no stream, no tunnel timeout", false, [](auto&, auto&) {},
       [](const BackendPayload& b) { EXPECT_EQ(b.TimeoutTunnelMs, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    domain::BackendPool pool = baseline;
    domain::ProxyHost host;
    host.ID = 5;
    host.Hostname = "app.example";
    host.Enabled = true;
    host.AllSites = true;
    host.BackendProtocol = "http";
    if (c.onPool) {
      host.PoolID = pool.ID;
    } else {
      host.TargetAddress = "10.0.0.10";
      host.TargetPort = 8080;
    }
    c.set(pool, host);
    PlanInputs in;
    in.sites = {site};
    in.proxyNodes = {node};
    in.pools = {pool};
    in.hosts = {host};
    // No IP group is among the inputs, so there is no sealed password to open and no box is
    // passed.
    auto desired = ComputeDesired(in, nullptr);
    ASSERT_TRUE(desired) << desired.error().text();
    ASSERT_EQ(desired->nodes.size(), 1u);
    const auto objects = ObjectsOf(desired->nodes[0]);
    // The key differs by case because a pool's backend is named after the pool and an own target's
    // after the host.
    const std::string key = c.onPool ? "backend/vyr_pool_web" : "backend/vyr_host_app_example";
    ASSERT_EQ(objects.count(key), 1u);
    domain::ManagedObject stored;
    stored.Payload = objects.at(key).first;
    BackendPayload backend;
    ASSERT_OK(Decode(stored, backend));
    c.check(backend);
  }
}

// Two hosts on one pool share one backend, so everything specific to a host must be tied to its
// names, carried elsewhere or settled in common. The checks go through rules, error files,
// headers, servers and the rate-limit entry in turn.
TEST_F(PlannerTest, SharedPoolBackend) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  w.errorProfile("standard", true);
  auto four = w.errorProfile("four", false);
  // The members are given as b, a and expected as a, b, so server order follows the name. The
  // pool's name is lowered and its dash replaced: Web-1 gives vyr_pool_web_1.
  auto pool = w.pool("Web-1", {Member("b", "10.0.0.2", true), Member("a", "10.0.0.1")});
  auto rule = [](std::string path, std::int64_t status) {
    return domain::PathRule{"prefix", std::move(path), "deny", status, std::nullopt, ""};
  };
  // Created out of host-name order: the rules follow host names.
  w.host("b.example", [&](domain::ProxyHost& h) {
    h.PoolID = pool.ID;
    h.SetPathList(std::vector<domain::PathRule>{rule("/b", 403)});
    // A header on a shared backend would also apply to a.example, so the backend is expected to
    // carry none.
    h.SetHeaderList(std::vector<domain::HostHeader>{{"request", "X-B", "1"}});
  });
  w.host("a.example", [&](domain::ProxyHost& h) {
    h.PoolID = pool.ID;
    h.ErrorProfileID = four.ID;
    h.SetPathList(std::vector<domain::PathRule>{rule("/a1", 404), rule("/a2", 403)});
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  auto be = PayloadOf<BackendPayload>(rows, "backend/vyr_pool_web_1");
  ASSERT_EQ(be.PathRules.size(), 3u);
  // Rules are ordered by host name and, within a host, as its list has them: /a1 and /a2 of
  // a.example, then /b of b.example, although b.example was stored first.
  EXPECT_EQ(be.PathRules[0].Path, "/a1");
  // This rule answers 404, and the file named here is the one for a forbidden page. The rules with
  // status 403 do get it.
  EXPECT_EQ(be.PathRules[0].InternalFile, "");
  EXPECT_EQ(be.PathRules[1].Path, "/a2");
  EXPECT_EQ(be.PathRules[2].Path, "/b");
  // The hosts differ in their profiles: the shared backend uses the standard one.
  EXPECT_EQ(be.PathRules[1].InternalFile, "/etc/haproxy/general/vyr_err_1_forbidden_internal.http");
  EXPECT_EQ(be.ErrorFiles.at(404), "/etc/haproxy/general/vyr_err_1_not_found.http");
  EXPECT_TRUE(be.Header.empty());
  ASSERT_EQ(be.Server.size(), 2u);
  EXPECT_EQ(be.Server[0].Name, "a");
  EXPECT_EQ(be.Server[1].State, "maint");
  // The backend cannot express the profile of a.example, since b.example uses it too. The host's
  // own rate-limit entry carries it.
  EXPECT_EQ(PayloadOf<RateLimitPayload>(rows, "ratelimit/a.example").ErrorProfile, four.Ref());
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/b.example").Backend, "vyr_pool_web_1");
}

// "Web-1" and "web 1" both reduce to web_1. Without a suffix one pool's servers would overwrite
// the other's and a host would reach the wrong ones. The pool with the lower id keeps the plain
// name and the other appends its id, so with id 2 it would be vyr_pool_web_1-2.
TEST_F(PlannerTest, SameSlugPoolsGetOneBackendEachAndTheLowerIDKeepsThePlainName) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto p1 = w.pool("Web-1", {Member("one", "10.0.0.1")});
  auto p2 = w.pool("web 1", {Member("two", "10.0.0.2")});
  w.host("a.example", [&](domain::ProxyHost& h) { h.PoolID = p1.ID; });
  w.host("z.example", [&](domain::ProxyHost& h) { h.PoolID = p2.ID; });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  const std::string second = "vyr_pool_web_1-" + std::to_string(p2.ID);
  EXPECT_EQ(KeysOfKind(rows, kKindBackend), (std::set<std::string>{"vyr_pool_web_1", second}));
  auto be = PayloadOf<BackendPayload>(rows, "backend/vyr_pool_web_1");
  ASSERT_EQ(be.Server.size(), 1u);
  // The two pools have differently named members, which shows that each backend holds the servers
  // of its own pool and not just a name of its own.
  EXPECT_EQ(be.Server[0].Name, "one");
  auto be2 = PayloadOf<BackendPayload>(rows, "backend/" + second);
  EXPECT_EQ(be2.Name, second);
  ASSERT_EQ(be2.Server.size(), 1u);
  EXPECT_EQ(be2.Server[0].Name, "two");
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/a.example").Backend, "vyr_pool_web_1");
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/z.example").Backend, second);
}

// app-1.example.com and app.1.example.com reduce to the same name, as do the two certificates.
// Backends, pinned files and certificate files must all stay apart, since a shared one would send
// traffic to, or check it against, the other host's data. The second half deletes the first host
// and watches the names move.
TEST_F(PlannerTest, CollidingOwnTargetsAndCertificatesShareNoObject) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto cert = [&](const std::string& name) {
    domain::Certificate c;
    c.Name = name;
    c.Domains = "[]";
    c.Source = "upload";
    c.Status = "active";
    c.SerialNumber = name;
    w.Must(w.certificates->Create(c));
    return c;
  };
  auto c1 = cert("Shop Cert");
  auto c2 = cert("shop-cert");
  auto pinned = [](const std::string& pem) {
    // The PEM is captured by value because the returned function outlives the reference parameter
    // it came from.
    return [pem](domain::ProxyHost& h) {
      h.BackendProtocol = "https";
      h.BackendTLSMode = "pinned";
      h.PEM = pem;
    };
  };
  auto h1 = w.host("app-1.example.com", [&](domain::ProxyHost& h) {
    pinned("PEM-1")(h);
    h.TargetAddress = "10.0.0.1";
    // The assignment is crossed: the first host uses the second certificate and the other way
    // round. File names that followed the hosts' order would therefore come out swapped.
    h.CertificateID = c2.ID;
  });
  auto h2 = w.host("app.1.example.com", [&](domain::ProxyHost& h) {
    pinned("PEM-2")(h);
    h.TargetAddress = "10.0.0.2";
    h.CertificateID = c1.ID;
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  const std::string plain = "vyr_host_app_1_example_com", other = plain + "-" + std::to_string(h2.ID);
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/app-1.example.com").Backend, plain);
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/app.1.example.com").Backend, other);
  auto be1 = PayloadOf<BackendPayload>(rows, "backend/" + plain);
  auto be2 = PayloadOf<BackendPayload>(rows, "backend/" + other);
  ASSERT_EQ(be1.Server.size(), 1u);
  ASSERT_EQ(be2.Server.size(), 1u);
  EXPECT_EQ(be1.Server[0].Address, "10.0.0.1");
  EXPECT_EQ(be2.Server[0].Address, "10.0.0.2");
  // Each backend verifies against its own pinned file.
  const std::string pin2 = "vyr_pin_app_1_example_com-" + std::to_string(h2.ID) + ".pem";
  EXPECT_EQ(be1.TargetCertificateFile, "/etc/haproxy/general/vyr_pin_app_1_example_com.pem");
  EXPECT_EQ(be2.TargetCertificateFile, "/etc/haproxy/general/" + pin2);
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "pinned_ca/vyr_pin_app_1_example_com.pem").ContentPEM, "PEM-1");
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "pinned_ca/" + pin2).ContentPEM, "PEM-2");
  // The certificate with the lower id keeps the plain file name, whichever host comes first.
  const std::string cert2 = "vyr_shop_cert-" + std::to_string(c2.ID) + ".pem";
  EXPECT_EQ(KeysOfKind(rows, kKindCert), (std::set<std::string>{"vyr_shop_cert.pem", cert2}));
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "cert/vyr_shop_cert.pem").CertificateID, c1.ID);
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "cert/" + cert2).CertificateID, c2.ID);
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "cert/" + cert2).Name, cert2);

  // The lower one goes: the other takes the plain names and its suffixed objects are removed.
  w.markAllSynced();
  ASSERT_OK(w.hosts->Delete(h1.ID));
  ASSERT_OK(planner.Plan());
  rows = w.rows(kNodeKindProxy, pa.ID);
  // With h1 gone nothing competes for the plain name any more, so h2 drops its suffix. Its route,
  // backend and pinned file all have to change together, or the route would lead to a backend that
  // is being removed.
  EXPECT_EQ(PayloadOf<RoutePayload>(rows, "route/app.1.example.com").Backend, plain);
  EXPECT_EQ(PayloadOf<BackendPayload>(rows, "backend/" + plain).Server[0].Address, "10.0.0.2");
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "pinned_ca/vyr_pin_app_1_example_com.pem").ContentPEM, "PEM-2");
  // c1 stays because h2 uses it. h1 was the one host using c2, so the file of c2 is among the rows
  // expected to be marked deleting below.
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "cert/vyr_shop_cert.pem").CertificateID, c1.ID);
  for (const std::string& id :
       std::vector<std::string>{"backend/" + other, "pinned_ca/" + pin2, "cert/" + cert2, "route/app-1.example.com"}) {
    ASSERT_EQ(rows.count(id), 1u) << id;
    EXPECT_TRUE(rows.at(id).Deleting) << id;
  }
  for (const std::string& id : std::vector<std::string>{"backend/" + plain, "pinned_ca/vyr_pin_app_1_example_com.pem",
                                                        "route/app.1.example.com"}) {
    EXPECT_FALSE(rows.at(id).Deleting) << id;
    // These keys existed before the deletion and had been marked synced, so PENDING proves that
    // their content was replaced, not just kept.
    EXPECT_EQ(rows.at(id).State, "PENDING") << id;
  }
}

// The key of a DNS record has no port, so two hosts with one name on different ports want the same
// row. One of them has to win, and the differing TTLs of 60 and 120 show that it is the one
// created later, which also becomes the row's source.
TEST_F(PlannerTest, OneNameOnTwoPortsPublishesTheRecordOfTheLaterHost) {
  auto a = w.site("a");
  w.proxy("pa", a.ID, "192.0.2.1");
  auto da = w.dns("da", a.ID);
  w.host("app.example", [](domain::ProxyHost& h) { h.DNSTTLSeconds = 60; });
  auto later = w.host("app.example", [](domain::ProxyHost& h) {
    h.CustomPort = 8443;
    h.DNSTTLSeconds = 120;
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindDNS, da.ID);
  EXPECT_EQ(PayloadOf<RecordPayload>(rows, "record/app.example/A").TTLSeconds, 120);
  EXPECT_EQ(rows.at("record/app.example/A").SourceID, later.ID);
}

// Error pages, their backends and their routes belong to the node, not to a host: no host exists
// in this test, yet both proxies get the full set as soon as profiles are stored.
TEST_F(PlannerTest, ErrorPlanObjectCounts) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto pb = w.proxy("pb", a.ID);
  ASSERT_OK(planner.Plan());
  // Without a profile the planner has nothing to place, so the rows counted below stem from the
  // two profiles alone.
  EXPECT_TRUE(Keys(w.rows(kNodeKindProxy, pa.ID)).empty());

  auto standard = w.errorProfile("standard", true, {{"unauthorized", "<p>who?</p>"}});
  w.errorProfile("other", false);
  ASSERT_OK(planner.Plan());
  for (auto id : {pa.ID, pb.ID}) {
    auto rows = w.rows(kNodeKindProxy, id);
    // The counts cover both profiles together on one node. They change when a kind of page is
    // added, so a new one has to be reflected here.
    EXPECT_EQ(KeysOfKind(rows, kKindErrorPage).size(), 19u);
    EXPECT_EQ(KeysOfKind(rows, kKindBackend).size(), 8u);
    EXPECT_EQ(KeysOfKind(rows, kKindErrorRoute).size(), 12u);
    auto shared = PayloadOf<ErrorPagePayload>(rows, "error_page/vyr_err_unauthorized.http");
    // rfind with start position 0 can match at the very beginning only, so this tests that the
    // response starts with the status line.
    EXPECT_EQ(shared.Response.rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_NE(shared.Response.find("<p>who?</p>"), std::string::npos);
    EXPECT_EQ(rows.at("error_page/vyr_err_unauthorized.http").SourceID, standard.ID);
    // Node-wide objects are the profiles', never a host's.
    for (const auto& [k, r] : rows) EXPECT_EQ(r.SourceKind, "error_profile") << k;
    auto route = PayloadOf<ErrorRoutePayload>(rows, "error_route/default:too_many_requests");
    // The key starts with "default:" where no profile is named, and it leads to the backend of
    // profile 1, the one created first and as the standard.
    EXPECT_EQ(route.Backend, "vyr_err_1_too_many_requests");
    auto eb = PayloadOf<BackendPayload>(rows, "backend/vyr_err_2_forbidden_internal");
    ASSERT_TRUE(eb.ErrorReturn);
    EXPECT_EQ(eb.ErrorReturn->Status, 403);
    EXPECT_EQ(eb.ErrorReturn->File, "/etc/haproxy/general/vyr_err_2_forbidden_internal.http");
    // These backends answer with a file and have no servers. The text must say null for the list,
    // which decoding into a struct would not tell apart from an empty one.
    EXPECT_NE(rows.at("backend/vyr_err_2_forbidden_internal").Payload.find("\"server\":null"), std::string::npos);
  }
}

// Broken references and unreadable passwords stop a run with an exact message. Each broken
// reference gets a World of its own, since the first error ends the run and would hide the next.
TEST_F(PlannerTest, FailuresThatEndTheRun) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);

  {
    World v;
    StatePlanner p(v.deps());
    v.proxy("pa", v.site("a").ID);
    v.host("lost.example", [](domain::ProxyHost& h) { h.PoolID = 77; });
    EXPECT_EQ(p.Plan().text(), "host lost.example points to a pool that does not exist");
  }
  {
    World v;
    StatePlanner p(v.deps());
    // The database refuses such a link; a row from before foreign keys were enforced has it.
    ASSERT_OK(v.db.Exec("PRAGMA foreign_keys = OFF"));
    v.host("bound.example", [](domain::ProxyHost& h) { h.IPGroupID = 5; });
    EXPECT_EQ(p.Plan().text(), "host bound.example binds an ip group that does not exist");
  }
  {
    World v;
    StatePlanner p(v.deps());
    v.host("rules.example", [](domain::ProxyHost& h) {
      // Group 42 does not exist. Unlike the host's direct link to a group above, this reference is
      // stored without switching foreign keys off, so the planner has to find the gap itself.
      h.SetPathList(std::vector<domain::PathRule>{{"prefix", "/private", "restrict", 0, 42, ""}});
    });
    EXPECT_EQ(p.Plan().text(), "host rules.example: path rule /private uses an ip group that does not exist");
  }

  // A password sealed under another key does not open; nothing is stored for any node.
  auto other = w.Must(crypto::NewBox(std::string(crypto::kKeySize, 'o')));
  domain::IPGroup g;
  g.Name = "office";
  g.CIDRs = "[]";
  g.AuthMode = "basic_only";
  g.BasicAuthUsers = "[{\"username\":\"bob\",\"password\":\"" + w.Must(other.Seal("pw")) + "\"}]";
  // Stored through the repository directly so that the password stays sealed under the other key.
  ASSERT_OK(w.ipGroups->Create(g));
  w.host("locked.example", [&](domain::ProxyHost& h) { h.IPGroupID = g.ID; });
  auto err = planner.Plan();
  ASSERT_FALSE(err.ok());
  // The expected message is produced by opening such a password with the World's own box, so the
  // test holds whatever the wording is, provided the planner passes the error on unchanged.
  EXPECT_EQ(err.text(), w.box.Open(w.Must(other.Seal("pw"))).error().text());
  // Rows marked deleting are included, so this proves that nothing at all was written, even for
  // objects that have no part in the failure.
  EXPECT_TRUE(Keys(w.rows(kNodeKindProxy, pa.ID), true).empty());
}

// The host using the group lives on site a, yet the proxy of site b gets the group as well: groups
// are placed on every proxy once a host uses them.
TEST_F(PlannerTest, IPGroupsGoToEveryProxyAndUnreadableNetworksAreNull) {
  auto a = w.site("a");
  auto b = w.site("b");
  w.proxy("pa", a.ID);
  auto pb = w.proxy("pb", b.ID);
  // The networks do not parse as JSON and one user has no name. The group still goes out, with
  // cidrs as null, without entries, and with a single token for carol.
  auto g = w.ipGroup("lab", "not json", "ip_only", {{"", "ignored"}, {"carol", "pw"}});
  w.host("lab.example", [&](domain::ProxyHost& h) {
    h.AllSites = false;
    h.Sites = {a};
    h.IPGroupID = g.ID;
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pb.ID);
  EXPECT_EQ(Keys(rows), std::set<std::string>{"ipgroup/lab"});
  EXPECT_EQ(rows.at("ipgroup/lab").Payload, R"({"name":"lab","cidrs":null,"auth_tokens":["lab:Y2Fyb2w6cHc"]})");
  EXPECT_EQ(rows.at("ipgroup/lab").SourceID, g.ID);
  EXPECT_EQ(rows.at("ipgroup/lab").SourceKind, "ipgroup");
}

TEST_F(PlannerTest, OverlappingIPGroupsListEveryContainingGroup) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto internal = w.ipGroup("Internal", R"(["10.0.0.0/8","127.0.0.0/8"])");
  auto office = w.ipGroup("office", R"(["10.1.0.0/16"])");
  auto unused = w.ipGroup("unused", R"(["10.1.2.0/24"])");
  w.host("int.example", [&](domain::ProxyHost& h) { h.IPGroupID = internal.ID; });
  w.host("office.example", [&](domain::ProxyHost& h) { h.IPGroupID = office.ID; });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  EXPECT_EQ(rows.at("ipgroup/Internal").Payload,
            R"({"name":"Internal","cidrs":["10.0.0.0/8","127.0.0.0/8"],)"
            R"("entries":{"10.0.0.0/8":"Internal","10.1.0.0/16":"Internal/office","127.0.0.0/8":"Internal"}})");
  EXPECT_EQ(rows.at("ipgroup/office").Payload,
            R"({"name":"office","cidrs":["10.1.0.0/16"],"entries":{"10.1.0.0/16":"Internal/office"}})");
  EXPECT_FALSE(rows.count("ipgroup/unused")) << unused.Name;  // only groups in use are placed
}

// A group stored before such names were refused: its own object still goes out (and fails
// on the node with the reason), but no other group's entries and no host's rate-limit entry
// carry the name; the host names a group nobody belongs to.
TEST_F(PlannerTest, GroupNameTheMapsCannotCarryStaysOffOtherEntries) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto internal = w.ipGroup("Internal", R"(["10.0.0.0/8"])");
  // The semicolon is what the name must not contain. The network lies inside Internal's, so under
  // a valid name it would have appeared among Internal's entries.
  auto bad = w.ipGroup("lab;x", R"(["10.1.0.0/16"])");
  w.host("int.example", [&](domain::ProxyHost& h) { h.IPGroupID = internal.ID; });
  w.host("lab.example", [&](domain::ProxyHost& h) { h.IPGroupID = bad.ID; });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  EXPECT_EQ(rows.at("ipgroup/Internal").Payload,
            R"({"name":"Internal","cidrs":["10.0.0.0/8"],"entries":{"10.0.0.0/8":"Internal"}})");
  // The object keeps its networks but has no entries at all, in contrast to the groups of the test
  // above.
  EXPECT_EQ(rows.at("ipgroup/lab;x").Payload, R"({"name":"lab;x","cidrs":["10.1.0.0/16"]})");
  EXPECT_EQ(rows.at("ratelimit/lab.example").Payload,
            R"({"host":"lab.example","limit":0,"ip_group":"vyr:unplaced","flags":"","auth_mode":"ip_only"})");
}

// A certificate is placed once it is active. A host may already point to one that is still
// pending, and that must neither create a file nor stop the run.
TEST_F(PlannerTest, CertificatesOnlyWhenActive) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  auto cert = [&](const std::string& name, const std::string& status) {
    domain::Certificate c;
    c.Name = name;
    c.Domains = "[]";
    c.Source = "upload";
    c.Status = status;
    c.SerialNumber = "77";
    c.Fingerprint = "FP";
    w.Must(w.certificates->Create(c));
    return c;
  };
  auto active = cert("Main Cert", "active");
  auto pending = cert("Later", "pending");
  w.host("a.example", [&](domain::ProxyHost& h) { h.CertificateID = active.ID; });
  w.host("b.example", [&](domain::ProxyHost& h) {
    h.CertificateID = pending.ID;
    h.CustomPort = 9443;
  });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  EXPECT_EQ(KeysOfKind(rows, kKindCert), std::set<std::string>{"vyr_main_cert.pem"});
  EXPECT_EQ(PayloadOf<CertPayload>(rows, "cert/vyr_main_cert.pem"),
            (CertPayload{"vyr_main_cert.pem", active.ID, "FP", "77", ""}));
  // The bind names the certificate directory and not a file, so port 9443 is planned in full
  // although the certificate of its host is still pending.
  EXPECT_EQ(PayloadOf<BindPayload>(rows, "bind/9443").SSLCertificate, "/etc/haproxy/certs/");
}

// Hands every call to the repository it wraps; a test's repository overrides only what it watches.
class ForwardingHosts : public repos::ProxyHostRepository {
 public:
  explicit ForwardingHosts(repos::ProxyHostRepository& inner) : inner_(inner) {}

  errs::Error Create(domain::ProxyHost& h) override { return inner_.Create(h); }
  errs::Error CreateAsEntered(domain::ProxyHost& h) override { return inner_.CreateAsEntered(h); }
  errs::Error Update(domain::ProxyHost& h, const std::vector<domain::Site>& s,
                     std::vector<domain::ProxyHostOverride>& o) override {
    return inner_.Update(h, s, o);
  }
  errs::Error Delete(std::uint64_t id) override { return inner_.Delete(id); }
  errs::Result<domain::ProxyHost> FindByID(std::uint64_t id) override { return inner_.FindByID(id); }
  errs::Result<std::vector<domain::ProxyHost>> FindAll() override { return inner_.FindAll(); }
  errs::Result<bool> ExistsByAnyName(std::string_view n, std::int64_t p, std::uint64_t id) override {
    return inner_.ExistsByAnyName(n, p, id);
  }
  errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) override { return inner_.CountBySite(siteID); }
  errs::Result<repos::HostsStamp> Stamp(const std::vector<std::uint64_t>& except) override {
    return inner_.Stamp(except);
  }

 private:
  // Borrowed, not owned: the wrapped repository has to outlive this object.
  repos::ProxyHostRepository& inner_;
};

// A repository that records every run's start and, on the first run, holds it until released.
class GatedHosts final : public ForwardingHosts {
 public:
  using ForwardingHosts::ForwardingHosts;
  // Stands in for stored changes: a caller raises it before it plans, and a run notes the value it
  // started from.
  std::atomic<int> version{0};
  std::atomic<int> inFlight{0};
  // Counts the runs that entered while another was still inside. It must stay 0.
  std::atomic<int> overlap{0};
  // Has two uses: it tells the first call from later ones, and it tells the test that the first
  // run is under way.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<int> seen;  // the version each run started from

  errs::Result<std::vector<domain::ProxyHost>> FindAll() override {
    if (inFlight.fetch_add(1) > 0) overlap++;
    // Read before the wait on purpose of the check: the first run must record 0 even though both
    // callers raise the version while it is held.
    const int v = version.load();
    const bool first = !entered.exchange(true);
    while (first && !release.load()) std::this_thread::yield();
    {
      std::lock_guard l(mu);
      seen.push_back(v);
    }
    inFlight--;
    return ForwardingHosts::FindAll();
  }
};

// A run that has already read its data cannot contain a change stored afterwards, so a caller
// arriving during it must be served by a run that starts later. Holding the first run open makes
// that situation certain instead of a matter of timing.
TEST(PlannerRuns, ACallerDuringARunGetsALaterRun) {
  World w;
  // Declared before the planner, which gets a plain pointer to it, so it is destroyed after the
  // planner.
  auto gated = std::make_shared<GatedHosts>(*w.hosts);
  auto deps = w.deps();
  deps.hosts = gated.get();
  StatePlanner planner(deps);

  std::thread first([&] { EXPECT_OK(planner.Plan()); });
  while (!gated->entered.load()) std::this_thread::yield();
  // Two callers store a change while the first run is under way, then plan.
  std::vector<std::thread> late;
  // Sized up front: each thread writes to its own element, which is sound as long as the vector
  // does not grow.
  std::vector<int> stored(2);
  for (int i = 0; i < 2; ++i) {
    late.emplace_back([&, i] {
      // The change comes before the call to Plan. Whichever run then serves this caller must have
      // started from this version or a higher one. The index is captured by value, as the loop
      // moves on while the thread runs.
      stored[i] = ++gated->version;
      EXPECT_OK(planner.Plan());
      std::lock_guard l(gated->mu);
      bool covered = false;
      for (int v : gated->seen) covered = covered || v >= stored[i];
      EXPECT_TRUE(covered) << "caller " << i << " returned without a run that saw its change";
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them queue up; correctness does not depend on it
  gated->release = true;
  first.join();
  for (auto& t : late) t.join();
  EXPECT_EQ(gated->overlap.load(), 0);
  EXPECT_EQ(gated->seen.front(), 0);
  // At most the held run and one for each late caller. Two is fine as well, when one later run
  // serves both.
  EXPECT_LE(gated->seen.size(), 3u);
}

// Notes the thread of every read of all hosts, which only a complete run makes.
class ThreadNotingHosts final : public ForwardingHosts {
 public:
  using ForwardingHosts::ForwardingHosts;
  std::mutex mu;
  std::vector<std::thread::id> readers;

  errs::Result<std::vector<domain::ProxyHost>> FindAll() override {
    {
      // The lock covers the note alone and is released before the real read.
      std::lock_guard l(mu);
      readers.push_back(std::this_thread::get_id());
    }
    return ForwardingHosts::FindAll();
  }
};

// Complete runs asked for from threads of their own all plan on one thread of the planner's, so
// that the allocator keeps the memory of planning in one place, not in every caller's arena.
TEST(PlannerRuns, EveryRunPlansOnThePlannersOneThread) {
  World w;
  auto noting = std::make_unique<ThreadNotingHosts>(*w.hosts);
  auto deps = w.deps();
  deps.hosts = noting.get();
  StatePlanner planner(deps);
  std::vector<std::thread::id> callers;
  for (int i = 0; i < 3; ++i) {
    std::thread caller([&] { EXPECT_OK(planner.Plan()); });
    callers.push_back(caller.get_id());
    // Joined before the next one starts, so no two calls can share a run: four calls give exactly
    // four reads.
    caller.join();
  }
  EXPECT_OK(planner.Plan());
  callers.push_back(std::this_thread::get_id());
  std::lock_guard l(noting->mu);
  ASSERT_EQ(noting->readers.size(), 4u);
  for (const auto& reader : noting->readers) {
    EXPECT_EQ(reader, noting->readers.front());
    // Having one thread in common is not enough, since that could be a caller's. The planning
    // thread must be none of those that asked.
    EXPECT_EQ(std::count(callers.begin(), callers.end(), reader), 0);
  }
}

}  // namespace
}  // namespace vyr::core::reconcile

namespace vyr::core::reconcile {
namespace {

TEST_F(PlannerTest, CookieNameReachesTheNodeTrimmed) {
  auto a = w.site("a");
  auto pa = w.proxy("pa", a.ID);
  w.errorProfile("standard", true);
  w.host("c.example", [&](domain::ProxyHost& h) { h.CookieName = "  SRV \t"; });
  ASSERT_OK(planner.Plan());
  auto rows = w.rows(kNodeKindProxy, pa.ID);
  EXPECT_EQ(PayloadOf<BackendPayload>(rows, "backend/vyr_host_c_example").CookieName, "SRV");
}

}  // namespace
}  // namespace vyr::core::reconcile

namespace vyr::core::reconcile {
namespace {

// Every row as the tables hold it, without the times a rewrite of the same content moves.
std::vector<std::string> Table(const World& w) {
  std::vector<std::string> out;
  // The row id is part of the text, so a row that was dropped and created again counts as a change
  // even with equal content.
  for (const auto& r : World::Must(w.objects->All()))
    out.push_back(fmt::format("{} {}/{} {}/{} {} {} d={} a={} e={} {}/{} {}", r.ID, r.NodeKind, r.NodeID, r.Kind, r.Key,
                              r.State, r.Payload, r.Deleting, r.Attempts, r.LastError, r.SourceKind, r.SourceID,
                              r.RemoteID));
  // Sorted so that a different reading order is not taken for a difference in content.
  std::sort(out.begin(), out.end());
  return out;
}

// After a run about a few hosts, a complete run from scratch has nothing left to write.
void ExpectCompleteRunChangesNothing(const World& w) {
  const auto before = Table(w);
  // A new planner has no memory of earlier runs and must work everything out from the records. It
  // also leaves the run counter of the planner under test alone.
  StatePlanner fresh(w.deps());
  // A failure here returns from this helper only; the calling test goes on.
  ASSERT_OK(fresh.Plan());
  EXPECT_EQ(Table(w), before);
}

// Walks through a series of changes, each building on the one before, and plans just the changed
// host each time. The steps are those where one host affects another: a shared pool, a shared
// name, colliding backend names and a deletion.
TEST_F(PlannerTest, HostRunsStoreWhatACompleteRunStores) {
  auto site = w.site("s1");
  w.proxy("p1", site.ID, "192.0.2.1");
  w.proxy("p2", site.ID, "192.0.2.2");
  w.dns("d1", site.ID);
  auto pool = w.pool("web", {Member("m1", "10.0.0.1")});
  auto a = w.host("a.example.com");
  auto b = w.host("b.example.com", [&](domain::ProxyHost& h) { h.PoolID = pool.ID; });
  ASSERT_OK(planner.Plan());
  w.markAllSynced();

  // A failed row elsewhere is reset by a complete run; a host run must do the same.
  auto rows = w.rows(kNodeKindProxy, 1);
  ASSERT_OK(w.objects->Failed(rows.at("route/b.example.com"), "boom"));

  struct Step {
    std::string name;
    // Stores the change and returns the id of the host concerned, which is all the planner is
    // told.
    std::function<std::uint64_t()> change;
  };
  const std::vector<Step> steps = {
      {"edit a target",
       [&] {
         a.TargetPort = 9090;
         auto ov = a.Overrides;
         World::Must(w.hosts->Update(a, a.Sites, ov));
         return a.ID;
       }},
      {"a joins b's pool and shares a name with it",
       [&] {
         a.PoolID = pool.ID;
         // Both hosts now want route/b.example.com, so a run about a also has to settle a row that
         // b had until now.
         a.SetAliasList(std::vector<std::string>{"b.example.com"});
         auto ov = a.Overrides;
         World::Must(w.hosts->Update(a, a.Sites, ov));
         return a.ID;
       }},
      {"a new host whose backend name collides with a's", [&] { return w.host("a-example.com").ID; }},
      {"b is deleted",
       [&] {
         World::Must(w.hosts->Delete(b.ID));
         // The id of a host that no longer exists: the planner has to take its absence as the
         // change and clear up what it remembers of it.
         return b.ID;
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_OK(planner.PlanHosts({step.change()}));
    // The single complete run is the Plan call before the loop. A higher count would mean that a
    // host run fell back to planning everything, which would make the comparison below
    // meaningless.
    EXPECT_EQ(planner.completeRuns(), 1u) << "the run started from the memory";
    EXPECT_TRUE(planner.remembers());
    ExpectCompleteRunChangesNothing(w);
  }
}

// A host run given the host as its writer read it back plans from that record, without reading
// the host again; told only the id, it reads the stored host.
TEST_F(PlannerTest, AHostRunPlansFromTheHostItIsGiven) {
  auto site = w.site("s1");
  w.proxy("p1", site.ID, "192.0.2.1");
  auto a = w.host("a.example.com");
  ASSERT_OK(planner.Plan());

  a.TargetPort = 9090;
  auto overrides = a.Overrides;
  ASSERT_OK(w.hosts->Update(a, a.Sites, overrides));
  auto given = w.hosts->FindByID(a.ID);
  ASSERT_TRUE(given);
  given->TargetPort = 7070;  // differs from the stored host: shows which one was planned
  ASSERT_OK(planner.PlanStoredHost(*given));
  EXPECT_EQ(planner.completeRuns(), 1u);
  auto backend = PayloadOf<BackendPayload>(w.rows(kNodeKindProxy, 1), "backend/vyr_host_a_example_com");
  ASSERT_EQ(backend.Server.size(), 1u);
  EXPECT_EQ(backend.Server[0].Port, 7070);

  ASSERT_OK(planner.PlanHosts({a.ID}));
  backend = PayloadOf<BackendPayload>(w.rows(kNodeKindProxy, 1), "backend/vyr_host_a_example_com");
  EXPECT_EQ(backend.Server[0].Port, 9090);
  // Holds because the last run read the stored host with port 9090. After the run with the
  // handed-over 7070 the tables would not have matched the records.
  ExpectCompleteRunChangesNothing(w);
}

TEST_F(PlannerTest, AHostRunPlansAChangeOfSharedRecordsItWasNotToldOf) {
  auto site = w.site("s1");
  w.proxy("p1", site.ID, "192.0.2.1");
  auto pool = w.pool("web", {Member("m1", "10.0.0.1")});
  w.host("a.example.com", [&](domain::ProxyHost& h) { h.PoolID = pool.ID; });
  auto other = w.host("other.example.com");
  ASSERT_OK(planner.Plan());

  // A pool change stored without a plan of its own, then a run about an unrelated host: the
  // planner finds the changed pool itself.
  pool.Members = {Member("m2", "10.0.0.2")};
  ASSERT_OK(w.pools->Update(pool));
  ASSERT_OK(planner.PlanHosts({other.ID}));
  // A changed pool is worked into the host run. The error-profile test that follows shows the
  // other outcome, a second complete run.
  EXPECT_EQ(planner.completeRuns(), 1u);
  auto backend = PayloadOf<BackendPayload>(w.rows(kNodeKindProxy, 1), "backend/vyr_pool_web");
  ASSERT_EQ(backend.Server.size(), 1u);
  EXPECT_EQ(backend.Server[0].Address, "10.0.0.2");
  ExpectCompleteRunChangesNothing(w);
}

TEST_F(PlannerTest, AHostRunAfterAnErrorProfileChangeIsComplete) {
  auto site = w.site("s1");
  w.proxy("p1", site.ID, "192.0.2.1");
  auto standard = w.errorProfile("standard", true, {{"not_found", "<h1>gone</h1>"}});
  auto other = w.host("other.example.com");
  ASSERT_OK(planner.Plan());

  standard.SetPages({{"not_found", "<h1>lost</h1>"}});
  ASSERT_OK(w.errorProfiles->Update(standard));
  ASSERT_OK(planner.PlanHosts({other.ID}));
  // The first Plan and this one: error pages are placed on the nodes independently of any host, so
  // a run limited to one host falls back to a complete one.
  EXPECT_EQ(planner.completeRuns(), 2u);
  ExpectCompleteRunChangesNothing(w);
}

}  // namespace
}  // namespace vyr::core::reconcile

namespace vyr::core::reconcile {
namespace {

// The planner remembers hosts between runs. If it trusted that memory here, it would still take
// off.example.com for enabled, see its rows marked deleting and bring them back to life.
TEST_F(PlannerTest, AHostChangedBehindThePlannersBackIsNotRevived) {
  auto site = w.site("s1");
  w.proxy("p1", site.ID, "192.0.2.1");
  auto off = w.host("off.example.com");
  auto other = w.host("other.example.com");
  ASSERT_OK(planner.Plan());

  // What the command line's disable writes, with no planner told.
  off.Enabled = false;
  auto overrides = off.Overrides;
  ASSERT_OK(w.hosts->Update(off, off.Sites, overrides));
  ASSERT_OK(w.objects->MarkDeletingBySource(kSourceProxyHost, off.ID));

  ASSERT_OK(planner.PlanHosts({other.ID}));
  // The run was asked for another host, yet the planner noticed that a host it was not told about
  // had changed, and it read everything anew.
  EXPECT_EQ(planner.completeRuns(), 2u);
  EXPECT_TRUE(w.rows(kNodeKindProxy, 1).at("route/off.example.com").Deleting);
  ExpectCompleteRunChangesNothing(w);
}

}  // namespace
}  // namespace vyr::core::reconcile
