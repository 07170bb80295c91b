// A thousand services over the API onto three proxy nodes and two DNS nodes in two sites;
// `vyr` is killed with SIGKILL in the middle of its work three times (initial push, mass
// edit, mass delete) and started again on the same data directory. Every acknowledged change
// is still stored, every object converges, and the nodes end with exactly the planned objects:
// nothing missing, nothing twice, nothing left over.
//
// The figures (time to sync, time to converge after each restart) are printed, not asserted;
// the waits only bound them generously. VYR_SOAK_SERVICES overrides the number of services.

#include <cstdlib>

#include "tests/soak/fleet_test_support.hpp"

namespace vyr::tests {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSoakPatience = 300s;

int ServiceCount() {
  const char* n = std::getenv("VYR_SOAK_SERVICES");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Kills a process with SIGKILL from a thread of its own once it has logged `jobs` finished
// objects after `mark` of its output: the kill lands while the reconciler is applying,
// whatever request the test thread has in flight.
class KillSwitch {
 public:
  KillSwitch(Process& p, std::size_t jobs) : p_(p), jobs_(jobs), scanned_(p.outSize()) {
    thread_ = std::thread([this] { watch(); });
  }
  ~KillSwitch() {
    stop_ = true;
    thread_.join();
  }
  bool fired() const { return fired_; }
  // Waits until the switch has fired; false when it did not within `patience`.
  bool await(std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    while (!fired_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return fired_;
  }

 private:
  void watch() {
    static const std::string kJobDone = "msg=\"job done\"";
    std::size_t seen = 0;
    while (!stop_ && !fired_) {
      const std::string fresh = p_.outSince(scanned_);
      // Only whole lines: a line cut by the read is looked at again next time.
      const auto end = fresh.rfind('\n');
      if (end != std::string::npos) {
        for (auto at = fresh.find(kJobDone); at != std::string::npos && at < end; at = fresh.find(kJobDone, at + 1))
          ++seen;
        scanned_ += end + 1;
      }
      if (seen >= jobs_) {
        ::kill(p_.pid(), SIGKILL);
        fired_ = true;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  Process& p_;
  const std::size_t jobs_;
  std::size_t scanned_;
  std::atomic<bool> stop_{false}, fired_{false};
  std::thread thread_;
};

class ScaleSoak : public Fleet {
 protected:
  static std::string hostName(int i, const char* prefix = "svc") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%04d.soak.test", prefix, i);
    return buf;
  }
  static json hostBody(const std::string& name, int i, int port) {
    return {{"hostname", name},
            {"target_address", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
            {"target_port", port}};
  }

  // The services as the database holds them: host name → target port.
  std::map<std::string, int> stored() {
    std::map<std::string, int> out;
    auto [status, list] = call("GET", "/hosts");
    EXPECT_EQ(status, 200);
    if (!list.is_array()) return out;
    for (const auto& h : list) out[h.value("hostname", "")] = h.value("target_port", 0);
    return out;
  }
  std::uint64_t storedID(const std::string& hostname) {
    auto [status, list] = call("GET", "/hosts");
    if (!list.is_array()) return 0;
    for (const auto& h : list)
      if (h.value("hostname", "") == hostname) return h.value("id", std::uint64_t{0});
    return 0;
  }

  // After a kill: `vyr` starts on the same data directory; returns when it answers.
  Clock::time_point restart() {
    killVyr();
    const auto t = Clock::now();
    restartVyr();
    EXPECT_FALSE(token_.empty());
    return t;
  }
  void awaitConvergence(const std::string& phase, Clock::time_point since, const std::string& what) {
    ASSERT_TRUE(Eventually([&] { return converged(); }, kSoakPatience)) << phase << " " << summary().dump();
    std::cout << "[ soak ] " << phase << ": converged " << Seconds(Clock::now() - since) << " s after " << what << " "
              << summary().dump() << std::endl;
  }
  // The restarted process brings the nodes to the plan by itself, before any further change.
  void recover(const std::string& phase, Clock::time_point restarted) {
    awaitConvergence(phase, restarted, "the restart");
    expectServicesOnNodes(phase + ", restarted");
  }

  // Every node holds the plan, and the plan holds every stored service: its route on each
  // proxy node and its record on each DNS node.
  void expectServicesOnNodes(const std::string& phase) {
    expectNodesMatchPlan();
    for (const auto& n : nodes_) {
      const Inventory have = held(n);
      int services = 0;
      for (const auto& [item, count] : have) {
        if (item.starts_with(n.kind == "proxy" ? "route " : "record ")) services += count;
      }
      const int perService = n.kind == "proxy" ? 1 : (n.name == "resolver-n" ? 2 : 1);
      EXPECT_EQ(services, static_cast<int>(want_.size()) * perService) << phase << " " << n.name;
      for (const auto& [name, port] : want_) {
        EXPECT_TRUE(n.kind == "dns" || have.count("route " + name)) << phase << " " << n.name << " lacks " << name;
      }
      // A transaction open at the moment of a kill stays on the node until the restarted
      // process has committed past it and removes it (checked at the end).
      if (const auto open = openTransactions(n); open > 0) {
        std::cout << "[ soak ] " << phase << ": " << n.name << " keeps " << open
                  << " transaction(s) of a killed process" << std::endl;
      }
    }
  }

  // Applies the operations in order until `kill` fires; returns the index of the first one
  // not known to be done (the one in flight when the process died is done again later).
  template <typename Op>
  int runUntilKilled(int from, int to, KillSwitch& kill, const Op& op) {
    for (int i = from; i < to; ++i) {
      if (kill.fired() || !op(i)) return i;
    }
    return to;
  }

  std::map<std::string, int> want_;  // acknowledged services: host name → target port
  std::map<std::string, std::uint64_t> ids_;
};

TEST_F(ScaleSoak, ThousandServicesSurviveThreeKillsMidCycle) {
  const int n = ServiceCount();

  auto create = [&](int i) {
    const std::string name = hostName(i);
    auto [status, doc] = call("POST", "/hosts", hostBody(name, i, 8080));
    if (status == 0) return false;  // in flight when `vyr` died
    EXPECT_EQ(status, 201) << name << " " << doc.dump();
    want_[name] = 8080;
    ids_[name] = doc.value("id", std::uint64_t{0});
    return true;
  };
  // 1. The initial push: half the services go in, then `vyr` dies while it pushes the rest.
  const auto t0 = Clock::now();
  int next = 0;
  for (; next < n / 2; ++next) ASSERT_TRUE(create(next));
  int resume = 0;
  {
    KillSwitch kill(*vyr_, static_cast<std::size_t>(n) * 3 / 10);
    resume = runUntilKilled(next, n, kill, create);
    if (resume == n) {
      std::cout << "[ soak ] all " << n << " services created in " << Seconds(Clock::now() - t0) << " s" << std::endl;
    }
    ASSERT_TRUE(kill.await(kSoakPatience)) << "the reconciler never got to work";
  }
  std::cout << "[ soak ] killed during the initial push after " << resume << " services" << std::endl;
  {
    const std::string name = hostName(resume);
    const auto t = restart();
    // The one in flight may have been stored; the database decides, the test follows it.
    if (const auto id = storedID(name); id != 0 && resume < n) {
      want_[name] = 8080;
      ids_[name] = id;
      ++resume;
    }
    EXPECT_EQ(stored(), want_) << "after the kill during the initial push";
    recover("initial push", t);
    for (int i = resume; i < n; ++i) ASSERT_TRUE(create(i));
    const auto created = Clock::now();
    awaitConvergence("initial push", created, "the last create");
    std::cout << "[ soak ] " << n << " services: all synced " << Seconds(Clock::now() - created)
              << " s after the last create, " << Seconds(Clock::now() - t0) << " s after the first" << std::endl;
  }
  expectServicesOnNodes("initial push");
  if (HasFailure()) return;

  // 2. A mass edit: the north edge moves to a new address (every north record changes), and
  // a fifth of the services get a new name and port; `vyr` dies in the middle.
  const auto& n1 = node("edge-n1");
  auto [movedStatus, movedDoc] = call("PUT", "/proxy-nodes/" + std::to_string(n1.id),
                                      {{"site_id", north_},
                                       {"name", n1.name},
                                       {"type", "haproxy"},
                                       {"endpoint_url", n1.url},
                                       {"username", kNodeUser},
                                       {"password", kNodePassword},
                                       {"advertised_ipv4", "192.0.2.21"}});
  ASSERT_EQ(movedStatus, 200) << movedDoc.dump();
  const int edits = n / 5;
  auto edit = [&](int i) {
    const std::string old = hostName(i), now = hostName(i, "edit");
    auto [status, doc] = call("PUT", "/hosts/" + std::to_string(ids_[old]), hostBody(now, i, 9090));
    if (status == 0) return false;
    EXPECT_EQ(status, 200) << old << " " << doc.dump();
    want_.erase(old);
    want_[now] = 9090;
    ids_[now] = ids_[old];
    return true;
  };
  {
    KillSwitch kill(*vyr_, static_cast<std::size_t>(n) * 3 / 2);
    resume = runUntilKilled(0, edits, kill, edit);
    ASSERT_TRUE(kill.await(kSoakPatience));
  }
  std::cout << "[ soak ] killed during the mass edit after " << resume << " of " << edits << " edits" << std::endl;
  {
    const auto t = restart();
    if (resume < edits) {
      // The edit in flight is either stored whole or not at all.
      const std::string old = hostName(resume), now = hostName(resume, "edit");
      if (storedID(now) != 0) {
        want_.erase(old);
        want_[now] = 9090;
        ids_[now] = ids_[old];
        ++resume;
      }
    }
    EXPECT_EQ(stored(), want_) << "after the kill during the mass edit";
    recover("mass edit", t);
    for (int i = resume; i < edits; ++i) ASSERT_TRUE(edit(i));
    awaitConvergence("mass edit", Clock::now(), "the last edit");
  }
  expectServicesOnNodes("mass edit");
  int moved = 0;
  for (const auto& [item, count] : held(node("resolver-n")))
    if (item.ends_with(" 192.0.2.21")) moved += count;
  EXPECT_EQ(moved, static_cast<int>(want_.size())) << "every north record names the moved edge";
  if (HasFailure()) return;

  // 3. A mass delete of more than half the services; `vyr` dies in the middle.
  std::vector<std::string> doomed;
  for (const auto& [name, port] : want_) {
    if (doomed.size() < static_cast<std::size_t>(n / 2)) doomed.push_back(name);
  }
  auto remove = [&](int i) {
    const std::string& name = doomed[static_cast<std::size_t>(i)];
    auto [status, doc] = call("DELETE", "/hosts/" + std::to_string(ids_[name]));
    if (status == 0) return false;
    EXPECT_EQ(status, 204) << name << " " << doc.dump();
    want_.erase(name);
    return true;
  };
  const int deletes = static_cast<int>(doomed.size());
  {
    KillSwitch kill(*vyr_, static_cast<std::size_t>(n) * 2);
    resume = runUntilKilled(0, deletes, kill, remove);
    ASSERT_TRUE(kill.await(kSoakPatience));
  }
  std::cout << "[ soak ] killed during the mass delete after " << resume << " of " << deletes << " deletes"
            << std::endl;
  {
    const auto t = restart();
    if (resume < deletes && storedID(doomed[static_cast<std::size_t>(resume)]) == 0) {
      want_.erase(doomed[static_cast<std::size_t>(resume)]);
      ++resume;
    }
    EXPECT_EQ(stored(), want_) << "after the kill during the mass delete";
    recover("mass delete", t);
    for (int i = resume; i < deletes; ++i) ASSERT_TRUE(remove(i));
    awaitConvergence("mass delete", Clock::now(), "the last delete");
  }
  expectServicesOnNodes("mass delete");
  // The node caps its open transactions: the ones the kills left open can never commit, and
  // the process removes them within a full-reconcile period instead of letting them pile up.
  for (const auto& node : nodes_) {
    if (node.kind != "proxy") continue;
    EXPECT_TRUE(Eventually([&] { return openTransactions(node) == 0; }, kSoakPatience))
        << node.name << " keeps " << openTransactions(node) << " transaction(s) of a killed process";
  }
}

}  // namespace
}  // namespace vyr::tests
