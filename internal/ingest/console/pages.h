// The console's pages, each a model and a view of it: a plain function gathers what a page
// shows (from the report store and the console's store) and a renderer writes the page from
// that alone. Console (site.h) routes a request to a page, builds its model, renders it, and
// makes the writes a page causes (the audit record, an index row written back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/app/findings/findings.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest::console {

// ---- sign-in (page_signin.cpp) ----

struct SignInView {
  std::string_view message;  // empty: none
  bool error = false;        // the message tells of a failure (else a note)
  std::string_view name;     // the account name typed before
  std::string_view csrf;     // the form's CSRF token
  std::string_view next;     // the console page to return to after sign-in; empty: none
};

std::string RenderSignInPage(const SignInView& view);

// ---- search (page_search.cpp) ----

// What a search was asked for, as typed, to fill the form again and to carry to the next page.
struct Criteria {
  std::string code, computer, user, from, to, finding, hours;
  bool HasText() const { return !code.empty() || !computer.empty() || !user.empty(); }
};

// Every criterion of a posted search form (or of a saved search's encoding).
Criteria CriteriaOf(const Form& f);
// The criteria that are there, form-encoded: what a saved search keeps.
std::string EncodeCriteria(const Criteria& c);
// The longest computer or user term, in characters: a LIKE pattern must stay far below its
// limit, and no name is near as long.
inline constexpr size_t kTermLimit = 128;
// A search's count of matches stops here ("больше 1000").
inline constexpr int64_t kCountCap = 1000;
// The criteria turned into a query; the reason when one is malformed.
// Dates are days of `zone`.
std::string BuildQuery(const Criteria& c, const platform::Time& now, SearchQuery* q,
                       const Zone& zone = Zone());

struct SearchView {
  Criteria criteria;
  std::map<int64_t, std::string> tickets;  // the rows' ticket references
  SearchQuery query;                       // the query run (as far as it was made, with a problem)
  std::string problem;  // what is wrong in the criteria or cursor; nothing was searched then
  SearchPage page;      // the rows found
  bool first_page = true;
  // How the code was taken when not as a whole code: its hex digits with another date, or the
  // date alone. Empty otherwise.
  std::string code_note;
  // A code was asked and found nothing: the reports of the last kNearCodeDays whose codes are
  // near it, nearest first, then newest first.
  std::vector<IndexEntry> suggestions;
  bool code_missed = false;
  std::string saved;  // the saved search's id; empty: the criteria came in the URL (no text)
  int64_t total = 0;  // the matches, counted up to kCountCap + 1
  // Each finding's reports in the search's period (the last kChartHours hours when it has
  // none), for the finding filter.
  std::vector<FindingCount> finding_counts;
  bool period_chosen = false;  // the counts are for the search's own period
};

// Each finding's reports over the last kChartHours hours (from the start of an hour), the
// finding filter's counts when a search has no period: kept a minute, so that paging through
// results does not count the whole week's findings again each time.
class WeekFindingCounts {
 public:
  std::expected<std::vector<FindingCount>, platform::Error> Get(ConsoleStore& store,
                                                                const platform::Time& now);

 private:
  std::mutex mu_;
  int64_t since_ = -1;  // micros: the counts' start; -1 none yet
  platform::Time counted_at_;
  std::vector<FindingCount> counts_;
};

// A search page from its criteria and cursor ("micros.id", or empty for the first page), with
// the count of its matches and each finding's count. A malformed criterion is the view's
// problem; an error is a failed search.
std::expected<SearchView, platform::Error> BuildSearchView(ConsoleStore& store, size_t page_size,
                                                           const platform::Time& now, Criteria c,
                                                           std::string_view before,
                                                           WeekFindingCounts& week,
                                                           const Zone& zone = Zone());
// The search form, then the problem or the count, the active filters (each removable), the
// results and the link to the next page.
std::string RenderSearchPage(const SearchView& view, const Frame& frame);

// ---- notes on a report (page_notes.cpp) ----

// The longest ticket reference and note, in characters.
inline constexpr size_t kTicketMax = 64;
inline constexpr size_t kNoteMax = 500;
// The newest notes a report page shows.
inline constexpr size_t kNotesShown = 50;

struct NoteInput {
  std::string ticket;
  std::string text;
};

// The note form's fields, trimmed.
NoteInput NoteInputOf(const Form& f);
// Why a note cannot be kept (a sentence for the page), or empty when it can: something must be
// written, within the lengths, a ticket on one line of printable characters and a note with no
// control characters but line breaks and tabs.
std::string CheckNote(const NoteInput& in);

// ---- a report (page_report.cpp) ----

// How a computer's findings differ from its previous report's, each in the order of the
// report that has it.
struct FindingChanges {
  std::vector<FindingMark> added;  // in this report, not in the previous one
  std::vector<FindingMark> gone;   // in the previous one, not in this one
  std::vector<FindingMark> kept;   // in both (as this report has it)
};

FindingChanges CompareFindings(const std::vector<FindingMark>& previous,
                               const std::vector<FindingMark>& current);

inline constexpr size_t kOtherReports = 20;

struct ReportView {
  StoredReport stored;
  std::optional<diagnostics::Report> report;  // nothing: the body does not read as a report
  std::string unreadable;                     // why, when it does not
  IndexEntry entry;                           // its row of the search index
  bool entry_derived = false;  // the row was not in the index: made from the body here
  std::vector<findings::Finding> findings;
  std::optional<IndexEntry> previous;  // the computer's report before this one
  FindingChanges changes;              // since `previous`
  std::vector<IndexEntry> others;      // the computer's other reports, newest first
  size_t checks_page = 1;              // the page of the checks shown (from 1)
  size_t commands_page = 1;            // the page of the commands shown (from 1)
  std::map<int64_t, std::string> others_tickets;
  std::vector<Note> notes;  // newest first
  // The note form as typed, and why it was not taken, when a posted note was refused.
  NoteInput typed;
  std::string note_problem;
};

// The report with this id and what the console knows around it; nothing when there is no such
// report, an error when it cannot be read. Reads alone: a derived index row is for the caller
// to write back.
std::expected<std::optional<ReportView>, platform::Error> BuildReportView(Store& reports,
                                                                          ConsoleStore& store,
                                                                          int64_t id);
std::string RenderReportPage(const ReportView& view, const Frame& frame);
// The name a download of the report is offered under ("VEK-....json").
std::string DownloadName(const StoredReport& r, const char* ext);

// ---- a computer (page_computer.cpp) ----

// The reports of a computer its page reads at most: the strip and the lists of the compare
// form.
inline constexpr size_t kComputerReports = 200;
// Its newest reports listed in a table below the comparison.
inline constexpr size_t kComputerTableRows = 20;

// The page of a report's computer ("/support/reports/{id}/computer"): the name stays out of
// the URL.
std::string ComputerPath(int64_t report_id);

// How the network interfaces' addresses differ between two reports, each "interface: address"
// in the order of the report that has it.
struct AddressChanges {
  std::vector<std::string> added;  // in the newer report only
  std::vector<std::string> gone;   // in the older report only
};

AddressChanges CompareAddresses(const diagnostics::Report& older, const diagnostics::Report& newer);

struct ComputerView {
  IndexEntry anchor;                // the report the page was opened by
  std::vector<IndexEntry> reports;  // newest first, at most kComputerReports
  bool more = false;                // the computer has older reports than these
  // The two reports compared (the older one first), when the computer has two.
  std::optional<IndexEntry> older, newer;
  FindingChanges changes;
  std::string problem;                     // why the chosen pair was not compared
  std::map<int64_t, std::string> tickets;  // of the table's rows
  // The compared reports' addresses, when both bodies were read.
  std::optional<AddressChanges> addresses;
};

// The newest kComputerTableRows of the view's reports.
std::vector<IndexEntry> TableRows(const ComputerView& v);

// The computer of `anchor` (an index row) with its reports; `query` is the page's query
// ("a=ID&b=ID" chooses the pair to compare, the newest two by default).
std::expected<ComputerView, platform::Error> BuildComputerView(ConsoleStore& store,
                                                               IndexEntry anchor,
                                                               std::string_view query);
std::string RenderComputerPage(const ComputerView& view, const Frame& frame);

// ---- the overview (page_overview.cpp) ----

// One finding over the chart's week.
struct FindingSeries {
  std::string finding;
  int severity = 2;                 // as it ranks: 0 for a finding with an incident in the week
  int64_t reports = 0;              // over the table's window
  std::vector<int64_t> hours;       // reports per hour of the chart
  std::vector<Incident> incidents;  // its incidents that touch the chart's week
};

// The findings table's periods: 24 hours and 7 days.
inline constexpr int kWindows[] = {24, kChartHours};

struct OverviewView {
  int64_t first_hour = 0;  // the chart's first hour (whole hours since 1970-01-01 UTC)
  std::vector<HourCount> hours;
  int window = 24;  // the findings table's period in hours (one of kWindows)
  // The findings of the week, ranked: problems first (an incident makes one), then by their
  // reports in the window; those without reports in the window last.
  std::vector<FindingSeries> findings;
  std::vector<Incident> incidents;  // open, or closed within the week, newest first
};

// The overview at `now`, its findings table over the last `window` hours.
std::expected<OverviewView, platform::Error> BuildOverviewView(ConsoleStore& store,
                                                               const platform::Time& now,
                                                               int window = 24);
// Problems first, then by reports, then by name.
void RankFindings(std::vector<FindingSeries>& findings);
std::string RenderOverviewPage(const OverviewView& view, const Frame& frame);

// ---- an account's history (page_history.cpp) ----

inline constexpr size_t kHistoryLength = 200;
// A view of a report is recorded once in this time per account: reloading the page or coming
// back to it within it adds no entry. Downloads and notes are always recorded.
inline constexpr platform::Duration kViewQuiet = 10 * platform::kMinute;

struct HistoryView {
  std::vector<AuditEntry> entries;  // newest first
  std::string message{};            // about the settings form, empty: none
  bool error = false;
  Zone default_zone{};         // the console's
  std::string account_zone{};  // the account's choice, empty for the default
};

std::expected<HistoryView, platform::Error> BuildHistoryView(ConsoleStore& store,
                                                             std::string_view account);
std::string RenderHistoryPage(const HistoryView& view, const Frame& frame);

}  // namespace vek::ingest::console
