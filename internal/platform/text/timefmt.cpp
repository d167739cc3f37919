/*
 * Turns times and durations into text and back with its own calendar arithmetic. ToCivil splits
 * Unix seconds into a day number and a second of the day, and CivilFromDays makes the date that
 * the formatters print; ParseRFC3339 checks the fields and returns through DaysFromCivil.
 * Durations are handled as an unsigned count of nanoseconds with the sign held apart, so the most
 * negative one survives both ways. The parsers answer malformed text with an Error, not a partial
 * value.
 */
#include "internal/platform/text/timefmt.h"

#include <fmt/format.h>

#include <cstdint>

#include "internal/platform/text/utf8.h"

namespace vek::platform::text {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 rounds negative years down: year -1 falls
  // in era -1 as its year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The 153 formula gives the days before a month counted from March: April is month 1, (153 + 2)
  // / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so the latter comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out so that 365 divides evenly into years. The last term holds the era's
  // final day, 146096, in year 399; without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 counted from March are January and February, for which the next line also
  // moves the year on by one.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds down where plain division rounds towards zero. For -1 second ToCivil gets day -1 and
// second 86399, which is 1969-12-31T23:59:59, instead of a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatBase(const CivilTime& c) {
  // The width is only a minimum: a year above 9999 prints more digits, and ParseRFC3339 refuses
  // the result.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

CivilTime ToCivil(const Time& t) {
  CivilTime c{};
  const int64_t days = FloorDiv(t.unix_seconds, 86400);
  const int64_t secs = t.unix_seconds - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

std::string FormatRFC3339(const Time& t) { return FormatBase(ToCivil(t)) + "Z"; }

std::string FormatRFC3339Nano(const Time& t) {
  const CivilTime c = ToCivil(t);
  std::string out = FormatBase(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 41200000 becomes "041200000" and then
    // "0412".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatCompactDate(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::string FormatCompactDateTime(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::expected<Time, Error> ParseRFC3339(std::string_view s) {
  auto fail = [&] {
    return std::unexpected(Error("cannot parse " + Quote(s) + " as RFC 3339 time"));
  };
  size_t pos = 0;
  // Reads exactly n digits, with no sign or space allowed, and moves pos only on success.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto expect = [&](char ch) {
    if (pos >= s.size() || s[pos] != ch) return false;
    ++pos;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail();
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes the table, which gives February 29 days; the leap
  // test then refuses the 29th in other years. Second 60 is refused too.
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t n = 0;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded. The first digit counts 100000000
      // ns, so ".5" gives 500000000.
      if (n < 9) {
        nanos += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++n;
      ++pos;
    }
    if (n == 0) return fail();
  }
  int64_t offset = 0;
  if (expect('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return fail();
    // The sign is kept apart so that "-00:30" stays negative. The offset is subtracted below:
    // 12:00+03:00 is 09:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return fail();
  Time t;
  t.unix_seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  return t;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
void AppendFrac(std::string& out, uint64_t v, int prec, uint64_t& rest) {
  std::string frac;
  bool printed = false;
  // Takes digits from the low end, skipping zeros until the first other digit. 1500 with prec 3
  // appends ".5" and leaves the whole part, 1, in rest for the caller.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (printed) {
    out += '.';
    out += frac;
  }
  rest = v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned because the magnitude of INT64_MIN does not fit in int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below a second one unit is chosen so that the whole part is at least 1: 1500 ns is "1.5µs",
  // not "0.0015ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole = 0;
    std::string frac;
    AppendFrac(frac, u, prec, whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t secs = 0;
    std::string frac;
    AppendFrac(frac, u, 9, secs);
    std::string tail = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    // Built from the right. Once a larger unit appears the smaller ones stay even when zero, so
    // 3600 seconds give "1h0m0s".
    if (mins > 0) {
      tail = std::to_string(mins % 60) + "m" + tail;
      const uint64_t hours = mins / 60;
      if (hours > 0) tail = std::to_string(hours) + "h" + tail;
    }
    out = tail;
  }
  return neg ? "-" + out : out;
}

std::expected<Duration, Error> ParseDuration(std::string_view orig) {
  auto invalid = [&] {
    return std::unexpected(
        Error("time: invalid duration " + std::string("\"") + std::string(orig) + "\""));
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass too; any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // A negative duration reaches one further: the most negative one, which FormatDuration writes
  // as "-2562047h47m16.854775808s", parses back.
  const uint64_t kMax = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // Tested before multiplying. After an overflow v may wrap, but the loop still runs to the
      // last digit and the value is then refused.
      if (v > (kMax - digit) / 10) overflow = true;
      v = v * 10 + digit;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool frac_overflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits that no longer fit are skipped, not refused, at the cost of precision only. scale
        // grows with each digit kept, so f / scale stays the fraction.
        if (!frac_overflow) {
          if (f > (UINT64_MAX >> 1) / 10) {
            frac_overflow = true;
          } else {
            const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
            if (y > (UINT64_MAX >> 1)) {
              frac_overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return std::unexpected(Error("time: missing unit in duration \"" + std::string(orig) + "\""));
    }
    // The unit ends at the next digit or point, so "1h30m" yields "h" and leaves "30m" for the
    // next round.
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60ULL * 1000000000;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return std::unexpected(Error("time: unknown unit \"" + std::string(u) + "\" in duration \"" +
                                   std::string(orig) + "\""));
    }
    // Dividing the limit avoids an overflow in the product itself.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. The cast
      // cuts off any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negated while unsigned, so a total of 2^63 becomes the most negative duration.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vek::platform::text
