// The main road: sign in, create a site, a proxy node and a DNS node pointing at the fakes,
// test them, create a pool and a proxy host; the reconciler brings backend, routes and DNS
// records to the fakes, the sync view reads synced; a change and a deletion of the host
// follow on the fakes. Everything goes over HTTP: the API of `vyr` and the fakes' own API and
// state dump.

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {
namespace {

TEST_F(MainRoad, HostReachesTheFakesAndFollowsChangeAndDeletion) {
  signIn();
  ASSERT_FALSE(token_.empty());

  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = edgeNode(site);
  const auto resolver = created("/dns-nodes", {{"site_id", site},
                                               {"name", "resolver-1"},
                                               {"type", "adguard_home"},
                                               {"endpoint_url", adguardURL_},
                                               {"username", kNodeUser},
                                               {"password", kNodePassword}});
  ASSERT_TRUE(site && proxy && resolver);

  auto [proxyTest, proxyNode] = call("POST", "/proxy-nodes/" + std::to_string(proxy) + "/test");
  EXPECT_EQ(proxyTest, 200) << proxyNode.dump();
  auto [dnsTest, dnsNode] = call("POST", "/dns-nodes/" + std::to_string(resolver) + "/test");
  EXPECT_EQ(dnsTest, 200) << dnsNode.dump();

  const auto pool = created("/pools", {{"name", "web"},
                                       {"members", {{{"name", "web1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}});
  const json hostBody{{"hostname", "app.example.com"}, {"pool_id", pool}};
  const auto host = created("/hosts", hostBody);
  ASSERT_TRUE(pool && host);

  EXPECT_TRUE(Eventually([&] { return hasBackend("vyr_pool_web"); })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return route("app.example.com") == "vyr_pool_web"; })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return rewrite("app.example.com", "192.0.2.10"); })) << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
  EXPECT_TRUE(hostSynced(host)) << call("GET", "/sync").second.dump();

  // A new alias: its route and its record appear as well.
  json changed = hostBody;
  changed["aliases"] = {"www.example.com"};
  auto [updated, updatedHost] = call("PUT", "/hosts/" + std::to_string(host), changed);
  ASSERT_EQ(updated, 200) << updatedHost.dump();
  EXPECT_TRUE(Eventually([&] { return route("www.example.com") == "vyr_pool_web"; })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return rewrite("www.example.com", "192.0.2.10"); })) << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced() && hostSynced(host); })) << call("GET", "/sync").second.dump();

  // Deleted: backend, routes and records leave the nodes, and nothing is left waiting.
  auto [deleted, nothing] = call("DELETE", "/hosts/" + std::to_string(host));
  ASSERT_EQ(deleted, 204) << nothing.dump();
  EXPECT_TRUE(Eventually([&] { return !hasBackend("vyr_pool_web"); })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return route("app.example.com").empty() && route("www.example.com").empty(); }))
      << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return !anyRewriteFor("app.example.com") && !anyRewriteFor("www.example.com"); }))
      << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return hostGone(); })) << call("GET", "/sync").second.dump();
}

// A node whose set-up lost the fallback certificate is not complete: the node's test and the
// reconcile cycle read it as degraded, and the hint names the missing file.
TEST_F(MainRoad, ANodeWithoutTheFallbackCertificateReadsDegradedWithTheFileNamed) {
  signIn();
  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = edgeNode(site);
  ASSERT_TRUE(site && proxy);
  const std::string node = "/proxy-nodes/" + std::to_string(proxy);
  auto [tested, complete] = call("POST", node + "/test");
  ASSERT_EQ(tested, 200) << complete.dump();
  EXPECT_EQ(complete.dump().find("00-fallback.pem"), std::string::npos) << complete.dump();

  const HTTPReply removed =
      HTTPCall("DELETE", dataplaneURL_ + "/v3/services/haproxy/storage/ssl_certificates/00-fallback.pem", "",
               {{"Authorization", "Basic " + text::EncodeBase64(std::string(kNodeUser) + ":" + kNodePassword)}});
  ASSERT_EQ(removed.status / 100, 2) << removed.status << " " << removed.body;

  auto [retested, incomplete] = call("POST", node + "/test");
  ASSERT_EQ(retested, 200) << incomplete.dump();
  EXPECT_NE(incomplete.dump().find("00-fallback.pem"), std::string::npos) << incomplete.dump();
  // The reconcile cycle's probe keeps it so in the node list.
  auto listed = [&] {
    auto [status, list] = call("GET", "/proxy-nodes");
    if (status != 200 || !list.is_array()) return json();
    for (const auto& n : list) {
      if (n.value("id", std::uint64_t{0}) == proxy) return n;
    }
    return json();
  };
  auto degraded = [&] {
    const json n = listed();
    return n.is_object() && n.value("status", "") == "DEGRADED" && n.value("base_config_ok", true) == false &&
           n.dump().find("00-fallback.pem") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(degraded)) << listed().dump();
}

}  // namespace
}  // namespace vyr::tests
