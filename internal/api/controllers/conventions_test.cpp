/*
 * Tests three helpers the controllers share: parsing of decimal numbers, adding calendar days in
 * local time, and the context that bounds calls to nodes. The time zone test changes the
 * process-wide TZ variable and leaves it at UTC. The context test drives the deadline by rewriting
 * the request's arrival time, so it needs no waiting.
 */
#include "internal/api/controllers/conventions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/api/controllers/apikey_controller.hpp"
#include "internal/api/controllers/request_context.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::api::controllers {
namespace {

// The pairs around 2^32 and 2^64 fix the limits as inclusive: 4294967295 fits 32 bits, while
// 4294967296 needs 64. Leading zeros are accepted and stay decimal.
TEST(ParseUnsigned, DecimalDigitsWithinTheWidth) {
  struct Case {
    const char* text;
    unsigned bits;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 32, 0},
      {"4294967295", 32, 4294967295u},
      {"4294967296", 32, std::nullopt},
      {"4294967296", 64, 4294967296u},
      {"18446744073709551615", 64, UINT64_MAX},
      {"18446744073709551616", 64, std::nullopt},
      {"007", 32, 7},
      {"", 32, std::nullopt},
      {"-1", 32, std::nullopt},
      {"+1", 32, std::nullopt},
      {" 1", 32, std::nullopt},
      {"1e3", 32, std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseUnsigned(tc.text, tc.bits), tc.want) << tc.text << "/" << tc.bits;
}

TEST(AddDays, KeepsTheLocalClockTimeAcrossDaylightSaving) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2026-03-28 12:00:00.5 CET; one calendar day later is 12:00:00.5 CEST, 23 hours on.
  auto from = *text::ParseRFC3339("2026-03-28T11:00:00.5Z");
  EXPECT_EQ(text::FormatRFC3339Nano(AddDays(from, 1)), "2026-03-29T10:00:00.5Z");
  // The target date decides the offset: 12:00 on 27 April is summer time, hence 10:00 UTC.
  EXPECT_EQ(text::FormatRFC3339Nano(AddDays(from, 30)), "2026-04-27T10:00:00.5Z");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC no clock change intervenes, so the hour stays 11.
  EXPECT_EQ(text::FormatRFC3339Nano(AddDays(from, 365)), "2027-03-28T11:00:00.5Z");
}

TEST(RequestContext, NodeCallsShareOneDeadlineFromTheRequestsArrival) {
  Request req;
  Response resp;
  Context c(req, resp);
  req.received = std::chrono::steady_clock::now() - kNodeCallDeadline - std::chrono::seconds(1);
  auto late = RequestContext(c);
  EXPECT_TRUE(late.done()) << "a request past its deadline makes no more node calls";
  EXPECT_TRUE(errs::Is(late.err(), lifecycle::DeadlineExceeded()));

  // The same context is used again, so the deadline has to follow `received` at each call.
  req.received = std::chrono::steady_clock::now();
  auto fresh = RequestContext(c);
  EXPECT_FALSE(fresh.done());
  ASSERT_TRUE(fresh.deadline());
  EXPECT_LE(*fresh.deadline(), req.received + kNodeCallDeadline);
}

}  // namespace
}  // namespace vyr::api::controllers
