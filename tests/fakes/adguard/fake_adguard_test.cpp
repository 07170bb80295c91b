#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/standalone_process.hpp"

namespace vyr::fakes {
namespace {

const std::string kProgram = std::string(VYR_BINARY_DIR) + "/tests/fakes/adguard/vyr_fake_adguard";

TEST(FakeAdGuardProgram, ServesTheControlAPIAndDumpsItsState) {
  StandaloneProcess fake(kProgram, {"--port", "0", "--user", "admin", "--password", "secret"});
  ASSERT_TRUE(fake.started()) << fake.output();
  httplib::Client c(fake.url());
  EXPECT_EQ(c.Get("/control/status")->status, 401);
  c.set_basic_auth("admin", "secret");
  auto res = c.Post("/control/rewrite/add", R"({"domain":"shop.example","answer":"10.0.0.1"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = c.Get("/control/status");
  EXPECT_EQ(nlohmann::json::parse(res->body)["running"], true);

  httplib::Client control(fake.url());
  res = control.Get("/_fake/state");
  ASSERT_TRUE(res);
  const auto state = nlohmann::json::parse(res->body);
  ASSERT_EQ(state["rewrites"].size(), 1u);
  EXPECT_EQ(state["rewrites"][0]["domain"], "shop.example");
  EXPECT_EQ(fake.stop(), 0);
}

TEST(FakeAdGuardProgram, RefusesMissingOptions) {
  StandaloneProcess fake(kProgram, {"--user", "admin"});
  EXPECT_FALSE(fake.started());
  EXPECT_NE(fake.output().find("Usage:"), std::string::npos) << fake.output();
}

}  // namespace
}  // namespace vyr::fakes
