// What the operator typed reaches the nodes as meant: header presets arrive as sample
// expressions (and a node holding the literal form is rewritten), and an IPv4 address given in
// its IPv4-mapped form is published dotted on both DNS fakes and leaves nothing behind.

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {
namespace {

// Drift is looked for on every cycle here, so that a node edited by hand is seen at once.
class EveryCycleDrift : public MainRoad {
 protected:
  // The constructor runs before googletest calls SetUp, so the setting is in place before any
  // setup step or test body runs.
  EveryCycleDrift() { extraConfig_ = {{"full_reconcile_minutes", 0}}; }
};

TEST_F(EveryCycleDrift, HeaderPresetsReachTheNodeAsSampleExpressions) {
  // A fatal assertion inside a helper only returns from that helper; this wrapper is what ends the
  // test when signing in fails.
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = edgeNode(site);
  ASSERT_TRUE(site && proxy);
  // Two values are sample expressions that must stay live on the node; the third holds a bare
  // percent sign that must arrive as plain text.
  const json headers =
      json::array({{{"direction", "request"}, {"name", "X-Forwarded-For"}, {"value", "%[src]"}},
                   {{"direction", "request"}, {"name", "X-Forwarded-Host"}, {"value", "%[req.hdr(host)]"}},
                   {{"direction", "request"}, {"name", "X-Note"}, {"value", "50% off"}}});
  const auto host = created("/hosts", {{"hostname", "app.example.com"},
                                       {"target_address", "10.0.0.1"},
                                       {"target_port", 8080},
                                       {"headers", headers}});
  ASSERT_TRUE(host);
  // The backend's name comes from the hostname with dots turned into underscores: app.example.com
  // gives vyr_host_app_example_com.
  const std::string backend = "vyr_host_app_example_com";
  // Reads the node afresh on each call, so it can be polled. A reply that is not an array gives an
  // empty list, which never equals the wanted one, so polling goes on.
  auto formats = [&] {
    std::vector<std::string> out;
    const json rules = requestRules(backend);
    if (!rules.is_array()) return out;
    for (const auto& r : rules) {
      if (r.value("type", "") == "set-header")
        out.push_back(r.value("hdr_name", "") + ": " + r.value("hdr_format", ""));
    }
    return out;
  };
  // In a HAProxy format string %% stands for one percent sign, and the quotes keep the space
  // inside a single argument. The vectors are compared whole, so a missing, extra or reordered
  // header rule fails too.
  const std::vector<std::string> wanted{"X-Forwarded-For: %[src]", "X-Forwarded-Host: %[req.hdr(host)]",
                                        "X-Note: \"50%% off\""};
  EXPECT_TRUE(Eventually([&] { return formats() == wanted; })) << requestRules(backend).dump();
  // The edit below must wait for this: a write still pending could replace the edited rules before
  // they are noticed as drift.
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  // The node's copy turned into the literal text "%[src]", as an older writer left it.
  json edited = requestRules(backend);
  ASSERT_TRUE(edited.is_array() && !edited.empty());
  for (auto& r : edited) {
    if (r.value("hdr_name", "") == "X-Forwarded-For") r["hdr_format"] = "%%[src]";
  }
  // The whole rule list goes back with one format changed, so the other rules stay as they were
  // and the drift concerns X-Forwarded-For alone.
  const HTTPReply put = writeNode("PUT", "/configuration/backends/" + backend + "/http_request_rules", edited);
  ASSERT_EQ(put.status, 202) << put.body;  // accepted, the reload follows
  EXPECT_TRUE(vyr_->waitForOutput("msg=\"drift detected\"", kPatience)) << vyr_->out();
  // One copy of the output is searched and cut, so the offsets stay valid while the process keeps
  // logging.
  const std::string log = vyr_->out();
  const auto at = log.find("msg=\"drift detected\"");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the single log line, from the message to the next newline: a match at 100 and a
  // newline at 180 give 80 characters. Backend and header must then both be named in that same
  // line.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("backend/" + backend), std::string::npos) << line;
  EXPECT_NE(line.find("X-Forwarded-For"), std::string::npos) << line;
  // The next planning run makes the object pending again and the loop rewrites it.
  EXPECT_TRUE(Eventually([&] { return formats() == wanted; })) << requestRules(backend).dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
}

// An IPv4 address given in its IPv4-mapped IPv6 form is stored and published dotted: RouterOS
// takes only dotted text for A records, and AdGuard Home would derive AAAA from the colon.
TEST_F(MainRoad, MappedIPv4IsPublishedDottedAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto site = created("/sites", {{"name", "Berlin"}});
  // The two addresses use different spellings of the mapped form, one with a dotted tail and one
  // with upper-case FFFF and a hexadecimal tail.
  auto [status, proxyNode] = call("POST", "/proxy-nodes",
                                  {{"site_id", site},
                                   {"name", "edge-1"},
                                   {"type", "haproxy"},
                                   {"endpoint_url", dataplaneURL_},
                                   {"username", kNodeUser},
                                   {"password", kNodePassword},
                                   {"advertised_ipv4", "::ffff:10.0.0.1"},
                                   {"advertised_ipv4_secondary", "::FFFF:a00:3"}});
  ASSERT_EQ(status, 201) << proxyNode.dump();
  EXPECT_EQ(proxyNode.value("advertised_ipv4", ""), "10.0.0.1");
  // The tail a00:3 is 0x0a00 and 0x0003, that is the bytes 10, 0, 0 and 3.
  EXPECT_EQ(proxyNode.value("advertised_ipv4_secondary", ""), "10.0.0.3");
  // A reply without an id yields 0, which the combined assertion below catches.
  const auto proxy = proxyNode.value("id", std::uint64_t{0});
  const auto adguard = created("/dns-nodes", {{"site_id", site},
                                              {"name", "resolver-1"},
                                              {"type", "adguard_home"},
                                              {"endpoint_url", adguardURL_},
                                              {"username", kNodeUser},
                                              {"password", kNodePassword}});
  const auto routeros = created("/dns-nodes", {{"site_id", site},
                                               {"name", "router-1"},
                                               {"type", "mikrotik_routeros"},
                                               {"endpoint_url", routerosURL_ + "/rest"},
                                               {"username", kNodeUser},
                                               {"password", kNodePassword}});
  ASSERT_TRUE(site && proxy && adguard && routeros);

  const auto plain = created("/hosts",
                             {{"hostname", "app.example.com"}, {"target_address", "10.0.0.9"}, {"target_port", 8080}});
  auto [overridden,
        overriddenHost] = call("POST", "/hosts",
                               {{"hostname", "shop.example.com"},
                                {"target_address", "10.0.0.9"},
                                {"target_port", 8080},
                                {"overrides", {{{"site_id", site}, {"ipv4", "::ffff:10.0.0.2"}, {"ipv6", ""}}}}});
  ASSERT_EQ(overridden, 201) << overriddenHost.dump();
  ASSERT_TRUE(overriddenHost["overrides"].is_array() && overriddenHost["overrides"].size() == 1)
      << overriddenHost.dump();
  EXPECT_EQ(overriddenHost["overrides"][0].value("ipv4", ""), "10.0.0.2");
  const auto shop = overriddenHost.value("id", std::uint64_t{0});
  ASSERT_TRUE(plain && shop);

  using Addresses = std::vector<std::string>;
  // Equality with the full list also fails on a surplus answer, such as the same address left in
  // colon form.
  EXPECT_TRUE(Eventually([&] {
    return adguardAnswers("app.example.com") == Addresses{"10.0.0.1", "10.0.0.3"};
  })) << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return adguardAnswers("shop.example.com") == Addresses{"10.0.0.2"}; }))
      << adguardState().dump();
  EXPECT_TRUE(Eventually([&] {
    return routerosAddresses("app.example.com", "A") == Addresses{"10.0.0.1", "10.0.0.3"};
  })) << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return routerosAddresses("shop.example.com", "A") == Addresses{"10.0.0.2"}; }))
      << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  for (const auto id : {plain, shop}) {
    auto [deleted, body] = call("DELETE", "/hosts/" + std::to_string(id));
    ASSERT_EQ(deleted, 204) << body.dump();
  }
  // Looks at the complete lists and not at single names, so a leftover of any name or record type
  // counts. A state that could not be read as an object counts as not empty.
  auto emptyNodes = [&] {
    const json a = adguardState(), r = routerosState();
    return a.is_object() && a["rewrites"].empty() && r.is_object() && r["entries"].empty();
  };
  EXPECT_TRUE(Eventually(emptyNodes)) << adguardState().dump() << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return nothingWaiting(); })) << call("GET", "/sync").second.dump();
  auto [removed, body] = call("DELETE", "/proxy-nodes/" + std::to_string(proxy));
  EXPECT_EQ(removed, 204) << body.dump();
  // Absence that already holds cannot be polled for, so two reconcile intervals pass to give the
  // loop a chance to write records back; the check after it is made once, without retries.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kReconcileSeconds));
  EXPECT_TRUE(emptyNodes()) << adguardState().dump() << routerosState().dump();
}

}  // namespace
}  // namespace vyr::tests
