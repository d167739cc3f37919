/*
 * Draws reports per hour as inline SVG through an HtmlWriter: one stacked chart over the four
 * severities, and one small row per finding with its incidents marked. Both first find the highest
 * hour, round it up with ScaleTop, and then turn counts into whole pixels measured up from a base
 * line, since y grows downwards in SVG. Positions come from hour numbers counted in UTC; the zone
 * affects only the texts and where a day is marked. The two share the left margin and bar width,
 * so rows and chart covering the same hours line up.
 */
#include "internal/ingest/console/chart.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/ingest/console/wording.h"
#include "internal/platform/text/timefmt.h"

namespace vek::ingest::console {

namespace {

// A bar is drawn one pixel narrower than this, which leaves the gap between neighbours.
constexpr int kBar = 5;  // pixels per hour
constexpr int kDayLabelHours = 7;
// The left margin holds the scale's numbers and the bottom one the day labels. A chart of 24 hours
// is 44 + 24 * 5 + 8 = 172 wide and 10 + 180 + 26 = 216 high.
constexpr int kLeft = 44, kRight = 8, kTop = 10, kPlot = 180, kBottom = 26;

// Indexed by severity, 0 being the worst, as is kSeverityClass: the two arrays must keep the same
// order.
constexpr std::array<const char*, 4> kSeverityWords = {"с проблемами", "с предупреждениями",
                                                       "со сведениями", "без находок"};
constexpr std::array<const char*, 4> kSeverityClass = {"sev-0", "sev-1", "sev-2", "sev-3"};

std::string DayText(int64_t hour, const Zone& zone) {
  const LocalTime c = ToLocal(platform::Time{hour * 3600, 0}, zone);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d", c.day, c.month);
  return buf;
}

// Whether the hour starts a local day (in a zone of half hours, holds its midnight).
bool StartsDay(int64_t hour, const Zone& zone) {
  // The minute is not looked at: at UTC+5:30 the hour chosen is the one that begins at 00:30 local
  // time.
  return ToLocal(platform::Time{hour * 3600, 0}, zone).hour == 0;
}

}  // namespace

std::string HourText(int64_t hour, const Zone& zone) {
  const LocalTime c = ToLocal(platform::Time{hour * 3600, 0}, zone);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute);
  return buf;
}

// Walks 1, 2, 5, 10, 20, 50 and so on until a step reaches n: 37 gives 50, and 0 or 1 gives 1. The
// result is at least 1, so callers can divide by it.
int64_t ScaleTop(int64_t n) {
  int64_t base = 1;
  for (;;) {
    for (int64_t m : {1, 2, 5}) {
      if (base * m >= n) return base * m;
    }
    base *= 10;
  }
}

void WriteHourlyChart(HtmlWriter& w, std::span<const HourCount> counts, int64_t first_hour,
                      int hours, const Zone& zone) {
  // One slot per hour and severity. `hours` sizes the vector, so it must not be negative.
  std::vector<std::array<int64_t, 4>> bars(static_cast<size_t>(hours), {0, 0, 0, 0});
  for (const HourCount& c : counts) {
    const int64_t i = c.hour - first_hour;
    // Both indexes are checked while still 64 bits wide, so a far-off hour is dropped rather than
    // cut down to a wrong bar.
    if (i < 0 || i >= hours || c.worst < 0 || c.worst > 3) continue;
    // Added, not assigned: several counts for the same hour and severity make one segment.
    bars[static_cast<size_t>(i)][static_cast<size_t>(c.worst)] += c.reports;
  }
  int64_t highest = 0;
  for (const auto& b : bars) highest = std::max(highest, b[0] + b[1] + b[2] + b[3]);
  const int64_t top = ScaleTop(std::max<int64_t>(highest, 1));
  const int width = kLeft + hours * kBar + kRight, height = kTop + kPlot + kBottom;
  const std::string view = "0 0 " + std::to_string(width) + " " + std::to_string(height);
  const std::string label = "Отчёты по часам за " + std::to_string(hours / 24) +
                            " дн.: наибольшее за час " + std::to_string(highest);
  // An HTML parser turns the lower-case viewbox into SVG's viewBox; read as XML, the name would
  // not be recognised.
  w.Open("svg", {{"class", "chart"},
                 {"xmlns", "http://www.w3.org/2000/svg"},
                 {"viewbox", view},
                 {"role", "img"},
                 {"aria-label", label}});
  // The scale: zero, half and the top.
  for (int64_t v : {int64_t{0}, top / 2, top}) {
    if (v == top / 2 && top < 2) continue;
    // Zero lands on 190 and the top on 10. With a top of 5 the half is 2, in whole numbers, and
    // its line is drawn at 190 - 72 = 118, where 2 belongs.
    const int y = kTop + kPlot - static_cast<int>(v * kPlot / top);
    const std::string ys = std::to_string(y), x2 = std::to_string(width - kRight);
    // In SVG an element without its end tag would hold everything after it.
    w.Element(
        "line", "",
        {{"class", "grid"}, {"x1", std::to_string(kLeft)}, {"x2", x2}, {"y1", ys}, {"y2", ys}});
    w.Element(
        "text", std::to_string(v),
        {{"x", std::to_string(kLeft - 6)}, {"y", std::to_string(y + 4)}, {"text-anchor", "end"}});
  }
  for (int i = 0; i < hours; ++i) {
    const int64_t hour = first_hour + i;
    const std::string x = std::to_string(kLeft + i * kBar);
    if (StartsDay(hour, zone)) {
      w.Element("line", "",
                {{"class", "grid"},
                 {"x1", x},
                 {"x2", x},
                 {"y1", std::to_string(kTop)},
                 {"y2", std::to_string(kTop + kPlot + 4)}});
      // A day's label needs about seven hours' width: none so close to the right edge.
      if (i + kDayLabelHours <= hours) {
        w.Element("text", DayText(hour, zone),
                  {{"x", x}, {"y", std::to_string(kTop + kPlot + 18)}, {"text-anchor", "start"}});
      }
    }
    // Reports already stacked in this hour. Severity 0 is drawn first, so the worst sits at the
    // bottom.
    int64_t below = 0;
    for (size_t s = 0; s < 4; ++s) {
      const int64_t n = bars[static_cast<size_t>(i)][s];
      if (n == 0) continue;
      // Both edges come from running totals, so segments meet exactly and rounding does not add
      // up. With a top of 50, counts of 20 and 10 span 190 to 118 and 118 to 82.
      const int y0 = kTop + kPlot - static_cast<int>(below * kPlot / top);
      const int y1 = kTop + kPlot - static_cast<int>((below + n) * kPlot / top);
      below += n;
      // Opened rather than written as an Element because it holds a title, which browsers show as
      // a tooltip. A count too small for the scale still gets one pixel of height.
      w.Open("rect", {{"class", kSeverityClass[s]},
                      {"x", x},
                      {"y", std::to_string(y1)},
                      {"width", std::to_string(kBar - 1)},
                      {"height", std::to_string(std::max(1, y0 - y1))},
                      {"data-hour", std::to_string(hour)},
                      {"data-reports", std::to_string(n)}});
      w.Element("title", HourText(hour, zone) + ": " + std::to_string(n) + " " + kSeverityWords[s]);
      w.Close("rect");
    }
  }
  w.Close("svg");
}

void WriteFindingRow(HtmlWriter& w, std::string_view finding, int severity,
                     std::span<const int64_t> counts, int64_t first_hour,
                     std::span<const Incident> incidents, const Zone& zone) {
  // The 14 pixels above the bars are room for the incident labels.
  constexpr int kRowPlot = 36, kRowTop = 14, kRowBottom = 2;
  const int hours = static_cast<int>(counts.size());
  int64_t highest = 0;
  for (int64_t n : counts) highest = std::max(highest, n);
  // Only the highest count is printed, but bars are scaled to the rounded top: a highest of 7
  // gives a top of 10 and a bar of 7 * 36 / 10 = 25 pixels.
  const int64_t top = ScaleTop(std::max<int64_t>(highest, 1));
  const int width = kLeft + hours * kBar + kRight, height = kRowTop + kRowPlot + kRowBottom;
  const std::string base = std::to_string(kRowTop + kRowPlot);
  w.Open("svg",
         {{"class", "chart finding-row"},
          {"xmlns", "http://www.w3.org/2000/svg"},
          {"viewbox", "0 0 " + std::to_string(width) + " " + std::to_string(height)},
          {"role", "img"},
          {"data-finding", finding},
          {"aria-label", std::string(finding) + ": наибольшее за час " + std::to_string(highest)}});
  w.Element("text", std::to_string(highest),
            {{"x", std::to_string(kLeft - 6)},
             {"y", std::to_string(kRowTop + 8)},
             {"text-anchor", "end"}});
  w.Element("line", "",
            {{"class", "grid"},
             {"x1", std::to_string(kLeft)},
             {"x2", std::to_string(width - kRight)},
             {"y1", base},
             {"y2", base}});
  // A severity out of range takes the nearest class (-1 becomes sev-0, 9 becomes sev-3), where the
  // hourly chart drops such counts.
  const char* cls = kSeverityClass[static_cast<size_t>(std::clamp(severity, 0, 3))];
  for (int i = 0; i < hours; ++i) {
    const int64_t n = counts[static_cast<size_t>(i)];
    if (n == 0) continue;
    const int h = std::max(1, static_cast<int>(n * kRowPlot / top));
    w.Open("rect", {{"class", cls},
                    {"x", std::to_string(kLeft + i * kBar)},
                    {"y", std::to_string(kRowTop + kRowPlot - h)},
                    {"width", std::to_string(kBar - 1)},
                    {"height", std::to_string(h)},
                    {"data-hour", std::to_string(first_hour + i)},
                    {"data-reports", std::to_string(n)}});
    w.Element("title", HourText(first_hour + i, zone) + ": " + std::to_string(n) + " " +
                           std::string(Plural(n, "отчёт", "отчёта", "отчётов")));
    w.Close("rect");
  }
  // The spikes: each incident named at the hour it started.
  for (const Incident& inc : incidents) {
    const int64_t hour = inc.started_at.unix_seconds / 3600;
    const int64_t i = hour - first_hour;
    // Only the start counts: an incident that began before the first hour gets no label, even if
    // it lasted into the row.
    if (i < 0 || i >= hours) continue;
    const LocalTime at = ToLocal(inc.started_at, zone);
    char label[48];
    std::snprintf(label, sizeof label, "сбой %02d.%02d %02d:%02d", at.day, at.month, at.hour,
                  at.minute);
    // Labels in the right half end at their hour instead of starting there, so they do not run
    // past the right edge.
    const int x = kLeft + static_cast<int>(i) * kBar;
    w.Element("text", label,
              {{"class", "spike"},
               {"x", std::to_string(x)},
               {"y", "10"},
               {"text-anchor", x > width / 2 ? "end" : "start"},
               {"data-hour", std::to_string(hour)}});
  }
  w.Close("svg");
}

}  // namespace vek::ingest::console
