// The certificate endpoints under attack by a signed-in manager (certs:write, hosts:write) on
// loopback: a flood of order requests, and certificate fetches used as a port scanner. Each
// case checks the bound from outside, through the built `vyr`, and that a real user still
// gets through. Bounded in count and time; no timed assertions.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminPassword = "cert-attack-admin-pw-7";
constexpr const char* kManagerPassword = "cert-attack-manager-pw-7";

int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// A listener that accepts connections and never answers: a CA that holds every order.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class CertificateAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emergency listener has no port 0 (0 leaves it out); the main port is the system's.
    localPort_ = FreePort();
    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 'c')},
             {"admin_initial_password", kAdminPassword},
             {"access_log", false},
             {"reconcile_interval_seconds", 0},
             {"renew_interval_seconds", 0},
             {"local_port", localPort_}};
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    vyr_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()},
                                     ServiceEnvironment());
    port_ = ListeningPort(*vyr_, 60s);
    ASSERT_GT(port_, 0) << vyr_->out() << vyr_->err();
    for (int i = 0; i < 500 && HTTPCall("GET", api("/health")).status != 200; ++i) std::this_thread::sleep_for(10ms);
    admin_ = login("admin", kAdminPassword);
    ASSERT_FALSE(admin_.empty());
    HTTPReply user = as(admin_, "POST", "/users",
                        json{{"username", "mallory"},
                             {"email", "mallory@example.test"},
                             {"password", kManagerPassword},
                             {"roles", {"manager"}}}
                            .dump());
    ASSERT_EQ(user.status, 201) << user.body;
    manager_ = login("mallory", kManagerPassword);
    ASSERT_FALSE(manager_.empty());
  }

  void TearDown() override {
    if (!vyr_) return;
    vyr_->signal(SIGTERM);
    EXPECT_EQ(vyr_->wait(60s), 0) << vyr_->out() << vyr_->err();
  }

  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
  }
  std::string login(const std::string& user, const std::string& password) {
    HTTPReply r = HTTPCall("POST", api("/auth/login"), json{{"username", user}, {"password", password}}.dump(),
                           {{"Content-Type", "application/json"}});
    json doc = json::parse(r.body, nullptr, false);
    return doc.is_object() ? doc.value("token", "") : "";
  }
  HTTPReply as(const std::string& token, const std::string& method, const std::string& path,
               const std::string& body = "") {
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HTTPCall(method, api(path), body, headers);
  }
  static std::string key(const HTTPReply& r) {
    json doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("message") ? doc["message"].value("key", "") : "";
  }

  fsutil::testing::TempDir tmp_{"vyr-cert-attacks"};
  const fs::path& dir_ = tmp_.path();
  int port_ = 0;
  int localPort_ = 0;
  std::unique_ptr<Process> vyr_;
  std::string admin_, manager_;
};

// Orders go through one bounded line behind a CA that never answers: repeated requests join,
// a full line answers 429 with Retry-After, the process keeps its threads, reads still answer,
// and a stop leaves the waiting certificates as they were instead of failing them.
TEST_F(CertificateAttacks, AFloodOfOrdersWaitsInOneBoundedLine) {
  SilentListener ca;
  ASSERT_NE(ca.port(), 0);
  HTTPReply account =
      as(admin_, "POST", "/acme-accounts",
         json{{"name", "silent"}, {"directory_url", "https://127.0.0.1:" + std::to_string(ca.port()) + "/dir"}}.dump());
  ASSERT_EQ(account.status, 201) << account.body;
  HTTPReply provider = as(admin_, "POST", "/dns-providers",
                          R"({"name":"cf","provider":"cloudflare","values":{"CLOUDFLARE_DNS_API_TOKEN":"t0k3n"}})");
  ASSERT_EQ(provider.status, 201) << provider.body;
  const json accountID = json::parse(account.body)["id"], providerID = json::parse(provider.body)["id"];
  auto input = [&](const std::string& name) {
    return json{{"name", name},
                {"domains", {name + ".example.org"}},
                {"acme_account_id", accountID},
                {"dns_provider_credential_id", providerID}}
        .dump();
  };

  // Ids of records that do not exist are refused by the field's key, and nothing is stored.
  for (const auto& [field, want] : {std::pair{"acme_account_id", "errors.cert.acme_required"},
                                    std::pair{"dns_provider_credential_id", "errors.cert.dns_provider_required"}}) {
    json bad = json::parse(input("missing"));
    bad[field] = 999999;
    HTTPReply r = as(manager_, "POST", "/certificates", bad.dump());
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(key(r), want) << r.body;
  }
  EXPECT_EQ(as(admin_, "GET", "/certificates").body, "[]");

  // Certificates until the line is full; the first holds the order lock at the silent CA.
  std::vector<std::string> ids;
  HTTPReply refused;
  for (int i = 0; i < 200; ++i) {
    HTTPReply r = as(manager_, "POST", "/certificates", input("c" + std::to_string(i)));
    if (r.status != 201) {
      refused = r;
      break;
    }
    ids.push_back(std::to_string(json::parse(r.body)["id"].get<std::uint64_t>()));
  }
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(key(refused), "errors.cert.order_queue_full");
  EXPECT_GT(std::stoi(refused.header("Retry-After")), 0);
  EXPECT_GE(ids.size(), 2u);
  EXPECT_LE(ids.size(), 100u);  // bounded: far fewer than were asked for

  const int threadsBefore = ThreadCount(vyr_->pid());
  // Repeated orders of waiting certificates join them; none costs a thread.
  std::atomic<int> accepted{0}, other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        const std::string& id = ids[1 + (t * 250 + i) % (ids.size() - 1)];
        HTTPReply r = as(manager_, "POST", "/certificates/" + id + "/order");
        (r.status == 202 ? accepted : other)++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(accepted.load(), 1000);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(ThreadCount(vyr_->pid()), threadsBefore + 2);

  // A viewer's read still answers, and sees the waiting certificates still pending.
  HTTPReply list = as(admin_, "GET", "/certificates");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).size(), ids.size());

  // The stop: nothing waiting or running is stored as failed because of it. (An order whose
  // CA request timed out meanwhile failed on its own; the waiting ones stay pending.)
  vyr_->signal(SIGTERM);
  ASSERT_EQ(vyr_->wait(60s), 0) << vyr_->out() << vyr_->err();
  vyr_.reset();
  const std::string rows = CommandOutput("sqlite3 '" + (dir_ / "vyr.db").string() +
                                         "' \"select status||'|'||last_error from certificates\"");
  std::istringstream lines(rows);
  int pending = 0, all = 0;
  for (std::string line; std::getline(lines, line); ++all) {
    EXPECT_EQ(line.find("cancel"), std::string::npos) << line;
    if (line == "pending|") ++pending;
  }
  EXPECT_EQ(all, static_cast<int>(ids.size()));
  EXPECT_GE(pending, all - 10) << rows;
}

// Certificate fetches cannot tell a closed port from a plain-text service, and each user gets
// only a few of them; other users still fetch.
TEST_F(CertificateAttacks, CertificateFetchesDoNotMapPorts) {
  const int closed = FreePort();
  auto fetch = [&](const std::string& token, int port) {
    return as(token, "POST", "/hosts/fetch-certificate",
              json{{"target_address", "127.0.0.1"}, {"target_port", port}}.dump());
  };
  // The API's own port speaks plain HTTP.
  HTTPReply plain = fetch(manager_, port_);
  HTTPReply shut = fetch(manager_, closed);
  ASSERT_EQ(plain.status, 422) << plain.body;
  ASSERT_EQ(shut.status, 422) << shut.body;
  json a = json::parse(plain.body)["message"], b = json::parse(shut.body)["message"];
  EXPECT_EQ(a["key"], "errors.pin.no_tls");
  EXPECT_EQ(a["params"].size(), 1u) << a.dump();  // the target alone, no reason
  a["params"].erase("target");
  b["params"].erase("target");
  EXPECT_EQ(a, b);
  const std::string aText = json::parse(plain.body)["error"], bText = json::parse(shut.body)["error"];
  EXPECT_EQ(aText.substr(0, aText.rfind(':')), bText.substr(0, bText.rfind(':')));

  // The scan runs out at once; the scanner is told when to come back.
  HTTPReply limited;
  for (int port = 1; port <= 40 && limited.status != 429; ++port) limited = fetch(manager_, closed);
  ASSERT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(key(limited), "errors.pin.too_many");
  EXPECT_GT(std::stoi(limited.header("Retry-After")), 0);
  // Another user still gets an answer.
  EXPECT_EQ(key(fetch(admin_, closed)), "errors.pin.no_tls");
}

}  // namespace
}  // namespace vyr::tests
