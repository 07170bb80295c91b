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
    routeros_ = std::make_unique<Process>(VYR_FAKE_ROUTEROS, fakeArgs);
    routerosURL_ = StartedURL(*routeros_);
    ASSERT_FALSE(routerosURL_.empty()) << routeros_->out() << routeros_->err();

    port_ = FreePort();
    json cfg{{"host", "127.0.0.1"},
             {"port", port_},
             {"jwt_secret", std::string(48, 'm')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", kReconcileSeconds},
             {"renew_interval_seconds", 0}};
    if (fullReconcileMinutes_ >= 0) cfg["full_reconcile_minutes"] = fullReconcileMinutes_;
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    std::map<std::string, std::string> env{{"VYR_DATA", ""}, {"VYR_HOST", ""}, {"VYR_PORT", ""},
                                           {"VYR_SECRET_KEY", ""}, {"VYR_SECRET_KEY_FILE", ""}};
    vyr_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()}, env);
    ASSERT_TRUE(vyr_->waitForOutput("msg=\"VYR started\"", 60s)) << vyr_->out() << vyr_->err();
    ASSERT_TRUE(Eventually([&] { return HTTPCall("GET", api("/health")).status == 200; }));
  }

  void TearDown() override {
    for (auto* p : {&vyr_, &routeros_, &adguard_, &dataplane_}) {
      if (!*p) continue;
      (*p)->signal(SIGTERM);
      EXPECT_EQ((*p)->wait(30s), 0) << (*p)->out() << (*p)->err();
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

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
  json adguardState() { return Parse(HTTPCall("GET", adguardURL_ + "/_fake/state").body); }
  json routerosState() { return Parse(HTTPCall("GET", routerosURL_ + "/_fake/state").body); }

  // The committed request rules of a backend on the fake Data Plane API; null when absent.
  json requestRules(const std::string& backend) {
    json s = dataplaneState();
    if (!s.is_object()) return nullptr;
    for (const auto& b : s["configuration"]["backends"]) {
      if (b["body"].value("name", "") == backend) return b["http_request_rules"];
    }
    return nullptr;
  }
  // A write straight to the node, as an operator editing it by hand would do.
  HTTPReply writeNode(const std::string& method, const std::string& path, const json& body) {
    const std::map<std::string, std::string> h{
        {"Authorization", "Basic " + text::EncodeBase64(std::string(kNodeUser) + ":" + kNodePassword)},
        {"Content-Type", "application/json"}};
    const std::string base = dataplaneURL_ + "/v3/services/haproxy";
    const json version = Parse(HTTPCall("GET", base + "/configuration/version", "", h).body);
    if (!version.is_number_integer()) return {};
    return HTTPCall(method, base + path + "?version=" + std::to_string(version.get<std::int64_t>()), body.dump(), h);
  }
  // The addresses the fake RouterOS holds for `name` as static entries of `type`.
  std::vector<std::string> routerosAddresses(const std::string& name, const std::string& type) {
    std::vector<std::string> out;
    json s = routerosState();
    if (!s.is_object()) return out;
    for (const auto& e : s["entries"]) {
      if (e.value("name", "") == name && e.value("type", "A") == type) out.push_back(e.value("address", ""));
    }
    return out;
  }
  std::vector<std::string> adguardAnswers(const std::string& domain) {
    std::vector<std::string> out;
    json s = adguardState();
    if (!s.is_object()) return out;
    for (const auto& rw : s["rewrites"]) {
      if (rw.value("domain", "") == domain) out.push_back(rw.value("answer", ""));
    }
    return out;
  }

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
  int fullReconcileMinutes_ = -1;  // -1: the configuration's default
  std::string token_, dataplaneURL_, adguardURL_, routerosURL_;
  std::unique_ptr<Process> dataplane_, adguard_, routeros_, vyr_;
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

// Drift is looked for on every cycle here, so that a node edited by hand is seen at once.
class EveryCycleDrift : public MainRoad {
 protected:
  EveryCycleDrift() { fullReconcileMinutes_ = 0; }
};

TEST_F(EveryCycleDrift, HeaderPresetsReachTheNodeAsSampleExpressions) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto site = created("/sites", {{"name", "Berlin"}});
  const auto proxy = created("/proxy-nodes", {{"site_id", site},
                                              {"name", "edge-1"},
                                              {"type", "haproxy"},
                                              {"endpoint_url", dataplaneURL_},
                                              {"username", kNodeUser},
                                              {"password", kNodePassword},
                                              {"advertised_ipv4", "192.0.2.10"}});
  ASSERT_TRUE(site && proxy);
  const json headers = json::array({{{"direction", "request"}, {"name", "X-Forwarded-For"}, {"value", "%[src]"}},
                                    {{"direction", "request"}, {"name", "X-Forwarded-Host"}, {"value", "%[req.hdr(host)]"}},
                                    {{"direction", "request"}, {"name", "X-Note"}, {"value", "50% off"}}});
  const auto host = created("/hosts", {{"hostname", "app.example.com"},
                                       {"target_address", "10.0.0.1"},
                                       {"target_port", 8080},
                                       {"headers", headers}});
  ASSERT_TRUE(host);
  const std::string backend = "vyr_host_app_example_com";
  auto formats = [&] {
    std::vector<std::string> out;
    const json rules = requestRules(backend);
    if (!rules.is_array()) return out;
    for (const auto& r : rules) {
      if (r.value("type", "") == "set-header") out.push_back(r.value("hdr_name", "") + ": " + r.value("hdr_format", ""));
    }
    return out;
  };
  const std::vector<std::string> wanted{"X-Forwarded-For: %[src]", "X-Forwarded-Host: %[req.hdr(host)]",
                                        "X-Note: \"50%% off\""};
  EXPECT_TRUE(Eventually([&] { return formats() == wanted; })) << requestRules(backend).dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  // The node's copy turned into the literal text "%[src]", as an older writer left it.
  json edited = requestRules(backend);
  ASSERT_TRUE(edited.is_array() && !edited.empty());
  for (auto& r : edited) {
    if (r.value("hdr_name", "") == "X-Forwarded-For") r["hdr_format"] = "%%[src]";
  }
  const HTTPReply put = writeNode("PUT", "/configuration/backends/" + backend + "/http_request_rules", edited);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(vyr_->waitForOutput("msg=\"drift detected\"", kPatience)) << vyr_->out();
  const std::string log = vyr_->out();
  const auto at = log.find("msg=\"drift detected\"");
  ASSERT_NE(at, std::string::npos) << log;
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
  auto [status, proxyNode] = call("POST", "/proxy-nodes", {{"site_id", site},
                                                           {"name", "edge-1"},
                                                           {"type", "haproxy"},
                                                           {"endpoint_url", dataplaneURL_},
                                                           {"username", kNodeUser},
                                                           {"password", kNodePassword},
                                                           {"advertised_ipv4", "::ffff:10.0.0.1"},
                                                           {"advertised_ipv4_secondary", "::FFFF:a00:3"}});
  ASSERT_EQ(status, 201) << proxyNode.dump();
  EXPECT_EQ(proxyNode.value("advertised_ipv4", ""), "10.0.0.1");
  EXPECT_EQ(proxyNode.value("advertised_ipv4_secondary", ""), "10.0.0.3");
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

  const auto plain = created("/hosts", {{"hostname", "app.example.com"}, {"target_address", "10.0.0.9"},
                                        {"target_port", 8080}});
  auto [overridden, overriddenHost] = call(
      "POST", "/hosts",
      {{"hostname", "shop.example.com"}, {"target_address", "10.0.0.9"}, {"target_port", 8080},
       {"overrides", {{{"site_id", site}, {"ipv4", "::ffff:10.0.0.2"}, {"ipv6", ""}}}}});
  ASSERT_EQ(overridden, 201) << overriddenHost.dump();
  ASSERT_TRUE(overriddenHost["overrides"].is_array() && overriddenHost["overrides"].size() == 1)
      << overriddenHost.dump();
  EXPECT_EQ(overriddenHost["overrides"][0].value("ipv4", ""), "10.0.0.2");
  const auto shop = overriddenHost.value("id", std::uint64_t{0});
  ASSERT_TRUE(plain && shop);

  using Addresses = std::vector<std::string>;
  EXPECT_TRUE(Eventually([&] { return adguardAnswers("app.example.com") == Addresses{"10.0.0.1", "10.0.0.3"}; }))
      << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return adguardAnswers("shop.example.com") == Addresses{"10.0.0.2"}; }))
      << adguardState().dump();
  EXPECT_TRUE(Eventually([&] { return routerosAddresses("app.example.com", "A") == Addresses{"10.0.0.1", "10.0.0.3"}; }))
      << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return routerosAddresses("shop.example.com", "A") == Addresses{"10.0.0.2"}; }))
      << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();

  for (const auto id : {plain, shop}) {
    auto [deleted, body] = call("DELETE", "/hosts/" + std::to_string(id));
    ASSERT_EQ(deleted, 204) << body.dump();
  }
  auto emptyNodes = [&] {
    const json a = adguardState(), r = routerosState();
    return a.is_object() && a["rewrites"].empty() && r.is_object() && r["entries"].empty();
  };
  EXPECT_TRUE(Eventually(emptyNodes)) << adguardState().dump() << routerosState().dump();
  EXPECT_TRUE(Eventually([&] { return nothingWaiting(); })) << call("GET", "/sync").second.dump();
  auto [removed, body] = call("DELETE", "/proxy-nodes/" + std::to_string(proxy));
  EXPECT_EQ(removed, 204) << body.dump();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kReconcileSeconds));
  EXPECT_TRUE(emptyNodes()) << adguardState().dump() << routerosState().dump();
}

}  // namespace
}  // namespace vyr::tests
