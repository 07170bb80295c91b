/*
 * Drives SystemService with a clock the test moves by hand, and checks the release facts, the
 * uptime and the exact JSON text.
 */
#include "internal/core/services/system_service.hpp"

#include <gtest/gtest.h>

#include "internal/json/writer.hpp"

namespace vyr::core::services {
namespace {

TEST(SystemService, ReleaseAndUptimeInWholeSeconds) {
  domain::Time now = std::chrono::system_clock::now();
  // The lambda holds now by reference, so adding to now moves the service's clock without any
  // waiting.
  SystemService service([&] { return now; });
  const auto first = service.Info();
  EXPECT_EQ(first.Version, "0.2.0");
  EXPECT_EQ(first.Build, "38");
  EXPECT_EQ(first.BuiltAt, "2026-09-27T22:37:49Z");
  EXPECT_EQ(first.UptimeSeconds, 0);

  // One millisecond short of 3 s: rounding would give 3, cutting off gives 2.
  now += std::chrono::milliseconds(2999);
  const auto later = service.Info();
  EXPECT_EQ(later.UptimeSeconds, 2);  // fractions cut off
  EXPECT_EQ(later.Platform, first.Platform);
  EXPECT_EQ(later.Compiler, first.Compiler);
  EXPECT_TRUE(first.Platform.starts_with("linux/")) << first.Platform;

  EXPECT_EQ(ToJSON(later), R"({"version":"0.2.0","build":"38","built_at":"2026-09-27T22:37:49Z","compiler":)" +
                               json::Quote(later.Compiler) + R"(,"platform":)" + json::Quote(later.Platform) +
                               R"(,"uptime_seconds":2})");
}

}  // namespace
}  // namespace vyr::core::services
