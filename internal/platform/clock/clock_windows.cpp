/*
 * Reads the system time as 100-ns ticks and rebases it from 1601 to the Unix epoch.
 */
#include <windows.h>

#include "internal/platform/clock/clock.h"

namespace vek::platform {

Time Now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  // 100-ns intervals since 1601-01-01.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kEpochDiffTicks = 116444736000000000;
  const int64_t unix_ticks = ticks - kEpochDiffTicks;
  Time t;
  // 10000001 ticks give second 1 and nanos 100.
  t.unix_seconds = unix_ticks / 10000000;
  t.nanos = static_cast<int32_t>((unix_ticks % 10000000) * 100);
  return t;
}

}  // namespace vek::platform
