#include "internal/api/router/server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/process/process.hpp"

namespace vyr::api {
namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

Reply fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

class ServerTest : public testing::Test {
 protected:
  void start(Handler h, ServerOptions o = {}) {
    port_ = static_cast<std::uint16_t>(tests::FreePort());
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    ASSERT_FALSE(server_->Start("127.0.0.1", port_));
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
  EXPECT_NE(r.headers.find("X-Echo: POST /api/v1/a b 1 2 - 127.0.0.1"), std::string::npos) << r.headers;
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
  EXPECT_NE(r.headers.find("Content-Length: 12"), std::string::npos) << r.headers;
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
  start([](Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return Response{};
  }, o);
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
  ASSERT_TRUE(e);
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
    while (!stop && ::send(slow, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_TRUE(closedByServer(slow));
  stop = true;
  drip.join();
  ::close(slow);
}

}  // namespace
}  // namespace vyr::api
