#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/routeros/fake_routeros.hpp"
#include "tests/fakes/standalone_process.hpp"

namespace vyr::fakes {
namespace {

const std::string kProgram = std::string(VYR_BINARY_DIR) + "/tests/fakes/routeros/vyr_fake_routeros";

TEST(FakeRouterOSProgram, ServesStaticDNSEntriesAndDumpsItsState) {
  StandaloneProcess fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  ASSERT_TRUE(fake.started()) << fake.output();
  httplib::Client c(fake.url());
  EXPECT_EQ(c.Get("/rest/system/resource")->status, 401);
  c.set_basic_auth("admin", "secret");
  auto res = c.Put("/rest/ip/dns/static", R"({"name":"shop.example","address":"10.0.0.1","ttl":"300s"})",
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  const auto created = nlohmann::json::parse(res->body);
  EXPECT_EQ(created[".id"], "*1");
  EXPECT_EQ(created["ttl"], "5m");
  EXPECT_EQ(c.Delete("/rest/ip/dns/static/*9")->status, 404);
  EXPECT_EQ(c.Put("/rest/ip/dns/static", R"({"name":"x","address":"10.0.0.1","bogus":"1"})", "application/json")
                ->status,
            400);

  httplib::Client control(fake.url());
  res = control.Get("/_fake/state");
  ASSERT_TRUE(res);
  const auto state = nlohmann::json::parse(res->body);
  ASSERT_EQ(state["entries"].size(), 1u);
  EXPECT_EQ(state["entries"][0]["name"], "shop.example");
  EXPECT_EQ(fake.stop(), 0);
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
