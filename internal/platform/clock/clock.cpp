/*
 * Converts and shifts wall-clock times kept as whole seconds plus a nanosecond part. Floor
 * division keeps that part within 0..999999999 for moments before 1970 and for negative durations
 * too.
 */
#include "internal/platform/clock/clock.h"

namespace vek::platform {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds down where C++ division truncates towards zero: -1 / 1000000000 is 0, less 1 gives -1, so
// -1 ns becomes second -1 with nanos 999999999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.unix_seconds = FloorDiv(ns, kNanosPerSecond);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * kNanosPerSecond);
  return t;
}

MonoTime AddSaturating(MonoTime t, Duration d) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(Duration(sum));
}

Duration Sub(const Time& a, const Time& b) {
  return Duration((a.unix_seconds - b.unix_seconds) * kNanosPerSecond + (a.nanos - b.nanos));
}

Time Add(const Time& t, Duration d) {
  int64_t n = d.count();
  Time r;
  r.unix_seconds = t.unix_seconds + FloorDiv(n, kNanosPerSecond);
  int64_t nanos = t.nanos + (n - FloorDiv(n, kNanosPerSecond) * kNanosPerSecond);
  // Both parts are below one second, so one carry is enough.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++r.unix_seconds;
  }
  r.nanos = static_cast<int32_t>(nanos);
  return r;
}

}  // namespace vek::platform
