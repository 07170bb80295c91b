// IP groups through the real process and the fake proxy node: an edit, a rename and entries
// planted past VYR leave exactly the group's entries on the node; groups that share or overlap
// networks are listed together and stay synced through drift checks.

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {
namespace {

// Drift is checked on every cycle, so planted entries are found and repaired within seconds.
class IPGroupRoad : public MainRoad {
 protected:
  IPGroupRoad() { extraConfig_ = {{"full_reconcile_minutes", 0}}; }

  // The auth-map key of a user of a group.
  static std::string token(const std::string& group, const std::string& user, const std::string& password) {
    return group + ":" + text::EncodeBase64(user + ":" + password, text::Base64::RawStd);
  }
  std::uint64_t proxyNode() {
    const auto site = created("/sites", {{"name", "Berlin"}});
    return edgeNode(site);
  }
  // A host that binds the group, so that the group is placed on the node.
  std::uint64_t hostBinding(const std::string& hostname, std::uint64_t group) {
    const auto pool = created("/pools", {{"name", "pool-" + hostname},
                                         {"members", {{{"name", "web1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}});
    return created("/hosts", {{"hostname", hostname}, {"pool_id", pool}, {"ip_group_id", group}});
  }
};

TEST_F(IPGroupRoad, EditRenameAndDriftLeaveExactlyTheGroupsEntries) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_TRUE(proxyNode());
  const json office{{"name", "office"},
                    {"auth_mode", "or"},
                    {"cidrs", {"10.0.0.0/8", "192.0.2.0/24"}},
                    {"basic_auth_users",
                     {{{"username", "alice"}, {"password", "pw-old"}}, {{"username", "bob"}, {"password", "pw-bob"}}}}};
  const auto group = created("/ip-groups", office);
  ASSERT_TRUE(group && hostBinding("app.example.com", group));
  using Entries = std::map<std::string, std::string>;
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "office"}} &&
           mapEntries("vyr_auth.map") ==
               Entries{{token("office", "alice", "pw-old"), "1"}, {token("office", "bob", "pw-bob"), "1"}};
  })) << dataplaneState().dump();

  // One network and one user fewer, a new password: the node holds exactly the new entries.
  json edited = office;
  edited["cidrs"] = {"10.0.0.0/8"};
  edited["basic_auth_users"] = {{{"username", "alice"}, {"password", "pw-new"}}};
  auto [status, body] = call("PUT", "/ip-groups/" + std::to_string(group), edited);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "office"}} &&
           mapEntries("vyr_auth.map") == Entries{{token("office", "alice", "pw-new"), "1"}};
  })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  // Entries planted past VYR are reported as drift and removed by the repair.
  ASSERT_NO_FATAL_FAILURE(plantMapEntry("vyr_ipgroups.map", "203.0.113.0/24", "office"));
  EXPECT_TRUE(Eventually([&] { return vyr_->out().find("drift.ipgroup_network_extra") != std::string::npos; }))
      << vyr_->out();
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "office"}};
  })) << dataplaneState().dump();
  ASSERT_NO_FATAL_FAILURE(plantMapEntry("vyr_auth.map", token("office", "alice", "pw-old"), "1"));
  EXPECT_TRUE(Eventually([&] { return vyr_->out().find("drift.ipgroup_token_extra") != std::string::npos; }))
      << vyr_->out();
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_auth.map") == Entries{{token("office", "alice", "pw-new"), "1"}};
  })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  // Renamed: the network never leaves the node on the way.
  edited["name"] = "hq";
  std::tie(status, body) = call("PUT", "/ip-groups/" + std::to_string(group), edited);
  ASSERT_EQ(status, 200) << body.dump();
  bool alwaysThere = true;
  EXPECT_TRUE(Eventually([&] {
    const Entries now = mapEntries("vyr_ipgroups.map");
    if (!now.count("10.0.0.0/8")) alwaysThere = false;
    return now == Entries{{"10.0.0.0/8", "hq"}} &&
           mapEntries("vyr_auth.map") == Entries{{token("hq", "alice", "pw-new"), "1"}};
  })) << dataplaneState().dump();
  EXPECT_TRUE(alwaysThere);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(mapEntries("vyr_ipgroups.map"), (Entries{{"10.0.0.0/8", "hq"}}));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
}

// Groups that share or overlap networks: every network's entry lists every group that
// contains it, and the objects stay SYNCED through drift checks on every cycle.
TEST_F(IPGroupRoad, OverlappingGroupsShareEntriesWithoutFlapping) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_TRUE(proxyNode());
  const auto wide = created("/ip-groups", {{"name", "wide"}, {"cidrs", {"10.0.0.0/8"}}});
  const auto same = created("/ip-groups", {{"name", "same"}, {"cidrs", {"10.0.0.0/8"}}});
  const auto narrow = created("/ip-groups", {{"name", "narrow"}, {"cidrs", {"10.1.0.0/16"}}});
  ASSERT_TRUE(wide && same && narrow);
  ASSERT_TRUE(hostBinding("wide.example.com", wide) && hostBinding("same.example.com", same));
  const auto narrowHost = hostBinding("narrow.example.com", narrow);
  ASSERT_TRUE(narrowHost);
  using Entries = std::map<std::string, std::string>;
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "same/wide"}, {"10.1.0.0/16", "narrow/same/wide"}};
  })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
  const std::size_t seen = vyr_->out().size();
  for (int i = 0; i < 10; ++i) {  // several cycles, each with a drift check
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(nothingWaiting()) << call("GET", "/sync").second.dump();
  }
  EXPECT_EQ(vyr_->out().find("drift detected", seen), std::string::npos) << vyr_->out().substr(seen);

  // The narrow group goes: its network leaves the node, the shared one stays for both others.
  auto [hostGoneStatus, hostBody] = call("DELETE", "/hosts/" + std::to_string(narrowHost));
  ASSERT_EQ(hostGoneStatus, 204) << hostBody.dump();
  auto [groupGoneStatus, groupBody] = call("DELETE", "/ip-groups/" + std::to_string(narrow));
  ASSERT_EQ(groupGoneStatus, 204) << groupBody.dump();
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "same/wide"}};
  })) << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
}

}  // namespace
}  // namespace vyr::tests
