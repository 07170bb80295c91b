// The main road: sign in, create a site, a proxy node and a DNS node pointing at the fakes,
// test them, create a pool and a proxy host; the reconciler brings backend, routes and DNS
// records to the fakes, the sync view reads synced; a change and a deletion of the host
// follow on the fakes. Everything goes over HTTP: the API of `vyr` and the fakes' own API and
// state dump.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "internal/text/base64.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminPassword = "main-road-admin-pw-7";
constexpr const char* kNodeUser = "vyr";
constexpr const char* kNodePassword = "node-pw-3";
// Short, so that a test run sees several cycles; every wait below allows many of them.
constexpr int kReconcileSeconds = 1;
constexpr auto kPatience = 60s;

// The URL a fake program prints once it listens.
std::string StartedURL(Process& p) {
  if (!p.waitForOutput("listening on ", 30s)) return "";
  const std::string out = p.out();
  const auto at = out.find("listening on ") + std::string("listening on ").size();
  return out.substr(at, out.find('\n', at) - at);
}

// Polls `done` until it holds or the patience runs out.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

json Parse(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyr-e2e-ops-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    const std::vector<std::string> fakeArgs{"--port", "0", "--host", "127.0.0.1", "--user", kNodeUser,
                                            "--password", kNodePassword};
    dataplane_ = std::make_unique<Process>(VYR_FAKE_DATAPLANE, fakeArgs);
    dataplaneURL_ = StartedURL(*dataplane_);
    ASSERT_FALSE(dataplaneURL_.empty()) << dataplane_->out() << dataplane_->err();
    adguard_ = std::make_unique<Process>(VYR_FAKE_ADGUARD, fakeArgs);
    adguardURL_ = StartedURL(*adguard_);
    ASSERT_FALSE(adguardURL_.empty()) << adguard_->out() << adguard_->err();

    port_ = FreePort();
    json cfg{{"host", "127.0.0.1"},
             {"port", port_},
             {"jwt_secret", std::string(48, 'm')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", kReconcileSeconds},
             {"renew_interval_seconds", 0}};
    cfg.update(extraConfig());
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    std::map<std::string, std::string> env{{"VYR_DATA", ""}, {"VYR_HOST", ""}, {"VYR_PORT", ""},
                                           {"VYR_SECRET_KEY", ""}, {"VYR_SECRET_KEY_FILE", ""}};
    vyr_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()}, env);
    ASSERT_TRUE(vyr_->waitForOutput("msg=\"VYR started\"", 60s)) << vyr_->out() << vyr_->err();
    ASSERT_TRUE(Eventually([&] { return HTTPCall("GET", api("/health")).status == 200; }));
  }

  void TearDown() override {
    for (auto* p : {&vyr_, &adguard_, &dataplane_}) {
      if (!*p) continue;
      (*p)->signal(SIGTERM);
      EXPECT_EQ((*p)->wait(30s), 0) << (*p)->out() << (*p)->err();
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Settings a test adds to the process's configuration file.
  virtual json extraConfig() const { return json::object(); }

  void signIn() {
    HTTPReply login = HTTPCall("POST", api("/auth/login"),
                               json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                               {{"Content-Type", "application/json"}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = Parse(login.body).value("token", "");
  }

  std::string api(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path; }

  // A call of the API as the signed-in administrator; the status and the parsed body.
  std::pair<long, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::map<std::string, std::string> h{{"Authorization", "Bearer " + token_}};
    std::string text;
    if (!body.is_null()) {
      h["Content-Type"] = "application/json";
      text = body.dump();
    }
    HTTPReply r = HTTPCall(method, api(path), text, h);
    return {r.status, Parse(r.body)};
  }
  std::uint64_t created(const std::string& path, const json& body) {
    auto [status, doc] = call("POST", path, body);
    EXPECT_EQ(status, 201) << path << " " << doc.dump();
    return doc.is_object() ? doc.value("id", std::uint64_t{0}) : 0;
  }

  json dataplaneState() { return Parse(HTTPCall("GET", dataplaneURL_ + "/_fake/state").body); }
  // The runtime entries of one map of the fake proxy node, by key.
  std::map<std::string, std::string> mapEntries(const std::string& map) {
    std::map<std::string, std::string> out;
    json s = dataplaneState();
    if (!s.is_object()) return out;
    for (const auto& m : s["maps"]) {
      if (!m.value("file", "").ends_with(map)) continue;
      for (const auto& e : m["entries"]) out[e.value("key", "")] = e.value("value", "");
    }
    return out;
  }
  // Writes an entry on the fake proxy node as an operator would, past VYR.
  void plantMapEntry(const std::string& map, const std::string& key, const std::string& value) {
    HTTPReply r = HTTPCall("POST", dataplaneURL_ + "/v3/services/haproxy/runtime/maps/" + map + "/entries?force_sync=true",
                           json{{"key", key}, {"value", value}}.dump(),
                           {{"Content-Type", "application/json"},
                            {"Authorization", "Basic " + text::EncodeBase64(std::string(kNodeUser) + ":" + kNodePassword)}});
    ASSERT_EQ(r.status / 100, 2) << r.status << " " << r.body;
  }
  json adguardState() { return Parse(HTTPCall("GET", adguardURL_ + "/_fake/state").body); }

  bool hasBackend(const std::string& name) {
    json s = dataplaneState();
    if (!s.is_object()) return false;
    for (const auto& b : s["configuration"]["backends"]) {
      if (b["body"].value("name", "") == name) return true;
    }
    return false;
  }
  // The runtime entry of `key` in the hosts map; "" when there is none.
  std::string route(const std::string& key) {
    json s = dataplaneState();
    if (!s.is_object()) return "";
    for (const auto& m : s["maps"]) {
      if (!m.value("file", "").ends_with("vyr_hosts.map")) continue;
      for (const auto& e : m["entries"]) {
        if (e.value("key", "") == key) return e.value("value", "");
      }
    }
    return "";
  }
  bool rewrite(const std::string& domain, const std::string& answer) {
    json s = adguardState();
    if (!s.is_object()) return false;
    for (const auto& rw : s["rewrites"]) {
      if (rw.value("domain", "") == domain && rw.value("answer", "") == answer) return true;
    }
    return false;
  }
  bool anyRewriteFor(const std::string& domain) {
    json s = adguardState();
    if (!s.is_object()) return true;
    for (const auto& rw : s["rewrites"]) {
      if (rw.value("domain", "") == domain) return true;
    }
    return false;
  }
  // Every object the host produced is SYNCED (and there is at least one). Error pages carry the
  // id of their profile as source id, so only the kinds a host makes are looked at.
  bool hostSynced(std::uint64_t hostID) {
    auto [status, list] = call("GET", "/sync");
    if (status != 200 || !list.is_array()) return false;
    int mine = 0;
    for (const auto& o : list) {
      const std::string kind = o.value("kind", "");
      if (kind == "error_page" || kind == "error_route" || kind == "ipgroup") continue;
      if (o.value("source_kind", "") != "proxy_host" || o.value("source_id", std::uint64_t{0}) != hostID) continue;
      if (o.value("state", "") != "SYNCED") return false;
      ++mine;
    }
    return mine > 0;
  }
  bool nothingWaiting() {
    auto [status, s] = call("GET", "/sync/summary");
    return status == 200 && s.value("pending", -1) == 0 && s.value("errors", -1) == 0 &&
           s.value("conflicts", -1) == 0 && s.value("drift", -1) == 0;
  }
  bool allSynced() {
    auto [status, s] = call("GET", "/sync/summary");
    return nothingWaiting() && status == 200 && s.value("synced", 0) > 0;
  }
  // No object left that names the host's names or its pool's backend.
  bool hostGone() {
    auto [status, list] = call("GET", "/sync");
    if (status != 200 || !list.is_array()) return false;
    for (const auto& o : list) {
      const std::string key = o.value("key", "");
      if (key.find("example.com") != std::string::npos || key == "vyr_pool_web") return false;
    }
    return nothingWaiting();
  }

  fs::path dir_;
  int port_ = 0;
  std::string token_, dataplaneURL_, adguardURL_;
  std::unique_ptr<Process> dataplane_, adguard_, vyr_;
};

TEST_F(MainRoad, HostReachesTheFakesAndFollowsChangeAndDeletion) {
  ASSERT_NO_FATAL_FAILURE(signIn());

  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = created("/proxy-nodes", {{"site_id", site},
                                              {"name", "edge-1"},
                                              {"type", "haproxy"},
                                              {"endpoint_url", dataplaneURL_},
                                              {"username", kNodeUser},
                                              {"password", kNodePassword},
                                              {"advertised_ipv4", "192.0.2.10"}});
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

// Drift is checked on every cycle, so planted entries are found and repaired within seconds.
class IPGroupRoad : public MainRoad {
 protected:
  json extraConfig() const override { return {{"full_reconcile_minutes", 0}}; }

  // The auth-map key of a user of a group.
  static std::string token(const std::string& group, const std::string& user, const std::string& password) {
    return group + ":" + text::EncodeBase64(user + ":" + password);
  }
  std::uint64_t proxyNode() {
    const auto site = created("/sites", {{"name", "Berlin"}});
    return created("/proxy-nodes", {{"site_id", site},
                                    {"name", "edge-1"},
                                    {"type", "haproxy"},
                                    {"endpoint_url", dataplaneURL_},
                                    {"username", kNodeUser},
                                    {"password", kNodePassword},
                                    {"advertised_ipv4", "192.0.2.10"}});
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
                    {"basic_auth_users", {{{"username", "alice"}, {"password", "pw-old"}},
                                          {{"username", "bob"}, {"password", "pw-bob"}}}}};
  const auto group = created("/ip-groups", office);
  ASSERT_TRUE(group && hostBinding("app.example.com", group));
  using Entries = std::map<std::string, std::string>;
  EXPECT_TRUE(Eventually([&] {
    return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "office"}} &&
           mapEntries("vyr_auth.map") == Entries{{token("office", "alice", "pw-old"), "1"},
                                                 {token("office", "bob", "pw-bob"), "1"}};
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
  EXPECT_TRUE(Eventually([&] { return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "office"}}; }))
      << dataplaneState().dump();
  ASSERT_NO_FATAL_FAILURE(plantMapEntry("vyr_auth.map", token("office", "alice", "pw-old"), "1"));
  EXPECT_TRUE(Eventually([&] { return vyr_->out().find("drift.ipgroup_token_extra") != std::string::npos; }))
      << vyr_->out();
  EXPECT_TRUE(Eventually([&] { return mapEntries("vyr_auth.map") == Entries{{token("office", "alice", "pw-new"), "1"}}; }))
      << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  // Renamed: the network never leaves the node on the way.
  edited["name"] = "hq";
  std::tie(status, body) = call("PUT", "/ip-groups/" + std::to_string(group), edited);
  ASSERT_EQ(status, 200) << body.dump();
  bool alwaysThere = true;
  EXPECT_TRUE(Eventually([&] {
    const Entries now = mapEntries("vyr_ipgroups.map");
    if (!now.count("10.0.0.0/8")) alwaysThere = false;
    return now == Entries{{"10.0.0.0/8", "hq"}} && mapEntries("vyr_auth.map") == Entries{{token("hq", "alice", "pw-new"), "1"}};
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
  EXPECT_TRUE(Eventually([&] { return mapEntries("vyr_ipgroups.map") == Entries{{"10.0.0.0/8", "same/wide"}}; }))
      << dataplaneState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
}

}  // namespace
}  // namespace vyr::tests
