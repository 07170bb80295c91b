// A crash loop during pushes to a proxy node, through the real process and the stand-alone
// fake Data Plane API: each run is killed right after it opened a configuration transaction,
// more times over than the node keeps transactions open. Each next cycle removes what the run
// before left open, so the node never reaches its cap, and a run that is not killed commits.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminPassword = "crash-loop-admin-pw";
constexpr const char* kNodeUser = "dataplane";
constexpr const char* kNodePassword = "dataplane-pw";
constexpr int kCap = 3;

json Parse(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

class TransactionCrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<Process>(VYR_FAKE_DATAPLANE,
                                      std::vector<std::string>{"--port", "0", "--host", "127.0.0.1", "--user",
                                                               kNodeUser, "--password", kNodePassword});
    ASSERT_TRUE(fake_->waitForOutput("listening on ", 30s)) << fake_->out() << fake_->err();
    fakeURL_ = fakes::ListeningURL(fake_->out());
    json state = Parse(HTTPCall("GET", fakeURL_ + "/_fake/state").body);
    ASSERT_TRUE(state.is_object());
    state["max_open_transactions"] = kCap;
    auto put = HTTPCall("PUT", fakeURL_ + "/_fake/state", state.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(put.status, 200) << put.body;

    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 't')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", 1},
             {"renew_interval_seconds", 0}};
    std::ofstream(tmp_.path() / "config.json") << cfg.dump(2);
  }
  void TearDown() override {
    if (vyr_) {
      vyr_->signal(SIGKILL);
      vyr_->wait(10s);
    }
    fake_->signal(SIGTERM);
    fake_->wait(10s);
  }

  void StartVyr(const std::string& killAt) {
    auto env = ServiceEnvironment();
    env["VYR_TEST_KILL_AT"] = killAt;
    vyr_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", tmp_.path().string()}, env);
  }
  // Waits for the run to kill itself in its push; its output when it did not.
  void AwaitKill() {
    auto status = vyr_->wait(60s);
    const std::string output = vyr_->out() + vyr_->err();
    vyr_.reset();
    ASSERT_EQ(status, -SIGKILL) << output;
  }
  HTTPReply create(const std::string& token, const std::string& path, const json& body) {
    return HTTPCall("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path, body.dump(),
                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }
  json state() { return Parse(HTTPCall("GET", fakeURL_ + "/_fake/state").body); }
  int openTransactions() {
    int open = 0;
    for (const auto& t : state().value("transactions", json::array()))
      if (t.value("status", "") == "in_progress") ++open;
    return open;
  }

  fsutil::testing::TempDir tmp_{"vyr-tx-crash"};
  std::unique_ptr<Process> fake_;
  std::unique_ptr<Process> vyr_;
  std::string fakeURL_;
  int port_ = 0;
};

TEST_F(TransactionCrashLoop, TheNodeNeverReachesItsCapOfOpenTransactions) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  const std::string killAt = "dataplane:transaction-opened";
  // The first run is given the node and a host; its first push dies in the transaction.
  StartVyr(killAt);
  port_ = ListeningPort(*vyr_, 60s);
  ASSERT_GT(port_, 0) << vyr_->out() << vyr_->err();
  auto login = HTTPCall("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/auth/login",
                        json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = Parse(login.body).value("token", "");
  auto site = create(token, "/sites", {{"name", "home"}});
  ASSERT_EQ(site.status, 201) << site.body;
  auto host = create(token, "/hosts",
                     {{"hostname", "app.example.test"}, {"target_address", "10.0.0.1"}, {"target_port", 80}});
  ASSERT_EQ(host.status, 201) << host.body;
  // The node's first cycle may kill the run before it answers (0: no answer).
  auto node = create(token, "/proxy-nodes",
                     {{"site_id", Parse(site.body).value("id", 0)},
                      {"name", "edge-1"},
                      {"type", "haproxy"},
                      {"endpoint_url", fakeURL_},
                      {"username", kNodeUser},
                      {"password", kNodePassword},
                      {"advertised_ipv4", "192.0.2.10"}});
  EXPECT_TRUE(node.status == 201 || node.status == 0) << node.body;
  ASSERT_NO_FATAL_FAILURE(AwaitKill());
  EXPECT_EQ(openTransactions(), 1) << state().dump();

  // Killed again and again, each run at its first transaction: twice the cap and more.
  for (int run = 2; run <= 2 * kCap + 1; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    StartVyr(killAt);
    ASSERT_NO_FATAL_FAILURE(AwaitKill());
    EXPECT_LT(openTransactions(), kCap) << state().dump();
  }

  // A run that is not killed removes the last one left and commits its pushes.
  StartVyr("");
  ASSERT_TRUE(vyr_->waitForOutput("msg=\"VYR started\"", 60s)) << vyr_->out() << vyr_->err();
  bool pushed = false;
  for (int i = 0; i < 150 && !pushed; ++i) {
    std::this_thread::sleep_for(200ms);
    const json s = state();
    for (const auto& b : s.value("configuration", json::object()).value("backends", json::array()))
      if (b.value("body", json::object()).value("name", "").starts_with("vyr_")) pushed = true;
  }
  EXPECT_TRUE(pushed) << state().dump() << vyr_->out();
  EXPECT_EQ(openTransactions(), 0) << state().dump();
  vyr_->signal(SIGTERM);
  EXPECT_EQ(vyr_->wait(30s), 0) << vyr_->out();
  vyr_.reset();
}

}  // namespace
}  // namespace vyr::tests
