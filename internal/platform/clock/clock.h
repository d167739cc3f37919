// Wall-clock time in UTC and the monotonic clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace vek::platform {

using Duration = std::chrono::nanoseconds;
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// A point in time: seconds and nanoseconds since 1970-01-01T00:00:00Z. The default value is
// the zero time, 0001-01-01T00:00:00Z, which stands for "no time".
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;  // 0..999999999

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  static Time FromUnixNanos(int64_t ns);
  friend auto operator<=>(const Time&, const Time&) = default;
};

// t + d, held at the ends of the clock's range instead of wrapping: a limit of hundreds of
// thousands of hours is a very long one, not one that passed long ago.
MonoTime AddSaturating(MonoTime t, Duration d);

// a - b.
Duration Sub(const Time& a, const Time& b);
Time Add(const Time& t, Duration d);

// The current wall-clock time in UTC.
Time Now();

}  // namespace vek::platform
