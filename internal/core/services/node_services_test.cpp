/*
 * Drives the proxy and DNS node services from input to stored row, over real repositories on an
 * in-memory migrated database, with mocks only at the edges: the drivers, the planner and the
 * clock. Input goes through a service's Create or Update, and the tests then read the row back
 * through the repository and open its sealed credentials themselves. For connection tests,
 * challenges and latencies, the services ask the fixture's factories for a driver, and those lead
 * to one shared mock per node kind. Further tests save to a row between a service's read and its
 * write, to pin down which columns each operation may overwrite.
 */
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>

#include "internal/core/services/identity_test_support.hpp"
#include "internal/core/services/node_access_test_support.hpp"
#include "internal/drivers/drivers_test_support.hpp"
#include "internal/i18n/error.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;
using lifecycle::Context;
using ::testing::_;
using testing::DNSForward;
using testing::KeyOf;
using testing::ProxyForward;
using ::testing::Return;

// Counts a call before returning the preset result, so a failing plan is counted too. The default
// result is an empty error, which means success; a test that wants planning to fail assigns
// `result` first.
struct CountingPlanner final : Planner {
  std::atomic<int> calls{0};
  errs::Error result;
  errs::Error Plan() override {
    ++calls;
    return result;
  }
};

// Members are initialised in the order they are declared, so the two services must stay below the
// repositories, planner, box and factories they are built from. Each test gets a new fixture and
// with it an empty database.
struct NodeServicesTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  std::shared_ptr<repos::DNSNodeRepository> dnsNodes = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::ManagedObjectRepository> objects = repos::NewManagedObjectRepository(db);
  std::shared_ptr<CountingPlanner> planner = std::make_shared<CountingPlanner>();
  crypto::Box box = testing::TestBox();
  // The services read this member through lambdas that capture the fixture, so a test moves their
  // time by changing `now` and never has to wait.
  domain::Time now = std::chrono::system_clock::now();
  drivers::MockProxyDriver proxyMock;
  drivers::MockDNSDriver dnsMock;
  // The endpoints the factories were asked for, in order.
  std::vector<std::string> made;
  // A service owns the driver it is handed and may destroy it after one call, so each request gets
  // a new forwarder, while the mock with its expectations stays in the fixture. The TLS flag is
  // not recorded.
  DriverFactories factories{
      [this](std::string_view type, std::string_view url, std::string_view user, std::string_view pw,
             bool) -> errs::Result<std::unique_ptr<drivers::ProxyDriver>> {
        made.push_back(std::string(type) + " " + std::string(url) + " " + std::string(user) + ":" + std::string(pw));
        return std::unique_ptr<drivers::ProxyDriver>(std::make_unique<ProxyForward>(proxyMock));
      },
      [this](std::string_view type, std::string_view url, std::string_view user, std::string_view pw,
             bool) -> errs::Result<std::unique_ptr<drivers::DNSDriver>> {
        made.push_back(std::string(type) + " " + std::string(url) + " " + std::string(user) + ":" + std::string(pw));
        return std::unique_ptr<drivers::DNSDriver>(std::make_unique<DNSForward>(dnsMock));
      }};
  // Only the proxy service is given the planner. Both services share the box, so Opened can read
  // what either of them sealed.
  ProxyNodeService proxyService{*proxies, *sites, *objects, *planner, box, [this] { return now; }, factories};
  DNSNodeService dnsService{*dnsNodes, *sites, *objects, box, [this] { return now; }, factories};
  std::uint64_t siteID = 0;

  // Node inputs need a site that exists, because an unknown one is refused. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    domain::Site s;
    s.Name = "home";
    ASSERT_OK(sites->Create(s));
    // Readable only after Create, which fills in the ID of the object passed to it.
    siteID = s.ID;
  }

  // Passes all input checks as it stands, so a test changes just the member it is about. TLSVerify
  // stays absent.
  NodeInput ProxyInput() const {
    NodeInput in;
    in.SiteID = siteID;
    in.Name = "edge-1";
    in.Type = "haproxy";
    in.EndpointURL = "http://10.0.0.5:5555";
    in.Username = "admin";
    in.Password = "secret";
    in.AdvertisedIPv4 = "192.0.2.10";
    return in;
  }
  // Keeps the proxy's site, endpoint and credentials but drops the address, which a DNS node does
  // not need.
  NodeInput DNSInput() const {
    NodeInput in = ProxyInput();
    in.Name = "resolver";
    in.Type = "adguard_home";
    in.AdvertisedIPv4.clear();
    return in;
  }
  // Uses EXPECT because the fatal assertions cannot be used in a function that returns a value.
  // When the credentials do not open, the test is marked failed and empty credentials come back,
  // so the error result is not dereferenced.
  NodeCredentials Opened(const domain::NodeBase& node) {
    auto access = CredentialsFor(box, node);
    EXPECT_TRUE(access.ok()) << access.error().text();
    return access ? NodeCredentials{access->Username, access->Password} : NodeCredentials{};
  }
};

// A case starts from a fresh valid input and spoils it, so the expected key also fixes the order
// of the checks wherever two faults meet.
TEST_F(NodeServicesTest, InputChecksStopAtTheFirstFault) {
  struct Case {
    const char* what;
    std::function<void(NodeInput&)> edit;
    bool dns;
    std::string key;
    std::string allowed;  // expected `allowed` parameter, when any
  };
  // With user and password both missing, the password is reported, so it is checked first. " a "
  // has three characters but counts as one after trimming. "edge:5555" gives endpoint_incomplete
  // and not endpoint_scheme, so a missing host is reported ahead of a wrong scheme. The mapped
  // address case clears the IPv4 address, yet expects ipv6_invalid and not address_required. Site
  // 99 is unknown because SetUp creates the only site.
  const std::vector<Case> cases = {
      {"no password, no user", [](NodeInput& in) { in.Password.clear(), in.Username.clear(); }, false,
       "errors.node.password_required", ""},
      {"password, blank user", [](NodeInput& in) { in.Username = "  "; }, false, "errors.node.user_required", ""},
      {"one-letter name", [](NodeInput& in) { in.Name = " a "; }, false, "errors.common.name_length", ""},
      {"65 letters", [](NodeInput& in) { in.Name = std::string(65, 'n'); }, false, "errors.common.name_length", ""},
      {"type in capitals", [](NodeInput& in) { in.Type = "HAProxy"; }, false, "errors.node.type_unknown", "haproxy"},
      {"proxy type on a DNS node", [](NodeInput& in) { in.Type = "haproxy"; }, true, "errors.node.type_unknown",
       "mikrotik_routeros, adguard_home"},
      {"host and port only", [](NodeInput& in) { in.EndpointURL = "10.0.0.5:5555"; }, false,
       "errors.node.endpoint_incomplete", ""},
      {"name and port only", [](NodeInput& in) { in.EndpointURL = "edge:5555"; }, false,
       "errors.node.endpoint_incomplete", ""},
      {"no host", [](NodeInput& in) { in.EndpointURL = "http:///x"; }, false, "errors.node.endpoint_incomplete", ""},
      {"blank inside", [](NodeInput& in) { in.EndpointURL = "http://a b"; }, false, "errors.node.endpoint_incomplete",
       ""},
      {"ftp", [](NodeInput& in) { in.EndpointURL = "ftp://10.0.0.5"; }, false, "errors.node.endpoint_scheme", ""},
      {"unknown site", [](NodeInput& in) { in.SiteID = 99; }, false, "errors.common.site_unknown", ""},
      {"no address", [](NodeInput& in) { in.AdvertisedIPv4 = " "; }, false, "errors.proxy_node.address_required", ""},
      {"mapped IPv4 as IPv6", [](NodeInput& in) { in.AdvertisedIPv4.clear(), in.AdvertisedIPv6 = "::ffff:192.0.2.1"; },
       false, "errors.proxy_node.ipv6_invalid", ""},
      {"bad public IPv4", [](NodeInput& in) { in.PublicIPv4 = "2001:db8::1"; }, false, "errors.proxy_node.ipv4_invalid",
       ""},
      {"bad secondary IPv6", [](NodeInput& in) { in.AdvertisedIPv6Secondary = "10.1.1.1"; }, false,
       "errors.proxy_node.ipv6_invalid", ""},
  };
  for (const auto& c : cases) {
    NodeInput in = c.dns ? DNSInput() : ProxyInput();
    c.edit(in);
    // Both kinds are reduced to their error, so the same checks serve proxy and DNS cases.
    errs::Error err = c.dns ? dnsService.Create(in).error() : proxyService.Create(in).error();
    EXPECT_EQ(KeyOf(err), c.key) << c.what;
    // Only the unknown type cases carry parameters. The fatal check must come before the message
    // is read, since the pointer is null for an error that is no validation error.
    if (!c.allowed.empty()) {
      const auto* v = AsValidationError(err);
      ASSERT_NE(v, nullptr) << c.what;
      EXPECT_EQ(v->message().Params.at("allowed").String(), c.allowed) << c.what;
      // The type is echoed as it was sent: "HAProxy" keeps its capitals, and matching is
      // case-sensitive.
      EXPECT_EQ(*v->message().Params.at("type").text(), in.Type) << c.what;
    }
  }
  // Refused input must leave no trace: no row of either kind and no planning run.
  EXPECT_TRUE(proxies->FindAll()->empty());
  EXPECT_TRUE(dnsNodes->FindAll()->empty());
  EXPECT_EQ(planner->calls, 0);
}

TEST_F(NodeServicesTest, CreateNormalisesAndSealsAndPlans) {
  NodeInput in = ProxyInput();
  in.Name = "  edge-1 ";
  in.EndpointURL = " HTTPS://10.0.0.5:5555// ";
  in.Username = " admin ";
  // The leading blank belongs to the password and must survive, although the user name next to it
  // is trimmed.
  in.Password = " pass word";
  // Leaves IPv6 as the only address, which is enough to satisfy the address check.
  in.AdvertisedIPv4.clear();
  in.AdvertisedIPv6 = " 2001:db8::10 ";
  auto node = proxyService.Create(in);
  ASSERT_TRUE(node.ok()) << node.error().text();
  EXPECT_EQ(planner->calls, 1);
  auto stored = *proxies->FindByID(node->ID);
  EXPECT_EQ(stored.Name, "edge-1");
  EXPECT_EQ(stored.EndpointURL, "HTTPS://10.0.0.5:5555");
  EXPECT_EQ(stored.AdvertisedIPv6, "2001:db8::10");
  // A new node has not been probed yet; only a connection test or a saved status moves it on from
  // here.
  EXPECT_EQ(stored.Status, "UNKNOWN");
  EXPECT_TRUE(stored.TLSVerify);  // absent means true
  EXPECT_EQ(node->Username, "admin");
  EXPECT_EQ(Opened(stored).Username, "admin");
  EXPECT_EQ(Opened(stored).Password, " pass word");
  // Compares the exact text inside the seal, so a change to the member names or their order shows
  // up here.
  EXPECT_EQ(*box.Open(stored.Credentials), R"({"username":"admin","password":" pass word"})");
}

// DNS servers take only dotted text for A records.
TEST_F(NodeServicesTest, MappedIPv4IsStoredDotted) {
  NodeInput in = ProxyInput();
  in.AdvertisedIPv4 = " ::ffff:192.0.2.10 ";
  in.PublicIPv4 = "::FFFF:c000:20b";
  in.AdvertisedIPv4Secondary = "::ffff:192.0.2.12";
  auto node = proxyService.Create(in);
  ASSERT_TRUE(node.ok()) << node.error().text();
  auto stored = *proxies->FindByID(node->ID);
  EXPECT_EQ(stored.AdvertisedIPv4, "192.0.2.10");
  EXPECT_EQ(stored.PublicIPv4, "192.0.2.11");
  EXPECT_EQ(stored.AdvertisedIPv4Secondary, "192.0.2.12");
}

TEST_F(NodeServicesTest, PlanFailureIsReturnedAfterTheNodeIsStored) {
  planner->result = errs::New("boom");
  auto node = proxyService.Create(ProxyInput());
  EXPECT_EQ(node.error().text(), "boom");
  // The row exists although Create returned an error, so storing comes before planning and a
  // caller must not take the error to mean that nothing was saved.
  EXPECT_EQ(proxies->FindAll()->size(), 1u);
}

TEST_F(NodeServicesTest, UpdateWithoutPasswordKeepsOrReSealsCredentials) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  // Kept to compare bytes later: equal text means the update left the sealed credentials alone.
  const std::string sealed = proxies->FindByID(created->ID)->Credentials;

  struct Case {
    std::string user;
    bool sameBytes;
    std::string wantUser;
  };
  // All three cases update the same node, so " ops " has to come last: it changes the stored user
  // name that the first two expect to be "admin". It is trimmed to "ops" and sealed anew with the
  // old password, which must be opened for that.
  for (const Case& c : {Case{"admin", true, "admin"}, Case{"", true, "admin"}, Case{" ops ", false, "ops"}}) {
    NodeInput in = ProxyInput();
    in.Password.clear();
    in.Username = c.user;
    auto updated = proxyService.Update(created->ID, in);
    ASSERT_TRUE(updated.ok()) << updated.error().text();
    auto stored = *proxies->FindByID(created->ID);
    EXPECT_EQ(stored.Credentials == sealed, c.sameBytes) << c.user;
    EXPECT_EQ(updated->Username, c.wantUser);
    EXPECT_EQ(Opened(stored).Username, c.wantUser);
    EXPECT_EQ(Opened(stored).Password, "secret") << c.user;
  }
}

TEST_F(NodeServicesTest, EndpointMovedToAnotherPeerNeedsTheCredentialsAgain) {
  struct Case {
    const char* what;
    std::string from, to;
    std::string user, password;  // of the update
    std::string key;             // expected refusal; empty: accepted
  };
  const std::string required = "errors.node.password_required";
  // Peers are compared by meaning, not by text: capitals in scheme or host make no difference, and
  // https without a port equals port 443. Dropping ":5555" from an http endpoint does change the
  // peer, because the port becomes 80. A new password alone is not enough after a move, since the
  // stored user name does not follow either.
  const std::vector<Case> cases = {
      {"same origin, other path", "http://10.0.0.5:5555", "http://10.0.0.5:5555/v3/", "", "", ""},
      {"scheme and host in capitals", "http://edge.example:5555", "HTTP://EDGE.example:5555", "admin", "", ""},
      {"default port written out", "https://10.0.0.5", "https://10.0.0.5:443/api", "", "", ""},
      {"other host", "http://10.0.0.5:5555", "http://10.0.0.6:5555", "", "", required},
      {"other host, same user", "http://10.0.0.5:5555", "http://attacker.example:5555", "admin", "", required},
      {"other scheme", "https://10.0.0.5:5555", "http://10.0.0.5:5555", "", "", required},
      {"other port", "http://10.0.0.5:5555", "http://10.0.0.5:5556", "", "", required},
      {"port dropped", "http://10.0.0.5:5555", "http://10.0.0.5", "", "", required},
      {"IPv6 host", "http://[2001:db8::5]:5555", "http://[2001:db8::6]:5555", "", "", required},
      {"other host, password without user", "http://10.0.0.5:5555", "http://10.0.0.6:5555", "", "new-secret",
       "errors.node.user_required"},
      {"other host with both", "http://10.0.0.5:5555", "http://10.0.0.6:5555", "ops", "new-secret", ""},
  };
  // The rule must hold for both services, so the whole table runs twice. The nodes pile up in one
  // database under the same name, so the test relies on names not having to be unique.
  for (bool dns : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dns ? "dns: " : "proxy: ") + c.what);
      NodeInput in = dns ? DNSInput() : ProxyInput();
      in.EndpointURL = c.from;
      std::uint64_t id = 0;
      if (dns) {
        auto created = dnsService.Create(in);
        ASSERT_TRUE(created.ok()) << created.error().text();
        id = created->ID;
      } else {
        auto created = proxyService.Create(in);
        ASSERT_TRUE(created.ok()) << created.error().text();
        id = created->ID;
      }
      // Reads the row anew at each call and cuts it down to the members both kinds share. The
      // return type is spelled out because the two branches return different types.
      auto storedBase = [&]() -> domain::NodeBase {
        if (dns) return *dnsNodes->FindByID(id);
        return *proxies->FindByID(id);
      };
      const domain::NodeBase before = storedBase();

      in.EndpointURL = c.to;
      in.Username = c.user;
      in.Password = c.password;
      errs::Error err = dns ? dnsService.Update(id, in).error() : proxyService.Update(id, in).error();
      EXPECT_EQ(KeyOf(err), c.key);
      const domain::NodeBase after = storedBase();
      if (!c.key.empty()) {
        // Refused: nothing stored, so the next test still talks to the old peer.
        EXPECT_EQ(after.EndpointURL, before.EndpointURL);
        // Endpoint and credentials have to stay together: the old credentials are still paired
        // with the old address after a refusal.
        EXPECT_EQ(after.Credentials, before.Credentials);
        continue;
      }
      // Each accepted case changes the endpoint's text, even if only in its capitals, so a
      // difference proves that the new text was stored.
      EXPECT_NE(after.EndpointURL, before.EndpointURL);
      // An empty member in the update means the value from Create must still be there: "secret"
      // here, "admin" below.
      EXPECT_EQ(Opened(after).Password, c.password.empty() ? "secret" : c.password);
      EXPECT_EQ(Opened(after).Username, c.user.empty() ? "admin" : c.user);
    }
  }
}

TEST_F(NodeServicesTest, UnopenableCredentialsFailUpdateButNotList) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  // A box with a different key over the same rows: nothing sealed by the fixture's box opens with
  // it.
  auto other = crypto::NewBox(std::string(32, 'z'));
  ProxyNodeService rekeyed{*proxies, *sites, *objects, *planner, *other, nullptr, factories};
  NodeInput in = ProxyInput();
  in.Password.clear();
  // Without a new password the old one has to be opened, so the update must fail and not store
  // empty credentials.
  EXPECT_FALSE(rekeyed.Update(created->ID, in).error().ok());
  auto list = rekeyed.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Reading stays possible, so an operator can still see the node and enter its credentials again.
  EXPECT_EQ((*list)[0].Username, "");
  EXPECT_EQ(rekeyed.Get(created->ID)->Username, "");
  EXPECT_FALSE(rekeyed.Test(Context::Background(), created->ID).error().ok());
  // Credentials are opened before a driver is made, so the failed test never reached the factory.
  EXPECT_TRUE(made.empty());
}

TEST_F(NodeServicesTest, ProxyTestRecordsTheProbe) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  const std::string hint = R"({"key":"hints.base_config_outdated","params":{"maps":"vyr_auth.map"}})";
  // The three answers are used up in order, one for each Test call below: healthy, outdated base
  // configuration, no answer.
  EXPECT_CALL(proxyMock, Probe(_))
      .WillOnce(Return(drivers::ProxyInfo{"2.6.12", 7, true, ""}))
      .WillOnce(Return(drivers::ProxyInfo{"2.6.13", 8, false, hint}))
      .WillOnce(Return(errs::Result<drivers::ProxyInfo>(errs::New("connection refused"))));

  auto ok = proxyService.Test(Context::Background(), created->ID);
  ASSERT_TRUE(ok.ok());
  // Two separate outcomes: the result says whether the test could be run and recorded, `probe`
  // says whether the node answered.
  EXPECT_OK(ok->probe);
  EXPECT_EQ(ok->node.Status, "HEALTHY");
  EXPECT_TRUE(ok->node.BaseConfigOK);
  EXPECT_EQ(made.back(), "haproxy http://10.0.0.5:5555 admin:secret");

  // Moves the clock between tests, so that a LastSeen wrongly renewed by the failed probe would
  // differ.
  now += std::chrono::minutes(1);
  auto degraded = proxyService.Test(Context::Background(), created->ID);
  EXPECT_EQ(degraded->node.Status, "DEGRADED");
  EXPECT_FALSE(degraded->node.BaseConfigOK);
  EXPECT_EQ(degraded->node.BaseConfigHint, hint);
  EXPECT_EQ(degraded->node.ServiceVersion, "2.6.13");
  // The time of the last probe that was answered; the failed one below must leave it in place.
  const auto seen = degraded->node.LastSeen;

  now += std::chrono::minutes(1);
  auto down = proxyService.Test(Context::Background(), created->ID);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->probe.text(), "connection refused");
  auto stored = *proxies->FindByID(created->ID);
  // A failed probe replaces the status and the error but keeps what was last learned, so the
  // version is still 2.6.13 from the second probe.
  EXPECT_EQ(stored.Status, "UNREACHABLE");
  EXPECT_EQ(stored.LastError, "connection refused");
  EXPECT_EQ(stored.LastSeen, seen);
  EXPECT_EQ(stored.ServiceVersion, "2.6.13");
  EXPECT_FALSE(stored.BaseConfigOK);
}

TEST_F(NodeServicesTest, TestStoresOnlyTheProbeColumns) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  // An operator renames the node and switches maintenance on while the probe is on the wire.
  EXPECT_CALL(proxyMock, Probe(_)).WillOnce([&](const Context&) -> errs::Result<drivers::ProxyInfo> {
    // Runs inside the probe, after the service has read the node. If Test wrote its whole copy
    // back, the name would return to "edge-1" and maintenance would be off again.
    auto n = *proxies->FindByID(created->ID);
    n.Name = "renamed";
    n.MaintenanceMode = true;
    EXPECT_OK(proxies->Update(n));
    return drivers::ProxyInfo{"2.6.12", 1, true, ""};
  });
  ASSERT_TRUE(proxyService.Test(Context::Background(), created->ID).ok());
  auto stored = *proxies->FindByID(created->ID);
  EXPECT_EQ(stored.Name, "renamed");
  EXPECT_TRUE(stored.MaintenanceMode);
  EXPECT_EQ(stored.Status, "HEALTHY");
}

// A node repository that runs `afterRead` after each FindByID, as a reconciler cycle's save
// landing between an update's read and its write would.
template <typename N, typename Interface>
class CycleSaveAfterRead : public Interface {
 public:
  explicit CycleSaveAfterRead(std::shared_ptr<Interface> inner) : inner_(std::move(inner)) {}
  // Left empty, the wrapper only forwards. The callback may run several times in one operation, so
  // it should set the same values each time.
  std::function<void()> afterRead;

  errs::Error Create(N& n) override { return inner_->Create(n); }
  errs::Error Update(N& n) override { return inner_->Update(n); }
  errs::Error SaveEdit(N& n) override { return inner_->SaveEdit(n); }
  errs::Error Delete(std::uint64_t id) override { return inner_->Delete(id); }
  errs::Result<N> FindByID(std::uint64_t id) override {
    // The read has to happen before the callback, so the caller gets the row as it was before the
    // other save.
    auto n = inner_->FindByID(id);
    if (afterRead) afterRead();
    return n;
  }
  errs::Result<std::vector<N>> FindAll() override { return inner_->FindAll(); }
  errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) override { return inner_->CountBySite(siteID); }
  errs::Error SaveStatus(N& n) override { return inner_->SaveStatus(n); }
  errs::Error SaveUnreachable(N& n) override { return inner_->SaveUnreachable(n); }

 protected:
  // Protected, because the proxy variant forwards further methods to it.
  std::shared_ptr<Interface> inner_;
};

// The proxy repository has two saves that the DNS one lacks, so proxies need this subclass while
// DNS nodes use the template directly.
class ProxyCycleSaveAfterRead final : public CycleSaveAfterRead<domain::ProxyNode, repos::ProxyNodeRepository> {
 public:
  using CycleSaveAfterRead::CycleSaveAfterRead;
  errs::Error SaveFailover(domain::ProxyNode& n) override { return inner_->SaveFailover(n); }
  errs::Error SaveMaintenance(domain::ProxyNode& n) override { return inner_->SaveMaintenance(n); }
};

// An operator's update whose read came before a cycle's status save (and a maintenance
// switch) writes its own fields and leaves theirs; it answers with the node as stored.
TEST_F(NodeServicesTest, UpdateKeepsWhatACycleSavedMeanwhile) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  const std::uint64_t proxyID = created->ID;
  auto racedProxies = std::make_shared<ProxyCycleSaveAfterRead>(proxies);
  ProxyNodeService raced{*racedProxies, *sites, *objects, *planner, box, [this] { return now; }, factories};
  domain::ProxyNode saved;
  // Works on the inner repository: a FindByID through the wrapper would start this callback again
  // without end.
  racedProxies->afterRead = [&] {
    auto cycle = *proxies->FindByID(proxyID);
    cycle.Status = "UNREACHABLE";
    cycle.LastError = "dial: refused";
    cycle.LastSeen = now;
    cycle.ServiceVersion = "3.1";
    cycle.BaseConfigOK = true;
    ASSERT_OK(proxies->SaveStatus(cycle));
    cycle.MaintenanceMode = true;
    cycle.FailedOverSince = now;
    ASSERT_OK(proxies->SaveMaintenance(cycle));
    // Read back after both saves, so comparing the times does not depend on how precisely the
    // database stores them.
    saved = *proxies->FindByID(proxyID);
  };
  NodeInput in = ProxyInput();
  in.Name = "edge-renamed";
  in.PublicIPv4 = "203.0.113.7";
  // Also makes the update keep its credentials in the middle of the race; they are opened further
  // down.
  in.Password.clear();
  auto updated = raced.Update(proxyID, in);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  racedProxies->afterRead = nullptr;
  const domain::ProxyNode stored = *proxies->FindByID(proxyID);
  const domain::ProxyNode& answered = *updated;
  // The answer must match the row, so a service that returned its early copy would fail here with
  // the old status.
  for (const domain::ProxyNode* p : {&stored, &answered}) {
    EXPECT_EQ(p->Name, "edge-renamed");
    EXPECT_EQ(p->PublicIPv4, "203.0.113.7");
    EXPECT_EQ(p->Status, "UNREACHABLE");
    EXPECT_EQ(p->LastError, "dial: refused");
    EXPECT_EQ(p->LastSeen, saved.LastSeen);
    EXPECT_EQ(p->ServiceVersion, "3.1");
    EXPECT_TRUE(p->BaseConfigOK);
    EXPECT_TRUE(p->MaintenanceMode);
    EXPECT_EQ(p->FailedOverSince, saved.FailedOverSince);
  }
  EXPECT_EQ(updated->Username, "admin");
  EXPECT_EQ(Opened(stored).Password, "secret");

  auto dnsCreated = dnsService.Create(DNSInput());
  ASSERT_TRUE(dnsCreated.ok());
  const std::uint64_t dnsID = dnsCreated->ID;
  auto racedDNS = std::make_shared<CycleSaveAfterRead<domain::DNSNode, repos::DNSNodeRepository>>(dnsNodes);
  DNSNodeService racedDNSService{*racedDNS, *sites, *objects, box, [this] { return now; }, factories};
  // Saves the learned TTL settings as well, which an update from a stale copy would reset.
  racedDNS->afterRead = [&] {
    auto cycle = *dnsNodes->FindByID(dnsID);
    cycle.Status = "HEALTHY";
    cycle.ServiceVersion = "v0.107";
    cycle.TTLPerRecord = true;
    cycle.ServerTTLSeconds = 120;
    ASSERT_OK(dnsNodes->SaveStatus(cycle));
  };
  NodeInput dnsIn = DNSInput();
  // The trailing slash is removed before storing, so the node keeps its peer.
  dnsIn.EndpointURL = "http://10.0.0.5:5555/";
  dnsIn.Name = "resolver-2";
  auto dnsUpdated = racedDNSService.Update(dnsID, dnsIn);
  ASSERT_TRUE(dnsUpdated.ok()) << dnsUpdated.error().text();
  racedDNS->afterRead = nullptr;
  // The list holds copies, so the temporary result of FindByID does not have to outlive this line.
  for (const domain::DNSNode& p : {*dnsNodes->FindByID(dnsID), *dnsUpdated}) {
    EXPECT_EQ(p.Name, "resolver-2");
    EXPECT_EQ(p.Status, "HEALTHY");
    EXPECT_EQ(p.ServiceVersion, "v0.107");
    EXPECT_TRUE(p.TTLPerRecord);
    EXPECT_EQ(p.ServerTTLSeconds, 120);
  }
}

TEST_F(NodeServicesTest, DNSTestLearnsTTLsAndNeverDegrades) {
  auto created = dnsService.Create(DNSInput());
  ASSERT_TRUE(created.ok()) << created.error().text();
  // One answer with a server TTL of 10 seconds, then a failure that carries a translatable key
  // instead of plain text.
  EXPECT_CALL(dnsMock, Probe(_))
      .WillOnce(Return(drivers::DNSInfo{"v0.107", false, 10, false, {"A", "AAAA", "CNAME"}}))
      .WillOnce(Return(errs::Result<drivers::DNSInfo>(i18n::Err("errors.driver.adguard_not_running"))));
  auto ok = dnsService.Test(Context::Background(), created->ID);
  EXPECT_EQ(ok->node.Status, "HEALTHY");
  EXPECT_EQ(ok->node.ServerTTLSeconds, 10);
  EXPECT_FALSE(ok->node.TTLPerRecord);
  auto down = dnsService.Test(Context::Background(), created->ID);
  EXPECT_EQ(down->node.Status, "UNREACHABLE");
  // A translatable error is stored as JSON with its key, so it can be put into words when it is
  // shown.
  EXPECT_EQ(down->node.LastError, R"({"key":"errors.driver.adguard_not_running"})");
  // The TTL learned from the first probe outlives the failed one.
  EXPECT_EQ(down->node.ServerTTLSeconds, 10);
  EXPECT_EQ(planner->calls, 0);
}

TEST_F(NodeServicesTest, MissingNodeGivesNotFound) {
  EXPECT_TRUE(errs::Is(proxyService.Test(Context::Background(), 42).error(), storage::ErrNotFound()));
  EXPECT_TRUE(errs::Is(dnsService.Get(42).error(), storage::ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxyService.Delete(42), storage::ErrNotFound()));
  auto err = proxyService.PutChallenge(Context::Background(), 42, "tok", "tok.key");
  // The error gains a prefix that says what the proxy was needed for, yet still matches
  // ErrNotFound, so callers can go on testing for it.
  EXPECT_EQ(err.text(), "proxy for the http challenge: not found");
  EXPECT_TRUE(errs::Is(err, storage::ErrNotFound()));
}

TEST_F(NodeServicesTest, ChallengesLiveInTheACMEMap) {
  auto created = proxyService.Create(ProxyInput());
  ASSERT_TRUE(created.ok());
  // The token is the map key and the key authorization its value, so deleting needs the token
  // alone.
  EXPECT_CALL(proxyMock,
              SetMapEntry(_, std::string_view("vyr_acme.map"), std::string_view("tok"), std::string_view("tok.thumb")))
      .WillOnce(Return(errs::Error()));
  EXPECT_CALL(proxyMock, DeleteMapEntry(_, std::string_view("vyr_acme.map"), std::string_view("tok")))
      .WillOnce(Return(errs::Error()));
  // Called through the interface that certificate code uses, so the overrides are tested and not
  // just the methods of the class.
  certificates::ChallengeStore& store = proxyService;
  EXPECT_OK(store.PutChallenge(Context::Background(), created->ID, "tok", "tok.thumb"));
  EXPECT_OK(store.DeleteChallenge(Context::Background(), created->ID, "tok"));
  // Challenge entries go straight to the node and are not recorded as managed objects.
  EXPECT_TRUE(objects->All()->empty());
}

TEST_F(NodeServicesTest, LatenciesPreferServedThenSlower) {
  // Three nodes share one mock, so the three answers below are handed out one per node.
  for (const char* name : {"a", "b", "c"}) {
    NodeInput in = ProxyInput();
    in.Name = std::string("node-") + name;
    ASSERT_TRUE(proxyService.Create(in).ok());
  }
  using Stats = std::vector<drivers::BackendStat>;
  // The sixth value decides which entry counts as served. For vyr_host_x the idle 5 loses to the
  // served 1, although 5 is slower. For vyr_host_y both served, with 4 and 2, so the slower 12
  // beats 9. vyr_host_z appears once and is kept although it is DOWN.
  EXPECT_CALL(proxyMock, NativeStats(_))
      .WillOnce(Return(Stats{{"vyr_host_x", 0, 5, 0, 0, 0, "UP"}, {"vyr_host_y", 0, 9, 0, 0, 4, "UP"}}))
      .WillOnce(Return(errs::Result<Stats>(errs::New("down"))))  // skipped silently
      .WillOnce(Return(Stats{{"vyr_host_x", 0, 1, 0, 0, 3, "UP"},
                             {"vyr_host_y", 0, 12, 0, 0, 2, "UP"},
                             {"vyr_host_z", 0, 2, 0, 0, 0, "DOWN"}}));
  auto merged = proxyService.Latencies(Context::Background());
  // One node without an answer does not fail the whole call.
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->at("vyr_host_x").RTime, 1);   // served wins over idle
  EXPECT_EQ(merged->at("vyr_host_y").RTime, 12);  // both served: the slower one
  EXPECT_EQ(merged->at("vyr_host_z").Status, "DOWN");
}

TEST_F(NodeServicesTest, DeletingANodeRemovesItsObjectsWithoutPlanning) {
  auto node = dnsService.Create(DNSInput());
  ASSERT_TRUE(node.ok());
  // Tied to its node only by kind and ID, so the service has to remove it along with the row.
  domain::ManagedObject o;
  o.NodeKind = "dns";
  o.NodeID = node->ID;
  o.Kind = "record";
  o.Key = "a.example/A";
  o.Payload = "{}";
  ASSERT_OK(objects->Upsert(o));
  ASSERT_OK(dnsService.Delete(node->ID));
  EXPECT_TRUE(objects->All()->empty());
  EXPECT_EQ(planner->calls, 0);
}

TEST(ValidateEndpoint, KeepsTheTextAsWritten) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // User information and paths survive, and the brackets of an IPv6 host are kept. A port with a
  // letter, a broken percent escape and empty text are refused.
  for (const Case& c : {Case{"http://[2001:db8::1]:5555/", "http://[2001:db8::1]:5555"},
                        Case{"https://user:pw@node.lan", "https://user:pw@node.lan"},
                        Case{"http://node.lan/rest//", "http://node.lan/rest"}, Case{"http://node:55x", nullptr},
                        Case{"http://%zz", nullptr}, Case{"", nullptr}}) {
    auto r = ValidateEndpoint(c.in);
    if (c.want) {
      EXPECT_TRUE(r.ok()) << c.in;
      // EXPECT_TRUE does not stop the test, so the value is read only when there is one.
      if (r) {
        EXPECT_EQ(*r, c.want);
      }
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
    }
  }
}

}  // namespace
}  // namespace vyr::core::services
