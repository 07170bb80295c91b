/*
 * Runs the RouterOS fake as a separate program and talks to it over HTTP, then checks the duration
 * texts by direct calls. The program test waits for the printed address, creates an entry,
 * provokes refusals, reads the state back through the control endpoint and ends the process with
 * SIGTERM.
 */
#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/routeros/fake_routeros.hpp"
#include "tests/process/process.hpp"

namespace vyr::fakes {
namespace {

const std::string kProgram = std::string(VYR_BINARY_DIR) + "/tests/fakes/routeros/vyr_fake_routeros";
// Guards against a program that hangs; not a speed limit.
constexpr std::chrono::seconds kGuard{30};

// The address the program prints once it serves.
std::string startedAt(tests::Process& p) {
  // The prefix may arrive before the rest of the line, so the newline is awaited too; without it
  // the address could not be read whole.
  if (!p.waitForOutput("listening on ", kGuard) || !p.waitForOutput("\n", kGuard)) return "";
  return fakes::ListeningURL(p.out());
}

TEST(FakeRouterOSProgram, ServesStaticDNSEntriesAndDumpsItsState) {
  tests::Process fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  const std::string url = startedAt(fake);
  ASSERT_FALSE(url.empty()) << fake.err();
  httplib::Client c(url);
  EXPECT_EQ(c.Get("/rest/system/resource")->status, 401);
  c.set_basic_auth("admin", "secret");
  auto res = c.Put("/rest/ip/dns/static", R"({"name":"shop.example","address":"10.0.0.1","ttl":"300s"})",
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  const auto created = nlohmann::json::parse(res->body);
  EXPECT_EQ(created[".id"], "*1");
  // The TTL went in as "300s" and comes back in the device's own spelling, because only the
  // seconds are stored.
  EXPECT_EQ(created["ttl"], "5m");
  EXPECT_EQ(c.Delete("/rest/ip/dns/static/*9")->status, 404);
  EXPECT_EQ(
      c.Put("/rest/ip/dns/static", R"({"name":"x","address":"10.0.0.1","bogus":"1"})", "application/json")->status,
      400);

  httplib::Client control(url);
  res = control.Get("/_fake/state");
  ASSERT_TRUE(res);
  const auto state = nlohmann::json::parse(res->body);
  // Only the first PUT left an entry; the one with the unknown member was refused before anything
  // was stored.
  ASSERT_EQ(state["entries"].size(), 1u);
  EXPECT_EQ(state["entries"][0]["name"], "shop.example");
  fake.signal(SIGTERM);
  // SIGTERM is the regular way to stop the program, hence exit status 0.
  EXPECT_EQ(fake.wait(kGuard), 0);
}

TEST(FakeRouterOS, DurationsReadTheWayTheDeviceShowsThem) {
  EXPECT_EQ(RouterOSDuration(86400), "1d");
  EXPECT_EQ(RouterOSDuration(300), "5m");
  EXPECT_EQ(RouterOSDuration(5400), "1h30m");
  EXPECT_EQ(RouterOSDuration(694861), "1w1d1h1m1s");
  EXPECT_EQ(RouterOSDuration(0), "0s");
}

}  // namespace
}  // namespace vyr::fakes
