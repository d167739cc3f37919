// The forms of the console's columns that both stores write and read alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/console/console_store.h"

namespace vek::ingest::console {

// The whole hours since 1970-01-01 UTC of a time in microseconds, rounded down.
int64_t HourOf(int64_t micros);

// Findings as one column, "id:severity" separated by spaces, for the rows of a listing.
std::string JoinFindings(const std::vector<FindingMark>& findings);
std::vector<FindingMark> SplitFindings(std::string_view text);

// A substring search's LIKE pattern: LIKE's own characters in the needle taken literally
// ('\' is the escape).
std::string LikePattern(std::string_view needle);

}  // namespace vek::ingest::console
