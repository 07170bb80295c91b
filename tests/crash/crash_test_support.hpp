#pragma once
// What the crash tests share: `vyr` on a data directory of its own, killing itself at a chosen
// instant and started again after it, and the stand-alone fake Data Plane API node it pushes to.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests::crash {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline json Parse(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// Writes the data directory's config.json: loopback, port 0 (each run's port is read from its
// "listening" line), no renewals, and the test's own `settings` on top.
inline void WriteConfig(const fs::path& dir, const std::string& adminPassword, const json& settings) {
  json cfg{{"host", "127.0.0.1"},
           {"port", 0},
           {"jwt_secret", std::string(48, 'c')},
           {"admin_initial_password", adminPassword},
           {"renew_interval_seconds", 0}};
  cfg.update(settings);
  std::ofstream(dir / "config.json") << cfg.dump(2);
}

// The runs of `vyr` on one data directory, one at a time; a run still going at the end is killed.
class CrashingVyr {
 public:
  explicit CrashingVyr(fs::path dir) : dir_(std::move(dir)) {}
  ~CrashingVyr() { Kill(); }
  CrashingVyr(const CrashingVyr&) = delete;
  CrashingVyr& operator=(const CrashingVyr&) = delete;

  // Starts a run that kills itself at `killAt` ("": at no instant).
  void Start(const std::string& killAt) {
    auto env = ServiceEnvironment();
    env["VYR_TEST_KILL_AT"] = killAt;
    port_ = 0;
    proc_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()}, env);
  }
  // As Start, then reads the port the run logs; a run that exits or stays silent first fails.
  void StartListening(const std::string& killAt) {
    Start(killAt);
    port_ = ListeningPort(*proc_, 60s);
    ASSERT_GT(port_, 0) << proc_->out() << proc_->err();
  }
  // Waits for the run to kill itself, which fails with its output where it did not; its exit
  // status (nullopt: still running after `timeout`, and then killed).
  std::optional<int> AwaitKill(std::chrono::seconds timeout) {
    const auto status = proc_->wait(timeout);
    const std::string output = proc_->out() + proc_->err();
    proc_.reset();
    EXPECT_EQ(status, -SIGKILL) << output;
    return status;
  }
  // Ends the run with SIGTERM, which it must answer with a clean exit.
  void Stop() {
    proc_->signal(SIGTERM);
    EXPECT_EQ(proc_->wait(30s), 0) << proc_->out();
    proc_.reset();
  }
  void Kill() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->wait(10s);
    proc_.reset();
  }

  Process& process() { return *proc_; }
  // The URL of `path` below the API of the run that last logged its port.
  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// `vyr` with the fake Data Plane API node as its proxy node "edge-1", to be killed in its pushes.
class NodeCrashTest : public ::testing::Test {
 protected:
  static constexpr const char* kNodeUser = "dataplane";
  static constexpr const char* kNodePassword = "dataplane-pw";

  NodeCrashTest(std::string_view tmpPrefix, std::string adminPassword, json settings)
      : tmp_(tmpPrefix), adminPassword_(std::move(adminPassword)), settings_(std::move(settings)) {}

  void SetUp() override {
    fake_ = std::make_unique<Process>(VYR_FAKE_DATAPLANE,
                                      std::vector<std::string>{"--port", "0", "--host", "127.0.0.1", "--user",
                                                               kNodeUser, "--password", kNodePassword});
    ASSERT_TRUE(fake_->waitForOutput("listening on ", 30s)) << fake_->out() << fake_->err();
    fakeURL_ = fakes::ListeningURL(fake_->out());
    WriteConfig(tmp_.path(), adminPassword_, settings_);
  }
  void TearDown() override {
    vyr_.Kill();
    if (!fake_) return;
    fake_->signal(SIGTERM);
    fake_->wait(10s);
  }

  // Signs the administrator in on the listening run; `create` carries the token.
  void SignIn() {
    auto login = HTTPCall("POST", vyr_.api("/auth/login"),
                          json{{"username", "admin"}, {"password", adminPassword_}}.dump(),
                          {{"Content-Type", "application/json"}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = Parse(login.body).value("token", "");
  }
  HTTPReply create(const std::string& path, const json& body) {
    return HTTPCall("POST", vyr_.api(path), body.dump(),
                    {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
  }
  // Adds the fake node to site `siteID`. The node's first cycle may kill the run before it
  // answers (status 0: no answer).
  HTTPReply addNode(std::uint64_t siteID) {
    return create("/proxy-nodes", {{"site_id", siteID},
                                   {"name", "edge-1"},
                                   {"type", "haproxy"},
                                   {"endpoint_url", fakeURL_},
                                   {"username", kNodeUser},
                                   {"password", kNodePassword},
                                   {"advertised_ipv4", "192.0.2.10"}});
  }
  json state() { return Parse(HTTPCall("GET", fakeURL_ + "/_fake/state").body); }

  fsutil::testing::TempDir tmp_;
  CrashingVyr vyr_{tmp_.path()};
  std::unique_ptr<Process> fake_;
  std::string fakeURL_;

 private:
  std::string adminPassword_;
  json settings_;
  std::string token_;
};

}  // namespace vyr::tests::crash
