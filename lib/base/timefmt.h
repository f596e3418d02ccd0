// Time formats used across the system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in local time with the numeric offset (or Z in UTC), with up to
// nine fractional digits, trailing zeros dropped ("2024-05-01T10:00:00.5+02:00").
std::string formatRFC3339Nano(TimePoint t);
// RFC 3339 in local time without fractional seconds.
std::string formatRFC3339(TimePoint t);
// RFC 3339 in UTC with fractional digits (as stores list times).
std::string formatRFC3339NanoUTC(TimePoint t);
// Parses RFC 3339 with or without fraction, "Z" or a numeric offset.
std::optional<TimePoint> parseRFC3339(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(TimePoint t);
// RFC 1123 / RFC 850 / asctime forms; two-digit years and one-digit days accepted.
std::optional<TimePoint> parseHTTPDate(std::string_view s);

// Common Log Format time in local time: "02/Jan/2006:15:04:05 -0700".
std::string formatCLF(TimePoint t);

// AWS forms in UTC: "20060102T150405Z" and "20060102".
std::string formatAmzDate(TimePoint t);
std::string formatAmzDay(TimePoint t);

// Local UTC offset in seconds at t.
long localOffsetSeconds(TimePoint t);

}  // namespace base
