// The built service under attack on loopback: descriptors run out, anonymous clients declare
// huge bodies, nodes answer late, requests are malformed. Each case checks that the process
// keeps answering and keeps its memory, with bounded counts and no timed assertions.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminPassword = "limits-admin-pw-7";
constexpr const char* kNodeUser = "node-admin";
constexpr const char* kNodePassword = "node-pw-7";

// A loopback connection with a receive bound far above anything the server waits for.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A loopback connection from `source` (another 127.x address is another client).
int DialFrom(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends what it can; false when the server stopped taking bytes.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes the connection.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

json BodyOf(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return json();
  auto doc = json::parse(raw.substr(at + 4), nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// Resident memory of a process in bytes.
std::size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The highest resident memory of a process while `work` runs, sampled from /proc.
template <typename Work>
std::size_t PeakResidentBytes(pid_t pid, Work work) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{ResidentBytes(pid)};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = ResidentBytes(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

// The URL a fake program prints once it listens.
std::string StartedURL(Process& p) {
  if (!p.waitForOutput("listening on ", 30s)) return "";
  const std::string out = p.out();
  const auto at = out.find("listening on ") + std::string("listening on ").size();
  return out.substr(at, out.find('\n', at) - at);
}

class UnderAttack : public ::testing::Test {
 protected:
  // The emergency listener has no port 0 (0 leaves it out), so its port is picked here; the
  // main port is the system's choice, read from the log.
  void SetUp() override { localPort_ = FreePort(); }

  // Starts `vyr`, under a descriptor limit when one is given.
  void startVyr(int descriptorLimit = 0) {
    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 'l')},
             {"admin_initial_password", kAdminPassword},
             {"access_log", false},
             {"reconcile_interval_seconds", 0},
             {"renew_interval_seconds", 0},
             {"local_port", localPort_}};
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
    std::map<std::string, std::string> env = ServiceEnvironment();
    std::vector<std::string> args{"-data", dir_.string()};
    std::string exe = VYR_EXECUTABLE;
    if (descriptorLimit > 0) {
      const std::string n = std::to_string(descriptorLimit);
      args.insert(args.begin(), {"--nofile=" + n + ":" + n, "--", exe});
      exe = "/usr/bin/prlimit";
    }
    vyr_ = std::make_unique<Process>(exe, args, env);
    port_ = ListeningPort(*vyr_, 60s);
    ASSERT_GT(port_, 0) << vyr_->out() << vyr_->err();
    ASSERT_TRUE(healthy()) << vyr_->out();
  }

  void TearDown() override {
    for (auto* p : {&vyr_, &adguard_}) {
      if (!*p) continue;
      (*p)->signal(SIGTERM);
      EXPECT_EQ((*p)->wait(60s), 0) << (*p)->out() << (*p)->err();
    }
  }

  std::string api(const std::string& path, int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port ? port : port_) + "/api/v1" + path;
  }
  // /health answers 200 on the port, retried for a bounded while.
  bool healthy(int port = 0) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    do {
      if (HTTPCall("GET", api("/health", port)).status == 200) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  std::string login(const std::string& user, const std::string& password) {
    HTTPReply r = HTTPCall("POST", api("/auth/login"), json{{"username", user}, {"password", password}}.dump(),
                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() ? doc.value("token", "") : "";
  }
  std::uint64_t create(const std::string& token, const std::string& path, const json& body) {
    HTTPReply r = HTTPCall("POST", api(path), body.dump(),
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() ? doc.value("id", std::uint64_t{0}) : 0;
  }

  // A sign-in from `source` (empty: any), bringing `cookie` ("name=value", empty: none).
  HTTPReply signIn(const std::string& user, const std::string& password, const std::string& source = "",
                   const std::string& cookie = "", long timeoutSeconds = 30) {
    std::map<std::string, std::string> fields{{"Content-Type", "application/json"}};
    if (!cookie.empty()) fields["Cookie"] = cookie;
    HTTPOptions options;
    options.sourceAddress = source;
    options.timeoutSeconds = timeoutSeconds;
    return HTTPCall("POST", api("/auth/login"), json{{"username", user}, {"password", password}}.dump(), fields,
                    options);
  }
  // The browser proof a successful sign-in hands out, as a browser sends it back.
  static std::string proofOf(const HTTPReply& r) {
    const std::string set = r.header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // A user of one role, created by the admin.
  void addUser(const std::string& admin, const std::string& name, const std::string& role) {
    create(admin, "/users",
           {{"username", name}, {"email", name + "@example.test"}, {"password", name + "-pw-123"}, {"roles", {role}}});
  }
  // `rows` routes of 600-byte payloads on four proxy nodes, keyed "<prefix>-<i>.example" and
  // sourced from hosts `firstSource` on, stored through `db` in one transaction.
  static errs::Error storeRoutes(const storage::Database& db, int rows, const std::string& prefix,
                                 std::uint64_t firstSource) {
    auto objects = storage::repositories::NewManagedObjectRepository(db);
    const std::string payload = json{{"pad", std::string(600, 'x')}}.dump();
    return db.Transaction([&]() -> errs::Error {
      for (int i = 0; i < rows; ++i) {
        core::domain::ManagedObject o;
        o.NodeKind = "proxy";
        o.NodeID = 900 + i % 4;
        o.Kind = "route";
        o.Key = prefix + "-" + std::to_string(i) + ".example";
        o.Payload = payload;
        o.SourceKind = "proxy_host";
        o.SourceID = firstSource + static_cast<std::uint64_t>(i);
        VYR_TRY(objects->Upsert(o));
      }
      return {};
    });
  }
  void raiseOwnDescriptorLimit() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }

  fsutil::testing::TempDir tmp_{"vyr-limits"};
  const fs::path& dir_ = tmp_.path();
  int port_ = 0;
  int localPort_ = 0;
  std::unique_ptr<Process> vyr_;
  std::unique_ptr<Process> adguard_;
};

TEST_F(UnderAttack, ListenerServesAgainAfterDescriptorsRanOut) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the test needs 1100 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  startVyr(1024);

  // More idle connections than the process has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = Dial(port_);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1000u);
  EXPECT_TRUE(healthy()) << "the main listener stopped answering while flooded";
  EXPECT_TRUE(healthy(localPort_)) << "the emergency listener stopped answering while flooded";
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(healthy()) << "the main listener did not come back";
  EXPECT_TRUE(healthy(localPort_));
}

TEST_F(UnderAttack, DeclaredHugeBodiesAreRefusedUnread) {
  startVyr();
  const std::size_t before = ResidentBytes(vyr_->pid());
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 16777216\r\n";
  constexpr int kClients = 200;
  std::vector<int> fds;
  // Half wait for "100 Continue" and never get it; half start sending at once.
  for (int i = 0; i < kClients; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) SendAll(fd, head + "Expect: 100-continue\r\n\r\n");
    else SendAll(fd, head + "\r\n" + std::string(64 * 1024, '{'));
    fds.push_back(fd);
  }
  int refused = 0;
  for (int fd : fds) {
    std::string answer = ReadToClose(fd);
    ::close(fd);
    json body = BodyOf(answer);
    if (StatusOf(answer) == 413 && body["message"].value("key", "") == "errors.api.http" &&
        body["message"]["params"].value("status", 0) == 413) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, kClients);
  const std::size_t after = ResidentBytes(vyr_->pid());
  EXPECT_LT(after, before + 64u * 1024 * 1024) << "resident " << before << " -> " << after;
  EXPECT_TRUE(healthy());
}

TEST_F(UnderAttack, BodiesInFlightHoldBoundedMemoryAndGiveItBack) {
  startVyr();
  const std::size_t before = ResidentBytes(vyr_->pid());
  // Bodies just under the limit, all sent but their last bytes: the server holds each one.
  constexpr std::size_t kBody = 4 * 1024 * 1024 - 1024;
  constexpr int kClients = 100;
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  const std::string most(kBody - 16, ' ');
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    if (SendAll(fd, head)) SendAll(fd, most);  // a refused one stops taking bytes
    fds.push_back(fd);
  }
  const std::size_t during = ResidentBytes(vyr_->pid());
  EXPECT_LT(during, before + 256u * 1024 * 1024) << "resident " << before << " -> " << during;
  EXPECT_TRUE(healthy());
  for (int fd : fds) ::close(fd);
  std::size_t after = during;
  for (int i = 0; i < 50 && after > before + 64u * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentBytes(vyr_->pid());
  }
  EXPECT_LT(after, before + 64u * 1024 * 1024) << "resident " << before << " -> " << during << " -> " << after;
}

TEST_F(UnderAttack, SlowNodesDoNotStallOtherRequests) {
  const std::vector<std::string> fakeArgs{"--port", "0",       "--host",     "127.0.0.1",
                                          "--user", kNodeUser, "--password", kNodePassword};
  adguard_ = std::make_unique<Process>(VYR_FAKE_ADGUARD, fakeArgs);
  const std::string adguardURL = StartedURL(*adguard_);
  ASSERT_FALSE(adguardURL.empty()) << adguard_->out() << adguard_->err();
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  const auto site = create(admin, "/sites", {{"name", "Berlin"}});
  create(admin, "/dns-nodes",
         {{"site_id", site},
          {"name", "resolver-1"},
          {"type", "adguard_home"},
          {"endpoint_url", adguardURL},
          {"username", kNodeUser},
          {"password", kNodePassword}});
  create(admin, "/users",
         {{"username", "watcher"},
          {"email", "watcher@example.test"},
          {"password", "watcher-pw-123"},
          {"roles", {"viewer"}}});
  const std::string viewer = login("watcher", "watcher-pw-123");
  // From now on the node answers its record list after a minute.
  ASSERT_EQ(HTTPCall("POST", adguardURL + "/_fake/faults",
                     json{{"method", "*"}, {"path", "/control/rewrite/list"}, {"delay_ms", 60000}}.dump(),
                     {{"Content-Type", "application/json"}})
                    .status /
                100,
            2);

  constexpr int kSlow = 8;  // twice the request threads of old
  std::atomic<int> finished{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      HTTPCall("GET", api("/dns-records"), "", {{"Authorization", "Bearer " + viewer}});
      ++finished;
    });
  }
  // Give the slow requests time to reach the node (the fake answers nothing else meanwhile).
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 5; ++i) {
    HTTPReply r = HTTPCall("GET", api("/health"));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(HTTPCall("GET", api("/users"), "", {{"Authorization", "Bearer " + admin}}).status, 200);
  EXPECT_EQ(finished, 0) << "the slow requests should still be waiting on the node";
  for (auto& t : slow) t.join();
  EXPECT_EQ(finished, kSlow);
}

// Anonymous clients that declare bodies and send one byte hold nothing: sign-ins, writes and
// backups of real users go on while the connections wait.
TEST_F(UnderAttack, DeclaredButUnsentBodiesStarveNobody) {
  startVyr();
  std::vector<int> idle;
  for (const char* declared : {"4194304", "65536"}) {
    for (int i = 0; i < 40; ++i) {
      int fd = DialFrom(port_, "127.0.0.2");
      ASSERT_GE(fd, 0);
      SendAll(fd, std::string("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") +
                      "Content-Length: " + declared + "\r\n\r\n{");
      idle.push_back(fd);
    }
  }
  std::string admin;
  for (int i = 0; i < 10; ++i) admin = login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  create(admin, "/sites", {{"name", "Hamburg"}});
  HTTPReply backup = HTTPCall("POST", api("/backup/now"), "", {{"Authorization", "Bearer " + admin}});
  EXPECT_EQ(backup.status, 201) << backup.body;
  // The 4 MiB ones were refused unread; the small ones were cut off after their short time.
  int refused = 0, cut = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    const std::string answer = ReadToClose(idle[i]);
    ::close(idle[i]);
    if (i < 40 && StatusOf(answer) == 413) ++refused;
    if (i >= 40 && answer.empty()) ++cut;
  }
  EXPECT_EQ(refused, 40);
  EXPECT_EQ(cut, 40);
}

// Wrong passwords from many connections of one address take only that network's share of the
// password workers; the administrator signs in every time from another network.
TEST_F(UnderAttack, PasswordGuessersLeaveRoomForRealSignIns) {
  startVyr();
  std::atomic<bool> done{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  const std::string guess = json{{"username", "admin"}, {"password", "wrong-guess"}}.dump();
  for (int i = 0; i < 32; ++i) {
    guessers.emplace_back([&] {
      while (!done) {
        int fd = DialFrom(port_, "127.0.2.2");
        if (fd < 0) continue;
        SendAll(fd,
                "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(guess.size()) + "\r\n\r\n" + guess);
        ReadToClose(fd);
        ::close(fd);
        ++guesses;
        std::this_thread::sleep_for(10ms);  // a quick attacker, not a port exhaustion
      }
    });
  }
  while (guesses < 64) std::this_thread::sleep_for(10ms);
  int signedIn = 0;
  for (int i = 0; i < 20; ++i) signedIn += !login("admin", kAdminPassword).empty();
  done = true;
  for (auto& t : guessers) t.join();
  EXPECT_EQ(signedIn, 20);
}

// A viewer's many views of a slow node are bounded per user and cannot take the threads of
// operations: the administrator's backup and sign-in go through meanwhile.
TEST_F(UnderAttack, ViewsOfASlowNodeLeaveRoomForOperations) {
  const std::vector<std::string> fakeArgs{"--port", "0",       "--host",     "127.0.0.1",
                                          "--user", kNodeUser, "--password", kNodePassword};
  adguard_ = std::make_unique<Process>(VYR_FAKE_ADGUARD, fakeArgs);
  const std::string adguardURL = StartedURL(*adguard_);
  ASSERT_FALSE(adguardURL.empty()) << adguard_->out() << adguard_->err();
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  const auto site = create(admin, "/sites", {{"name", "Berlin"}});
  create(admin, "/dns-nodes",
         {{"site_id", site},
          {"name", "resolver-1"},
          {"type", "adguard_home"},
          {"endpoint_url", adguardURL},
          {"username", kNodeUser},
          {"password", kNodePassword}});
  create(admin, "/users",
         {{"username", "watcher"},
          {"email", "watcher@example.test"},
          {"password", "watcher-pw-123"},
          {"roles", {"viewer"}}});
  const std::string viewer = login("watcher", "watcher-pw-123");
  ASSERT_EQ(HTTPCall("POST", adguardURL + "/_fake/faults",
                     json{{"method", "*"}, {"path", "/control/rewrite/list"}, {"delay_ms", 8000}}.dump(),
                     {{"Content-Type", "application/json"}})
                    .status /
                100,
            2);
  std::atomic<int> tooMany{0};
  std::vector<std::thread> views;
  for (int i = 0; i < 40; ++i) {
    views.emplace_back([&] {
      if (HTTPCall("GET", api("/dns-records"), "", {{"Authorization", "Bearer " + viewer}}).status == 429) ++tooMany;
    });
  }
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    HTTPReply backup = HTTPCall("POST", api("/backup/now"), "", {{"Authorization", "Bearer " + admin}});
    EXPECT_EQ(backup.status, 201) << backup.body;
    // Backup names carry the second: a second apart, each makes its own file.
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_FALSE(login("admin", kAdminPassword).empty());
  for (auto& t : views) t.join();
  EXPECT_GE(tooMany.load(), 40 - 8) << "one user holds at most eight node calls at once";
}

// Bodies of tiny JSON values are refused before their tree can grow: a tree costs about 40
// times its text. 64 viewers (four per address) each send 4 MiB, sixteen at a time.
TEST_F(UnderAttack, BodiesOfTinyJSONValuesKeepMemoryBounded) {
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  create(admin, "/users",
         {{"username", "watcher"},
          {"email", "watcher@example.test"},
          {"password", "watcher-pw-123"},
          {"roles", {"viewer"}}});
  const std::string viewer = login("watcher", "watcher-pw-123");
  std::string inner;
  inner.reserve(4 * 1024 * 1024);
  while (inner.size() < 4 * 1024 * 1024 - 64) inner += inner.empty() ? "{}" : ",{}";
  for (const std::string& body : {"{\"first_name\":[" + inner + "]}", "[" + inner + "]"}) {
    const std::size_t before = ResidentBytes(vyr_->pid());
    std::atomic<int> badRequest{0}, noRoom{0};
    const std::size_t peak = PeakResidentBytes(vyr_->pid(), [&] {
      // Four waves of 16, so that every wave's bodies fit the server's body memory at once.
      for (int wave = 0; wave < 4; ++wave) {
        std::vector<std::thread> senders;
        for (int i = wave * 16; i < wave * 16 + 16; ++i) {
          senders.emplace_back([&, i] {
            int fd = DialFrom(port_, "127.0.1." + std::to_string(1 + i / 4));
            if (fd < 0) return;
            SendAll(fd, "PUT /api/v1/account HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                            viewer + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
            const int status = StatusOf(ReadToClose(fd));
            if (status == 400) ++badRequest;
            if (status == 503) ++noRoom;  // the bodies in memory together are bounded too
            ::close(fd);
          });
        }
        for (auto& t : senders) t.join();
      }
    });
    std::printf("JSON body of tiny values (%c...): resident %zu MiB before, peak %zu MiB, %d refused as 400\n", body[0],
                before >> 20, peak >> 20, badRequest.load());
    EXPECT_EQ(badRequest.load(), 64) << noRoom << " found no room";
    EXPECT_LT(peak, before + 768u * 1024 * 1024) << "resident " << before << " -> " << peak;
  }
  EXPECT_FALSE(login("admin", kAdminPassword).empty());
}

// A node answering 4 MiB of tiny values (each a tree node of ~90 bytes) to many views at
// once: every decoded answer is capped in values and only a few are decoded at a time.
TEST_F(UnderAttack, NodeAnswersOfTinyJSONValuesKeepMemoryBounded) {
  const std::vector<std::string> fakeArgs{"--port", "0",       "--host",     "127.0.0.1",
                                          "--user", kNodeUser, "--password", kNodePassword};
  adguard_ = std::make_unique<Process>(VYR_FAKE_ADGUARD, fakeArgs);
  const std::string adguardURL = StartedURL(*adguard_);
  ASSERT_FALSE(adguardURL.empty()) << adguard_->out() << adguard_->err();
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  const auto site = create(admin, "/sites", {{"name", "Berlin"}});
  create(admin, "/dns-nodes",
         {{"site_id", site},
          {"name", "resolver-1"},
          {"type", "adguard_home"},
          {"endpoint_url", adguardURL},
          {"username", kNodeUser},
          {"password", kNodePassword}});
  create(admin, "/users",
         {{"username", "watcher"},
          {"email", "watcher@example.test"},
          {"password", "watcher-pw-123"},
          {"roles", {"viewer"}}});
  const std::string viewer = login("watcher", "watcher-pw-123");
  std::string tiny = "[";
  while (tiny.size() < 4 * 1024 * 1024 - 64) tiny += tiny.size() == 1 ? "{}" : ",{}";
  tiny += "]";
  ASSERT_EQ(HTTPCall("POST", adguardURL + "/_fake/faults",
                     json{{"method", "*"},
                          {"path", "/control/rewrite/list"},
                          {"status", 200},
                          {"body", tiny},
                          {"content_type", "application/json"}}
                         .dump(),
                     {{"Content-Type", "application/json"}})
                    .status /
                100,
            2);
  const std::size_t before = ResidentBytes(vyr_->pid());
  std::atomic<int> answered{0};
  const std::size_t peak = PeakResidentBytes(vyr_->pid(), [&] {
    std::vector<std::thread> views;
    for (int i = 0; i < 16; ++i) {
      views.emplace_back([&, i] {
        const std::string& token = i % 2 ? admin : viewer;
        if (HTTPCall("GET", api("/dns-records"), "", {{"Authorization", "Bearer " + token}}).status > 0) ++answered;
      });
    }
    for (auto& t : views) t.join();
  });
  // Once the answers are gone their memory goes back to the system.
  std::size_t after = ResidentBytes(vyr_->pid());
  for (int i = 0; i < 50 && after > before + 128u * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentBytes(vyr_->pid());
  }
  std::printf("node answers of tiny values: resident %zu MiB before, peak %zu MiB, %zu MiB after\n", before >> 20,
              peak >> 20, after >> 20);
  EXPECT_EQ(answered.load(), 16);
  EXPECT_LT(peak, before + 512u * 1024 * 1024) << "resident " << before << " -> " << peak;
  EXPECT_LT(after, before + 128u * 1024 * 1024) << "resident " << before << " -> " << peak << " -> " << after;
  EXPECT_TRUE(healthy());
}

TEST_F(UnderAttack, MalformedRequestsAreAnsweredWithTheErrorBody) {
  startVyr();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"1 MB URL", "GET /api/v1/" + std::string(1024 * 1024, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"100 KB header", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100 * 1024, 'h') + "\r\n\r\n",
       431},
      {"bad chunking",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nnot-hex\r\n{}\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    std::string answer = ReadToClose(fd);
    ::close(fd);
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 300);
    json body = BodyOf(answer);
    EXPECT_EQ(body["message"].value("key", ""), "errors.api.http") << c.name << ": " << body.dump();
    EXPECT_EQ(body["message"]["params"].value("status", 0), c.status) << c.name;
    EXPECT_TRUE(body["error"].is_string()) << c.name;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(healthy());
}

// A guesser that sends every wrong password from a new address, across ever-new networks of
// 127.20.0.0/16, until `done`; counts its guesses and the refusals.
struct RotatingGuessers {
  std::atomic<bool> done{false};
  std::atomic<int> guesses{0}, refused{0};
  std::vector<std::thread> threads;

  void start(int port, int count, const std::string& user) {
    const std::string guess = json{{"username", user}, {"password", "wrong-guess"}}.dump();
    const std::string request =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(guess.size()) + "\r\n\r\n" + guess;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, port, request, i] {
        for (int n = 0; !done; ++n) {
          const int k = i * 7919 + n * 31;
          const std::string from = "127.20." + std::to_string(k / 250 % 250 + 1) + "." + std::to_string(k % 250 + 1);
          int fd = DialFrom(port, from);
          if (fd < 0) continue;
          SendAll(fd, request);
          if (StatusOf(ReadToClose(fd)) == 429) ++refused;
          ::close(fd);
          ++guesses;
          std::this_thread::sleep_for(5ms);  // quick, yet leaving the machine to the service
        }
      });
    }
  }
  void stop() {
    done = true;
    for (auto& t : threads) t.join();
  }
};

// Wrong passwords from a new address each time hold every place an unknown caller may take;
// whoever signed in before brings the proof its browser kept and gets in, from any address.
TEST_F(UnderAttack, KnownBrowsersSignInDuringAFloodFromEverNewAddresses) {
  startVyr();
  const HTTPReply first = signIn("admin", kAdminPassword, "127.0.0.1");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string admin = json::parse(first.body).value("token", "");
  const std::string adminProof = proofOf(first);
  ASSERT_EQ(adminProof.rfind("vyr_known_", 0), 0u) << first.header("Set-Cookie");
  EXPECT_NE(first.header("Set-Cookie").find("HttpOnly"), std::string::npos);
  addUser(admin, "watcher", "viewer");
  const HTTPReply watcher = signIn("watcher", "watcher-pw-123", "127.0.0.1");
  ASSERT_EQ(watcher.status, 200);
  const std::string watcherProof = proofOf(watcher);

  RotatingGuessers flood;
  flood.start(port_, 24, "admin");
  while (flood.refused < 24) std::this_thread::sleep_for(10ms);
  struct Case {
    const char* who;
    std::string user, password, proof, sourcePrefix;
    int want;  // of 8 tries
  } cases[] = {
      {"the admin from where it signed in", "admin", kAdminPassword, adminProof, "127.0.0.", 8},
      {"the admin's browser on new addresses", "admin", kAdminPassword, adminProof, "127.30.", 8},
      {"another user's browser on new addresses", "watcher", "watcher-pw-123", watcherProof, "127.31.", 8},
  };
  for (const auto& c : cases) {
    int through = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string source = c.sourcePrefix + (c.sourcePrefix == "127.0.0." ? "1" : std::to_string(i + 1) + ".9");
      through += signIn(c.user, c.password, source, c.proof).status == 200;
    }
    EXPECT_EQ(through, c.want) << c.who;
  }
  EXPECT_NE(create(admin, "/sites", {{"name", "Hamburg"}}), 0u) << "a signed-in write";
  // Without a proof a first sign-in competes with the flood for the places left to newcomers.
  int firstTimers = 0;
  for (int i = 0; i < 8; ++i) {
    firstTimers += signIn("watcher", "watcher-pw-123", "127.32." + std::to_string(i + 1) + ".9").status == 200;
  }
  // A proof of another user opens no place for the admin's name.
  const int borrowed = signIn("admin", kAdminPassword, "127.33.0.9", watcherProof).status;
  flood.stop();
  std::printf(
      "flood of %d guesses (%d refused): first sign-ins from new addresses got in %d of 8; "
      "the admin with another user's proof: %d\n",
      flood.guesses.load(), flood.refused.load(), firstTimers, borrowed);
  EXPECT_GT(flood.refused.load(), 0);
}

// Eight guessers at the admin's name from rotating addresses hold none of the places of the
// admin, who signs in from an address that has never failed.
TEST_F(UnderAttack, GuessesAtOneNameLeaveItsOwnerIn) {
  startVyr();
  RotatingGuessers guessers;
  guessers.start(port_, 8, "admin");
  while (guessers.guesses < 64) std::this_thread::sleep_for(10ms);
  // The admin takes its turn among the guessers' sources, each turn a password hash: on a
  // machine short of CPU a turn can come later than an ordinary client waits. What counts is
  // that it comes, and with the answer of a right password.
  std::vector<int> statuses;
  for (int i = 0; i < 10; ++i) statuses.push_back(signIn("admin", kAdminPassword, "127.0.0.1", "", 180).status);
  guessers.stop();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10) << ::testing::PrintToString(statuses);
}

// Anonymous sign-in bodies from ever-new addresses, more than all body memory together, each
// sent but its last bytes: they fill only the share kept for callers not signed in. A write of
// the admin and the admin's sign-in with its browser proof still fit.
TEST_F(UnderAttack, AnonymousBodiesLeaveTheBudgetToSignedInCallers) {
  raiseOwnDescriptorLimit();
  startVyr();
  const HTTPReply first = signIn("admin", kAdminPassword, "127.0.0.1");
  ASSERT_EQ(first.status, 200);
  const std::string admin = json::parse(first.body).value("token", "");
  const std::string proof = proofOf(first);
  constexpr std::size_t kBody = 64 * 1024;
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody) + "\r\n\r\n{\"username\":\"admin\",\"password\":\"";
  const std::string most(kBody - 4096, 'p');
  std::vector<int> fds;
  int sent = 0;
  for (int i = 0; i < 2300; ++i) {
    int fd = DialFrom(port_, "127.50." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 1));
    if (fd < 0) continue;
    timeval tv{2, 0};  // a refused body is cut off: never wait long on it
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sent += SendAll(fd, head) && SendAll(fd, most);
    fds.push_back(fd);
  }
  EXPECT_GT(fds.size(), 2000u);
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"a signed-in write",
       [&] {
         return static_cast<int>(HTTPCall("POST", api("/sites"), json{{"name", "Hamburg"}}.dump(),
                                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin}})
                                     .status);
       },
       201},
      {"a sign-in with the browser proof",
       [&] { return static_cast<int>(signIn("admin", kAdminPassword, "127.60.0.1", proof).status); }, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  const int stranger = static_cast<int>(signIn("admin", kAdminPassword, "127.61.0.1").status);
  for (int fd : fds) ::close(fd);
  std::printf("%zu anonymous bodies of 64 KiB held or refused (%d sent whole); a sign-in without proof: %d\n",
              fds.size(), sent, stranger);
  EXPECT_TRUE(healthy());
}

// A viewer reads the sync listing at 2 KiB/s and asks again whenever it may, while the
// database takes an ordinary write loop: the listing holds no read between its pages, so the
// log keeps being checkpointed and stays bounded; a second viewer lists, the slow one holds
// one place only, and the admin writes. The log's size is read throughout.
TEST_F(UnderAttack, SlowSyncReaderHoldsNeitherPlacesNorTheLog) {
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  addUser(admin, "watcher", "viewer");
  addUser(admin, "second", "viewer");
  const std::string watcher = login("watcher", "watcher-pw-123");
  const std::string second = login("second", "second-pw-123");
  // Rows for a listing far larger than the sockets' buffers, stored beside the service as
  // another process stores them.
  auto other = storage::Open((dir_ / "vyr.db").string());
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_TRUE(storeRoutes(*other, 40000, "host", 5000).ok());
  const fs::path wal = dir_ / "vyr.db-wal";
  auto walBytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };

  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> walPeak{0};
  std::atomic<int> writes{0};
  // 28 commits a second, each rewriting the payloads of 40 rows (a plan's changes).
  std::thread writer([&] {
    for (int n = 0; !done; ++n) {
      const std::string changed = json{{"pad", std::string(600, static_cast<char>('a' + n % 26))}}.dump();
      const std::string from = std::to_string(1 + (n * 40) % 39000);
      if (other
              ->Exec("UPDATE managed_objects SET payload = '" + changed + "' WHERE id >= " + from + " AND id < " +
                     from + " + 40")
              .ok()) {
        ++writes;
      }
      walPeak = std::max<std::uintmax_t>(walPeak, walBytes());
      std::this_thread::sleep_for(36ms);
    }
  });
  // The slow reader: a tiny receive window, 2 KiB a second.
  std::atomic<int> slowStarted{0};
  std::thread slow([&] {
    while (!done) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int window = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SendAll(fd, "GET /api/v1/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + watcher + "\r\n\r\n");
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0) {
          ++slowStarted;
          while (!done && n != 0) {
            std::this_thread::sleep_for(1s);
            n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
          }
        }
      }
      ::close(fd);
      if (!done) std::this_thread::sleep_for(100ms);
    }
  });
  while (slowStarted == 0) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3s);  // the slow listing is well under way

  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"a second viewer lists everything",
       [&] {
         HTTPReply r = HTTPCall("GET", api("/sync"), "", {{"Authorization", "Bearer " + second}});
         auto doc = json::parse(r.body, nullptr, false);
         return r.status == 200 && doc.is_array() && doc.size() >= 40000 ? 200 : static_cast<int>(r.status);
       },
       200},
      {"the slow viewer's second listing",
       [&] {
         return static_cast<int>(HTTPCall("GET", api("/sync"), "", {{"Authorization", "Bearer " + watcher}}).status);
       },
       503},
      {"the admin's write",
       [&] {
         return create(admin, "/sites", {{"name", "Hamburg"}}) ? 201 : 0;
       },
       201},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // Twenty seconds of the write loop with the slow listing open.
  for (int i = 0; i < 200; ++i) {
    walPeak = std::max<std::uintmax_t>(walPeak, walBytes());
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  slow.join();
  writer.join();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(other->Exec("UPDATE managed_objects SET attempts = attempts + 1 WHERE id < 100").ok());
  const auto after = walBytes();
  std::printf("log during the slow listing: peak %ju KiB over %d writes; %ju KiB after the reader left\n",
              walPeak.load() >> 10, writes.load(), after >> 10);
  EXPECT_LT(walPeak.load(), 16u << 20) << "the log grew while the listing was read";
  EXPECT_LT(after, 16u << 20);
  EXPECT_GT(writes.load(), 300);
}

// A listing's place is free once its answer has ended: a viewer who reads the whole listing
// and asks again at once is served every time (one listing per user), on a new connection and
// on the same one; and while a slow reader holds its listing, another viewer's listings, each
// asked the moment the one before ends, all come whole.
TEST_F(UnderAttack, SyncListingPlaceIsFreeOnceTheAnswerEnds) {
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  addUser(admin, "watcher", "viewer");
  addUser(admin, "second", "viewer");
  const std::string watcher = login("watcher", "watcher-pw-123");
  const std::string second = login("second", "second-pw-123");
  // Rows for a listing far larger than the sockets' buffers (about 14 MB), stored beside the
  // service.
  auto other = storage::Open((dir_ / "vyr.db").string());
  ASSERT_TRUE(other.ok()) << other.error().text();
  constexpr int kRows = 20000;
  ASSERT_TRUE(storeRoutes(*other, kRows, "again", 7000).ok());
  auto whole = [&](const std::string& token) {
    HTTPReply r = HTTPCall("GET", api("/sync"), "", {{"Authorization", "Bearer " + token}});
    auto doc = json::parse(r.body, nullptr, false);
    if (r.status != 200) return static_cast<int>(r.status);
    return doc.is_array() && doc.size() == static_cast<std::size_t>(kRows) ? 200 : -1;
  };
  // One keep-alive connection: the next request goes out as soon as the last chunk is in.
  auto againOnOneConnection = [&](const std::string& token, int times) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    std::vector<int> statuses;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pending;
      char buf[65536];
      for (int i = 0; i < times; ++i) {
        SendAll(fd, "GET /api/v1/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
        // Read the head, then the body to its end (the last chunk, or Content-Length bytes).
        std::size_t end = std::string::npos;
        std::size_t scanned = 0;  // where the search for the last chunk goes on
        int status = 0;
        for (;;) {
          const auto head = pending.find("\r\n\r\n");
          if (head != std::string::npos) {
            status = std::atoi(pending.substr(9, 3).c_str());
            const std::string fields = pending.substr(0, head);
            const auto length = fields.find("Content-Length: ");
            if (length != std::string::npos) {
              const auto want = head + 4 + std::stoul(fields.substr(length + 16));
              if (pending.size() >= want) end = want;
            } else if (const auto last = pending.find("\r\n0\r\n\r\n", std::max(head, scanned));
                       last != std::string::npos) {
              end = last + 7;
            }
            if (end != std::string::npos) break;
            scanned = pending.size() > 7 ? pending.size() - 7 : 0;
          }
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          pending.append(buf, static_cast<std::size_t>(n));
        }
        statuses.push_back(end == std::string::npos ? 0 : status);
        if (end == std::string::npos) break;
        pending.erase(0, end);
      }
    }
    ::close(fd);
    return statuses;
  };

  for (int i = 0; i < 10; ++i) ASSERT_EQ(whole(second), 200) << "new connection, listing " << i;
  EXPECT_EQ(againOnOneConnection(second, 10), std::vector<int>(10, 200)) << "one connection";

  // The slow reader: a tiny receive window, the listing open and read a little each second.
  std::atomic<bool> done{false};
  std::atomic<bool> holding{false};
  std::thread slow([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SendAll(fd, "GET /api/v1/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + watcher + "\r\n\r\n");
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      holding = n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0;
      while (!done && n != 0) {
        std::this_thread::sleep_for(1s);
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      }
    }
    ::close(fd);
  });
  for (int i = 0; i < 100 && !holding; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(holding) << "the slow reader got no listing";
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(whole(second), 200) << "beside the slow reader, listing " << i;
  EXPECT_EQ(againOnOneConnection(second, 5), std::vector<int>(5, 200)) << "beside the slow reader, one connection";
  EXPECT_EQ(HTTPCall("GET", api("/sync"), "", {{"Authorization", "Bearer " + watcher}}).status, 503)
      << "the slow reader's second listing";
  done = true;
  slow.join();
}

// The services view's states follow the command line's emergency switch beside the running
// service: the host's rows turn pending at once, not after the next change of this process.
TEST_F(UnderAttack, HostStatesFollowARollbackBesideTheService) {
  startVyr();
  const std::string admin = login("admin", kAdminPassword);
  create(admin, "/sites", {{"name", "Berlin"}});
  const auto host = create(admin, "/hosts",
                           {{"hostname", "brake.example"}, {"target_address", "10.0.0.1"}, {"target_port", 80}});
  ASSERT_NE(host, 0u);
  auto other = storage::Open((dir_ / "vyr.db").string());
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto objects = storage::repositories::NewManagedObjectRepository(*other);
  core::domain::ManagedObject route;
  route.NodeKind = "proxy";
  route.NodeID = 77;
  route.Kind = "route";
  route.Key = "brake.example";
  route.Payload = "{}";
  route.SourceKind = "proxy_host";
  route.SourceID = host;
  ASSERT_TRUE(objects->Upsert(route).ok());
  ASSERT_TRUE(objects->Done(route).ok());
  auto states = [&] {
    HTTPReply r = HTTPCall("GET", api("/sync/hosts"), "", {{"Authorization", "Bearer " + admin}});
    return r.status == 200 ? r.body : std::to_string(r.status);
  };
  const std::string synced = "[{\"host_id\":" + std::to_string(host) + ",\"site\":\"\",\"state\":\"synced\"}]";
  for (int i = 0; i < 8; ++i) ASSERT_EQ(states(), synced);  // kept from here on
  Process rollback(VYR_EXECUTABLE, {"rollback", "-data", dir_.string(), "-disable-host", "brake.example"},
                   ServiceEnvironment());
  ASSERT_EQ(rollback.wait(30s), 0) << rollback.err();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(states(), "[{\"host_id\":" + std::to_string(host) + ",\"site\":\"\",\"state\":\"pending\"}]") << i;
  }
}

}  // namespace
}  // namespace vyr::tests
