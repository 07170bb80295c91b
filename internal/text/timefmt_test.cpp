/*
 * Tests formatting and parsing of date-times around one fixed moment. Local formats are checked by
 * switching the TZ variable through a guard object that puts the old value back, so the tests do
 * not depend on the machine's zone. Parsing is tried with valid texts, with malformed ones and
 * with a round trip through the formatter.
 */
#include "internal/text/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vyr::text {
namespace {

using namespace std::chrono;

// 2026-12-16T01:44:48Z plus the given nanoseconds.
Time Fixed(std::int64_t nanos = 0) {
  return Time{duration_cast<Time::duration>(seconds{1797385488} + nanoseconds{nanos})};
}

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ on its own, so tzset makes the change take effect,
    // here and again on restoring.
    tzset();
  }
  ~ScopedTZ() {
    // An empty old_ means TZ was not set at all, which differs from being set to an empty value,
    // so it is removed again.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRFC3339Nano, TrailingZerosDropped) {
  struct Case {
    std::int64_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {0, "2026-12-16T01:44:48Z"},
      {123456789, "2026-12-16T01:44:48.123456789Z"},
      {120000000, "2026-12-16T01:44:48.12Z"},
      {1, "2026-12-16T01:44:48.000000001Z"},
      {500000000, "2026-12-16T01:44:48.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(Fixed(c.nanos)), c.want);
  // Whole seconds are truncated: even 999999999 ns does not round up to 49.
  EXPECT_EQ(FormatRFC3339(Fixed(999999999)), "2026-12-16T01:44:48Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "1970-01-01T00:00:00Z");
  // One nanosecond before the epoch exercises the downward corrections for negative seconds and
  // days.
  EXPECT_EQ(FormatRFC3339Nano(Time{} - nanoseconds{1}), "1969-12-31T23:59:59.999999999Z");
}

TEST(LocalFormats, FollowTZ) {
  struct Case {
    const char* tz;
    std::string log, plain, nano;
  };
  // In TZ strings the sign counts westward, the reverse of the printed offset: "CET-1" is +01:00
  // and "3:30" is -03:30. The latter also moves the date back to the 15th.
  const Case cases[] = {
      {"UTC0", "2026-12-16T01:44:48.120Z", "2026/12/16 01:44:48", "2026-12-16T01:44:48.12Z"},
      // Central European rules written out, so no time zone database is needed.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-16T02:44:48.120+01:00", "2026/12/16 02:44:48",
       "2026-12-16T02:44:48.12+01:00"},
      {"<-0330>3:30", "2026-12-15T22:14:48.120-03:30", "2026/12/15 22:14:48", "2026-12-15T22:14:48.12-03:30"},
  };
  for (const auto& c : cases) {
    // The guard lives for one pass of the loop, so TZ is restored before the next zone is set.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLogTime(Fixed(120000000)), c.log) << c.tz;
    EXPECT_EQ(FormatPlainLogTime(Fixed(120000000)), c.plain) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(Fixed(120000000), false), c.nano) << c.tz;
  }
}

TEST(LocalFormats, BerlinFromTimeZoneDatabase) {
  // Without the zone file the name could not be resolved to Berlin's rules, so the test is skipped
  // instead of failing.
  if (std::FILE* f = std::fopen("/usr/share/zoneinfo/Europe/Berlin", "r")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "no tzdata";
  }
  ScopedTZ tz("Europe/Berlin");
  // Milliseconds are printed even when they are zero, unlike the fraction in the nanosecond
  // format.
  EXPECT_EQ(FormatLogTime(Fixed()), "2026-12-16T02:44:48.000+01:00");
  // Summer time: 2026-07-01T12:00:00Z.
  EXPECT_EQ(FormatLogTime(Time{seconds{1782907200}}), "2026-07-01T14:00:00.000+02:00");
}

TEST(ParseRFC3339, AcceptsValidTexts) {
  struct Case {
    std::string text;
    Time want;
  };
  // The sample with -03:30 crosses midnight: 22:14:48 on the 15th plus 3:30 is 01:44:48 on the
  // 16th in UTC.
  const Case cases[] = {
      {"2026-12-16T01:44:48Z", Fixed()},
      {"2026-12-16T01:44:48.123456789Z", Fixed(123456789)},
      {"2026-12-16T01:44:48.12Z", Fixed(120000000)},
      {"2026-12-16T01:44:48.1234567891Z", Fixed(123456789)},  // beyond nanoseconds dropped
      {"2026-12-16T02:44:48+01:00", Fixed()},
      {"2026-12-15T22:14:48.5-03:30", Fixed(500000000)},
      {"1970-01-01T00:00:00Z", Time{}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(Fixed(7))), Fixed(7));
}

TEST(ParseRFC3339, RefusesMalformedTexts) {
  // The list goes through a missing zone, a lower-case "z", an empty fraction, incomplete offsets,
  // trailing text and fields beyond their range.
  const std::string cases[] = {
      "",
      "2026-12-16",
      "2026-12-16 01:44:48Z",
      "2026-12-16T01:44:48",
      "2026-12-16T01:44:48z",
      "2026-12-16T01:44:48.Z",
      "2026-12-16T01:44:48+0100",
      "2026-12-16T01:44:48+01:0",
      "2026-12-16T01:44:48+24:00",
      "2026-12-16T01:44:48Zx",
      "2026-02-30T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T23:60:00Z",
      "2026-12-16T23:59:60Z",
      "+026-12-16T01:44:48Z",
      "0001-01-01T00:00:00Z",  // outside the clock's range
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRFC3339(c).has_value()) << c;
}

}  // namespace
}  // namespace vyr::text
