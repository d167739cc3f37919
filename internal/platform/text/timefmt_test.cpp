/*
 * Checks that durations and UTC timestamps turn into the expected text and back. The duration
 * tables count in nanoseconds and use both ends of int64_t in each direction, so formatting and
 * parsing have to agree there to the last digit. The zone test compares its parsed times through
 * FormatRFC3339Nano, so a formatter failure can show up there too.
 */
#include "internal/platform/text/timefmt.h"

#include <gtest/gtest.h>

namespace vek::platform::text {
namespace {

// Zero units below the hours stay, as in 1h0m0s, while zeros ending a fraction go: 3725250000000
// ns is 3600 s + 120 s + 5.25 s, hence 1h2m5.25s.
TEST(FormatDuration, ShortForms) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {250000000, "250ms"},
      {12345678, "12.345678ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {10000000000, "10s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3725250000000, "1h2m5.25s"},
      {-2000000000, "-2s"},
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
}

TEST(ParseDuration, AcceptsTheDocumentedForms) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"20s", 20000000000},
      {"1m30s", 90000000000},
      {"1.5s", 1500000000},
      {"500ms", 500000000},
      {"0", 0},
      {"-5s", -5000000000},
      {"+1h", 3600000000000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"2ns", 2},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"1h2m3.5s", 3723500000000},
      // The extremes, as FormatDuration writes them.
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Ends the test on an empty result, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsMalformedText) {
  // 9223372036854775808 is INT64_MAX + 1 and fails, yet with a minus sign it is INT64_MIN and
  // parses above. A bare 10 lacks a unit, though a bare 0 is accepted.
  for (const char* in :
       {"", "s", "10", "1x", "-", ".s", "1..5s", "abc", "1s2", "5 s", "9999999999999999999h",
        "9223372036854775808ns", "2562047h47m16.854775808s", "-9223372036854775809ns"}) {
    EXPECT_FALSE(ParseDuration(in).has_value()) << in;
  }
}

TEST(RFC3339, FormatsTrimmedFractionsInUTC) {
  Time t;
  t.unix_seconds = 1762153509;  // 2025-11-03T07:05:09Z
  // Written with nine digits this is 041200000: the leading zero carries value and stays, the five
  // trailing ones go.
  t.nanos = 41200000;
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-11-03T07:05:09.0412Z");
  EXPECT_EQ(FormatRFC3339(t), "2025-11-03T07:05:09Z");
  t.nanos = 0;
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-11-03T07:05:09Z");
  t.nanos = 1;
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-11-03T07:05:09.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatCompactDate(t), "20251103");
  EXPECT_EQ(FormatCompactDateTime(t), "20251103-070509");
  // Before the epoch.
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(-1)), "1969-12-31T23:59:59Z");
}

TEST(RFC3339, ParsesZonesAndFractions) {
  // 10:05:09.5 at +03:00 is 07:05:09.5 in UTC.
  auto t = ParseRFC3339("2025-11-03T10:05:09.5+03:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2025-11-03T07:05:09.5Z");
  // This day exists in the leap year 2024; the same day of 2023 is among the rejects below.
  auto z = ParseRFC3339("2024-02-29T23:59:59Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*z), "2024-02-29T23:59:59Z");
  for (const char* bad :
       {"", "2025-11-03", "2025-11-03T07:05:09", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-11-03 07:05:09Z", "2025-11-03T07:05:09.Z", "2025-11-03T07:05:09Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vek::platform::text
