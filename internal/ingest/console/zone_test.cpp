/*
 * Checks zone conversion against fixed instants and dates, through Zone itself and through
 * ShowTime and ParseDate, which rely on it. The tables write instants as UTC text, so each
 * expected value can be checked by hand. The results depend on the zone database of the machine
 * that runs the tests.
 */
#include "internal/ingest/console/zone.h"

#include <gtest/gtest.h>

#include "internal/ingest/console/page_frame.h"
#include "internal/platform/text/timefmt.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

// The text must be valid, since the result is dereferenced without a check.
Time T(const char* rfc3339) { return *platform::text::ParseRFC3339(rfc3339); }

// ASSERT_TRUE needs a void function, so a missing zone is recorded with EXPECT_TRUE and UTC stands
// in, letting the remaining cases run.
Zone Z(const char* name) {
  auto z = Zone::Find(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(Zone());
}

// Times shown in zones with daylight saving (Berlin, New York), without (Moscow) and of half
// hours (Kolkata), on both sides of their clock changes.
TEST(ZoneTest, ShowsTimesAndOffsetsAsTheZonesClockReadsThem) {
  struct Case {
    const char* zone;
    const char* at;
    const char* shown;
    const char* offset;
  };
  const Case cases[] = {
      {"UTC", "2026-07-01T11:00:00Z", "2026-07-01 11:00:00", "UTC"},
      {"Europe/Moscow", "2026-01-15T11:00:00Z", "2026-01-15 14:00:00", "UTC+3"},
      {"Europe/Moscow", "2026-07-15T21:30:05Z", "2026-07-16 00:30:05", "UTC+3"},
      {"Europe/Berlin", "2026-01-15T11:00:00Z", "2026-01-15 12:00:00", "UTC+1"},
      {"Europe/Berlin", "2026-07-15T11:00:00Z", "2026-07-15 13:00:00", "UTC+2"},
      // 2026-03-29 01:00 UTC: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin", "2026-03-29T00:59:59Z", "2026-03-29 01:59:59", "UTC+1"},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-29 03:00:00", "UTC+2"},
      // 2026-10-25 01:00 UTC: 03:00 CEST becomes 02:00 CET.
      {"Europe/Berlin", "2026-10-25T00:59:59Z", "2026-10-25 02:59:59", "UTC+2"},
      {"Europe/Berlin", "2026-10-25T01:00:00Z", "2026-10-25 02:00:00", "UTC+1"},
      {"America/New_York", "2026-07-15T11:00:00Z", "2026-07-15 07:00:00", "UTC−4"},
      {"Asia/Kolkata", "2026-07-15T11:00:00Z", "2026-07-15 16:30:00", "UTC+5:30"},
  };
  for (const Case& c : cases) {
    const Zone z = Z(c.zone);
    EXPECT_EQ(ShowTime(T(c.at), z), c.shown) << c.zone << " " << c.at;
    EXPECT_EQ(z.OffsetText(T(c.at)), c.offset) << c.zone << " " << c.at;
  }
  EXPECT_EQ(Z("Europe/Moscow").Label(T("2026-01-15T11:00:00Z")), "Europe/Moscow (UTC+3)");
  EXPECT_EQ(Zone().Label(T("2026-01-15T11:00:00Z")), "UTC");
  // A zero Time shows as a dash, not as 1970 shifted by three hours.
  EXPECT_EQ(ShowTime(Time{}, Z("Europe/Moscow")), "—");
}

// A date typed in the search is the viewer's local day, whatever its length.
TEST(ZoneTest, ADateIsTheFirstMomentOfTheLocalDay) {
  struct Case {
    const char* zone;
    const char* date;
    const char* starts;
  };
  // Berlin's clock changes at 01:00 UTC on 29 March, after that day's midnight. The 29th therefore
  // still starts at offset +1 (23:00 UTC) and the 30th at +2 (22:00 UTC), 23 hours apart.
  const Case cases[] = {
      {"UTC", "2026-03-29", "2026-03-29T00:00:00Z"},
      {"Europe/Moscow", "2026-03-29", "2026-03-28T21:00:00Z"},
      {"Europe/Berlin", "2026-03-29", "2026-03-28T23:00:00Z"},  // the 23-hour day
      {"Europe/Berlin", "2026-03-30", "2026-03-29T22:00:00Z"},
      {"Europe/Berlin", "2026-10-26", "2026-10-25T23:00:00Z"},
      // Midnight skipped: 2026-03-08 in Havana starts at 01:00 CDT.
      {"America/Havana", "2026-03-08", "2026-03-08T05:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseDate(c.date, Z(c.zone));
    ASSERT_TRUE(t) << c.zone << " " << c.date;
    EXPECT_EQ(*t, T(c.starts)) << c.zone << " " << c.date;
  }
  // An impossible day is refused, not rolled over into March.
  EXPECT_FALSE(ParseDate("2026-02-30", Z("Europe/Moscow")));
}

TEST(ZoneTest, OnlyNamesOfTheZoneDatabaseAreZones) {
  // The empty, "../" and leading-slash names stop at Find's own shape check. The others pass it
  // and fail in the database lookup, which takes neither a trailing space nor another case.
  for (const char* name : {"", "Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC",
                           "Europe/Moscow ", "europe/moscow"}) {
    EXPECT_FALSE(Zone::Find(name)) << name;
  }
  for (std::string_view name : CommonZones()) EXPECT_TRUE(Zone::Find(name)) << name;
  // Equality compares names only, so the default zone and the one found as "UTC" must carry the
  // same name.
  EXPECT_EQ(Zone(), Z("UTC"));
}

}  // namespace
}  // namespace vek::ingest::console
