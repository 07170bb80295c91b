#pragma once
// Date-time texts. Times are system_clock time points (nanosecond precision on Linux).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::text {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with nanoseconds, trailing fractional zeros (and a bare ".") dropped; "Z" for UTC.
std::string FormatRFC3339Nano(Time t, bool utc = true);
// RFC 3339 in whole seconds.
std::string FormatRFC3339(Time t, bool utc = true);
// Local time with milliseconds and numeric offset ("Z" when the offset is 0), as log lines show it.
std::string FormatLogTime(Time t);
// Local "2006/01/02 15:04:05", the plain line logger's prefix.
std::string FormatPlainLogTime(Time t);
// Parses RFC 3339 (fraction optional, "Z" or ±hh:mm).
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace vyr::text
