// The main road against the fakes: nodes, a site and a host stored through the services and
// repositories, planned, and carried to a fake Data Plane API, AdGuard Home and RouterOS by
// one reconciler cycle; the node's rendered configuration then passes the real `haproxy -c`,
// and a second cycle with nothing pending only probes.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>

#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"
#include "internal/core/services/site_service.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/base64.hpp"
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

// The serial number as the Data Plane API reports it and VYR stores it: the integer in decimal.
std::string SerialOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  X509_free(cert);
  return out;
}

std::vector<std::string> Requests(const fakes::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::map<std::string, std::string> Entries(const fakes::dataplane::State& s, std::string_view map, bool file = false) {
  std::map<std::string, std::string> out;
  for (const auto& m : s.maps) {
    if (m.name() != map) continue;
    for (const auto& e : file ? m.fileEntries : m.entries) out[e.key] = e.value;
  }
  return out;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (haproxy::HAProxyPath().empty()) GTEST_SKIP() << "haproxy is not installed";
    ASSERT_TRUE(adguard.start());
    ASSERT_TRUE(routeros.start());
  }

  // A reconciler over the world's repositories whose every error line fails the test.
  reconcile::ReconcilerDeps reconcilerDeps() { return FailingReconcilerDeps(w, *planner, *events); }

  // The fake Data Plane API as the proxy node "edge" of `site`.
  services::NodeInput edgeInput(std::uint64_t site) {
    services::NodeInput in;
    in.SiteID = site;
    in.Name = "edge";
    in.Type = "haproxy";
    in.EndpointURL = proxy.url() + "/";
    in.Username = "admin";
    in.Password = "secret";
    in.AdvertisedIPv4 = "192.0.2.10";
    return in;
  }

  // The proxy node on a fresh site, stored as the API stores it.
  errs::Result<domain::ProxyNode> edgeNode() {
    services::SiteService sites(*w.sites, *w.proxyNodes, *w.dnsNodes, *w.hosts);
    auto site = sites.Create("home", "");
    if (!site) return site.error();
    services::ProxyNodeService proxies(*w.proxyNodes, *w.sites, *w.objects, *planner, w.box);
    return proxies.Create(edgeInput(site->ID));
  }

  domain::Certificate activeCertificate(const std::string& name, const fakes::TLSIdentity& id) {
    domain::Certificate cert;
    cert.Name = name;
    cert.Domains = "shop.example";
    cert.Source = "upload";
    cert.Status = "active";
    cert.CertPEM = id.certificatePEM;
    cert.PrivateKeyPEM = *w.box.Seal(id.privateKeyPEM);
    cert.SerialNumber = SerialOf(id.certificatePEM);
    EXPECT_OK(w.certificates->Create(cert));
    return cert;
  }

  storage::testing::TempDir dir;
  reconcile::testing::World w{dir.file("vyr.db")};
  std::shared_ptr<reconcile::StatePlanner> planner = std::make_shared<reconcile::StatePlanner>(w.deps());
  std::shared_ptr<storage::repositories::EventRepository> events = storage::repositories::NewEventRepository(w.db);
  haproxy::CheckedNode proxy;
  fakes::FakeAdGuard adguard{fakes::ServerOptions{"127.0.0.1", 0, "admin", "secret", std::nullopt}};
  fakes::FakeRouterOS routeros{fakes::ServerOptions{"127.0.0.1", 0, "admin", "secret", std::nullopt}};
};

TEST_F(MainRoad, OneCycleCarriesTheHostToEveryNodeAndTheNextOnlyProbes) {
  // Topology through the services, as the API stores it.
  services::SiteService sites(*w.sites, *w.proxyNodes, *w.dnsNodes, *w.hosts);
  auto site = sites.Create("home", "");
  ASSERT_TRUE(site.ok()) << site.error().text();
  services::ProxyNodeService proxies(*w.proxyNodes, *w.sites, *w.objects, *planner, w.box);
  services::DNSNodeService resolvers(*w.dnsNodes, *w.sites, *w.objects, w.box);
  services::NodeInput in = edgeInput(site->ID);
  in.AdvertisedIPv6 = "2001:db8::10";
  auto edge = proxies.Create(in);
  ASSERT_TRUE(edge.ok()) << edge.error().text();
  in.Name = "adguard";
  in.Type = "adguard_home";
  in.EndpointURL = adguard.url();
  auto ag = resolvers.Create(in);
  ASSERT_TRUE(ag.ok()) << ag.error().text();
  in.Name = "router";
  in.Type = "mikrotik_routeros";
  in.EndpointURL = routeros.url();
  auto ros = resolvers.Create(in);
  ASSERT_TRUE(ros.ok()) << ros.error().text();
  routeros.addEntry({"", "mail.example", "A", "198.51.100.7", "", 3600, "set by hand"});

  // A certificate stored without its final newline, an IP group, the standard error pages,
  // and a host on a custom port that uses them all.
  const fakes::TLSIdentity id = fakes::SelfSignedIdentity();
  std::string pem = id.certificatePEM;
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  domain::Certificate cert;
  cert.Name = "Shop Cert";
  cert.Domains = "shop.example";
  cert.Source = "upload";
  cert.Status = "active";
  cert.CertPEM = pem;
  cert.PrivateKeyPEM = *w.box.Seal(id.privateKeyPEM);
  cert.SerialNumber = SerialOf(id.certificatePEM);
  ASSERT_OK(w.certificates->Create(cert));
  const auto office = w.ipGroup("office", R"(["10.0.0.0/8","192.0.2.0/24"])", "or", {{"alice", "pw"}});
  w.errorProfile("standard", true, {{"not_found", "<h1>not here</h1>"}});
  w.host("shop.example", [&](domain::ProxyHost& h) {
    h.SetAliasList(std::vector<std::string>{"www.shop.example"});
    h.CustomPort = 8443;
    h.CertificateID = cert.ID;
    h.IPGroupID = office.ID;
    h.RateLimitPer10s = 50;
  });
  ASSERT_OK(planner->Plan());

  reconcile::Reconciler reconciler(reconcilerDeps());
  reconciler.Run(Context::Background());

  // Every object applied, every node healthy.
  auto all = w.objects->All();
  ASSERT_TRUE(all.ok());
  ASSERT_FALSE(all->empty());
  for (const auto& o : *all) {
    EXPECT_EQ(o.State, "SYNCED") << o.NodeKind << " " << o.Kind << "/" << o.Key << ": " << o.LastError;
  }
  EXPECT_EQ(w.proxyNodes->FindByID(edge->ID)->Status, "HEALTHY") << w.proxyNodes->FindByID(edge->ID)->LastError;
  EXPECT_EQ(w.dnsNodes->FindByID(ag->ID)->Status, "HEALTHY");
  EXPECT_EQ(w.dnsNodes->FindByID(ros->ID)->Status, "HEALTHY");

  // The proxy node.
  const auto state = proxy.fake().snapshot();
  const std::string backend = "vyr_host_shop_example_8443";
  const auto* be = state.committed.backend(backend);
  ASSERT_NE(be, nullptr);
  ASSERT_EQ(be->children.size(), 1u);
  EXPECT_EQ(be->children[0]["address"], "10.0.0.10");
  EXPECT_EQ(be->children[0]["port"], 8080);
  const auto* front = state.committed.frontend(fakes::dataplane::kFrontend);
  ASSERT_NE(front, nullptr);
  ASSERT_EQ(front->children.size(), 1u);
  EXPECT_EQ(front->children[0]["name"], "vyr_bind_8443");
  EXPECT_EQ(front->children[0]["port"], 8443);
  const std::map<std::string, std::string> routes = {{"shop.example:8443", backend},
                                                     {"www.shop.example:8443", backend}};
  EXPECT_EQ(Entries(state, "vyr_hosts.map"), routes);
  EXPECT_EQ(Entries(state, "vyr_hosts.map", true), routes) << "written through to the map file";
  EXPECT_EQ(Entries(state, "vyr_ipgroups.map"),
            (std::map<std::string, std::string>{{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "office"}}));
  EXPECT_EQ(Entries(state, "vyr_auth.map"),
            (std::map<std::string, std::string>{
                {"office:" + text::EncodeBase64("alice:pw", text::Base64::RawStd), "1"}}));
  for (const auto& m : state.maps) {
    if (m.name() == "vyr_auth.map") {
      EXPECT_EQ(m.entries.size(), 1u) << "the auth entry is written once";
    }
  }
  EXPECT_EQ(Entries(state, "vyr_ratelimits.map").size(), 2u);
  EXPECT_EQ(Entries(state, "vyr_errors.map").size(), 8u);
  ASSERT_EQ(state.certificates.size(), 2u);  // the set-up's fallback and VYR's
  EXPECT_EQ(state.certificates[1].name, "vyr_shop_cert.pem");
  EXPECT_EQ(state.certificates[1].content, pem + "\n" + id.privateKeyPEM);
  EXPECT_EQ(state.generalFiles.size(), 10u);  // nine pages of the profile and the shared 401 page
  EXPECT_EQ(proxy.check(), "");

  // The DNS nodes: AdGuard Home rewrites, RouterOS static entries with the marker and TTL.
  auto rewrites = adguard.rewrites();
  std::sort(rewrites.begin(), rewrites.end(),
            [](const auto& a, const auto& b) { return a.domain + a.answer < b.domain + b.answer; });
  EXPECT_EQ(rewrites, (std::vector<fakes::AdGuardRewrite>{{"shop.example", "192.0.2.10"},
                                                          {"shop.example", "2001:db8::10"},
                                                          {"www.shop.example", "192.0.2.10"},
                                                          {"www.shop.example", "2001:db8::10"}}));
  std::vector<std::string> entries;
  for (const auto& e : routeros.entries()) {
    entries.push_back(e.name + " " + e.type + " " + e.address + " " + std::to_string(e.ttlSeconds) + " " + e.comment);
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "mail.example A 198.51.100.7 3600 set by hand", "shop.example A 192.0.2.10 300 #VYR",
                         "shop.example AAAA 2001:db8::10 300 #VYR", "www.shop.example A 192.0.2.10 300 #VYR",
                         "www.shop.example AAAA 2001:db8::10 300 #VYR"}));

  // Nothing pending: the next cycle only probes each node.
  proxy.fake().server().clearLog();
  adguard.server().clearLog();
  routeros.server().clearLog();
  reconciler.Run(Context::Background());
  EXPECT_EQ(Requests(proxy.fake().server()),
            (std::vector<std::string>{"GET /v3/info", "GET /v3/services/haproxy/runtime/info",
                                      "GET /v3/services/haproxy/configuration/version",
                                      "GET /v3/services/haproxy/runtime/maps",
                                      "GET /v3/services/haproxy/storage/ssl_certificates",
                                      "GET /v3/services/haproxy/configuration/frontends/vyr_in/http_request_rules"}));
  EXPECT_EQ(Requests(adguard.server()), (std::vector<std::string>{"GET /control/status", "GET /control/dns_info"}));
  EXPECT_EQ(Requests(routeros.server()),
            (std::vector<std::string>{"GET /rest/system/resource", "GET /rest/ip/dns/static"}));
}

// Two certificates whose names slug alike reach the node as two files, each with its own
// bundle, and HAProxy loads both from the certificate directory.
TEST_F(MainRoad, CertificatesWhoseNamesSlugAlikeEachGetTheirOwnFile) {
  auto edge = edgeNode();
  ASSERT_TRUE(edge.ok()) << edge.error().text();
  const fakes::TLSIdentity id1 = fakes::SelfSignedIdentity(), id2 = fakes::SelfSignedIdentity();
  const auto lower = activeCertificate("Shop Cert", id1);
  const auto higher = activeCertificate("shop-cert", id2);
  w.host("a.example", [&](domain::ProxyHost& h) {
    h.CertificateID = higher.ID;
    h.CustomPort = 8443;
  });
  w.host("b.example", [&](domain::ProxyHost& h) { h.CertificateID = lower.ID; });
  ASSERT_OK(planner->Plan());
  reconcile::Reconciler(reconcilerDeps()).Run(Context::Background());

  std::map<std::string, std::string> files;
  for (const auto& f : proxy.fake().snapshot().certificates) {
    if (f.name != "00-fallback.pem") files[f.name] = f.content;  // the node's own, from its set-up
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"vyr_shop_cert.pem", id1.certificatePEM + id1.privateKeyPEM},
                       {"vyr_shop_cert-" + std::to_string(higher.ID) + ".pem", id2.certificatePEM + id2.privateKeyPEM},
                   }));
  for (const auto& o : *w.objects->All()) EXPECT_EQ(o.State, "SYNCED") << o.Kind << "/" << o.Key << ": " << o.LastError;
  EXPECT_EQ(proxy.check(), "");
}

// Every backend option of a pool and of an own-target host goes from the planner through the
// reconciler to a node that keeps only what the API's models name; the real HAProxy accepts
// it, and a full reconcile a period later rewrites nothing. A custom-port bind an operator
// removed on the node is marked DRIFT and written again.
TEST_F(MainRoad, BackendOptionsSettleAndARemovedBindComesBack) {
  auto edge = edgeNode();
  ASSERT_TRUE(edge.ok()) << edge.error().text();
  auto options = [](domain::BackendOptions& o) {
    o.TimeoutConnectMs = 5000;
    o.TimeoutServerMs = 30000;
    o.Retries = 3;
    o.Redispatch = true;
    o.Reuse = "safe";
    o.Compression = true;
    o.CookieName = "SRV";
    o.CheckIntervalMs = 2000;
    o.CheckFall = 3;
    o.CheckRise = 2;
    o.HashConsistent = true;
  };
  domain::BackendPool pool;
  pool.Name = "web";
  pool.Balance = "source";
  pool.BackendProtocol = "http";
  pool.HealthCheck = true;
  pool.HealthCheckURI = "/health check";
  for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
    domain::BackendPoolMember m;
    m.Name = address;
    m.Address = address;
    m.Port = 8080;
    m.Weight = 100;
    pool.Members.push_back(m);
  }
  options(pool);
  ASSERT_OK(w.pools->Create(pool));
  w.host("pool.example", [&](domain::ProxyHost& h) {
    h.PoolID = pool.ID;
    h.TargetAddress.clear();
    h.TargetPort = 0;
  });
  // The custom port's TLS bind needs a certificate in the directory it names.
  const auto cert = activeCertificate("Own Cert", fakes::SelfSignedIdentity());
  w.host("own.example", [&](domain::ProxyHost& h) {
    options(h);
    h.CustomPort = 9080;
    h.CertificateID = cert.ID;
  });
  ASSERT_OK(planner->Plan());
  auto deps = reconcilerDeps();
  deps.options.FullReconcile = std::chrono::nanoseconds(0);  // drift checked every cycle
  reconcile::Reconciler reconciler(deps);
  reconciler.Run(Context::Background());
  for (const auto& o : *w.objects->All()) EXPECT_EQ(o.State, "SYNCED") << o.Kind << "/" << o.Key << ": " << o.LastError;
  EXPECT_EQ(proxy.check(), "");
  const auto state = proxy.fake().snapshot();
  int withOptions = 0;
  for (const auto& b : state.committed.backends) {
    if (!b.body.contains("cookie")) continue;
    ++withOptions;
    EXPECT_EQ(b.body["redispatch"], nlohmann::json::parse(R"({"enabled":"enabled"})")) << b.name();
    EXPECT_EQ(b.body["hash_type"], nlohmann::json::parse(R"({"method":"consistent"})")) << b.name();
    EXPECT_EQ(b.body["cookie"]["type"], "insert") << b.name();
    EXPECT_EQ(b.body["compression"]["algorithms"], nlohmann::json::parse(R"(["gzip"])")) << b.name();
  }
  EXPECT_EQ(withOptions, 2);

  // A full period later: drift finds nothing, so nothing is written.
  proxy.fake().server().clearLog();
  ASSERT_OK(planner->Plan());
  reconciler.Run(Context::Background());
  for (const auto& r : Requests(proxy.fake().server())) {
    EXPECT_TRUE(r.starts_with("GET ")) << r;
  }
  for (const auto& o : *w.objects->All()) EXPECT_EQ(o.State, "SYNCED") << o.Kind << "/" << o.Key << ": " << o.LastError;

  // The operator removes the custom port's bind on the node.
  {
    auto lock = proxy.fake().server().lock();
    proxy.fake().state().committed.frontend(fakes::dataplane::kFrontend)->children.clear();
  }
  reconciler.Run(Context::Background());
  bool drifted = false;
  for (const auto& o : *w.objects->All()) {
    if (o.Kind != "bind") continue;
    drifted = o.State == "DRIFT" && o.LastError.find("drift.bind_missing") != std::string::npos;
    EXPECT_TRUE(drifted) << o.State << " " << o.LastError;
  }
  ASSERT_TRUE(drifted);
  ASSERT_OK(planner->Plan());
  reconciler.Run(Context::Background());
  const auto after = proxy.fake().snapshot();
  const auto* front = after.committed.frontend(fakes::dataplane::kFrontend);
  ASSERT_NE(front, nullptr);
  ASSERT_EQ(front->children.size(), 1u);
  EXPECT_EQ(front->children[0]["name"], "vyr_bind_9080");
  for (const auto& o : *w.objects->All()) EXPECT_EQ(o.State, "SYNCED") << o.Kind << "/" << o.Key << ": " << o.LastError;
}

}  // namespace
}  // namespace vyr::tests::e2e
