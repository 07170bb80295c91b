// Names that come out alike on the node: pools whose names give the same slug and own-target
// hosts whose main names do get one backend each, every host's route reaches its own servers,
// and the survivor takes the plain name once the lower one is gone, leaving nothing behind. A
// pool with its health check off but a URI stored stays SYNCED through full reconciles.

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {
namespace {

class CollidingNames : public MainRoad {
 protected:
  // A full reconcile, with its drift check, in every cycle.
  CollidingNames() { extraConfig_ = {{"full_reconcile_minutes", 0}}; }

  std::uint64_t pool(const std::string& name, const std::string& address, const json& extra = json::object()) {
    json body{{"name", name}, {"members", {{{"name", "m"}, {"address", address}, {"port", 8080}}}}};
    body.update(extra);
    return created("/pools", body);
  }
  // The servers behind the host name on the fake node, as its route picks them.
  std::vector<std::string> reached(const std::string& host) { return servers(route(host)); }
};

TEST_F(CollidingNames, EachSourceGetsItsOwnObjectAndTheNodeConverges) {
  signIn();
  ASSERT_FALSE(token_.empty());
  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = edgeNode(site);
  ASSERT_TRUE(site && proxy);

  // "Ä🏔" and "***" both slug to the empty text.
  const auto mountains = pool("\xC3\x84\xF0\x9F\x8F\x94", "10.0.0.1");
  const auto stars = pool("***", "10.0.0.2");
  const auto checkless = pool("checkless", "10.0.0.3", {{"health_check", false}, {"health_check_uri", "/health"}});
  ASSERT_TRUE(mountains && stars && checkless);
  const auto first = created("/hosts", {{"hostname", "p1.example.com"}, {"pool_id", mountains}});
  created("/hosts", {{"hostname", "p2.example.com"}, {"pool_id", stars}});
  created("/hosts", {{"hostname", "c.example.com"}, {"pool_id", checkless}});
  const auto own1 = created("/hosts",
                            {{"hostname", "app-1.example.com"}, {"target_address", "10.0.1.1"}, {"target_port", 80}});
  const auto own2 = created("/hosts",
                            {{"hostname", "app.1.example.com"}, {"target_address", "10.0.1.2"}, {"target_port", 80}});
  ASSERT_TRUE(first && own1 && own2);

  const std::string starsBackend = "vyr_pool_-" + std::to_string(stars);
  const std::string own2Backend = "vyr_host_app_1_example_com-" + std::to_string(own2);
  EXPECT_TRUE(Eventually([&] { return allSynced() && route("app.1.example.com") == own2Backend; }))
      << call("GET", "/sync").second.dump();
  EXPECT_EQ(route("p1.example.com"), "vyr_pool_");
  EXPECT_EQ(route("p2.example.com"), starsBackend);
  EXPECT_EQ(route("app-1.example.com"), "vyr_host_app_1_example_com");
  const std::vector<std::string> v1{"10.0.0.1:8080"}, v2{"10.0.0.2:8080"}, t1{"10.0.1.1:80"}, t2{"10.0.1.2:80"};
  EXPECT_EQ(reached("p1.example.com"), v1);
  EXPECT_EQ(reached("p2.example.com"), v2);
  EXPECT_EQ(reached("app-1.example.com"), t1);
  EXPECT_EQ(reached("app.1.example.com"), t2);

  // Several cycles, each with a drift check: nothing drifts, nothing is rewritten.
  std::this_thread::sleep_for(std::chrono::seconds(4 * kReconcileSeconds));
  EXPECT_TRUE(nothingWaiting()) << call("GET", "/sync").second.dump();
  EXPECT_EQ(vyr_->out().find("drift detected"), std::string::npos) << vyr_->out();

  // The lower ones go: the others take the plain names, the suffixed objects leave the node.
  ASSERT_EQ(call("DELETE", "/hosts/" + std::to_string(first)).first, 204);
  ASSERT_EQ(call("DELETE", "/hosts/" + std::to_string(own1)).first, 204);
  EXPECT_TRUE(Eventually([&] {
    return route("p2.example.com") == "vyr_pool_" && route("app.1.example.com") == "vyr_host_app_1_example_com" &&
           !hasBackend(starsBackend) && !hasBackend(own2Backend) && route("p1.example.com").empty() && allSynced();
  })) << dataplaneState().dump()
      << call("GET", "/sync").second.dump();
  EXPECT_EQ(reached("p2.example.com"), v2);
  EXPECT_EQ(reached("app.1.example.com"), t2);
  EXPECT_EQ(reached("c.example.com"), (std::vector<std::string>{"10.0.0.3:8080"}));
}

}  // namespace
}  // namespace vyr::tests
