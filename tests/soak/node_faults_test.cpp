// Faults on the nodes while `vyr` works: a fake answers 500, hangs past the driver's time-out,
// closes the connection, or has its configuration version moved on by another writer (409)
// during a cycle. The node's status and last error, the objects' states and the events say
// what happened; once the fault stops, everything converges and the nodes hold the plan.

#include "tests/soak/fleet_test_support.hpp"

namespace vyr::tests {
namespace {

constexpr const char* kRoutes = "/v3/services/haproxy/runtime/maps/vyr_hosts.map/entries";

struct FaultCase {
  const char* name;
  const char* node;
  json faults;           // for /_fake/faults; empty: none
  int versionMoves = 0;  // commits that find the version moved on (Data Plane API only)
  const char* status;    // the node's status while the fault lasts
  const char* error;     // a part of the node's last error (UNREACHABLE) or of a failed object's
  int work = 10;         // services created while the fault lasts
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class NodeFaults : public Fleet, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void services(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_NE(created("/hosts", {{"hostname", "f" + std::to_string(i) + ".faults.test"},
                                   {"target_address", "10.2.0." + std::to_string(i + 1)},
                                   {"target_port", 8080}}),
                0u);
    }
  }
  // The node as the API shows it (status, last error, last seen).
  json nodeRow(const Node& n) {
    auto [status, list] = call("GET", n.kind == "proxy" ? "/proxy-nodes" : "/dns-nodes");
    if (list.is_array()) {
      for (const auto& row : list)
        if (row.value("id", std::uint64_t{0}) == n.id) return row;
    }
    return json::object();
  }
  // The failed objects of a node whose last error holds `text`.
  int failedWith(const Node& n, const std::string& text) {
    auto [status, list] = call("GET", "/sync");
    int out = 0;
    if (!list.is_array()) return 0;
    for (const auto& o : list) {
      if (o.value("node_kind", "") == n.kind && o.value("node_id", std::uint64_t{0}) == n.id &&
          o.value("state", "") == "FAILED" && o.value("last_error", "").find(text) != std::string::npos &&
          o.value("attempts", 0) > 0)
        ++out;
    }
    return out;
  }
  bool event(const std::string& type, const Node& n) {
    auto [status, list] = call("GET", "/events?type=" + type);
    if (!list.is_array()) return false;
    for (const auto& e : list)
      if (e.value("node_id", std::uint64_t{0}) == n.id) return true;
    return false;
  }
  // The records of the node's site that carry the proxy's address.
  int recordsNaming(const Node& proxy) {
    for (const auto& d : nodes_) {
      if (d.kind != "dns" || d.site != proxy.site) continue;
      int out = 0;
      for (const auto& [item, count] : held(d))
        if (item.ends_with(" " + proxy.address)) out += count;
      return out;
    }
    return -1;
  }
  bool allHealthy() {
    for (const auto& n : nodes_)
      if (nodeRow(n).value("status", "") != "HEALTHY") return false;
    return true;
  }
};

TEST_P(NodeFaults, StatusAndEventsTellAndTheFleetConvergesAfterwards) {
  const FaultCase& c = GetParam();
  services(0, 10);
  ASSERT_TRUE(Eventually([&] { return allSynced() && allHealthy(); })) << summary().dump();
  const Node& n = node(c.node);

  for (const auto& f : c.faults) addFault(n, f);
  if (c.versionMoves > 0) {
    ASSERT_EQ(HTTPCall("POST", n.url + "/_fake/version_moves", json{{"times", c.versionMoves}}.dump()).status, 204);
  }
  // Work for every node while the fault lasts.
  services(10, 10 + c.work);

  const bool unreachable = std::string(c.status) == "UNREACHABLE";
  EXPECT_TRUE(Eventually([&] {
    const json row = nodeRow(n);
    if (row.value("status", "") != c.status) return false;
    if (unreachable) return row.value("last_error", "").find(c.error) != std::string::npos;
    return failedWith(n, c.error) > 0;
  })) << nodeRow(n).dump()
      << "\n"
      << call("GET", "/sync").second.dump();
  if (unreachable && n.kind == "proxy") {
    // Its site's DNS node still answers, so the proxy leaves DNS past the site's threshold.
    EXPECT_TRUE(Eventually([&] { return event("failover_switch", n); })) << call("GET", "/events").second.dump();
    EXPECT_TRUE(Eventually([&] { return recordsNaming(n) == 0; })) << recordsNaming(n);
  }

  clearFaults(n);
  if (c.versionMoves > 0) {
    ASSERT_EQ(HTTPCall("POST", n.url + "/_fake/version_moves", json{{"times", 0}}.dump()).status, 204);
  }
  if (unreachable && n.kind == "proxy") {
    // Back after the grace period: the failback is an event too.
    EXPECT_TRUE(Eventually([&] { return event("failover_failback", n); })) << call("GET", "/events").second.dump();
  }
  // The failback event is stored before the planning run that puts the address back, so a
  // converged fleet right after it may still hold the plan without the proxy: wait for the return.
  const auto returned = [&] { return n.kind != "proxy" || recordsNaming(n) == c.work + 10; };
  EXPECT_TRUE(Eventually([&] { return converged() && allHealthy() && returned(); }))
      << nodeRow(n).dump() << "\n"
      << summary().dump() << "\nrecords naming the proxy: " << recordsNaming(n);
  if (n.kind == "proxy") {
    EXPECT_EQ(recordsNaming(n), c.work + 10) << "the proxy's address is in its site's records again";
  }
  EXPECT_EQ(nodeRow(n).value("last_error", "?"), "");
  expectNodesMatchPlan();
  for (const auto& each : nodes_) {
    if (each.kind == "proxy") {
      EXPECT_EQ(openTransactions(each), 0u) << each.name;
    }
  }
}

const json k500 = {{"status", 500}, {"body", "boom"}};

json Fault(const char* method, const char* path, json how) {
  how["method"] = method;
  how["path"] = path;
  return how;
}

// A kill while a backend is written inside a transaction leaves that transaction open on the
// node, where it counts against the node's cap on open transactions. The restarted process
// commits past it and removes it within a full-reconcile period.
class KilledInATransaction : public Fleet {};

TEST_F(KilledInATransaction, TheTransactionLeftOpenIsRemovedAfterTheRestart) {
  using namespace std::chrono_literals;
  const auto edge = std::find_if(nodes_.begin(), nodes_.end(), [](const Node& n) { return n.name == "edge-n1"; });
  ASSERT_NE(edge, nodes_.end());
  addFault(*edge, Fault("POST", "/v3/services/haproxy/configuration/backends", {{"delay_ms", 20000}, {"times", 1}}));
  ASSERT_NE(created("/hosts",
                    {{"hostname", "killed.faults.test"}, {"target_address", "10.3.0.1"}, {"target_port", 8080}}),
            0u);
  ASSERT_TRUE(Eventually([&] { return openTransactions(*edge) > 0; }, 60s)) << "no transaction was opened";
  killVyr();
  clearFaults(*edge);
  restartVyr();
  ASSERT_TRUE(Eventually([&] { return converged(); }, 300s));
  EXPECT_TRUE(Eventually([&] { return openTransactions(*edge) == 0; }, 300s))
      << edge->name << " keeps " << openTransactions(*edge) << " transaction(s) of the killed process";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NodeFaults,
    ::testing::Values(
        FaultCase{"ProxyAnswers500", "edge-n2", json::array({Fault("*", "/v3/info", k500)}), 0, "UNREACHABLE", "500"},
        FaultCase{"ProxyWriteAnswers500", "edge-n2", json::array({Fault("POST", kRoutes, k500)}), 0, "SYNC_PENDING",
                  "500"},
        FaultCase{"ProxyHangs", "edge-s1", json::array({Fault("*", "/v3/info", {{"delay_ms", 12000}})}), 0,
                  "UNREACHABLE", "timed out"},
        FaultCase{"ProxyWriteHangs", "edge-n1", json::array({Fault("POST", kRoutes, {{"delay_ms", 12000}})}), 0,
                  "SYNC_PENDING", "timed out", 1},
        FaultCase{"ProxyClosesConnections", "edge-n2", json::array({Fault("*", "/v3/info", {{"drop", true}})}), 0,
                  "UNREACHABLE", "unreachable"},
        FaultCase{"ProxyWriteClosesConnection", "edge-n1", json::array({Fault("POST", kRoutes, {{"drop", true}})}), 0,
                  "SYNC_PENDING", "unreachable"},
        FaultCase{"ProxyVersionMovesDuringCycle", "edge-n1", json::array(), 1000, "SYNC_PENDING", "409"},
        FaultCase{"DNSAnswers500", "resolver-n", json::array({Fault("*", "/control/status", k500)}), 0, "UNREACHABLE",
                  "500"},
        FaultCase{"DNSWriteClosesConnection", "resolver-s",
                  json::array({Fault("PUT", "/rest/ip/dns/static", {{"drop", true}})}), 0, "SYNC_PENDING",
                  "unreachable"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr::tests
