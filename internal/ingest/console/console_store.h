// What the support console keeps beside the stored reports: accounts, sessions, the audit
// record and the search index of the reports (one row per report: its code, computer, user,
// platform, time and findings). One interface over two stores, SQLite
// (console_store_sqlite.cpp) and PostgreSQL (console_store_postgres.cpp); the SQL is kept to
// plain tables, parameters and standard forms.
//
// The tables, all prefixed console_ so they sit beside the reports in the same database:
//   console_schema    (version)                          one row: the layout of these tables
//                                                        (SQLite; PostgreSQL keeps it as the
//                                                        "console" component, see pg.h)
//   console_accounts  (id, name UNIQUE, password_hash, created_at, timezone): timezone is
//                                                        the IANA name the account reads times
//                                                        in, empty for the service's default
//   console_incidents (id, finding, severity, started_at, last_at, computers, reports,
//                      closed_at): outages (incidents.h); closed_at NULL while open, at most
//                      one open per finding
//   console_sessions  (token_hash PK, account_id, created_at, last_seen)
//   console_audit     (id, at, account, address, action, report_id)
//   console_reports   (report_id PK, diagnostic_id, code_key, received_at, computer,
//                      computer_key, user_name, user_key, platform, readable, worst, findings,
//                      code_hex)
//   console_findings  (finding, received_at, report_id) PK in that order, severity
//   console_hours     (hour, worst) PK, reports: reports received per hour by worst severity
//   console_searches  (id PK, account, criteria, created_at): a search as its form was posted,
//                     under a random id, for the account that made it (version 3)
//   console_notes     (id, report_id, at, account, ticket, note): support's notes on a report
//                     (version 4); removed with the report's index row by retention
//   console_tokens    (name PK, token_hash UNIQUE, created_at, last_used): the look-up API's
//                     tokens, one per person, kept as TokenHash (version 6); last_used NULL
//                     until the first look-up
// console_audit gains `code` in version 6: the code a look-up asked for (empty for the console's
// entries, whose report the index names).
// Times are integers: microseconds since 1970-01-01 UTC; hours are whole hours since then.
// Indexes: console_incidents by finding of the open ones (unique) and by closed_at;
// console_reports by (code_key, received_at), by (received_at, report_id,
// computer_key, user_key) for the listing and substring search, by (computer_key, received_at,
// report_id), by (code_hex, received_at) and by each piece of code_hex (see CodeProbe),
// received_at, code_hex and report_id; console_findings by (received_at, finding, severity);
// console_audit by (account, id) and by (account, report_id, at) for the quiet time of views;
// console_notes by (report_id, id); console_sessions by account_id; console_searches by
// created_at. The ids of console_accounts and console_audit are SQLite's INTEGER PRIMARY KEY (an
// identity column elsewhere); report_id is the report store's id; readable is 0 or 1, a boolean
// in PostgreSQL. Text keys: code_key is CodeKey() of the code, code_hex its CodeTail() (the eight
// hex digits after the date), computer_key and user_key are FoldCase()'d names (ё folded to е
// since version 3), matched with LIKE and '\' as the escape; findings is "id:severity" joined by
// spaces.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest::console {

// The layout of the console's tables, kept in console_schema (not the database's
// user_version, which belongs to the report store) or in PostgreSQL's vek.schema_versions.
inline constexpr int kConsoleSchemaVersion = 6;

// The worst severity of a report, for the chart: the findings' severities (0 problem,
// 1 warning, 2 info) and kNoFindings.
inline constexpr int kNoFindings = 3;

int64_t ToMicros(const platform::Time& t);
platform::Time FromMicros(int64_t micros);

struct FindingMark {
  std::string id;
  int severity = 2;  // 0 problem, 1 warning, 2 info
  friend bool operator==(const FindingMark&, const FindingMark&) = default;
};

// One report as the search sees it.
struct IndexEntry {
  int64_t report_id = 0;
  std::string diagnostic_id;
  std::string code_key;  // CodeKey(diagnostic_id)
  platform::Time received_at;
  std::string computer;
  std::string user;
  std::string platform;               // "windows/amd64"
  bool readable = true;               // false: the body did not read as a report
  std::vector<FindingMark> findings;  // most severe first
  int Worst() const { return findings.empty() ? kNoFindings : findings.front().severity; }
};

struct Account {
  int64_t id = 0;
  std::string name;
  platform::Time created_at;
};

struct Credentials {
  int64_t id = 0;
  std::string name;
  std::string password_hash;
};

struct SessionRow {
  int64_t account_id = 0;
  std::string account;
  std::string timezone;  // the account's zone, empty for the default
  platform::Time created_at;
  platform::Time last_seen;
};

struct AuditEntry {
  platform::Time at;
  std::string account;
  std::string address;
  // "view", "download-json", "download-text", "note"; "lookup": a look-up through the API, its
  // report_id the newest report answered (0: none was found)
  std::string action;
  int64_t report_id = 0;
  // Audit keeps it with the entry (a look-up's code); AuditLog reads the index's code of the
  // report, or the kept one when the report is not indexed: empty when neither is known.
  std::string diagnostic_id;
  std::string computer = {};
  std::string user = {};
  std::optional<FindingMark> worst = std::nullopt;  // the report's most severe finding, if any
};

// A look-up API token: whose it is and its times. The token itself is never kept.
struct ApiToken {
  std::string name;
  platform::Time created_at;
  std::optional<platform::Time> last_used;  // nothing until its first look-up
  friend bool operator==(const ApiToken&, const ApiToken&) = default;
};

// A support agent's note on a report: a ticket reference, a text, or both.
struct Note {
  int64_t report_id = 0;
  platform::Time at;
  std::string account;
  std::string ticket;  // "SD-12345"; empty: none
  std::string text;
};

struct SearchQuery {
  std::string code_key;                // exact, when not empty
  std::string code_hex;                // the code's tail (CodeTail), exact, when not empty
  std::string computer;                // FoldCase'd substring, when not empty
  std::string user;                    // FoldCase'd substring, when not empty
  std::optional<platform::Time> from;  // received at or after
  std::optional<platform::Time> to;    // received before
  std::string finding;                 // a finding id, when not empty
  // Keyset paging: only rows older than this (received_at micros, report id).
  std::optional<std::pair<int64_t, int64_t>> before;
  size_t limit = 50;
};

struct SearchPage {
  std::vector<IndexEntry> rows;  // newest first
  bool more = false;             // older rows match too
};

// One piece of a code's eight hex digits at its place, for the look-up of codes near a typed
// one: piece 0 is the digits 1-3, piece 1 the digits 4-6, piece 2 the digits 7-8.
struct CodeProbe {
  int piece = 0;
  std::string text;
};
inline constexpr int kCodePieces = 3;

// A report whose code holds a probe: its id, its code's tail and when it came.
struct CodeCandidate {
  int64_t report_id = 0;
  std::string code_hex;
  int64_t received_micros = 0;
};

struct HourCount {
  int64_t hour = 0;  // whole hours since 1970-01-01 UTC
  int worst = 0;
  int64_t reports = 0;
};

struct FindingCount {
  std::string finding;
  int severity = 0;
  int64_t reports = 0;
};

// How often one finding came in a period, per hour.
struct FindingHour {
  std::string finding;
  int severity = 0;
  int64_t hour = 0;  // whole hours since 1970-01-01 UTC
  int64_t reports = 0;
};

// One finding's reports in a window [from, to), and before it.
struct FindingActivity {
  int64_t computers = 0;  // distinct computers in the window
  int64_t reports = 0;    // reports in the window
  int64_t usual = 0;      // reports in [usual_from, from)
  platform::Time first;   // the window's first report (zero when none)
};

// An outage: one problem or warning finding on many computers at once (incidents.h).
struct Incident {
  int64_t id = 0;
  std::string finding;
  int severity = 0;           // the finding's own; an incident ranks as a problem whatever it is
  platform::Time started_at;  // the first report of the window that opened it
  platform::Time last_at;     // the newest report counted
  int64_t computers = 0;      // distinct computers since started_at
  int64_t reports = 0;        // reports since started_at
  std::optional<platform::Time> closed_at;  // nothing while open
  friend bool operator==(const Incident&, const Incident&) = default;
};

class ConsoleStore {
 public:
  virtual ~ConsoleStore() = default;

  // Accounts. Names are unique; a second add of a name is an error that says so.
  virtual std::expected<int64_t, platform::Error> AddAccount(std::string_view name,
                                                             std::string_view password_hash,
                                                             const platform::Time& now) = 0;
  // False when there is no such account. Removing one ends its sessions; its audit stays.
  virtual std::expected<bool, platform::Error> RemoveAccount(std::string_view name) = 0;
  // False when there is no such account. A new password ends the account's sessions.
  virtual std::expected<bool, platform::Error> SetPassword(std::string_view name,
                                                           std::string_view password_hash) = 0;
  virtual std::expected<std::vector<Account>, platform::Error> ListAccounts() = 0;
  virtual std::expected<std::optional<Credentials>, platform::Error> FindAccount(
      std::string_view name) = 0;
  // The account's time zone (an IANA name, or empty for the default). False: no such account.
  virtual std::expected<bool, platform::Error> SetAccountZone(std::string_view name,
                                                              std::string_view zone) = 0;

  // Sessions, by the hash of their token.
  virtual platform::MaybeError AddSession(std::string_view token_hash, int64_t account_id,
                                          const platform::Time& now) = 0;
  virtual std::expected<std::optional<SessionRow>, platform::Error> FindSession(
      std::string_view token_hash) = 0;
  virtual platform::MaybeError TouchSession(std::string_view token_hash,
                                            const platform::Time& now) = 0;
  virtual platform::MaybeError DeleteSession(std::string_view token_hash) = 0;
  // Sessions last seen before idle_before or created before created_before, and the saved
  // searches made before created_before (a search lives no longer than a session may).
  virtual platform::MaybeError DeleteExpiredSessions(const platform::Time& idle_before,
                                                     const platform::Time& created_before) = 0;

  // Look-up API tokens, by their holder's name (unique) and by TokenHash of the token. False:
  // the name is taken.
  virtual std::expected<bool, platform::Error> AddToken(std::string_view name,
                                                        std::string_view token_hash,
                                                        const platform::Time& now) = 0;
  // By name.
  virtual std::expected<std::vector<ApiToken>, platform::Error> ListTokens() = 0;
  // False when there is no such token.
  virtual std::expected<bool, platform::Error> RemoveToken(std::string_view name) = 0;
  // The name of the token of this hash, its last use set to `now`; nothing when there is none.
  virtual std::expected<std::optional<std::string>, platform::Error> UseToken(
      std::string_view token_hash, const platform::Time& now) = 0;

  // Saved searches: the encoded criteria of a search under a random id (a token), owned by
  // the account that made it. Another account's id finds nothing. Removing an account removes
  // its searches.
  virtual platform::MaybeError SaveSearch(std::string_view id, std::string_view account,
                                          std::string_view criteria, const platform::Time& now) = 0;
  virtual std::expected<std::optional<std::string>, platform::Error> SavedSearch(
      std::string_view id, std::string_view account) = 0;

  // The search index. Indexing a report already there changes nothing (false).
  virtual std::expected<bool, platform::Error> IndexReport(const IndexEntry& entry) = 0;
  // Several reports in one transaction; how many were new.
  virtual std::expected<int64_t, platform::Error> IndexReports(
      std::span<const IndexEntry> entries) = 0;
  virtual std::expected<bool, platform::Error> IsIndexed(int64_t report_id) = 0;
  virtual std::expected<std::optional<IndexEntry>, platform::Error> Indexed(int64_t report_id) = 0;
  virtual std::expected<SearchPage, platform::Error> Search(const SearchQuery& query) = 0;
  // The reports received since `since` whose code's tail holds one of the probes at its
  // piece's place, in no order; a report holding probes of two pieces may come twice.
  virtual std::expected<std::vector<CodeCandidate>, platform::Error> CodeCandidates(
      std::span<const CodeProbe> probes, const platform::Time& since) = 0;
  // How many reports match the query, its cursor and limit aside, counted no further than
  // cap + 1: a result above `cap` says "more than cap".
  virtual std::expected<int64_t, platform::Error> CountMatches(const SearchQuery& query,
                                                               int64_t cap) = 0;
  // The reports received in [from, to) (an end missing: open) that have each finding, by
  // finding id; findings none of them has are left out.
  virtual std::expected<std::vector<FindingCount>, platform::Error> FindingCounts(
      const std::optional<platform::Time>& from, const std::optional<platform::Time>& to) = 0;
  // The reports of one computer (FoldCase'd name, exact), newest first, at most limit.
  virtual std::expected<std::vector<IndexEntry>, platform::Error> SameComputer(
      std::string_view computer_key, size_t limit) = 0;
  // The newest report of the computer received before this one, if any.
  virtual std::expected<std::optional<IndexEntry>, platform::Error> PreviousOfComputer(
      std::string_view computer_key, const IndexEntry& entry) = 0;
  // Reports received per hour in [from_hour, to_hour), by worst severity.
  virtual std::expected<std::vector<HourCount>, platform::Error> Hours(int64_t from_hour,
                                                                       int64_t to_hour) = 0;
  // The most frequent findings of the reports received since `since`, most first.
  virtual std::expected<std::vector<FindingCount>, platform::Error> TopFindings(
      const platform::Time& since, size_t limit) = 0;
  // Reports per finding and hour received in [from, to).
  virtual std::expected<std::vector<FindingHour>, platform::Error> FindingHours(
      const platform::Time& from, const platform::Time& to) = 0;
  // One finding's reports and computers in [from, to) and its reports in [usual_from, from).
  virtual std::expected<FindingActivity, platform::Error> Activity(
      std::string_view finding, const platform::Time& from, const platform::Time& to,
      const platform::Time& usual_from) = 0;

  // Incidents: the open ones and those closed at or after `closed_since`, newest first.
  virtual std::expected<std::vector<Incident>, platform::Error> Incidents(
      const platform::Time& closed_since, size_t limit) = 0;
  // Opens an incident (its id is the store's); false when one of its finding is open already.
  virtual std::expected<bool, platform::Error> OpenIncident(const Incident& incident) = 0;
  // Writes an incident's counts, last report and closing, by id.
  virtual platform::MaybeError UpdateIncident(const Incident& incident) = 0;

  // Empties the index (for a rebuild).
  virtual platform::MaybeError ClearIndex() = 0;

  // Retention: removes the index rows (and hourly counts) of reports received before
  // `cutoff`, the oldest first, about `batch` reports per transaction; how many went.
  virtual std::expected<int64_t, platform::Error> DeleteIndexedBefore(const platform::Time& cutoff,
                                                                      size_t batch) = 0;

  // The audit record.
  virtual platform::MaybeError Audit(const AuditEntry& entry) = 0;
  // Newest first; an empty account gives every account's.
  virtual std::expected<std::vector<AuditEntry>, platform::Error> AuditLog(std::string_view account,
                                                                           size_t limit) = 0;
  // Retention: removes at most `batch` of the oldest entries made before `cutoff`.
  virtual std::expected<int64_t, platform::Error> DeleteAuditBefore(const platform::Time& cutoff,
                                                                    size_t batch) = 0;
  // Whether the account has a "view" of the report recorded at or after `since`.
  virtual std::expected<bool, platform::Error> ViewedSince(std::string_view account,
                                                           int64_t report_id,
                                                           const platform::Time& since) = 0;

  // Notes on reports. They go with their report's index row (DeleteIndexedBefore), not with
  // ClearIndex, which only rebuilds the index.
  virtual platform::MaybeError AddNote(const Note& note) = 0;
  // A report's notes, newest first, at most limit.
  virtual std::expected<std::vector<Note>, platform::Error> Notes(int64_t report_id,
                                                                  size_t limit) = 0;
  // The newest ticket reference of each of these reports that has one.
  virtual std::expected<std::map<int64_t, std::string>, platform::Error> Tickets(
      std::span<const int64_t> report_ids) = 0;

  virtual std::expected<int, platform::Error> SchemaVersion() = 0;
};

// The console's tables beside the reports of `db`: in the same SQLite file, or in the same
// PostgreSQL database for a postgres:// URL (on a pool of `connections` of their own).
// `read_only` (the commands that only read): a SQLite file is neither migrated nor written, not
// a byte of it; PostgreSQL opens as usual.
std::expected<std::unique_ptr<ConsoleStore>, platform::Error> OpenConsoleStore(
    const std::string& db, size_t connections = 4, bool read_only = false);

// The console's tables in a PostgreSQL database, in the schema of the reports' tables
// (versioned as the "console" component).
std::expected<std::unique_ptr<ConsoleStore>, platform::Error> OpenPostgresConsoleStore(
    const std::string& url, size_t connections);

// The console's tables in the report store's SQLite file, on connections of their own; the
// tables are made when missing. The file must exist (the report store makes it). Opened
// `read_only`, nothing is made or written, and tables of a newer program are refused.
std::expected<std::unique_ptr<ConsoleStore>, platform::Error> OpenSQLiteConsoleStore(
    const std::string& path, bool read_only = false);

}  // namespace vek::ingest::console
