// A first push killed with SIGKILL while a batch of outcomes is written but not committed,
// through the real process and the stand-alone fake Data Plane API. What the database then
// records as synced is on the node, the killed batch's objects still wait, and the next run
// pushes every object that waits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/crash/crash_test_support.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests::crash {
namespace {

// Enough hosts that their objects fill more than one batch of outcomes.
constexpr int kHosts = 200;

struct Row {
  std::string kind, key, state;
  bool deleting = false;
};

// The proxy node's rows as the database file holds them, read while no `vyr` runs or beside it.
std::vector<Row> ProxyRows(const fs::path& db) {
  std::vector<Row> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* q = nullptr;
  const char* sql = "SELECT kind, key, state, deleting FROM managed_objects WHERE node_kind = 'proxy' ORDER BY id";
  if (sqlite3_prepare_v2(h, sql, -1, &q, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(q) == SQLITE_ROW) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, i))); };
      rows.push_back({text(0), text(1), text(2), sqlite3_column_int(q, 3) != 0});
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  return rows;
}

// What the node holds, by the kinds of VYR's objects: each kind's keys.
std::map<std::string, std::set<std::string>> OnNode(const json& state) {
  std::map<std::string, std::set<std::string>> held;
  for (const auto& b : state["configuration"]["backends"]) held["backend"].insert(b["body"].value("name", ""));
  // A bind's object is keyed by its port, the bind named for it.
  for (const auto& f : state["configuration"]["frontends"])
    for (const auto& bind : f.value("binds", json::array())) held["bind"].insert(std::to_string(bind.value("port", 0)));
  const std::map<std::string, std::string> mapKinds = {
      {"vyr_hosts.map", "route"}, {"vyr_ratelimits.map", "ratelimit"}, {"vyr_errors.map", "error_route"}};
  for (const auto& m : state["maps"]) {
    const std::string file = m.value("file", "");
    for (const auto& [name, kind] : mapKinds) {
      if (!file.ends_with(name)) continue;
      for (const auto& e : m["entries"]) held[kind].insert(e.value("key", ""));
    }
  }
  for (const auto& f : state["general_files"]) {
    held["error_page"].insert(f.value("storage_name", ""));
    held["pinned_ca"].insert(f.value("storage_name", ""));
  }
  for (const auto& f : state["ssl_certificates"]) held["cert"].insert(f.value("storage_name", ""));
  return held;
}

// The rows recorded as synced that the node does not hold, as "kind/key".
std::vector<std::string> SyncedButAbsent(const std::vector<Row>& rows, const json& state) {
  const auto held = OnNode(state);
  std::vector<std::string> absent;
  for (const auto& r : rows) {
    if (r.state != "SYNCED") continue;
    const auto it = held.find(r.kind);
    if (it == held.end() || !it->second.count(r.key)) absent.push_back(r.kind + "/" + r.key);
  }
  return absent;
}

std::size_t Count(const std::vector<Row>& rows, const std::string& state) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.state == state ? 1 : 0;
  return n;
}

class OutcomeCrash : public NodeCrashTest {
 protected:
  OutcomeCrash()
      : NodeCrashTest("vyr-outcome-crash", "outcome-crash-admin-pw",
                      {{"api_key_rate_limit_per_minute", 1000000}, {"reconcile_interval_seconds", 1}}) {}

  fs::path db() const { return tmp_.path() / "vyr.db"; }
};

TEST_F(OutcomeCrash, AKillInsideABatchRecordsOnlyWhatTheNodeHolds) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  // The second batch of the push dies after its rows are written, before they commit.
  ASSERT_NO_FATAL_FAILURE(vyr_.StartListening("outcomes:batch-2:written"));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  auto site = create("/sites", {{"name", "home"}});
  ASSERT_EQ(site.status, 201) << site.body;
  for (int i = 0; i < kHosts; ++i) {
    auto host = create("/hosts", {{"hostname", "app" + std::to_string(i) + ".example.test"},
                                  {"target_address", "10.0.0.1"},
                                  {"target_port", 80}});
    ASSERT_EQ(host.status, 201) << host.body;
  }
  auto node = addNode(Parse(site.body).value("id", std::uint64_t{0}));
  EXPECT_TRUE(node.status == 201 || node.status == 0) << node.body;
  ASSERT_EQ(vyr_.AwaitKill(120s), -SIGKILL);

  const std::vector<Row> killed = ProxyRows(db());
  const json pushed = state();
  ASSERT_GT(killed.size(), 256u) << "the objects fill more than one batch";
  // The first batch committed; the second, written when the run died, left its rows waiting.
  EXPECT_GT(Count(killed, "SYNCED"), 0u);
  EXPECT_GT(Count(killed, "PENDING"), 0u);
  EXPECT_EQ(Count(killed, "FAILED"), 0u);
  EXPECT_EQ(SyncedButAbsent(killed, pushed), std::vector<std::string>{}) << pushed.dump();

  // The next run re-checks every waiting object and records each one it pushes.
  ASSERT_NO_FATAL_FAILURE(vyr_.StartListening(""));
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    rows = ProxyRows(db());
    if (Count(rows, "SYNCED") == rows.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(Count(rows, "SYNCED"), rows.size()) << vyr_.process().out();
  EXPECT_EQ(rows.size(), killed.size());
  EXPECT_EQ(SyncedButAbsent(rows, state()), std::vector<std::string>{});
  vyr_.Stop();
}

}  // namespace
}  // namespace vyr::tests::crash
