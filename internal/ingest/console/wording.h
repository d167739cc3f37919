// How the console words what a report holds for support staff: Russian plurals, durations,
// statuses, the workstation clock's gap, the findings' evidence as sentences, and report text
// cut to a bound (a page never lays out more of one field than that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/findings/findings.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest::console {

// The most characters a list or a page shows of one field of a report, before "…".
inline constexpr size_t kFieldBound = 200;

// Text cut to at most `limit` characters (code points, so a character is never split), with
// "…" after it when it was cut.
std::string Cut(std::string_view text, size_t limit = kFieldBound);
// Whether Cut() would cut the text.
bool Longer(std::string_view text, size_t limit = kFieldBound);

// The noun's form for a count: one ("1 проблема"), few ("2 проблемы") or many ("5 проблем").
std::string_view Plural(int64_t n, std::string_view one, std::string_view few,
                        std::string_view many);
// A count with its thousands apart and its noun, joined by no-break spaces: "40 000 проверок".
std::string Counted(int64_t n, std::string_view one, std::string_view few, std::string_view many);
// A number with its thousands apart: "75 000".
std::string Grouped(int64_t n);

// A duration as support reads it: "250 мкс", "88 мс", "1,2 с", "2 мин 5 с", "1 ч 3 мин".
std::string ShowDuration(platform::Duration d);

// A status of a check or a command: its Russian words, and the class that styles it
// ("status-ok", "status-timeout", ...; "status-unknown" for a value the agent does not send).
struct StatusLook {
  std::string_view word;
  std::string_view css;
};
StatusLook StatusOf(std::string_view value);

// How long a gap of seconds is, in its two largest units: "1 год 2 месяца", "3 ч 10 мин".
std::string ShowGap(int64_t seconds);
// The gap (in seconds) from which the workstation's clock is taken to be wrong.
inline constexpr int64_t kClockTolerance = 5 * 60;
// "Часы компьютера отстают на ..." / "спешат на ...", comparing when the workstation says it
// made the report with when the service received it; empty within kClockTolerance.
std::string ClockNote(const platform::Time& generated, const platform::Time& received);

// One item of a finding's evidence as a Russian sentence.
std::string Sentence(const findings::Item& item);

// The line a report page opens with: its worst finding and the count per severity
// ("Главное: ... · 2 проблемы, 1 предупреждение").
std::string Summary(const std::vector<findings::Finding>& found);

// A finding's title without its advice (the part before ": "), for badges in lists.
std::string_view ShortTitle(std::string_view title);

}  // namespace vek::ingest::console
