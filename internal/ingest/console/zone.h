// The viewer's time zone: the zone database's rules (date/tz.h over the system's
// /usr/share/zoneinfo) behind a small value the pages carry, so times, days and the chart's
// hours show as the viewer's clock reads them. UTC is the zone when none is known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"

namespace date {
class time_zone;
}

namespace vek::ingest::console {

class Zone {
 public:
  Zone() = default;  // UTC
  // A zone of the database by its IANA name ("Europe/Moscow"); nothing for a name it lacks.
  static std::optional<Zone> Find(std::string_view name);

  const std::string& Name() const { return name_; }
  // Seconds east of UTC at `unix_seconds`.
  int64_t OffsetAt(int64_t unix_seconds) const;
  // "UTC+3", "UTC+5:30", "UTC−4", "UTC" at `t`.
  std::string OffsetText(const platform::Time& t) const;
  // "Europe/Moscow (UTC+3)"; "UTC" for UTC.
  std::string Label(const platform::Time& t) const;
  // The first second of the local day year-month-day, in UTC; with a clock jump at midnight,
  // the first second that exists.
  int64_t LocalMidnight(int64_t year, int month, int day) const;

  friend bool operator==(const Zone& a, const Zone& b) { return a.name_ == b.name_; }

 private:
  std::string name_ = "UTC";
  const date::time_zone* tz_ = nullptr;  // nullptr: UTC
};

// The local wall-clock time of `t` in `zone`.
struct LocalTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime ToLocal(const platform::Time& t, const Zone& zone);

// The zones the settings form offers (others may be typed by name).
std::span<const std::string_view> CommonZones();

}  // namespace vek::ingest::console
