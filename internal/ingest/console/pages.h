// The console's pages, each a model and a view of it: a plain function gathers what a page
// shows (from the report store and the console's store) and a renderer writes the page from
// that alone. Console (site.h) routes a request to a page, builds its model, renders it, and
// makes the writes a page causes (the audit record, an index row written back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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
};

std::string RenderSignInPage(const SignInView& view);

// ---- search (page_search.cpp) ----

// What a search was asked for, as typed, to fill the form again and to carry to the next page.
struct Criteria {
  std::string code, computer, user, from, to, finding, hours;
  bool HasText() const { return !code.empty() || !computer.empty() || !user.empty(); }
};

// Every criterion of a posted search form.
Criteria CriteriaOf(const Form& f);
// The criteria turned into a query; the reason when one is malformed.
// Dates are days of `zone`.
std::string BuildQuery(const Criteria& c, const platform::Time& now, SearchQuery* q,
                       const Zone& zone = Zone());

struct SearchView {
  Criteria criteria;
  SearchQuery query;    // the query run (as far as it was made, with a problem)
  std::string problem;  // what is wrong in the criteria or cursor; nothing was searched then
  SearchPage page;      // the rows found
  bool first_page = true;
};

// A search page from its criteria and cursor ("micros.id", or empty for the first page). A
// malformed criterion is the view's problem; an error is a failed search.
std::expected<SearchView, platform::Error> BuildSearchView(ConsoleStore& store, size_t page_size,
                                                           const platform::Time& now, Criteria c,
                                                           std::string_view before,
                                                           const Zone& zone = Zone());
// The search form, then the problem or the results and the link to the next page.
std::string RenderSearchPage(const SearchView& view, const Frame& frame);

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
