// libFuzzer harness for the text forms of durations and times. The first byte picks the mode:
//  0: the rest is duration text; what parses formats to text that parses to the same duration.
//  1: the rest is RFC 3339 text; what parses formats (with and without the fraction) to text
//     that parses to the same time, when its year has four digits.
//  2: the next 8 bytes are any duration; its text parses back to it.
//  3: the next 12 bytes are any time in the years 0000-9999; its text parses back to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/text/timefmt.h"

namespace {

using vek::platform::Duration;
using vek::platform::Time;
namespace text = vek::platform::text;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckDuration(Duration d) {
  const std::string s = text::FormatDuration(d);
  Check(!s.empty());
  const auto back = text::ParseDuration(s);
  Check(back.has_value() && *back == d);
}

bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckTime(const Time& t) {
  Check(t.nanos >= 0 && t.nanos < 1000000000);
  const text::CivilTime c = text::ToCivil(t);
  Check(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour >= 0 && c.hour < 24 &&
        c.minute >= 0 && c.minute < 60 && c.second >= 0 && c.second < 60);
  if (c.year < 0 || c.year > 9999) return;

  const auto nano = text::ParseRFC3339(text::FormatRFC3339Nano(t));
  Check(nano.has_value() && *nano == t);
  Time whole = t;
  whole.nanos = 0;
  const auto secs = text::ParseRFC3339(text::FormatRFC3339(t));
  Check(secs.has_value() && *secs == whole);

  const std::string date = text::FormatCompactDate(t);
  const std::string date_time = text::FormatCompactDateTime(t);
  Check(date.size() == 8 && AllDigits(date));
  Check(date_time.size() == 15 && date_time.compare(0, 8, date) == 0 && date_time[8] == '-' &&
        AllDigits(date_time.substr(9)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto d = text::ParseDuration(rest);
      if (!d) {
        Check(!d.error().Message().empty());
        return 0;
      }
      CheckDuration(*d);
      return 0;
    }
    case 1: {
      const auto t = text::ParseRFC3339(rest);
      if (!t) {
        Check(!t.error().Message().empty());
        return 0;
      }
      CheckTime(*t);
      return 0;
    }
    case 2: {
      CheckDuration(Duration(in.ConsumeIntegral<int64_t>()));
      return 0;
    }
    default: {
      Time t;
      t.unix_seconds = in.ConsumeIntegralInRange<int64_t>(kFirstSecond, kLastSecond);
      t.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
      CheckTime(t);
      return 0;
    }
  }
}
