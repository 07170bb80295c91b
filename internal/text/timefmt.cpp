/*
 * Converts between clock times and date-time texts. Formatting first splits a time into calendar
 * fields at an offset, either zero or the local one for that moment, and the formatters then
 * differ in separators, fraction and zone suffix. Parsing goes the other way: it checks fixed
 * positions, then the optional fraction and the mandatory zone, and rebuilds the count of
 * nanoseconds since the epoch.
 */
#include "internal/text/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace vyr::text {

namespace {

using namespace std::chrono;

// A time broken into civil fields at a fixed offset east of UTC.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;   // 0..999999999
  std::int64_t offset;  // seconds east of UTC
};

// Offset of local time at `secs` (seconds since the epoch), from the TZ rules.
std::int64_t LocalOffset(std::int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // A time the C library cannot convert is shown with offset 0, that is as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Shifts the time by its offset and then splits it as if it were UTC, so the fields read as local
// time while c.offset remembers the shift.
Civil Split(Time t, bool utc) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a step down to keep the fraction
  // positive: -1 ns becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Civil c{};
  c.nanos = frac;
  c.offset = utc ? 0 : LocalOffset(secs);
  std::int64_t local = secs + c.offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // The same correction for days: second -1 becomes day -1 with 86399 seconds, which is 1969-12-31
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

std::string DateTime(const Civil& c, char dateSep, char between) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", c.year, dateSep, c.month, dateSep, c.day, between,
                     c.hour, c.minute, c.second);
}

std::string Zone(std::int64_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  std::int64_t abs = offset < 0 ? -offset : offset;
  // RFC 3339 has no seconds field for the offset: it is truncated to minutes.
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

// Reads exactly n decimal digits at pos, with no sign or blank accepted. It checks the length
// itself, so callers may ask beyond the end; out is meaningful only on true.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t, bool utc) {
  Civil c = Split(t, utc);
  std::string out = DateTime(c, '-', 'T');
  if (c.nanos != 0) {
    // The zero padding to nine digits must come before the trimming: 1 ns is "000000001", and
    // 120000000 ns shrinks to "12".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out + Zone(c.offset);
}

std::string FormatRFC3339(Time t, bool utc) {
  Civil c = Split(t, utc);
  return DateTime(c, '-', 'T') + Zone(c.offset);
}

std::string FormatLogTime(Time t) {
  Civil c = Split(t, false);
  // Milliseconds are cut, not rounded, so 999999999 ns shows as .999 and never carries into the
  // second.
  return fmt::format("{}.{:03d}{}", DateTime(c, '-', 'T'), c.nanos / 1'000'000, Zone(c.offset));
}

std::string FormatPlainLogTime(Time t) { return DateTime(Split(t, false), '/', ' '); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index, so the separators at 4 to 16 can be read.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows the month lengths and leap years and refuses February 30. Second 60 is refused too,
  // so leap seconds do not parse.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    // The first digit counts 100'000'000 ns, so ".5" gives 500000000. After nine digits the scale
    // is 0 and further digits add nothing.
    std::int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
    }
    // A separator needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted because the text holds local time: 02:44:48+01:00 is 01:44:48 UTC.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock holds nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second inside the 64-bit range, which leaves room for adding nanos after the
  // multiplication.
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return Time{duration_cast<Time::duration>(nanoseconds{secs * 1'000'000'000 + nanos})};
}

}  // namespace vyr::text
