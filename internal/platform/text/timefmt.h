// Text forms of times and durations.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::platform::text {

// RFC 3339 in UTC with the fraction of the second when it is not zero, up to nine digits and
// without trailing zeros: 2025-11-03T07:05:09.0412Z.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 in UTC to whole seconds, the fraction cut off: 2025-11-03T07:05:09Z.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with a zone (Z or +hh:mm / -hh:mm) and an optional fraction of the second.
std::expected<Time, Error> ParseRFC3339(std::string_view s);

// UTC calendar fields of a time.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
};
CivilTime ToCivil(const Time& t);

// "YYYYMMDD" and "YYYYMMDD-HHMMSS" in UTC.
std::string FormatCompactDate(const Time& t);
std::string FormatCompactDateTime(const Time& t);

// The short duration form: 0s, 999ns, 1.5µs, 250ms, 1.5s, 1m30s, 1h0m0s, -2s.
std::string FormatDuration(Duration d);
// Parses a sequence of decimal numbers with optional fractions and units ns, us (µs, μs),
// ms, s, m, h, with an optional sign; a bare 0 is accepted.
std::expected<Duration, Error> ParseDuration(std::string_view s);

}  // namespace vek::platform::text
