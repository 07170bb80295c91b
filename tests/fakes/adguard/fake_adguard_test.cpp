/*
 * Runs the built fake as a child process and talks to it over HTTP, so the option parsing, the
 * printed address, the authentication and the exit status are tested along with the routes. Each
 * serving test starts its own process, waits for its address, sends requests, then ends it with
 * SIGTERM and expects exit status 0. No state passes from one test to the next.
 */
#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_server.hpp"
#include "tests/process/process.hpp"

namespace vyr::fakes {
namespace {

// VYR_BINARY_DIR comes from the build as a macro, so the rest of this path has to follow where the
// build puts the program.
const std::string kProgram = std::string(VYR_BINARY_DIR) + "/tests/fakes/adguard/vyr_fake_adguard";
// Guards against a program that hangs; not a speed limit.
constexpr std::chrono::seconds kGuard{30};

// The address the program prints once it serves.
std::string startedAt(tests::Process& p) {
  // Waits for a line end as well, since the output may arrive in pieces and the address could
  // still be cut short. Returns "" when either wait fails, which the tests assert against.
  if (!p.waitForOutput("listening on ", kGuard) || !p.waitForOutput("\n", kGuard)) return "";
  return fakes::ListeningURL(p.out());
}

TEST(FakeAdGuardProgram, ServesTheControlAPIAndDumpsItsState) {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // real port is read from the output.
  tests::Process fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  const std::string url = startedAt(fake);
  ASSERT_FALSE(url.empty()) << fake.err();
  httplib::Client c(url);
  // Sent before the credentials are set, to see that the API asks for them.
  EXPECT_EQ(c.Get("/control/status")->status, 401);
  c.set_basic_auth("admin", "secret");
  auto res = c.Post("/control/rewrite/add", R"({"domain":"shop.example","answer":"10.0.0.1"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = c.Get("/control/status");
  EXPECT_EQ(nlohmann::json::parse(res->body)["running"], true);

  // A second client without credentials: the fake's own state route answers it, unlike the control
  // API above.
  httplib::Client control(url);
  res = control.Get("/_fake/state");
  ASSERT_TRUE(res);
  const auto state = nlohmann::json::parse(res->body);
  ASSERT_EQ(state["rewrites"].size(), 1u);
  EXPECT_EQ(state["rewrites"][0]["domain"], "shop.example");
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(kGuard), 0);
}

// What the server does with an add: the domain is stored in lower case, and an answer that is
// neither an address, a host name nor "A"/"AAAA" is refused.
TEST(FakeAdGuardProgram, AddsLikeTheServer) {
  tests::Process fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  const std::string url = startedAt(fake);
  ASSERT_FALSE(url.empty()) << fake.err();
  httplib::Client c(url);
  c.set_basic_auth("admin", "secret");
  struct Case {
    std::string body;
    int status;
  };
  // Four bodies are accepted and four refused, which is why the list must hold 4 entries
  // afterwards. "a..b" fails for its empty label and "not an answer" for its spaces.
  for (const Case& k :
       {Case{R"({"domain":"App.Example.COM","answer":"10.0.0.1"})", 200},
        Case{R"({"domain":"v6.example","answer":"2001:db8::1"})", 200},
        Case{R"({"domain":"alias.example","answer":"target.example"})", 200},
        Case{R"({"domain":"keep.example","answer":"AAAA"})", 200},
        Case{R"({"domain":"bad.example","answer":"not an answer"})", 400},
        Case{R"({"domain":"bad.example","answer":"a..b"})", 400}, Case{R"({"domain":"bad.example","answer":""})", 400},
        Case{R"({"domain":"","answer":"10.0.0.1"})", 400}}) {
    auto res = c.Post("/control/rewrite/add", k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.body;
  }
  auto res = c.Get("/control/rewrite/list");
  ASSERT_TRUE(res);
  const auto list = nlohmann::json::parse(res->body);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["domain"], "app.example.com");
  res = c.Get("/control/status");
  EXPECT_EQ(nlohmann::json::parse(res->body)["protection_disabled_duration"], 0);
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(kGuard), 0);
}

// Current servers list each rewrite's switch, and an update that leaves it out keeps it.
TEST(FakeAdGuardProgram, ListsTheSwitchAndAnUpdateWithoutItKeepsIt) {
  tests::Process fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  const std::string url = startedAt(fake);
  ASSERT_FALSE(url.empty()) << fake.err();
  httplib::Client c(url);
  c.set_basic_auth("admin", "secret");
  ASSERT_EQ(
      c.Post("/control/rewrite/add", R"({"domain":"shop.example","answer":"10.0.0.1"})", "application/json")->status,
      200);
  // Fetches the list anew at each call, so every check sees the server's state after the latest
  // update.
  auto list = [&c] { return nlohmann::json::parse(c.Get("/control/rewrite/list")->body); };
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0]["enabled"], true);
  struct Step {
    const char* update;
    bool enabled;
    const char* answer;
  };
  const char* target = R"("target":{"domain":"shop.example","answer":"10.0.0.1"})";
  for (const Step& step : {Step{R"({"domain":"shop.example","answer":"10.0.0.1","enabled":false})", false, "10.0.0.1"},
                           Step{R"({"domain":"shop.example","answer":"10.0.0.2"})", false, "10.0.0.2"}}) {
    const std::string body = std::string("{") + target + R"(,"update":)" + step.update + "}";
    auto res = c.Put("/control/rewrite/update", body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << body;
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]["enabled"], step.enabled) << step.update;
    EXPECT_EQ(list()[0]["answer"], step.answer) << step.update;
    target = R"("target":{"domain":"shop.example","answer":"10.0.0.1","enabled":false})";
  }
  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(kGuard), 0);
}

TEST(FakeAdGuardProgram, RefusesMissingOptions) {
  // Given just a user, the program must stop by itself with status 2 and print its usage on the
  // error stream.
  tests::Process fake(kProgram, {"--user", "admin"});
  EXPECT_EQ(fake.wait(kGuard), 2);
  EXPECT_NE(fake.err().find("Usage:"), std::string::npos) << fake.err();
}

}  // namespace
}  // namespace vyr::fakes
