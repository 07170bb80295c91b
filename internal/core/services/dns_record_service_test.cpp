/*
 * Checks the record view against an in-memory database and fake DNS nodes. A test stores sites,
 * nodes and owned objects, sets what each fake answers to a probe and to a record read, and then
 * lists once through a new service. The tests cover how ownership is decided with and without
 * markers, which TTL is shown, the sort order, and how each kind of node failure ends up beside
 * the records.
 */
#include "internal/core/services/dns_record_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <map>

#include "internal/core/services/dns_record_test_support.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/i18n/error.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;

using testing::DNSRecord;
using testing::FakeDNSNode;

struct DNSRecordServiceTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::DNSNodeRepository> nodes = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::ManagedObjectRepository> objects = repos::NewManagedObjectRepository(db);
  crypto::Box box = testing::TestBox();
  std::map<std::string, FakeDNSNode> fakes;
  lifecycle::Context ctx = lifecycle::Context::Background();

  // Only the DNS driver is replaced; the other factories stay standard. The tests fill `fakes`
  // before they call this.
  DNSRecordService Service() {
    DriverFactories f = DriverFactories::Standard();
    f.dns = testing::FakeDNSFactory(fakes);
    return DNSRecordService(*nodes, *sites, *objects, box, f);
  }
  std::uint64_t AddSite(const std::string& name) {
    domain::Site s;
    s.Name = name;
    // The view does not read the failover mode; the row just needs a value.
    s.FailoverMode = "active_active";
    EXPECT_OK(sites->Create(s));
    return s.ID;
  }
  // The endpoint is derived from the name and has to match the key used in `fakes`. With `sealed`
  // false the credentials are plain text that the box cannot open, so the node fails before it is
  // probed.
  domain::DNSNode AddNode(const std::string& name, std::string_view type, std::uint64_t site, bool sealed = true) {
    domain::DNSNode n;
    n.Name = name;
    n.SiteID = site;
    n.Type = type;
    n.EndpointURL = "http://" + name;
    n.Credentials = sealed ? *box.Seal(EncodeCredentials({"u", "p"})) : "not sealed";
    EXPECT_OK(nodes->Create(n));
    return n;
  }
  // Records a DNS object as VYR's own, with a key of the form name, slash, type.
  void Own(std::uint64_t node, const std::string& key) {
    domain::ManagedObject o;
    o.NodeKind = "dns";
    o.NodeID = node;
    o.Kind = "record";
    o.Key = key;
    o.Payload = "{}";
    EXPECT_OK(objects->Upsert(o));
  }
};

TEST_F(DNSRecordServiceTest, NoNodesGiveEmptyLists) {
  auto r = Service().List(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToJSON(*r), R"({"records":[],"errors":[]})");
}

TEST_F(DNSRecordServiceTest, AdGuardNodeHasNoCommentsAndOneTTL) {
  const auto site = AddSite("Berlin");
  const auto node = AddNode("alpha", drivers::kTypeAdGuard, site);
  // Written in mixed case to show that letter case does not matter. It covers type A only, so the
  // AAAA record of the same name stays foreign.
  Own(node.ID, "App.Example.com/A");
  // This node keeps one TTL of 300 for everything and supports no markers.
  fakes["http://alpha"].info = drivers::DNSInfo{"v0.107", false, 300, false, {"A", "AAAA"}};
  // The first record's own TTL of 60 must give way to 300. The last one carries VYR's marker,
  // which does not count on a node without marker support.
  fakes["http://alpha"].records = std::vector<drivers::Record>{DNSRecord("app.example.com", "A", "10.0.0.1", 60),
                                                               DNSRecord("app.example.com", "AAAA", "fd00::1"),
                                                               DNSRecord("other.lan", "A", "10.0.0.9", 0, "#VYR")};

  auto r = Service().List(ctx);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Records.size(), 3u);
  EXPECT_TRUE(r->Errors.empty());
  for (const auto& v : r->Records) {
    EXPECT_EQ(v.TTLSeconds, 300) << v.Name;
    EXPECT_FALSE(v.TTLEffective);
    EXPECT_EQ(v.NodeName, "alpha");
    EXPECT_EQ(v.SiteName, "Berlin");
    // Managed exactly when an object of kind "record" has the name and type, letter case aside.
    EXPECT_EQ(v.Managed, v.Name == "app.example.com" && v.Type == "A") << v.Name << " " << v.Type;
  }
}

// Here the node supports markers and a TTL per record, so both come from the record itself.
TEST_F(DNSRecordServiceTest, RouterOSMarkerDecidesWhenPresent) {
  const auto node = AddNode("beta", drivers::kTypeRouterOS, AddSite("Hamburg"));
  Own(node.ID, "keyed.lan/A");
  // The key matches a record that someone else has commented, which sets the two signs of
  // ownership against each other.
  Own(node.ID, "foreign.lan/A");
  fakes["http://beta"].info = drivers::DNSInfo{"7.14", true, 0, true, {"A"}};
  // The five records cover both accepted marker forms, no marker with a stored key, no marker
  // without one, and a foreign comment with a stored key.
  fakes["http://beta"].records = std::vector<drivers::Record>{
      DNSRecord("marked.lan", "A", "10.0.0.1", 120, "#VYR"), DNSRecord("vyrlike.lan", "A", "10.0.0.2", 0, "vyr:host 3"),
      DNSRecord("keyed.lan", "A", "10.0.0.3", 60), DNSRecord("plain.lan", "A", "10.0.0.4", 60),
      DNSRecord("foreign.lan", "A", "10.0.0.5", 60, "set by hand")};

  auto r = Service().List(ctx);
  ASSERT_TRUE(r.ok());
  // Keyed by record name, which is unique in this test, so the checks do not depend on the sort
  // order.
  std::map<std::string, std::pair<bool, std::int64_t>> got;
  for (const auto& v : r->Records) {
    EXPECT_TRUE(v.TTLEffective);
    got[v.Name] = {v.Managed, v.TTLSeconds};
  }
  EXPECT_EQ(got["marked.lan"], std::make_pair(true, std::int64_t(120)));
  // A per-record TTL of 0 is shown as 0 and is not replaced by a node value.
  EXPECT_EQ(got["vyrlike.lan"], std::make_pair(true, std::int64_t(0)));
  EXPECT_EQ(got["keyed.lan"], std::make_pair(true, std::int64_t(60)));
  EXPECT_EQ(got["plain.lan"], std::make_pair(false, std::int64_t(60)));
  // A comment that is not VYR's marker wins over a matching key.
  EXPECT_EQ(got["foreign.lan"], std::make_pair(false, std::int64_t(60)));
}

// Three nodes fail in three ways, at the probe, at the credentials and at the driver type, while
// two others still deliver their records.
TEST_F(DNSRecordServiceTest, UnreachableNodesAreListedBesideTheRecords) {
  const auto site = AddSite("Berlin");
  const auto alpha = AddNode("alpha", drivers::kTypeAdGuard, site);
  const auto beta = AddNode("beta", drivers::kTypeAdGuard, site);
  const auto broken = AddNode("broken", drivers::kTypeAdGuard, site, /*sealed=*/false);
  // The credentials are fine here; only the type has no driver.
  const auto gamma = AddNode("gamma", "bind9", site);
  const auto delta = AddNode("delta", drivers::kTypeAdGuard, site);
  ASSERT_OK(sites->Delete(site));  // the site row goes; the nodes stay
  fakes["http://alpha"].records = std::vector<drivers::Record>{DNSRecord("b.lan", "A", "1"),
                                                               DNSRecord("same.lan", "A", "1")};
  // A keyed error with a parameter, so the check below can show that the stored form keeps both as
  // JSON.
  fakes["http://beta"].info = i18n::Err("errors.node.probe_failed", "detail", "connection refused");
  fakes["http://delta"].records = std::vector<drivers::Record>{DNSRecord("same.lan", "A", "2"),
                                                               DNSRecord("a.lan", "A", "1")};
  fakes["http://delta"].info = drivers::DNSInfo{};

  auto r = Service().List(ctx);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> order;
  for (const auto& v : r->Records) {
    order.push_back(v.Name + "@" + v.NodeName);
    EXPECT_EQ(v.SiteName, "");
  }
  // Sorted by record name first: a.lan leads although delta was stored last. Both nodes hold
  // same.lan, so there the node name decides.
  EXPECT_EQ(order, (std::vector<std::string>{"a.lan@delta", "b.lan@alpha", "same.lan@alpha", "same.lan@delta"}));

  ASSERT_EQ(r->Errors.size(), 3u);  // node order: beta, broken, gamma
  EXPECT_EQ(r->Errors[0].NodeID, beta.ID);
  EXPECT_EQ(r->Errors[0].NodeName, "beta");
  EXPECT_EQ(r->Errors[0].Error, R"({"key":"errors.node.probe_failed","params":{"detail":"connection refused"}})");
  EXPECT_EQ(r->Errors[1].NodeID, broken.ID);
  EXPECT_FALSE(r->Errors[1].Error.empty());
  EXPECT_EQ(r->Errors[2].NodeID, gamma.ID);
  EXPECT_NE(r->Errors[2].Error.find("no driver for this type"), std::string::npos) << r->Errors[2].Error;
  (void)alpha;
  (void)delta;
}

TEST_F(DNSRecordServiceTest, FailedRecordReadIsANodeError) {
  const auto node = AddNode("alpha", drivers::kTypeAdGuard, AddSite("Berlin"));
  // The probe succeeds and only the second step fails. This error has no message key, so its
  // stored form is the plain text.
  fakes["http://alpha"].records = errs::New("read records: EOF");
  auto r = Service().List(ctx);
  ASSERT_TRUE(r.ok());
  // The successful probe alone adds nothing to the records.
  EXPECT_TRUE(r->Records.empty());
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].Error, "read records: EOF");
  EXPECT_EQ(r->Errors[0].NodeID, node.ID);
}

}  // namespace
}  // namespace vyr::core::services
