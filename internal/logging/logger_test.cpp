/*
 * Pins the exact text of log records, plain lines and durations. The fixture gives the logger a
 * fixed clock and a sink that collects lines in memory, and the time zone is set to UTC, so whole
 * lines can be compared as strings.
 */
#include "internal/logging/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vyr::logging {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps end in Z, which needs UTC as the local zone; tzset makes the change take
    // effect.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static std::chrono::system_clock::time_point fixed() {
    // 2026-12-16T02:44:48.123Z
    return std::chrono::system_clock::time_point(1797389088123ms);
  }
  std::vector<std::string> lines;
  // lines is declared first because the sink writes into it. The view points into a string that
  // log builds for the call, so the sink must copy it.
  Logger logger{Level::Info, [this](std::string_view l) { lines.emplace_back(l); }, fixed};
};

TEST_F(LoggerTest, QuotesValuesOnlyWhenNeeded) {
  logger.info("VYR started",
              {{"version", "0.2.0 (Build 38)"}, {"address", "http://127.0.0.1:8080"}, {"log_level", "info"}});
  logger.warn("x", {{"empty", ""},
                    {"eq", "a=b"},
                    {"quote", "say \"hi\""},
                    {"tab", "a\tb"},
                    {"nbsp", "a\u00a0b"},
                    {"umlaut", "Grüße"},
                    {"back", "C:\\x"},
                    {"n", 42},
                    {"ok", true},
                    {"files", std::vector<std::string>{"vyr.db", "config.json"}}});
  // ASSERT ends the test on a wrong count, because the indexing below would read past the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2026-12-16T02:44:48.123Z level=INFO msg=\"VYR started\" version=\"0.2.0 (Build 38)\" "
            "address=http://127.0.0.1:8080 log_level=info");
  EXPECT_EQ(lines[1],
            "time=2026-12-16T02:44:48.123Z level=WARN msg=x empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" "
            "tab=\"a\\tb\" nbsp=\"a\\u00a0b\" umlaut=Grüße back=C:\\x n=42 ok=true "
            "files=\"[vyr.db config.json]\"");
}

TEST_F(LoggerTest, LevelFiltersRecords) {
  logger.debug("hidden");
  logger.error("shown", {{"error", errs::Wrap("open database", errs::New("disk full"))}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time=2026-12-16T02:44:48.123Z level=ERROR msg=shown error=\"open database: disk full\"");
}

TEST(ParseLevel, UnknownIsInfo) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("error"), Level::Error);
  // Matching is case-sensitive, so this upper-case name gets Info through the fallback, not by a
  // match.
  EXPECT_EQ(ParseLevel("INFO"), Level::Info);
  EXPECT_EQ(ParseLevel("verbose"), Level::Info);
}

TEST(PlainLogger, PrefixesLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> lines;
  PlainLogger p(
      "[db] ", [&](std::string_view l) { lines.emplace_back(l); },
      [] { return std::chrono::system_clock::time_point(1797389088123ms); });
  // The newline given here must not show up in the collected line.
  p.print("slow statement\n");
  EXPECT_EQ(lines.at(0), "[db] 2026/12/16 02:44:48 slow statement");
}

TEST(FormatDuration, GoStyle) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(120s), "2m0s");
  EXPECT_EQ(FormatDuration(3723s), "1h2m3s");
  // 1500 / 1000 is 1, and the rest 500 is trimmed to 5.
  EXPECT_EQ(FormatDuration(1500ns), "1.5µs");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
}

}  // namespace
}  // namespace vyr::logging
