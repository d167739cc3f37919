// The forms of the console's columns that both stores write and read alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/ingest/console/console_store.h"

namespace vek::ingest::console {

// The whole hours since 1970-01-01 UTC of a time in microseconds, rounded down.
int64_t HourOf(int64_t micros);

// Findings as one column, "id:severity" separated by spaces, for the rows of a listing.
std::string JoinFindings(const std::vector<FindingMark>& findings);
std::vector<FindingMark> SplitFindings(std::string_view text);
// The first (most severe) finding of such a column, if any.
std::optional<FindingMark> WorstOf(std::string_view text);

// A substring search's LIKE pattern: LIKE's own characters in the needle taken literally
// ('\' is the escape).
std::string LikePattern(std::string_view needle);

// The columns of an index row, of console_reports as r, in ReadEntry's order.
inline constexpr char kEntryColumns[] =
    "r.report_id, r.diagnostic_id, r.code_key, r.received_at, r.computer, r.user_name, "
    "r.platform, r.readable, r.findings";

// The columns of an incident, in the order both stores read them.
inline constexpr char kIncidentColumns[] =
    "id, finding, severity, started_at, last_at, computers, reports, closed_at";

// A finding's reports and distinct computers in [p2, p3), its first time there, and its
// reports in [p4, p2), with p1 the finding: ranges of its primary key. Each parameter is
// written as `placeholder` and its number ("?1" or "$1").
std::string ActivitySQL(char placeholder);

// A limit as a bigint parameter: a size_t beyond any page is cut down to 2^30.
int64_t Limit(size_t n);

// A search's statement, the same for both stores: fixed fragments and parameters only, so
// nothing the user typed becomes SQL text. The parameters are numbered as the conditions that
// use them are added, each written as `placeholder` and its number ("?1" or "$1"); `int_cast`
// follows the two of the keyset comparison ("::bigint" where the server must be told their
// type). One page's rows and one more, which tells that there are more.
struct SearchStatement {
  std::string sql;
  std::vector<std::variant<std::string, int64_t>> params;
};
SearchStatement SearchSQL(const SearchQuery& q, char placeholder, std::string_view int_cast);
// The count of the query's matches (its cursor aside), no further than cap + 1 rows.
SearchStatement CountSQL(const SearchQuery& q, char placeholder, int64_t cap);
// Each finding's reports in a period: the bounds that are there, as parameters.
SearchStatement FindingCountsSQL(const std::optional<platform::Time>& from,
                                 const std::optional<platform::Time>& to, char placeholder);

// The statement of CodeCandidates: report_id, code_hex and received_at of the rows that hold a
// probe, one SELECT per piece, each on its piece's index (whose expression it repeats word for
// word, as SQLite matches them). A row holding probes of two pieces comes twice. Empty SQL for
// no probes.
SearchStatement CandidatesSQL(std::span<const CodeProbe> probes, int64_t since_micros,
                              char placeholder);

}  // namespace vek::ingest::console
