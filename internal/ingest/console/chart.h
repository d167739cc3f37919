// The overview's chart: reports received per hour, stacked by their worst severity, as SVG
// drawn here (no script, nothing fetched).
#pragma once

#include <cstdint>
#include <span>

#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/html.h"

namespace vek::ingest::console {

// `hours` bars from `first_hour` (whole hours since 1970 UTC); counts outside are ignored.
void WriteHourlyChart(HtmlWriter& w, std::span<const HourCount> counts, int64_t first_hour,
                      int hours);

// The top of the chart's scale: the smallest 1, 2 or 5 times a power of ten not below n.
int64_t ScaleTop(int64_t n);

}  // namespace vek::ingest::console
