#pragma once
// A fleet on loopback: `vyr` with three fake proxy nodes (two in the site "north", one in
// "south") and two fake DNS nodes (AdGuard Home in north, RouterOS in south). `vyr` can be
// killed with SIGKILL and started again on the same data directory; the planned objects (the
// sync view) can be compared with what the fakes hold.

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {

// What VYR owns on a node, one text per object as the node holds it ("kind key" or, for DNS
// records, "record name value"), with how many times the node holds it.
using Inventory = std::map<std::string, int>;

// The entries of `a` that `b` lacks or holds less often, as a readable list.
inline std::string Missing(const Inventory& a, const Inventory& b) {
  std::ostringstream out;
  for (const auto& [item, n] : a) {
    auto it = b.find(item);
    const int m = it == b.end() ? 0 : it->second;
    if (m < n) out << "  " << item << " (" << n << " vs " << m << ")\n";
  }
  return out.str();
}

class Fleet : public MainRoad {
 protected:
  struct Node {
    std::string kind;  // "proxy" or "dns"
    std::uint64_t id = 0;
    std::string name;
    std::string url;  // the fake's own address (its state and fault endpoints)
    std::uint64_t site = 0;
    std::string address;  // a proxy node's advertised IPv4 address
  };

  Fleet() { extraConfig_ = {{"full_reconcile_minutes", 1}}; }

  void SetUp() override {
    MainRoad::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<std::string> fakeArgs{"--port", "0",       "--host",     "127.0.0.1",
                                            "--user", kNodeUser, "--password", kNodePassword};
    for (int i = 0; i < 2; ++i) {
      extra_.push_back(std::make_unique<Process>(VYR_FAKE_DATAPLANE, fakeArgs));
      extraURLs_.push_back(StartedURL(*extra_.back()));
      ASSERT_FALSE(extraURLs_.back().empty()) << extra_.back()->err();
    }
    signIn();
    ASSERT_FALSE(token_.empty());
    north_ = created("/sites", siteBody("north"));
    south_ = created("/sites", siteBody("south"));
    ASSERT_TRUE(north_ && south_);
    addProxy(north_, "edge-n1", dataplaneURL_, "192.0.2.11");
    addProxy(north_, "edge-n2", extraURLs_[0], "192.0.2.12");
    addProxy(south_, "edge-s1", extraURLs_[1], "192.0.2.13");
    addDNS(north_, "resolver-n", "adguard_home", adguardURL_, adguardURL_);
    addDNS(south_, "resolver-s", "mikrotik_routeros", routerosURL_ + "/rest", routerosURL_);
    for (const auto& n : nodes_) ASSERT_NE(n.id, 0u) << n.name;
  }

  void TearDown() override {
    if (HasFailure() && vyr_) report();
    for (auto& p : extra_) {
      p->signal(SIGTERM);
      EXPECT_EQ(p->wait(30s), 0) << p->out() << p->err();
    }
    MainRoad::TearDown();
  }

  // Short failover timings, so that an outage and the return are seen within a test.
  static json siteBody(const std::string& name) {
    return {{"name", name}, {"failover_threshold_seconds", 5}, {"grace_period_seconds", 2}};
  }
  void addProxy(std::uint64_t site, const std::string& name, const std::string& url, const std::string& v4) {
    const auto id = created("/proxy-nodes", {{"site_id", site},
                                             {"name", name},
                                             {"type", "haproxy"},
                                             {"endpoint_url", url},
                                             {"username", kNodeUser},
                                             {"password", kNodePassword},
                                             {"advertised_ipv4", v4}});
    nodes_.push_back({"proxy", id, name, url, site, v4});
  }
  void addDNS(std::uint64_t site, const std::string& name, const std::string& type, const std::string& endpoint,
              const std::string& url) {
    const auto id = created("/dns-nodes", {{"site_id", site},
                                           {"name", name},
                                           {"type", type},
                                           {"endpoint_url", endpoint},
                                           {"username", kNodeUser},
                                           {"password", kNodePassword}});
    nodes_.push_back({"dns", id, name, url, site, ""});
  }
  const Node& node(const std::string& name) const {
    for (const auto& n : nodes_)
      if (n.name == name) return n;
    throw std::runtime_error("no node " + name);
  }

  // ---- the process ----

  // Ends `vyr` at once, as a power cut would: no shut-down, nothing flushed by it.
  void killVyr() {
    vyr_->signal(SIGKILL);
    ASSERT_EQ(vyr_->wait(30s), -SIGKILL);
    previousOutput_ += vyr_->out();
  }
  // Starts `vyr` again on the same data directory (on the port the system gives it this time)
  // and signs in again.
  void restartVyr() {
    launchVYR();
    if (HasFatalFailure()) return;
    signIn();
  }

  // ---- the desired side ----

  json summary() { return call("GET", "/sync/summary").second; }
  int count(const json& s, const char* field) { return s.is_object() ? s.value(field, -1) : -1; }

  // The planned objects of every node (by name), as the nodes should hold them; one read of
  // the sync view.
  std::map<std::string, Inventory> plannedAll() {
    std::map<std::string, Inventory> out;
    auto [status, list] = call("GET", "/sync");
    for (const auto& n : nodes_) out[n.name];
    if (status != 200 || !list.is_array()) {
      for (auto& [name, inv] : out) inv["(sync view unreadable)"] = 1;
      return out;
    }
    for (const auto& o : list) {
      const Node* n = nullptr;
      for (const auto& each : nodes_) {
        if (o.value("node_kind", "") == each.kind && o.value("node_id", std::uint64_t{0}) == each.id) n = &each;
      }
      if (n == nullptr) continue;
      Inventory& inv = out[n->name];
      const std::string kind = o.value("kind", "");
      if (o.value("deleting", false)) {
        ++inv["(deleting) " + kind + " " + o.value("key", "")];
      } else if (kind == "record") {
        const json payload = Parse(o.value("payload", ""));
        for (const auto& v : payload["values"])
          ++inv["record " + payload.value("name", "") + " " + v.get<std::string>()];
      } else if (kind == "error_page" || kind == "pinned_ca") {
        ++inv["file " + o.value("key", "")];
      } else if (kind == "bind") {
        ++inv["bind vyr_bind_" + o.value("key", "")];
      } else {
        ++inv[kind + " " + o.value("key", "")];
      }
    }
    return out;
  }

  // ---- the node side ----

  Inventory held(const Node& n) {
    const json s = Parse(HTTPCall("GET", n.url + "/_fake/state").body);
    if (!s.is_object()) return {{"(node state unreadable)", 1}};
    Inventory out;
    if (n.kind == "dns") {
      for (const auto& rw : s.value("rewrites", json::array()))
        ++out["record " + rw.value("domain", "") + " " + rw.value("answer", "")];
      for (const auto& e : s.value("entries", json::array()))
        ++out["record " + e.value("name", "") + " " + e.value("address", "")];
      return out;
    }
    for (const auto& b : s["configuration"]["backends"]) {
      const std::string name = b["body"].value("name", "");
      if (name.starts_with("vyr_")) ++out["backend " + name];
    }
    for (const auto& f : s["configuration"]["frontends"]) {
      for (const auto& b : f.value("binds", json::array())) ++out["bind " + b.value("name", "")];
    }
    const std::pair<std::string_view, const char*> maps[] = {{drivers::haproxy::kHostsMap, "route"},
                                                             {drivers::haproxy::kRateLimitsMap, "ratelimit"},
                                                             {drivers::haproxy::kErrorsMap, "error_route"}};
    for (const auto& m : s["maps"]) {
      for (const auto& [file, kind] : maps) {
        if (!m.value("file", "").ends_with(file)) continue;
        for (const auto& e : m["entries"]) ++out[std::string(kind) + " " + e.value("key", "")];
      }
    }
    for (const auto& f : s.value("general_files", json::array())) ++out["file " + f.value("storage_name", "")];
    // The fallback certificate is the node's own, placed by its set-up; no managed object owns it.
    for (const auto& c : s.value("ssl_certificates", json::array()))
      if (c.value("storage_name", "") != "00-fallback.pem") ++out["cert " + c.value("storage_name", "")];
    return out;
  }
  // Transactions a node still holds open: each one is staging no one will commit.
  std::size_t openTransactions(const Node& n) {
    const json s = Parse(HTTPCall("GET", n.url + "/_fake/state").body);
    return s.is_object() ? s.value("transactions", json::array()).size() : 0;
  }

  bool nodesMatchPlan() {
    auto want = plannedAll();
    for (const auto& n : nodes_)
      if (want[n.name] != held(n)) return false;
    return true;
  }
  // Nothing waits and every node holds its plan.
  bool converged() { return nothingWaiting() && nodesMatchPlan(); }

  // Every node holds exactly what is planned for it: nothing missing, nothing twice, nothing
  // that no managed object accounts for.
  void expectNodesMatchPlan() {
    auto all = plannedAll();
    for (const auto& n : nodes_) {
      const Inventory& want = all[n.name];
      const Inventory have = held(n);
      EXPECT_EQ(want, have) << n.name << ": planned but not held once:\n"
                            << Missing(want, have) << "held but not planned (or twice):\n"
                            << Missing(have, want);
    }
  }

  // ---- faults of a fake ----

  void addFault(const Node& n, const json& fault) {
    HTTPReply r = HTTPCall("POST", n.url + "/_fake/faults", fault.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 204) << r.body;
  }
  void clearFaults(const Node& n) { ASSERT_EQ(HTTPCall("DELETE", n.url + "/_fake/faults").status, 204); }

  std::string output() { return previousOutput_ + vyr_->out(); }

  // What the fleet looked like when a test failed: every node as the API shows it and what it
  // holds against its plan, the queue's summary, the events, and the end of vyr's log.
  void report() {
    std::cout << "---- the fleet at the failure ----\n";
    for (const char* path : {"/proxy-nodes", "/dns-nodes"}) {
      auto [status, list] = call("GET", path);
      if (!list.is_array()) {
        std::cout << path << ": " << status << "\n";
        continue;
      }
      for (const auto& row : list) {
        std::cout << row.value("name", "?") << ": status " << row.value("status", "?") << ", last error \""
                  << row.value("last_error", "?") << "\", failed over since "
                  << row.value("failed_over_since", json()).dump() << ", healthy since "
                  << row.value("healthy_since", json()).dump() << "\n";
      }
    }
    auto planned = plannedAll();
    for (const auto& n : nodes_) {
      const Inventory have = held(n);
      if (planned[n.name] == have) continue;
      std::cout << n.name << " lacks:\n"
                << Missing(planned[n.name], have) << n.name << " holds unplanned:\n"
                << Missing(have, planned[n.name]);
    }
    std::cout << "summary: " << summary().dump() << "\nevents: " << call("GET", "/events").second.dump() << "\n";
    const std::string out = output();
    std::cout << "---- the end of vyr's log ----\n" << out.substr(out.size() > 30000 ? out.size() - 30000 : 0) << "\n";
  }

  std::uint64_t north_ = 0, south_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<Process>> extra_;
  std::vector<std::string> extraURLs_;
  std::string previousOutput_;
};

}  // namespace vyr::tests
