#pragma once
// The main road's fixture: `vyr` started on a fresh data directory with the stand-alone fake
// Data Plane API and AdGuard Home programs on loopback, and helpers that drive the API and
// read the fakes' state over HTTP.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"
#include "internal/text/base64.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {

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
inline std::string StartedURL(Process& p) {
  if (!p.waitForOutput("listening on ", 30s)) return "";
  const std::string out = p.out();
  const auto at = out.find("listening on ") + std::string("listening on ").size();
  return out.substr(at, out.find('\n', at) - at);
}

// Polls `done` until it holds or the patience runs out.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

inline json Parse(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> fakeArgs{"--port", "0",       "--host",     "127.0.0.1",
                                            "--user", kNodeUser, "--password", kNodePassword};
    dataplane_ = std::make_unique<Process>(VYR_FAKE_DATAPLANE, fakeArgs);
    dataplaneURL_ = StartedURL(*dataplane_);
    ASSERT_FALSE(dataplaneURL_.empty()) << dataplane_->out() << dataplane_->err();
    adguard_ = std::make_unique<Process>(VYR_FAKE_ADGUARD, fakeArgs);
    adguardURL_ = StartedURL(*adguard_);
    ASSERT_FALSE(adguardURL_.empty()) << adguard_->out() << adguard_->err();
    routeros_ = std::make_unique<Process>(VYR_FAKE_ROUTEROS, fakeArgs);
    routerosURL_ = StartedURL(*routeros_);
    ASSERT_FALSE(routerosURL_.empty()) << routeros_->out() << routeros_->err();

    // Port 0: vyr binds one the system chooses and logs it.
    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 'm')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", kReconcileSeconds},
             {"renew_interval_seconds", 0}};
    cfg.update(extraConfig_);
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    launchVYR();
  }

  // Starts vyr on the data directory and learns the port it bound.
  void launchVYR() {
    vyr_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()},
                                     ServiceEnvironment());
    port_ = ListeningPort(*vyr_, 60s);
    ASSERT_GT(port_, 0) << vyr_->out() << vyr_->err();
    ASSERT_TRUE(Eventually([&] { return HTTPCall("GET", api("/health")).status == 200; }));
  }

  void TearDown() override {
    for (auto* p : {&vyr_, &routeros_, &adguard_, &dataplane_}) {
      if (!*p) continue;
      (*p)->signal(SIGTERM);
      EXPECT_EQ((*p)->wait(30s), 0) << (*p)->out() << (*p)->err();
    }
    if (HasFailure()) tmp_.Keep();
  }

  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
  }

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

  // The fake Data Plane API as the proxy node "edge-1" of `site`.
  std::uint64_t edgeNode(std::uint64_t site) {
    return created("/proxy-nodes", {{"site_id", site},
                                    {"name", "edge-1"},
                                    {"type", "haproxy"},
                                    {"endpoint_url", dataplaneURL_},
                                    {"username", kNodeUser},
                                    {"password", kNodePassword},
                                    {"advertised_ipv4", "192.0.2.10"}});
  }
  void signIn() {
    HTTPReply login = HTTPCall("POST", api("/auth/login"),
                               json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                               {{"Content-Type", "application/json"}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = Parse(login.body).value("token", "");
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
    HTTPReply r =
        HTTPCall("POST", dataplaneURL_ + "/v3/services/haproxy/runtime/maps/" + map + "/entries?force_sync=true",
                 json{{"key", key}, {"value", value}}.dump(),
                 {{"Content-Type", "application/json"},
                  {"Authorization", "Basic " + text::EncodeBase64(std::string(kNodeUser) + ":" + kNodePassword)}});
    ASSERT_EQ(r.status / 100, 2) << r.status << " " << r.body;
  }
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
  // "address:port" of every server of the committed backend `name`, in the node's order.
  std::vector<std::string> servers(const std::string& name) {
    std::vector<std::string> out;
    json s = dataplaneState();
    if (!s.is_object()) return out;
    for (const auto& b : s["configuration"]["backends"]) {
      if (b["body"].value("name", "") != name) continue;
      for (const auto& srv : b["servers"])
        out.push_back(srv.value("address", "") + ":" + std::to_string(srv.value("port", 0)));
    }
    return out;
  }
  // The runtime entry of `key` in the hosts map; "" when there is none.
  std::string route(const std::string& key) {
    json s = dataplaneState();
    if (!s.is_object()) return "";
    for (const auto& m : s["maps"]) {
      if (!m.value("file", "").ends_with(drivers::haproxy::kHostsMap)) continue;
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
  // Every object the host produced is SYNCED (and there is at least one).
  bool hostSynced(std::uint64_t hostID) {
    auto [status, list] = call("GET", "/sync");
    if (status != 200 || !list.is_array()) return false;
    int mine = 0;
    for (const auto& o : list) {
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

  // Members added to config.json, set by a fixture before SetUp.
  json extraConfig_ = json::object();
  fsutil::testing::TempDir tmp_{"vyr-e2e-ops"};
  const fs::path& dir_ = tmp_.path();
  int port_ = 0;
  std::string token_, dataplaneURL_, adguardURL_, routerosURL_;
  std::unique_ptr<Process> dataplane_, adguard_, routeros_, vyr_;
};

}  // namespace vyr::tests
