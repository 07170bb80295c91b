/*
 * Exercises the fake HTTP server through real httplib clients on the loopback address. A small
 * peer registers routes and state hooks, then starts listening; a client sends requests, and the
 * tests compare the replies with the peer's own counter and with the server's request log. The
 * cases cover authentication, routing, injected faults, the control endpoints under "/_fake" and
 * TLS. Each test builds its own peer, so neither counts nor logs carry over.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {
namespace {

// A tiny peer: one counter, readable and incrementable.
struct CounterPeer {
  explicit CounterPeer(ServerOptions o) : server(std::move(o)) {
    // The handlers capture `this`, so the peer has to stay where it was built for as long as its
    // server can call them.
    server.route("GET", "/count", [this](const Request&) { return Response::Json(200, {{"count", count}}); });
    server.route("POST", "/count", [this](const Request&) {
      ++count;
      return Response::Empty(204);
    });
    server.route("GET", "/item/([^/]+)", [](const Request& r) { return Response::Text(200, r.captures.at(0)); });
    server.onStateDump([this] { return nlohmann::json{{"count", count}}; });
    server.onStateLoad([this](const nlohmann::json& j) -> std::string {
      // The check runs before the assignment, so a refused load leaves the old count in place.
      if (!j.contains("count") || !j["count"].is_number_integer()) return "count missing";
      count = j["count"].get<int>();
      return "";
    });
    EXPECT_TRUE(server.start());
  }
  FakeServer server;
  int count = 0;
};

httplib::Client clientFor(const FakeServer& s, bool auth = true) {
  // The port is read from the running server, so the peer must have started before a client is
  // made for it.
  httplib::Client c("127.0.0.1", s.port());
  if (auth) c.set_basic_auth("admin", "secret");
  return c;
}

ServerOptions withAuth() {
  ServerOptions o;
  o.user = "admin";
  o.password = "secret";
  return o;
}

TEST(FakeServer, ChecksBasicAuthenticationAndLogsEveryRequest) {
  CounterPeer p(withAuth());
  auto anonymous = clientFor(p.server, false);
  auto res = anonymous.Get("/count");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  auto wrong = clientFor(p.server, false);
  wrong.set_basic_auth("admin", "wrong");
  EXPECT_EQ(wrong.Post("/count")->status, 401);

  auto c = clientFor(p.server);
  EXPECT_EQ(c.Post("/count")->status, 204);
  res = c.Get("/count?x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["count"], 1);

  const auto log = p.server.requests();
  // Two refused requests, then the accepted POST and GET, in the order they were sent.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[0].authorized);
  EXPECT_FALSE(log[1].authorized);
  EXPECT_TRUE(log[2].authorized);
  EXPECT_EQ(log[3].path, "/count");
  EXPECT_EQ(log[3].query, "x=1");
  // Only the accepted write changed the state; the refused one is still logged as a write.
  EXPECT_EQ(p.server.writeCount(), 2u);
  EXPECT_EQ(p.count, 1);
}

TEST(FakeServer, AnswersUnknownPathsAndMethodsLikeAPeer) {
  CounterPeer p(withAuth());
  auto c = clientFor(p.server);
  EXPECT_EQ(c.Get("/nothing")->status, 404);
  EXPECT_EQ(c.Delete("/count")->status, 405);
  // Route groups arrive decoded, routing itself sees the path as sent.
  auto res = c.Get("/item/a%2Fb");
  ASSERT_TRUE(res);
  // The escaped slash does not split the segment, so `[^/]+` matches all of "a%2Fb" and the
  // handler receives "a/b".
  EXPECT_EQ(res->body, "a/b");
  EXPECT_EQ(p.server.requests().back().path, "/item/a%2Fb");
}

TEST(FakeServer, FaultsHitOneMethodAndPathForAsManyRequestsAsAsked) {
  CounterPeer p(withAuth());
  Fault f;
  f.status = 503;
  f.body = "busy";
  // One use only: the first POST gets the 503 and never reaches the handler, the second one
  // counts.
  f.times = 1;
  p.server.addFault("POST", "/count", f);
  auto c = clientFor(p.server);
  EXPECT_EQ(c.Get("/count")->status, 200);  // other method: untouched
  auto res = c.Post("/count");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(c.Post("/count")->status, 204);  // used up
  EXPECT_EQ(p.count, 1);

  Fault drop;
  drop.drop = true;
  p.server.addFault("*", "/count", drop);
  // A dropped request yields no response at all, so the httplib result itself converts to false
  // instead of carrying a status.
  EXPECT_FALSE(c.Get("/count"));
  p.server.clearFaults();
  EXPECT_EQ(c.Get("/count")->status, 200);
}

TEST(FakeServer, ControlEndpointsDumpAndLoadStateAndTakeFaults) {
  CounterPeer p(withAuth());
  // This client carries no credentials although the peer demands them: the control endpoints
  // answer without.
  auto c = clientFor(p.server, false);
  auto res = c.Put("/_fake/state", R"({"count":41})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(c.Put("/_fake/state", R"({"other":1})", "application/json")->status, 400);
  res = c.Get("/_fake/state");
  EXPECT_EQ(nlohmann::json::parse(res->body)["count"], 41);

  EXPECT_EQ(
      c.Post("/_fake/faults", R"({"method":"GET","path":"/count","status":500,"times":1})", "application/json")->status,
      204);
  auto authed = clientFor(p.server);
  EXPECT_EQ(authed.Get("/count")->status, 500);
  EXPECT_EQ(authed.Get("/count")->status, 200);

  res = c.Get("/_fake/log");
  const auto log = nlohmann::json::parse(res->body);
  // The two entries are the GET that met the fault and the one after it.
  ASSERT_EQ(log.size(), 2u);  // control requests are not logged
  EXPECT_EQ(log[0]["path"], "/count");
  EXPECT_EQ(c.Delete("/_fake/log")->status, 204);
  EXPECT_TRUE(p.server.requests().empty());
}

TEST(FakeServer, ServesTLSWithASelfSignedIdentity) {
  ServerOptions o = withAuth();
  o.tls = SelfSignedIdentity();
  CounterPeer p(o);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(p.server.url().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient c("127.0.0.1", p.server.port());
  // No trusted authority vouches for a self-signed certificate, so with verification on the
  // handshake would fail.
  c.enable_server_certificate_verification(false);
  c.set_basic_auth("admin", "secret");
  auto res = c.Get("/count");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace vyr::fakes
