// What every console page shares: the answers' security header fields, the cookies, the
// severities' words and looks, times and report links as shown, and the frame around a page
// (head, top bar with the sections and the account, main).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/findings/findings.h"
#include "internal/ingest/common/site.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/zone.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest::console {

inline constexpr char kRoot[] = "/support/";
inline constexpr char kReportsPrefix[] = "/support/reports/";
// The overview's chart, and the longest period a search may ask for in hours.
inline constexpr int kChartHours = 7 * 24;

// ---- answers ----

// The header fields every console answer carries (policy, framing, referrer, isolation).
void Secure(Answer& a);
Answer Html(int status, std::string body);
Answer Redirect(std::string location);

// ---- cookies ----

std::string SessionCookie(std::string_view token, platform::Duration lifetime);
std::string ClearCookie(const char* name);
// Every Cookie field counts: a client may split them.
std::optional<std::string> FindCookie(const Request& r, std::string_view name);
// The shape of a token from NewToken(): 43 URL-safe base64 characters.
bool LooksLikeToken(std::string_view t);

// ---- texts ----

// "YYYY-MM-DD hh:mm:ss" in the zone, "—" for no time.
std::string ShowTime(const platform::Time& t, const Zone& zone = Zone());
// "YYYY-MM-DD" as the first moment of that day in the zone.
std::optional<platform::Time> ParseDate(std::string_view s, const Zone& zone = Zone());

// How a severity shows: its word, its badge's class and its finding's class. Anything but the
// findings' three severities is a report without findings.
const char* SeverityWord(int severity);
const char* BadgeClass(int severity);
const char* FindingClass(int severity);

const findings::Rule* RuleOf(std::string_view id);
// The catalogue's title of a finding, empty for one it does not know.
std::string_view TitleOf(std::string_view id);

std::string ReportPath(int64_t id);
// A report id in a path or cursor: 1 to 18 digits, above zero.
std::optional<int64_t> ParseID(std::string_view s);
// "micros.id", the keyset cursor of the next page.
std::optional<std::pair<int64_t, int64_t>> ParseCursor(std::string_view s);
std::string CursorOf(const IndexEntry& e);

// "5 отчётов".
std::string ReportCount(int64_t n);

// Where sign-in sends back to: `next` when it is a page of the console (a path under
// /support/ other than the sign-in, without "//", "\", "..", white space, control characters
// or bytes beyond ASCII (a browser sends them escaped), at most 2000 bytes), else the console's
// root.
std::string ReturnPath(std::string_view next);

// ---- page frame ----

struct Frame {
  std::string_view account;  // empty: not signed in
  std::string_view csrf;
  std::string_view current;           // the nav entry of this page
  Zone zone{};                        // the viewer's, named on the page
  std::vector<Incident> incidents{};  // the open ones: a banner each, on every page
  platform::Time now{};
};

// An incident's banner: "Сбой: <finding> на 31 компьютере с 14:00", a link to its reports.
void IncidentBanner(HtmlWriter& w, const Incident& incident, const Zone& zone,
                    const platform::Time& now);
// The search of an incident's reports: its finding over the hours since it started.
std::string IncidentSearchPath(const Incident& incident, const platform::Time& now);

void Begin(HtmlWriter& w, std::string_view title, const Frame& f);
std::string End(HtmlWriter& w);
void Message(HtmlWriter& w, std::string_view text, bool error);
Answer ErrorPage(int status, const Frame& f, std::string_view title, std::string_view text);
// The same with a link onward (to the search, say).
Answer ErrorPage(int status, const Frame& f, std::string_view title, std::string_view text,
                 std::string_view link_href, std::string_view link_text);
// A 500 "server error" page that says `text`, with `log` for the request log.
Answer ServerError(const Frame& f, std::string_view text, std::string log);
// A table's head row of column headings.
void TableHead(HtmlWriter& w, std::initializer_list<const char*> headings);
// A finding as a badge of its severity: its Russian title without the advice, the whole title
// on hover and the id in data-finding.
void Badges(HtmlWriter& w, const std::vector<FindingMark>& marks);
// A finding as its severity's badge and its catalogue title (its id for one the catalogue
// does not know).
void WorstFinding(HtmlWriter& w, const FindingMark& m);
// A table of index rows (the search's results, a computer's other reports), or "nothing
// found" when there are none; a row's ticket reference, if any, beside its code, and its
// computer's name a link to the computer's page.
void ResultsTable(HtmlWriter& w, const std::vector<IndexEntry>& rows, const Zone& zone,
                  const std::map<int64_t, std::string>& tickets = {});

// The ticket references of these rows' reports; a failed read shows as none.
std::map<int64_t, std::string> TicketsOf(ConsoleStore& store, const std::vector<IndexEntry>& rows);

// Joins the failures of writes a page made on the side ("what: why"), for Answer::log_error.
void NoteFailure(std::string& log, std::string_view what, const platform::MaybeError& err);

}  // namespace vek::ingest::console
