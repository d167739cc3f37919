/*
 * Reads the POSIX real-time clock, whose seconds and nanoseconds fit Time's fields directly.
 */
#include <time.h>

#include "internal/platform/clock/clock.h"

namespace vek::platform {

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

}  // namespace vek::platform
