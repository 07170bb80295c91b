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

}  // namespace
}  // namespace vyr::tests
