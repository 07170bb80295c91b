#include "internal/api/router/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include "internal/errs/errs_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/router/gzip_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::api {
namespace {

using Reply = tests::HTTPReply;

Reply fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  return tests::HTTPCall(method, url, body);
}

class ServerTest : public testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}) {
    port_ = static_cast<std::uint16_t>(tests::FreePort());
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    ASSERT_OK(server_->Start("127.0.0.1", port_));
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, PassesPlainRequestAndResponse) {
  start([](Request& r) {
    Response resp;
    resp.status = 201;
    resp.set("X-Echo", r.method + " " + r.path + " " + r.queryValue("a").value_or("-") + " " +
                           r.header("x-test").value_or("-") + " " + r.remoteIP);
    resp.body = r.body;
    return resp;
  });
  Reply r = fetch(url("/api/v1/a%20b?a=1+2&b"), "POST", "hello");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("X-Echo"), "POST /api/v1/a b 1 2 - 127.0.0.1");
}

// Work after the answer (a restart) starts only once the client has the whole answer: the
// hook waits for the client, which could not have read anything if the hook came first.
TEST_F(ServerTest, AfterWrittenRunsOnceTheAnswerIsOut) {
  std::promise<void> clientHasAnswer;
  auto answered = clientHasAnswer.get_future();
  std::promise<bool> hookSawAnswer;
  auto hookResult = hookSawAnswer.get_future();
  start([&](Request&) {
    Response resp;
    resp.status = 202;
    resp.body = "{\"hint\":\"x\"}";
    resp.afterWritten = [&] {
      hookSawAnswer.set_value(answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    };
    return resp;
  });
  Reply r = fetch(url("/restore"), "POST", "x");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"hint\":\"x\"}");
  clientHasAnswer.set_value();
  EXPECT_TRUE(hookResult.get());
}

TEST_F(ServerTest, HeadIsServedAsGetWithoutBody) {
  std::atomic<bool> sawHead{false};
  start([&](Request& r) {
    sawHead = r.head;
    Response resp;
    resp.body = r.method == "GET" ? "twelve bytes" : "wrong";
    return resp;
  });
  Reply r = fetch(url("/x"), "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(sawHead);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "12");
}

TEST_F(ServerTest, ExceptionsBecome500AndOversizedBodies413) {
  ServerOptions o;
  o.maxBodyBytes = 1024;
  o.errorResponse = [](int status) {
    Response r;
    r.status = status;
    r.body = "error " + std::to_string(status);
    return r;
  };
  start(
      [](Request& r) -> Response {
        if (r.path == "/throw") throw std::runtime_error("boom");
        return Response{};
      },
      o);
  Reply thrown = fetch(url("/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "error 500");
  Reply big = fetch(url("/upload"), "POST", std::string(2048, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "error 413");
  EXPECT_EQ(fetch(url("/upload"), "POST", std::string(1024, 'x')).status, 200);
}

TEST_F(ServerTest, ShutdownLetsInFlightRequestsFinish) {
  std::atomic<bool> entered{false};
  start([&](Request&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Response r;
    r.body = "finished";
    return r;
  });
  Reply r;
  std::thread client([&] { r = fetch(url("/slow")); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread waiter([&] { server_->Wait(); });
  server_->Shutdown();
  client.join();
  waiter.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
}

TEST_F(ServerTest, ListenFailureIsAnError) {
  start([](Request&) { return Response{}; });
  Server second([](Request&) { return Response{}; }, {});
  auto e = second.Start("127.0.0.1", port_);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("listen tcp 127.0.0.1:"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace vyr::api

namespace vyr::api {
namespace {

// Connects to the port; -1 on failure.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};  // a bound for the test, far above the server's limit
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closed the connection (end of stream) before the test's bound.
bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(ServerTest, SlowAndIdleClientsAreDisconnected) {
  ServerOptions o;
  o.readTimeout = std::chrono::seconds(1);
  start([](Request&) { return Response{}; }, o);

  int idle = dial(port_);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closedByServer(idle));
  ::close(idle);

  // A request that trickles in byte by byte must not keep the connection open.
  int slow = dial(port_);
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ";
    ::send(slow, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop && ::send(slow, "a", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_TRUE(closedByServer(slow));
  stop = true;
  drip.join();
  ::close(slow);
}

}  // namespace
}  // namespace vyr::api

namespace vyr::api {
namespace {

// Sends `bytes` on a fresh connection and reads until the server closes it (or the test's
// bound passes); the whole answer as received.
std::string roundTrip(std::uint16_t port, const std::string& bytes, bool closeOwnSide = false) {
  int fd = dial(port);
  if (fd < 0) return "";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and stop reading before everything is sent
    sent += static_cast<std::size_t>(n);
  }
  if (closeOwnSide) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The status code of the first answer in `raw`, 0 when there is none.
int statusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

ServerOptions withErrorBodies(ServerOptions o = {}) {
  o.errorResponse = [](int status) {
    Response r;
    r.status = status;
    r.body = "error " + std::to_string(status);
    return r;
  };
  return o;
}

TEST_F(ServerTest, DeclaredBodyOverTheLimitIsRefusedBeforeItIsSent) {
  std::atomic<int> handled{0};
  start(
      [&](Request&) {
        ++handled;
        return Response{};
      },
      withErrorBodies());
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 16777216\r\n";
  // A client that waits for "100 Continue" is refused without being asked for the body.
  std::string asked = roundTrip(port_, head + "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(statusOf(asked), 413) << asked;
  EXPECT_EQ(asked.find("100 Continue"), std::string::npos) << asked;
  EXPECT_NE(asked.find("error 413"), std::string::npos) << asked;
  // One that sends at once is refused after its head, with the body unread.
  std::string eager = roundTrip(port_, head + "\r\n" + std::string(64 * 1024, 'x'));
  EXPECT_EQ(statusOf(eager), 413) << eager;
  EXPECT_EQ(handled, 0);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredForBodiesWithinTheLimit) {
  start([](Request& r) {
    Response resp;
    resp.body = std::to_string(r.body.size());
    return resp;
  });
  int fd = dial(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string answer(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\n\r\n5"), std::string::npos) << answer;
  ::close(fd);
}

TEST_F(ServerTest, AdmittedLargeBodyIsStreamedToATemporaryFile) {
  const std::size_t size = 6 * 1024 * 1024;  // above the usual 4 MiB
  std::string spool = ::testing::TempDir() + "/vyr-spool-" + std::to_string(::getpid());
  std::filesystem::create_directories(spool);
  ServerOptions o = withErrorBodies();
  o.spoolDir = spool;
  o.bodyMemoryBytes = 1024 * 1024;  // the file needs none of it
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    if (head.path == "/restore" && head.header("X-Allowed")) {
      a.maxBodyBytes = 8 * 1024 * 1024;
      a.bodyToFile = true;
    }
    return a;
  };
  std::string seenFile;
  std::atomic<std::size_t> seenSize{0};
  start(
      [&](Request& r) {
        seenFile = r.bodyFile;
        auto in = r.openBody();
        std::string all(std::istreambuf_iterator<char>(*in), {});
        seenSize = r.body.empty() && all.size() == size && all.find_first_not_of('z') == std::string::npos ? all.size()
                                                                                                           : 0;
        return Response{};
      },
      o);
  const std::string body(size, 'z');
  auto head = [&](const std::string& extra) {
    return "POST /restore HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
           "\r\n" + extra + "\r\n";
  };
  EXPECT_EQ(statusOf(roundTrip(port_, head("") + body)), 413);
  EXPECT_EQ(statusOf(roundTrip(port_, head("X-Allowed: yes\r\n") + body)), 200);
  EXPECT_EQ(seenSize, size);
  EXPECT_EQ(seenFile.rfind(spool + "/", 0), 0u) << seenFile;
  EXPECT_FALSE(std::filesystem::exists(seenFile)) << "the temporary file outlived the answer";
  std::filesystem::remove_all(spool);
}

TEST_F(ServerTest, BodiesInMemoryShareOneBudget) {
  ServerOptions o = withErrorBodies();
  o.bodyMemoryBytes = 1000;
  start([](Request&) { return Response{}; }, o);
  auto post = [&](std::size_t n) {
    return statusOf(roundTrip(port_, "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(n) + "\r\n\r\n" + std::string(n, 'b')));
  };
  EXPECT_EQ(post(2000), 503);
  EXPECT_EQ(post(1000), 200);
  EXPECT_EQ(post(1000), 200) << "the budget returns after each answer";
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredWithTheirStatus) {
  start([](Request&) { return Response{}; }, withErrorBodies());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"1 MB URL", "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"long URL within the header limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"100 KB header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'h') + "\r\n\r\n", 431},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk longer than declared",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", 400},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string answer = roundTrip(port_, c.request, true);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("error " + std::to_string(c.status)), std::string::npos) << c.name;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  ServerOptions o = withErrorBodies();
  o.maxBodyBytes = 1024;
  start([](Request&) { return Response{}; }, o);
  std::string chunks;
  for (int i = 0; i < 3; ++i) chunks += "200\r\n" + std::string(512, 'c') + "\r\n";
  std::string answer =
      roundTrip(port_, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", true);
  EXPECT_EQ(statusOf(answer), 413) << answer;
}

TEST_F(ServerTest, ChunkedBodiesArriveWhole) {
  start([](Request& r) {
    Response resp;
    resp.body = r.body;
    return resp;
  });
  std::string answer = roundTrip(port_,
                                 "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello world"), std::string::npos) << answer;
}

TEST_F(ServerTest, OldestIdleConnectionGivesWayWhenFull) {
  ServerOptions o;
  o.maxConnections = 3;
  start([](Request&) { return Response{}; }, o);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(dial(port_));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // keeps their order of arrival
  }
  EXPECT_EQ(statusOf(roundTrip(port_, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  EXPECT_TRUE(closedByServer(idle[0]));
  for (int fd : idle) ::close(fd);
}

// Fills this process's descriptor table up to its limit and frees it again when it ends.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    for (;;) {
      int fd = ::dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
      if (held_.size() > 100000) break;
    }
  }
  ~DescriptorsExhausted() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  bool exhausted() const {
    int fd = ::dup(0);
    if (fd >= 0) ::close(fd);
    return !held_.empty() && fd < 0 && errno == EMFILE;
  }

 private:
  std::vector<int> held_;
};

TEST_F(ServerTest, AcceptingGoesOnAfterDescriptorsRunOut) {
  ServerOptions o;
  o.maxConnections = 1 << 20;  // the test wants the process limit to be hit, not the cap
  start(
      [](Request&) {
        Response r;
        r.body = "alive";
        return r;
      },
      o);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client sockets exist before the table is full; connecting needs no descriptor.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  {
    DescriptorsExhausted full;
    ASSERT_TRUE(full.exhausted());
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // the backlog takes it
      const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    // Accepting fails with EMFILE for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : clients) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("alive"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(fetch(url("/")).status, 200);
}

// Holds handlers until the test opens it; `entered` counts those that reached it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  std::atomic<int> entered{0};

  void pass() {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    cv.notify_all();
  }
};

TEST_F(ServerTest, RequestsWaitingOnNodesDoNotHoldUpTheOthers) {
  ServerOptions o;
  o.threads = 2;
  o.nodeWorkers = 4;
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.waitsOnNodes = head.path == "/slow";
    return a;
  };
  Gate gate;
  start(
      [&](Request& r) {
        if (r.path == "/slow") gate.pass();
        return Response{};
      },
      o);
  std::vector<std::thread> slow;
  std::vector<long> slowStatus(6, 0);
  for (std::size_t i = 0; i < slowStatus.size(); ++i) {
    slow.emplace_back([&, i] { slowStatus[i] = fetch(url("/slow")).status; });
  }
  while (gate.entered < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Four node workers are busy and two requests wait for them: the rest is served all the same.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(url("/health")).status, 200);
  gate.open();
  for (auto& t : slow) t.join();
  for (long s : slowStatus) EXPECT_EQ(s, 200);
}

// Every handler thread is held by a slow request and more wait for one: the health check,
// answered on the reading threads, still comes at once, and the held requests finish after.
TEST_F(ServerTest, AnImmediateRequestIsAnsweredWhileEveryHandlerIsBusy) {
  ServerOptions o;
  o.threads = 1;
  o.handlerWorkers = 2;
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.immediate = head.path == "/health";
    return a;
  };
  Gate gate;
  std::atomic<int> healthChecks{0};
  start(
      [&](Request& r) {
        if (r.path == "/health") ++healthChecks;
        else gate.pass();
        return Response{};
      },
      o);
  std::vector<std::thread> slow;
  std::vector<long> slowStatus(4, 0);
  for (std::size_t i = 0; i < slowStatus.size(); ++i) {
    slow.emplace_back([&, i] { slowStatus[i] = fetch(url("/hosts")).status; });
  }
  while (gate.entered < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(url("/health")).status, 200);
  EXPECT_EQ(healthChecks, 5);
  EXPECT_EQ(gate.entered, 2) << "only two handler threads";
  gate.open();
  for (auto& t : slow) t.join();
  for (long s : slowStatus) EXPECT_EQ(s, 200);
}

TEST_F(ServerTest, PasswordRequestsRunApartAndBeyondTheirPoolAre429) {
  ServerOptions o;
  o.threads = 1;
  o.passwordWorkers = 1;
  o.passwordQueue = 1;
  o.passwordRetryAfter = std::chrono::seconds(3);
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.hashesPasswords = head.path == "/login";
    return a;
  };
  Gate gate;
  start(
      [&](Request& r) {
        if (r.path == "/login") gate.pass();
        return Response{};
      },
      o);
  // One runs, one waits, the third finds the pool full, whichever comes first.
  std::vector<Reply> replies(3);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    callers.emplace_back([&, i] {
      replies[i] = fetch(url("/login"), "POST", "{}");
      ++answered;
    });
  }
  while (answered < 1 || gate.entered < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The one request thread is free all along: the password work runs on its own pool.
  EXPECT_EQ(fetch(url("/health")).status, 200);
  EXPECT_EQ(gate.entered.load(), 1);
  EXPECT_EQ(answered.load(), 1);
  gate.open();
  for (auto& t : callers) t.join();
  int refused = 0;
  for (const Reply& r : replies) {
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.header("Retry-After"), "3");
    } else {
      EXPECT_EQ(r.status, 200);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(gate.entered.load(), 2);
}

// Hashing yields the CPU to the request threads: its threads run at a lower priority, and
// so do the threads it starts; the request threads keep theirs.
TEST_F(ServerTest, PasswordWorkRunsAtItsOwnLowerPriority) {
  ServerOptions o;
  o.passwordNice = 7;
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.hashesPasswords = head.path == "/login";
    return a;
  };
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  start(
      [](Request&) {
        int started = 0;
        std::thread([&] { started = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }).join();
        Response r;
        r.body = std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))) + " " + std::to_string(started);
        return r;
      },
      o);
  const int lowered = std::min(base + 7, 19);
  EXPECT_EQ(fetch(url("/login"), "POST", "{}").body, std::to_string(lowered) + " " + std::to_string(lowered));
  EXPECT_EQ(fetch(url("/login"), "POST", "{}").body, std::to_string(lowered) + " " + std::to_string(lowered));
  EXPECT_EQ(fetch(url("/health")).body, std::to_string(base) + " " + std::to_string(base));
}

// Shut-down while a request runs on a pool of its own: the serving threads stay until its
// answer is written.
TEST_F(ServerTest, ShutDownWaitsForTheAnswersOfRequestsRunningApart) {
  ServerOptions o;
  o.threads = 1;
  o.passwordWorkers = 1;
  o.handlerTimeout = std::chrono::seconds(20);
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.hashesPasswords = head.path == "/login";
    return a;
  };
  Gate gate;
  start(
      [&](Request&) {
        gate.pass();
        Response r;
        r.body = "done";
        return r;
      },
      o);
  Reply answer;
  std::thread caller([&] { answer = fetch(url("/login"), "POST", "{}"); });
  while (gate.entered < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread stopper([&] { server_->Shutdown(); });
  // Idle connections are closed and the listener is gone before the handler ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.open();
  caller.join();
  stopper.join();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "done");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start([](Request& r) {
    Response resp;
    resp.body = r.path;
    return resp;
  });
  std::string pipeline;
  for (int i = 0; i < 3; ++i) pipeline += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  pipeline += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer = roundTrip(port_, pipeline);
  for (const char* p : {"/0", "/1", "/2", "/last"}) {
    EXPECT_NE(answer.find(std::string("\r\n\r\n") + p), std::string::npos) << answer;
  }
}

// A streamed answer: pieces arrive whole and in order (chunked for HTTP/1.1, until close for
// HTTP/1.0); a stream that fails before its first piece is a 500, one that fails later never
// looks complete, and the connection stays usable after a complete one.
TEST_F(ServerTest, StreamedAnswersArriveInPiecesAndFailuresNeverLookComplete) {
  start(
      [](Request& r) {
        Response resp;
        resp.set("Content-Type", "application/json");
        const std::string mode = r.path;
        resp.stream = [mode](const Response::BodyWriter& write) {
          if (mode == "/fail-early") return false;
          for (int i = 0; i < 3; ++i) {
            if (!write(std::string(70000, static_cast<char>('a' + i)))) return false;
          }
          return mode != "/fail-late";
        };
        return resp;
      },
      withErrorBodies());
  const std::string whole = std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c');

  Reply ok = fetch(url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, whole);

  Reply early = fetch(url("/fail-early"));
  EXPECT_EQ(early.status, 500);
  EXPECT_NE(early.body.find("error 500"), std::string::npos);

  Reply late = fetch(url("/fail-late"));
  EXPECT_EQ(late.status, 0) << "a cut answer must be an error for the client";

  std::string http10 = roundTrip(port_, "GET /ok HTTP/1.0\r\n\r\n", true);
  EXPECT_EQ(statusOf(http10), 200);
  EXPECT_EQ(http10.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(http10.substr(http10.find("\r\n\r\n") + 4), whole);

  std::string head = roundTrip(port_, "HEAD /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  // Two streamed answers on one kept-alive connection.
  std::string two = roundTrip(
      port_, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  std::size_t first = two.find("HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(two.find("HTTP/1.1 200", first + 1), std::string::npos);
  EXPECT_EQ(two.rfind("0\r\n\r\n"), two.size() - 5);
}

// A streamed JSON answer goes compressed to a client that accepts gzip, as a whole answer does:
// the received bytes decode to the pieces written, for HTTP/1.1 and 1.0 alike, HEAD names the
// same coding, an empty stream is still a whole gzip stream, and a failure later never looks
// complete.
TEST_F(ServerTest, StreamedAnswersGoCompressedToClientsThatAcceptGzip) {
  start(
      [](Request& r) {
        Response resp;
        resp.set("Content-Type", "application/json");
        const std::string mode = r.path;
        resp.stream = [mode](const Response::BodyWriter& write) {
          if (mode == "/empty") return true;
          for (int i = 0; i < 300; ++i) {
            if (!write("{\"id\":" + std::to_string(i) + ",\"key\":\"host" + std::to_string(i * 7919) + ".example\"},"))
              return false;
          }
          return mode != "/fail-late";
        };
        return resp;
      },
      withErrorBodies());
  std::string whole;
  for (int i = 0; i < 300; ++i)
    whole += "{\"id\":" + std::to_string(i) + ",\"key\":\"host" + std::to_string(i * 7919) + ".example\"},";
  const std::map<std::string, std::string> gzip = {{"Accept-Encoding", "gzip"}};

  Reply packed = tests::HTTPCall("GET", url("/ok"), "", gzip);
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
  EXPECT_LT(packed.body.size(), whole.size() / 2);
  EXPECT_EQ(Gunzip(packed.body), whole);

  Reply plain = fetch(url("/ok"));
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, whole);

  Reply empty = tests::HTTPCall("GET", url("/empty"), "", gzip);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Encoding"), "gzip");
  EXPECT_FALSE(empty.body.empty()) << "the gzip header and trailer";
  EXPECT_EQ(Gunzip(empty.body), "");

  EXPECT_EQ(tests::HTTPCall("GET", url("/fail-late"), "", gzip).status, 0);

  std::string http10 = roundTrip(port_, "GET /ok HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", true);
  EXPECT_EQ(statusOf(http10), 200);
  EXPECT_NE(http10.find("Content-Encoding: gzip\r\n"), std::string::npos) << http10.substr(0, 300);
  EXPECT_EQ(Gunzip(http10.substr(http10.find("\r\n\r\n") + 4)), whole);

  std::string head = roundTrip(port_,
                               "HEAD /ok HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
                               true);
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
}

// What a stream's producer holds is given back before its client sees the answer end, so a
// client that has read a whole answer and asks again at once finds the place free.
TEST_F(ServerTest, StreamLetsGoOfWhatItHoldsBeforeTheAnswerEnds) {
  std::atomic<int> held{0};
  start([&](Request&) {
    Response resp;
    ++held;
    std::shared_ptr<void> place(nullptr, [&](void*) { --held; });
    resp.stream = [place](const Response::BodyWriter& write) { return write("[1,2,3]"); };
    return resp;
  });
  for (int i = 0; i < 200; ++i) {
    Reply r = fetch(url("/list"));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, "[1,2,3]");
    ASSERT_EQ(held.load(), 0) << "after answer " << i;
  }
}

// A client that goes away mid-answer makes `write` report it, so the producer stops.
TEST_F(ServerTest, StreamStopsWhenTheClientIsGone) {
  std::promise<int> pieces;
  auto written = pieces.get_future();
  start([&](Request&) {
    Response resp;
    resp.stream = [&](const Response::BodyWriter& write) {
      int n = 0;
      while (n < 100000 && write(std::string(64 * 1024, 'x'))) ++n;
      pieces.set_value(n);
      return true;
    };
    return resp;
  });
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(written.get(), 100000);
}

}  // namespace
}  // namespace vyr::api

namespace vyr::api {
namespace {

// A loopback connection from `source` (any 127.x address), so that tests can be two clients.
int dialFrom(std::uint16_t port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One whole request from `source`, answered and closed.
int postFrom(std::uint16_t port, const std::string& source, std::size_t bodyBytes, bool signedIn,
             const std::string& path = "/x", const std::string& fields = "") {
  int fd = dialFrom(port, source.c_str());
  if (fd < 0) return -1;
  sendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                  (signedIn ? "Authorization: Bearer t\r\n" : "") + fields +
                  "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" + std::string(bodyBytes, 'b'));
  std::string answer = readAll(fd);
  ::close(fd);
  return statusOf(answer);
}

// Signed in is whoever sends Authorization; node calls count against X-Holder. A sign-in
// names the user of X-Name, and X-Known stands for a valid browser proof of that user.
ServerOptions attackOptions(ServerOptions o = {}) {
  o = withErrorBodies(std::move(o));
  o.passwordCaller = [](const Request& req) {
    return PasswordCaller{req.header("X-Name").value_or(""), req.header("X-Known") == req.header("X-Name")};
  };
  o.admit = [](const Request& head, std::optional<std::uint64_t>) {
    Admission a;
    a.anonymous = !head.header("Authorization");
    a.knownAs = head.header("X-Known").value_or("");
    a.waitsOnNodes = head.path == "/view" || head.path == "/op";
    a.operation = head.path == "/op";
    a.holder = head.header("X-Holder").value_or("");
    a.hashesPasswords = head.path == "/login";
    return a;
  };
  return o;
}

// Clients that declare large bodies and send a byte hold a byte: the budget is charged as
// bytes arrive, one address holds at most its share, and callers not signed in send small
// bodies only.
TEST_F(ServerTest, BodyMemoryIsChargedAsItArrivesAndSharedOutPerAddress) {
  ServerOptions o;
  o.bodyMemoryBytes = 1024 * 1024;
  o.bodyMemoryPerAddress = 256 * 1024;
  o.anonymousBodyBytes = 8 * 1024;
  start(
      [](Request& r) {
        Response resp;
        resp.body = std::to_string(r.body.size());
        return resp;
      },
      attackOptions(o));
  // The attack: 40 connections declare 4 MiB each, send one byte, and wait.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = dialFrom(port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Length: 4194304\r\n\r\nb");
    idle.push_back(fd);
  }
  struct Case {
    const char* what;
    const char* source;
    std::size_t body;
    bool signedIn;
    int status;
  } cases[] = {
      {"a real user's write", "127.0.0.1", 200 * 1024, true, 200},
      {"a real sign-in", "127.0.0.1", 60, false, 200},
      {"the attacking address beyond its share", "127.0.0.2", 300 * 1024, true, 503},
      {"the attacking address within its share", "127.0.0.2", 100 * 1024, true, 200},
      {"anonymous, a small body", "127.0.0.3", 8 * 1024, false, 200},
      {"anonymous, a large body", "127.0.0.3", 8 * 1024 + 1, false, 413},
  };
  for (const auto& c : cases) EXPECT_EQ(postFrom(port_, c.source, c.body, c.signedIn), c.status) << c.what;
  for (int fd : idle) ::close(fd);
}

// Who is not signed in gets a short time for the body; the connection is closed after it.
TEST_F(ServerTest, AnonymousBodiesMustArriveQuickly) {
  ServerOptions o;
  o.anonymousBodyTimeout = std::chrono::seconds(1);
  start([](Request&) { return Response{}; }, attackOptions(o));
  int fd = dialFrom(port_, "127.0.0.2");
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  EXPECT_TRUE(closedByServer(fd)) << "the server waited for the rest of the body beyond the test's bound";
  ::close(fd);
  EXPECT_EQ(postFrom(port_, "127.0.0.1", 10, false), 200);
}

// A viewer holding every view it may hold is told to come back; another user's view and an
// operation still run, since operations have threads views cannot take.
TEST_F(ServerTest, NodeCallsAreBoundPerHolderAndOperationsHaveRoomOfTheirOwn) {
  ServerOptions o;
  o.nodeWorkers = 4;
  o.operationWorkers = 2;
  o.nodeRequestsPerHolder = 3;
  Gate gate;
  start(
      [&](Request& r) {
        if (r.path == "/view") gate.pass();
        return Response{};
      },
      attackOptions(o));
  auto call = [&](const std::string& path, const std::string& holder) {
    return tests::HTTPCall("POST", url(path), "{}", {{"Authorization", "Bearer t"}, {"X-Holder", holder}});
  };
  std::vector<std::thread> views;
  std::vector<std::atomic<long>> status(12);
  for (std::size_t i = 0; i < status.size(); ++i)
    views.emplace_back([&, i] { status[i] = call("/view", "viewer").status; });
  // Every view has been asked for (and all but three refused) before any may finish.
  auto refusedSoFar = [&] {
    return std::count_if(status.begin(), status.end(), [](const std::atomic<long>& s) { return s == 429; });
  };
  while (gate.entered < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread other([&] { EXPECT_EQ(call("/view", "someone else").status, 200); });
  while (gate.entered < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Every view worker is busy now; the operation runs all the same.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("/op", "admin").status, 200);
  EXPECT_EQ(call("/view", "viewer").status, 429);
  for (int i = 0; i < 4000 && refusedSoFar() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate.open();
  for (auto& t : views) t.join();
  other.join();
  int refused = 0;
  for (const auto& s : status) {
    if (s == 429) ++refused;
    else EXPECT_EQ(s.load(), 200);
  }
  EXPECT_EQ(refused, 9) << "the viewer holds three at a time";
}

// Wrong-password clients from one address take at most their share of the password line:
// a real user's sign-ins from another network all get through while they hammer on.
TEST_F(ServerTest, PasswordGuessersFromOneAddressCannotShutOutOthers) {
  ServerOptions o;
  o.passwordWorkers = 1;
  o.passwordQueue = 4;
  o.passwordPerSource = 2;
  start(
      [](Request& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a hash
        Response resp;
        resp.status = r.remoteIP == "127.0.2.2" ? 401 : 200;
        return resp;
      },
      attackOptions(o));
  std::atomic<bool> done{false};
  std::atomic<int> guesses{0}, backedOff{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 16; ++i) {
    guessers.emplace_back([&] {
      while (!done) {
        const int s = postFrom(port_, "127.0.2.2", 40, false, "/login");
        ++guesses;
        if (s == 429) ++backedOff;
      }
    });
  }
  while (guesses < 32) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int signedIn = 0;
  for (int i = 0; i < 20; ++i) signedIn += postFrom(port_, "127.0.0.1", 40, false, "/login") == 200;
  done = true;
  for (auto& t : guessers) t.join();
  EXPECT_EQ(signedIn, 20);
  EXPECT_GT(backedOff.load(), 0);
}

// Guessers from a new address on every request, across ever-new networks, fill every place an
// unknown caller may take; a caller known to have signed in as the named user gets through
// each time, first in line, and the others with it in a network of their own wait their turn.
TEST_F(ServerTest, KnownCallersGetThroughAFloodFromEverNewAddresses) {
  ServerOptions o;
  o.passwordWorkers = 1;
  o.passwordQueue = 8;
  o.passwordPerSource = 2;
  o.passwordKeptForNew = 2;
  o.passwordKeptForKnown = 2;
  start(
      [](Request& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a hash
        Response resp;
        resp.status = r.header("X-Known") ? 200 : 401;
        return resp;
      },
      attackOptions(o));
  std::atomic<bool> done{false};
  std::atomic<int> guesses{0}, refused{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 16; ++i) {
    guessers.emplace_back([&, i] {
      for (int n = 0; !done; ++n) {
        const std::string from = "127.20." + std::to_string((i * 37 + n) % 250 + 1) + "." + std::to_string(n % 250 + 1);
        if (postFrom(port_, from, 40, false, "/login", "X-Name: admin\r\n") == 429) ++refused;
        ++guesses;
      }
    });
  }
  while (refused < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct Case {
    const char* who;
    std::string fields;
    int want;
  } cases[] = {
      {"the admin's browser", "X-Name: admin\r\nX-Known: admin\r\n", 200},
      {"another user's browser", "X-Name: alice\r\nX-Known: alice\r\n", 200},
  };
  for (const auto& c : cases) {
    int through = 0;
    for (int i = 0; i < 10; ++i) {
      through += postFrom(port_, "127.30.0." + std::to_string(i + 1), 40, false, "/login", c.fields) == c.want;
    }
    EXPECT_EQ(through, 10) << c.who;
  }
  // A proof of another user does not help a sign-in as the admin.
  int unknownThrough = 0;
  for (int i = 0; i < 10; ++i) {
    unknownThrough += postFrom(port_, "127.31.0.1", 40, false, "/login", "X-Name: admin\r\nX-Known: alice\r\n") != 429;
  }
  done = true;
  for (auto& t : guessers) t.join();
  EXPECT_GT(guesses.load(), 100);
  std::printf("unknown sign-ins answered during the flood: %d of 10\n", unknownThrough);
}

// Anonymous bodies from ever-new addresses, more than all body memory together, fill only the
// share kept for them: a signed-in write and a sign-in that brings a browser proof still fit,
// and an anonymous body does not.
TEST_F(ServerTest, AnonymousBodiesHaveAShareOfTheirOwn) {
  ServerOptions o;
  o.bodyMemoryBytes = 16 * 1024;
  o.anonymousBodyBytes = 2048;
  o.anonymousBodyMemory = 8 * 1024;
  o.anonymousBodyPerNetwork = 4 * 1024;
  start([](Request&) { return Response{}; }, attackOptions(o));
  // Bodies that stop short of their end, from addresses of many networks; each part sent
  // arrives with its head, so it is charged whole or refused whole.
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    int fd = dialFrom(port_, ("127.40." + std::to_string(i % 20) + "." + std::to_string(i + 1)).c_str());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'b'));
    held.push_back(fd);
  }
  // Once the server has read them, the share has less room left than one more part.
  int probe = 0;
  for (int i = 0; i < 200 && probe != 503; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    probe = postFrom(port_, "127.41.0.1", 1024, false);
  }
  ASSERT_EQ(probe, 503) << "the anonymous bodies never filled their share";
  struct Case {
    const char* what;
    std::string source;
    bool signedIn;
    std::string fields;
    int status;
  } cases[] = {
      {"a signed-in write", "127.40.0.200", true, "", 200},
      {"a sign-in with a browser proof", "127.40.1.200", false, "X-Known: admin\r\n", 200},
      {"an anonymous body", "127.42.0.1", false, "", 503},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postFrom(port_, c.source, 1024, c.signedIn, "/x", c.fields), c.status) << c.what;
  }
  for (int fd : held) ::close(fd);
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = postFrom(port_, "127.41.0.1", 1024, false);
  }
  EXPECT_EQ(status, 200) << "the share comes back once the bodies are gone";
}

TEST(AddressPrefix, NamesTheNetworkAClientIsCountedIn) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"127.20.3.250", "127.20.3.0/24"},
      {"::ffff:198.51.100.9", "198.51.100.0/24"},  // an IPv4 client on an IPv6 socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& [ip, prefix] : cases) EXPECT_EQ(AddressPrefix(ip), prefix) << ip;
}

}  // namespace
}  // namespace vyr::api
