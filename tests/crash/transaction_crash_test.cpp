// A crash loop during pushes to a proxy node, through the real process and the stand-alone
// fake Data Plane API: each run is killed right after it opened a configuration transaction,
// more times over than the node keeps transactions open. Each next cycle removes what the run
// before left open, so the node never reaches its cap, and a run that is not killed commits.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <thread>

#include "tests/api/http_client.hpp"
#include "tests/crash/crash_test_support.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests::crash {
namespace {

constexpr int kCap = 3;

class TransactionCrashLoop : public NodeCrashTest {
 protected:
  TransactionCrashLoop() : NodeCrashTest("vyr-tx-crash", "crash-loop-admin-pw", {{"reconcile_interval_seconds", 1}}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NodeCrashTest::SetUp());
    json fakeState = state();
    ASSERT_TRUE(fakeState.is_object());
    fakeState["max_open_transactions"] = kCap;
    auto put = HTTPCall("PUT", fakeURL_ + "/_fake/state", fakeState.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(put.status, 200) << put.body;
  }

  int openTransactions() {
    int open = 0;
    for (const auto& t : state().value("transactions", json::array()))
      if (t.value("status", "") == "in_progress") ++open;
    return open;
  }
};

TEST_F(TransactionCrashLoop, TheNodeNeverReachesItsCapOfOpenTransactions) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  const std::string killAt = "dataplane:transaction-opened";
  // The first run is given the node and a host; its first push dies in the transaction.
  ASSERT_NO_FATAL_FAILURE(vyr_.StartListening(killAt));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  auto site = create("/sites", {{"name", "home"}});
  ASSERT_EQ(site.status, 201) << site.body;
  auto host = create("/hosts", {{"hostname", "app.example.test"}, {"target_address", "10.0.0.1"}, {"target_port", 80}});
  ASSERT_EQ(host.status, 201) << host.body;
  auto node = addNode(Parse(site.body).value("id", std::uint64_t{0}));
  EXPECT_TRUE(node.status == 201 || node.status == 0) << node.body;
  ASSERT_EQ(vyr_.AwaitKill(60s), -SIGKILL);
  EXPECT_EQ(openTransactions(), 1) << state().dump();

  // Killed again and again, each run at its first transaction: twice the cap and more.
  for (int run = 2; run <= 2 * kCap + 1; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    vyr_.Start(killAt);
    ASSERT_EQ(vyr_.AwaitKill(60s), -SIGKILL);
    EXPECT_LT(openTransactions(), kCap) << state().dump();
  }

  // A run that is not killed removes the last one left and commits its pushes.
  vyr_.Start("");
  ASSERT_TRUE(vyr_.process().waitForOutput("msg=\"VYR started\"", 60s)) << vyr_.process().out() << vyr_.process().err();
  bool pushed = false;
  for (int i = 0; i < 150 && !pushed; ++i) {
    std::this_thread::sleep_for(200ms);
    const json s = state();
    for (const auto& b : s.value("configuration", json::object()).value("backends", json::array()))
      if (b.value("body", json::object()).value("name", "").starts_with("vyr_")) pushed = true;
  }
  EXPECT_TRUE(pushed) << state().dump() << vyr_.process().out();
  EXPECT_EQ(openTransactions(), 0) << state().dump();
  vyr_.Stop();
}

}  // namespace
}  // namespace vyr::tests::crash
