// The overview's chart: reports received per hour, stacked by their worst severity, as SVG
// drawn here (no script, nothing fetched).
#pragma once

#include <cstdint>
#include <span>

#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/zone.h"

namespace vek::ingest::console {

// `hours` bars from `first_hour` (whole hours since 1970 UTC); counts outside are ignored.
// Hours and days are named as the zone's clock reads them.
void WriteHourlyChart(HtmlWriter& w, std::span<const HourCount> counts, int64_t first_hour,
                      int hours, const Zone& zone);

// One finding's small chart: its reports per hour (`counts[i]` for first_hour + i), on a scale
// of its own, with each incident of it named at its hour.
void WriteFindingRow(HtmlWriter& w, std::string_view finding, int severity,
                     std::span<const int64_t> counts, int64_t first_hour,
                     std::span<const Incident> incidents, const Zone& zone);

// "2026-12-18 14:00" of the hour (whole hours since 1970 UTC) in the zone.
std::string HourText(int64_t hour, const Zone& zone);

// The top of the chart's scale: the smallest 1, 2 or 5 times a power of ten not below n.
int64_t ScaleTop(int64_t n);

}  // namespace vek::ingest::console
