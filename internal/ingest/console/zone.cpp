/*
 * Converts between Unix seconds and a zone's wall clock, in both directions. Find yields a Zone
 * that points at the database's entry, or the default Zone, whose null pointer the calculations
 * here take as offset zero. OffsetAt is the base: OffsetText and ToLocal build on it, and Label on
 * OffsetText. LocalMidnight goes from local time to UTC, so it also has to settle local times that
 * occur twice or not at all.
 */
#include "internal/ingest/console/zone.h"

#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest::console {

namespace {

date::sys_seconds Seconds(int64_t unix_seconds) {
  return date::sys_seconds{std::chrono::seconds{unix_seconds}};
}

}  // namespace

std::optional<Zone> Zone::Find(std::string_view name) {
  if (name == "UTC") return Zone();
  // Only names of the database's shape: no paths that leave it, nothing empty.
  if (name.empty() || name.size() > 64 || name.front() == '/' ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  Zone z;
  try {
    // locate_zone throws for a name the database lacks; to the caller that is the same empty
    // result as a badly shaped name.
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  z.name_ = std::string(name);
  return z;
}

int64_t Zone::OffsetAt(int64_t unix_seconds) const {
  if (tz_ == nullptr) return 0;
  return tz_->get_info(Seconds(unix_seconds)).offset.count();
}

std::string Zone::OffsetText(const platform::Time& t) const {
  const int64_t offset = OffsetAt(t.unix_seconds);
  // A named zone can land here too: London in winter is labelled "Europe/London (UTC)".
  if (offset == 0) return "UTC";
  // The sign is written once, so the division works on the magnitude: 19800 gives 5 hours and 1800
  // seconds over, hence "UTC+5:30".
  const int64_t abs = offset < 0 ? -offset : offset;
  std::string out = offset < 0 ? "UTC−" : "UTC+";
  out += std::to_string(abs / 3600);
  if (abs % 3600 != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%02d", static_cast<int>(abs % 3600 / 60));
    out += buf;
  }
  return out;
}

std::string Zone::Label(const platform::Time& t) const {
  if (tz_ == nullptr) return name_;  // "UTC", not "UTC (UTC)"
  return name_ + " (" + OffsetText(t) + ")";
}

int64_t Zone::LocalMidnight(int64_t year, int month, int day) const {
  const auto days = date::local_days{date::year{static_cast<int>(year)} /
                                     date::month{static_cast<unsigned>(month)} /
                                     date::day{static_cast<unsigned>(day)}};
  // The date's midnight counted as if it were UTC; subtracting the offset makes it a real instant.
  // For Moscow, 10800 seconds less is 21:00 UTC the day before.
  const int64_t local =
      std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  if (tz_ == nullptr) return local;
  const auto info = tz_->get_info(date::local_seconds{std::chrono::seconds{local}});
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // the earlier of the two
      return local - info.first.offset.count();
    case date::local_info::nonexistent:  // midnight skipped: the day starts at the jump
      return info.second.begin.time_since_epoch().count();
  }
  return local - info.first.offset.count();
}

LocalTime ToLocal(const platform::Time& t, const Zone& zone) {
  // The instant is shifted by the offset and then split as if it were UTC, which yields the local
  // fields.
  const auto c =
      platform::text::ToCivil(platform::Time{t.unix_seconds + zone.OffsetAt(t.unix_seconds), 0});
  return {static_cast<int64_t>(c.year), c.month, c.day, c.hour, c.minute, c.second};
}

std::span<const std::string_view> CommonZones() {
  static constexpr std::string_view kZones[] = {
      "Europe/Kaliningrad",
      "Europe/Moscow",
      "Europe/Samara",
      "Asia/Yekaterinburg",
      "Asia/Omsk",
      "Asia/Novosibirsk",
      "Asia/Krasnoyarsk",
      "Asia/Irkutsk",
      "Asia/Yakutsk",
      "Asia/Vladivostok",
      "Asia/Magadan",
      "Asia/Kamchatka",
      "Europe/Minsk",
      "Europe/Kyiv",
      "Asia/Almaty",
      "Asia/Tashkent",
      "Europe/Berlin",
      "Europe/London",
      "UTC",
  };
  return kZones;
}

}  // namespace vek::ingest::console
