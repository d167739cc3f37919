/*
 * Keeps the support console's accounts, sessions, tokens, audit record, notes, incidents and
 * report index in PostgreSQL. OpenPostgresConsoleStore checks the URL, brings the tables up to
 * date through kMigrations and only then hands the pool to the store. A store method leases a
 * connection from that pool, runs a statement with its values as parameters, and turns the rows
 * into the console's structs or passes the error up. Statements shared with the other store come
 * from the SearchSQL family and the column lists, so the readers here depend on the column order
 * given there. Work that must happen together is put in one statement with several WITH parts, or
 * in one transaction for indexing and for trimming the index.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "internal/ingest/common/report_code.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/console_store_columns.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/store/pg.h"

namespace vek::ingest::console {

using platform::Error;
using platform::MaybeError;

namespace {

// Taken by each batch of the index's retention, so instances sweeping at once take turns
// rather than delete the same rows in different orders: "vek_cidx" in ASCII.
constexpr const char* kSweepLock = "SELECT pg_advisory_xact_lock(8531343126557189240)";

// The layout of SQLite's version 1, with identity columns for the ids.
constexpr pg::Migration kMigrations[] = {
    {1,
     "CREATE TABLE vek.console_accounts ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " name TEXT NOT NULL UNIQUE,"
     " password_hash TEXT NOT NULL,"
     " created_at BIGINT NOT NULL);"
     "CREATE TABLE vek.console_sessions ("
     " token_hash TEXT PRIMARY KEY,"
     " account_id BIGINT NOT NULL,"
     " created_at BIGINT NOT NULL,"
     " last_seen BIGINT NOT NULL);"
     "CREATE INDEX console_sessions_by_account ON vek.console_sessions (account_id);"
     "CREATE TABLE vek.console_audit ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " at BIGINT NOT NULL,"
     " account TEXT NOT NULL,"
     " address TEXT NOT NULL,"
     " action TEXT NOT NULL,"
     " report_id BIGINT NOT NULL);"
     "CREATE INDEX console_audit_by_account ON vek.console_audit (account, id);"
     "CREATE TABLE vek.console_reports ("
     " report_id BIGINT PRIMARY KEY,"
     " diagnostic_id TEXT NOT NULL,"
     " code_key TEXT NOT NULL,"
     " received_at BIGINT NOT NULL,"
     " computer TEXT NOT NULL,"
     " computer_key TEXT NOT NULL,"
     " user_name TEXT NOT NULL,"
     " user_key TEXT NOT NULL,"
     " platform TEXT NOT NULL,"
     " readable BOOLEAN NOT NULL,"
     " worst INTEGER NOT NULL,"
     " findings TEXT NOT NULL);"
     "CREATE INDEX console_reports_by_code ON vek.console_reports (code_key, received_at);"
     "CREATE INDEX console_reports_by_time ON vek.console_reports"
     " (received_at, report_id, computer_key, user_key);"
     "CREATE INDEX console_reports_by_computer ON vek.console_reports"
     " (computer_key, received_at, report_id);"
     "CREATE TABLE vek.console_findings ("
     " finding TEXT NOT NULL,"
     " received_at BIGINT NOT NULL,"
     " report_id BIGINT NOT NULL,"
     " severity INTEGER NOT NULL,"
     " PRIMARY KEY (finding, received_at, report_id));"
     "CREATE INDEX console_findings_by_time ON vek.console_findings"
     " (received_at, finding, severity);"
     "CREATE TABLE vek.console_hours ("
     " hour BIGINT NOT NULL,"
     " worst INTEGER NOT NULL,"
     " reports BIGINT NOT NULL,"
     " PRIMARY KEY (hour, worst));"},
    // Each row's code tail, indexed whole and by piece, as SQLite's version 2.
    {2,
     "ALTER TABLE vek.console_reports ADD COLUMN code_hex TEXT NOT NULL DEFAULT '';"
     "UPDATE vek.console_reports SET code_hex = substr(code_key, 12);"
     "CREATE INDEX console_reports_by_hex ON vek.console_reports (code_hex, received_at);"
     "CREATE INDEX console_reports_by_hex_1 ON vek.console_reports"
     " ((substr(code_hex, 1, 3)), received_at, code_hex, report_id);"
     "CREATE INDEX console_reports_by_hex_2 ON vek.console_reports"
     " ((substr(code_hex, 4, 3)), received_at, code_hex, report_id);"
     "CREATE INDEX console_reports_by_hex_3 ON vek.console_reports"
     " ((substr(code_hex, 7, 2)), received_at, code_hex, report_id);"},
    // Saved searches, and the names' keys with ё folded to е (FoldCase folds it since; the keys
    // were folded to lower case already, so only ё is left to replace).
    {3,
     "CREATE TABLE vek.console_searches ("
     " id TEXT PRIMARY KEY,"
     " account TEXT NOT NULL,"
     " criteria TEXT NOT NULL,"
     " created_at BIGINT NOT NULL);"
     "CREATE INDEX console_searches_by_time ON vek.console_searches (created_at);"
     "UPDATE vek.console_reports SET computer_key = replace(computer_key, 'ё', 'е'),"
     " user_key = replace(user_key, 'ё', 'е')"
     " WHERE strpos(computer_key, 'ё') > 0 OR strpos(user_key, 'ё') > 0;"},
    // Version 4: support's notes on reports, and the audit record read by account and report
    // for the quiet time of views.
    {4,
     "CREATE TABLE vek.console_notes ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " report_id BIGINT NOT NULL,"
     " at BIGINT NOT NULL,"
     " account TEXT NOT NULL,"
     " ticket TEXT NOT NULL,"
     " note TEXT NOT NULL);"
     "CREATE INDEX console_notes_by_report ON vek.console_notes (report_id, id);"
     "CREATE INDEX console_audit_by_view ON vek.console_audit (account, report_id, at);"},
    // Version 5: each account's time zone, and the incidents.
    {5,
     "ALTER TABLE vek.console_accounts ADD COLUMN timezone TEXT NOT NULL DEFAULT '';"
     "CREATE TABLE vek.console_incidents ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " finding TEXT NOT NULL,"
     " severity INTEGER NOT NULL,"
     " started_at BIGINT NOT NULL,"
     " last_at BIGINT NOT NULL,"
     " computers BIGINT NOT NULL,"
     " reports BIGINT NOT NULL,"
     " closed_at BIGINT);"
     "CREATE UNIQUE INDEX console_incidents_open ON vek.console_incidents (finding)"
     " WHERE closed_at IS NULL;"
     "CREATE INDEX console_incidents_by_close ON vek.console_incidents (closed_at);"},
    // Version 6: the look-up API's tokens, and the code a look-up asked for in the audit record.
    {6,
     "CREATE TABLE vek.console_tokens ("
     " name TEXT PRIMARY KEY,"
     " token_hash TEXT NOT NULL UNIQUE,"
     " created_at BIGINT NOT NULL,"
     " last_used BIGINT);"
     "ALTER TABLE vek.console_audit ADD COLUMN code TEXT NOT NULL DEFAULT '';"},
};

// A report's row and its findings, in one statement; a row there already adds nothing, and
// then no row comes back.
constexpr char kIndexReport[] =
    "WITH r AS (INSERT INTO console_reports (report_id, diagnostic_id, code_key, received_at,"
    " computer, computer_key, user_name, user_key, platform, readable, worst, findings,"
    " code_hex) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $15)"
    " ON CONFLICT (report_id) DO NOTHING RETURNING report_id, received_at),"
    " f AS (INSERT INTO console_findings (finding, received_at, report_id, severity)"
    " SELECT m.finding, r.received_at, r.report_id, m.severity"
    " FROM r, unnest($13::text[], $14::integer[]) AS m (finding, severity)"
    " ON CONFLICT DO NOTHING)"
    " SELECT report_id FROM r";

// An array literal of strings, each quoted, for a text[] parameter.
std::string TextArray(const std::vector<std::string_view>& items) {
  // The strings a and b"c become {"a","b\"c"}. Because each item is quoted, commas, braces, an
  // empty string or the word NULL inside an item stay plain text to PostgreSQL's array parser.
  std::string out = "{";
  for (std::string_view item : items) {
    // The length passes 1 as soon as anything follows the opening brace. Even an empty item leaves
    // its two quotes there, so the comma test holds for it too.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (char c : item) {
      // Inside a quoted array element these two characters are special. Without the backslash a
      // quote would end the element early and the rest would be read as array syntax.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Numbers need no quoting, so 3 and 7 become {3,7}. An empty vector gives {}, which unnest turns
// into no rows. The statement's cast (integer[] or bigint[]) has to suit Int.
template <class Int>
std::string IntArray(const std::vector<Int>& items) {
  std::string out = "{";
  for (Int v : items) {
    if (out.size() > 1) out.push_back(',');
    out += std::to_string(v);
  }
  out.push_back('}');
  return out;
}

// A statement's parameters, in their order (SearchSQL, CountSQL, CandidatesSQL ...).
pg::Params ParamsOf(const SearchStatement& st) {
  // The position in st.params is the number in the placeholder: the first entry is $1, the second
  // $2. Adding, dropping or reordering a parameter here would bind values to the wrong conditions.
  pg::Params params;
  for (const auto& p : st.params) {
    if (const auto* text = std::get_if<std::string>(&p)) {
      params.Text(*text);
    } else {
      // The variant has just two alternatives, so what is not a string is an int64_t and std::get
      // cannot throw here.
      params.Int(std::get<int64_t>(p));
    }
  }
  return params;
}

// Rows of (finding, severity, reports).
std::vector<FindingCount> ReadFindingCounts(const pg::Result& rows) {
  // The statement must select finding, severity and count in exactly this order; TopFindings and
  // FindingCounts both rely on it. No rows gives an empty vector.
  std::vector<FindingCount> out;
  out.reserve(rows.Rows());
  for (int i = 0; i < rows.Rows(); ++i) {
    out.push_back({rows.Text(i, 0), static_cast<int>(rows.Int(i, 1)), rows.Int(i, 2)});
  }
  return out;
}

// Reads by position, so the numbers below must follow kEntryColumns: a column inserted there
// shifts each one after it. The row's worst severity is not selected, since IndexEntry::Worst
// works it out from the findings.
IndexEntry ReadEntry(const pg::Result& rows, int i) {
  IndexEntry e;
  e.report_id = rows.Int(i, 0);
  e.diagnostic_id = rows.Text(i, 1);
  e.code_key = rows.Text(i, 2);
  e.received_at = FromMicros(rows.Int(i, 3));
  e.computer = rows.Text(i, 4);
  e.user = rows.Text(i, 5);
  e.platform = rows.Text(i, 6);
  e.readable = rows.Bool(i, 7);
  // The stored text is in the order JoinFindings was given, most severe first, and Worst() looks
  // at the front element. The order therefore has to survive this round trip.
  e.findings = SplitFindings(rows.Bytes(i, 8));
  return e;
}

// Keeps the rows in the order the statement sorted them; nothing is sorted again here.
std::vector<IndexEntry> ReadEntries(const pg::Result& rows) {
  std::vector<IndexEntry> out;
  out.reserve(rows.Rows());
  for (int i = 0; i < rows.Rows(); ++i) out.push_back(ReadEntry(rows, i));
  return out;
}

// The console's tables in PostgreSQL, for several instances sharing one database. Every
// statement takes its values as parameters; what several steps must do together is one
// statement or one transaction, and counters are upserts, so instances never read a value to
// write it back.
class PostgresConsoleStore final : public ConsoleStore {
 public:
  // Takes over the pool. The tables must be at the current layout by then, as no method here
  // checks or creates them.
  explicit PostgresConsoleStore(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  // The conflict clause turns a taken name into an empty result instead of a constraint error, and
  // the unique index decides between two instances adding the same name at once. A refused insert
  // may still use up an identity value, so ids can have gaps.
  std::expected<int64_t, Error> AddAccount(std::string_view name, std::string_view password_hash,
                                           const platform::Time& now) override {
    auto conn = Acquire("add account");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("add account",
                           "INSERT INTO console_accounts (name, password_hash, created_at)"
                           " VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING RETURNING id",
                           pg::Params().Text(name).Text(password_hash).Int(ToMicros(now)));
    if (!r) return std::unexpected(std::move(r.error()));
    // With DO NOTHING, RETURNING gives a row only for an inserted account, so no row means the
    // name was there before.
    if (r->Rows() == 0) {
      return std::unexpected(Error("account " + std::string(name) + " exists already"));
    }
    return r->Int(0, 0);
  }

  // PostgreSQL runs each data-changing WITH part to its end whether or not the final SELECT reads
  // it. The sessions are found through the ids that part a returns, the saved searches through the
  // name itself, since that is how they are owned.
  std::expected<bool, Error> RemoveAccount(std::string_view name) override {
    auto conn = Acquire("remove account");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // One statement, so the account and its sessions go in one transaction.
    auto r = (*conn)->Exec("remove account",
                           "WITH a AS (DELETE FROM console_accounts WHERE name = $1 RETURNING id),"
                           " s AS (DELETE FROM console_sessions"
                           " WHERE account_id IN (SELECT id FROM a)),"
                           " q AS (DELETE FROM console_searches WHERE account = $1)"
                           " SELECT count(*) FROM a",
                           pg::Params().Text(name));
    if (!r) return std::unexpected(std::move(r.error()));
    // An aggregate without GROUP BY returns one row even when nothing matched, so row 0 is there
    // to read. Names are unique, so the count is 0 or 1.
    return r->Int(0, 0) > 0;
  }

  // The new hash and the end of the sessions take effect together, so no session opened under the
  // old password outlives the change. For an unknown name part a is empty, no session is touched
  // and the answer is false.
  std::expected<bool, Error> SetPassword(std::string_view name,
                                         std::string_view password_hash) override {
    auto conn = Acquire("set password");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("set password",
                           "WITH a AS (UPDATE console_accounts SET password_hash = $2"
                           " WHERE name = $1 RETURNING id),"
                           " s AS (DELETE FROM console_sessions"
                           " WHERE account_id IN (SELECT id FROM a))"
                           " SELECT count(*) FROM a",
                           pg::Params().Text(name).Text(password_hash));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Int(0, 0) > 0;
  }

  std::expected<std::vector<Account>, Error> ListAccounts() override {
    auto conn = Acquire("list accounts");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Byte order, as SQLite sorts, whatever the database's collation.
    auto r = (*conn)->Exec(
        "list accounts",
        "SELECT id, name, created_at FROM console_accounts ORDER BY name COLLATE \"C\"");
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<Account> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      // The braces fill Account by position: id, name, created_at. The SELECT list and the struct
      // must keep the same order.
      out.push_back({r->Int(i, 0), r->Text(i, 1), FromMicros(r->Int(i, 2))});
    }
    return out;
  }

  std::expected<std::optional<Credentials>, Error> FindAccount(std::string_view name) override {
    auto conn = Acquire("find account");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("find account",
                           "SELECT id, name, password_hash FROM console_accounts WHERE name = $1",
                           pg::Params().Text(name));
    if (!r) return std::unexpected(std::move(r.error()));
    // An unknown name is an ordinary answer, an empty optional; the error side is left for a
    // failed connection or statement.
    if (r->Rows() == 0) return std::nullopt;
    return Credentials{r->Int(0, 0), r->Text(0, 1), r->Text(0, 2)};
  }

  // $3 is used for both times, so a new session starts with last_seen equal to created_at. The
  // hash is the primary key, so adding the same one again comes back as an error and does not
  // replace the session.
  MaybeError AddSession(std::string_view token_hash, int64_t account_id,
                        const platform::Time& now) override {
    auto conn = Acquire("add session");
    // A MaybeError holds the error when there is one; std::nullopt at the end of such a method
    // means success.
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("add session",
                           "INSERT INTO console_sessions (token_hash, account_id, created_at,"
                           " last_seen) VALUES ($1, $2, $3, $3)",
                           pg::Params().Text(token_hash).Int(account_id).Int(ToMicros(now)));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // The inner join means a session whose account is gone is not found, even if its row remained.
  // Age is not judged here: a row past its time is still returned, with both times for the caller
  // to compare.
  std::expected<std::optional<SessionRow>, Error> FindSession(
      std::string_view token_hash) override {
    auto conn = Acquire("find session");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->ExecPrepared(
        "find session", "vek_console_find_session",
        "SELECT s.account_id, a.name, s.created_at, s.last_seen, a.timezone"
        " FROM console_sessions s JOIN console_accounts a ON a.id = s.account_id"
        " WHERE s.token_hash = $1",
        pg::Params().Text(token_hash));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->Rows() == 0) return std::nullopt;
    // The time zone is the statement's last column, 4, but the third field of SessionRow. The
    // indexes are therefore out of order on purpose.
    return SessionRow{r->Int(0, 0), r->Text(0, 1), r->Text(0, 4), FromMicros(r->Int(0, 2)),
                      FromMicros(r->Int(0, 3))};
  }

  // Only a clash of names is turned into false. token_hash has a unique constraint of its own that
  // the conflict clause does not name, so a repeated hash under a new name comes back as an error.
  std::expected<bool, Error> AddToken(std::string_view name, std::string_view token_hash,
                                      const platform::Time& now) override {
    auto conn = Acquire("add token");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("add token",
                           "INSERT INTO console_tokens (name, token_hash, created_at)"
                           " VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING RETURNING name",
                           pg::Params().Text(name).Text(token_hash).Int(ToMicros(now)));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Rows() > 0;
  }

  std::expected<std::vector<ApiToken>, Error> ListTokens() override {
    auto conn = Acquire("list tokens");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Byte order, as SQLite sorts, whatever the database's collation.
    auto r = (*conn)->Exec("list tokens",
                           "SELECT name, created_at, last_used FROM console_tokens"
                           " ORDER BY name COLLATE \"C\"");
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<ApiToken> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      ApiToken t{r->Text(i, 0), FromMicros(r->Int(i, 1)), std::nullopt};
      // The column is NULL until UseToken first writes it, so it must be tested before it is read
      // as a time.
      if (!r->IsNull(i, 2)) t.last_used = FromMicros(r->Int(i, 2));
      out.push_back(std::move(t));
    }
    return out;
  }

  std::expected<bool, Error> RemoveToken(std::string_view name) override {
    auto conn = Acquire("remove token");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r =
        (*conn)->Exec("remove token", "DELETE FROM console_tokens WHERE name = $1 RETURNING name",
                      pg::Params().Text(name));
    if (!r) return std::unexpected(std::move(r.error()));
    // RETURNING gives one row for a deleted token and none for an unknown name, which is the whole
    // answer.
    return r->Rows() > 0;
  }

  // Finding the token and stamping its use are one UPDATE, so no other instance can remove the
  // token between a check and a write. The hash is unique, so at most one name comes back. With
  // several uses at once the last write stands.
  std::expected<std::optional<std::string>, Error> UseToken(std::string_view token_hash,
                                                            const platform::Time& now) override {
    auto conn = Acquire("find token");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->ExecPrepared(
        "find token", "vek_console_use_token",
        "UPDATE console_tokens SET last_used = $2 WHERE token_hash = $1 RETURNING name",
        pg::Params().Text(token_hash).Int(ToMicros(now)));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->Rows() == 0) return std::nullopt;
    return r->Text(0, 0);
  }

  // The zone is stored as given, without a check here. An UPDATE that sets the value already there
  // still returns its row, so true means the account exists, not that something changed. Open
  // sessions pick the new zone up at once, since FindSession reads it from the account.
  std::expected<bool, Error> SetAccountZone(std::string_view name, std::string_view zone) override {
    auto conn = Acquire("set time zone");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("set time zone",
                           "UPDATE console_accounts SET timezone = $2 WHERE name = $1 RETURNING id",
                           pg::Params().Text(name).Text(zone));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Rows() > 0;
  }

  // A hash with no row updates nothing and still counts as success, so a session ended in the
  // meantime is not an error and is not brought back.
  MaybeError TouchSession(std::string_view token_hash, const platform::Time& now) override {
    auto conn = Acquire("touch session");
    if (!conn) return std::move(conn.error());
    auto r =
        (*conn)->ExecPrepared("touch session", "vek_console_touch_session",
                              "UPDATE console_sessions SET last_seen = $2 WHERE token_hash = $1",
                              pg::Params().Text(token_hash).Int(ToMicros(now)));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // Ending a session that is already gone succeeds too: no row deleted is not told apart from one.
  MaybeError DeleteSession(std::string_view token_hash) override {
    auto conn = Acquire("end session");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("end session", "DELETE FROM console_sessions WHERE token_hash = $1",
                           pg::Params().Text(token_hash));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // Both bounds are strict, so a session last seen exactly at idle_before stays. $2 serves the
  // sessions and the saved searches alike. The final DELETE never mentions q, yet PostgreSQL still
  // runs it, in the same transaction.
  MaybeError DeleteExpiredSessions(const platform::Time& idle_before,
                                   const platform::Time& created_before) override {
    auto conn = Acquire("end expired sessions");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("end expired sessions",
                           "WITH q AS (DELETE FROM console_searches WHERE created_at < $2)"
                           " DELETE FROM console_sessions WHERE last_seen < $1 OR created_at < $2",
                           pg::Params().Int(ToMicros(idle_before)).Int(ToMicros(created_before)));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // A plain insert: an id already in use is an error from the primary key, and the search saved
  // under it stays as it was.
  MaybeError SaveSearch(std::string_view id, std::string_view account, std::string_view criteria,
                        const platform::Time& now) override {
    auto conn = Acquire("save search");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec(
        "save search",
        "INSERT INTO console_searches (id, account, criteria, created_at) VALUES ($1, $2, $3, $4)",
        pg::Params().Text(id).Text(account).Text(criteria).Int(ToMicros(now)));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  std::expected<std::optional<std::string>, Error> SavedSearch(std::string_view id,
                                                               std::string_view account) override {
    auto conn = Acquire("read saved search");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("read saved search",
                           "SELECT criteria FROM console_searches WHERE id = $1 AND account = $2",
                           pg::Params().Text(id).Text(account));
    if (!r) return std::unexpected(std::move(r.error()));
    // The account is part of the condition, so another account's id and an id that was never saved
    // give the same empty answer.
    if (r->Rows() == 0) return std::nullopt;
    return r->Text(0, 0);
  }

  // A batch of one, so a single report goes through the same insert, duplicate check and hourly
  // count as many do. It takes no connection itself; IndexReports does.
  std::expected<bool, Error> IndexReport(const IndexEntry& e) override {
    auto added = IndexReports(std::span<const IndexEntry>(&e, 1));
    if (!added) return std::unexpected(std::move(added.error()));
    return *added > 0;
  }

  std::expected<int64_t, Error> IndexReports(std::span<const IndexEntry> entries) override {
    if (entries.empty()) return 0;
    auto conn = Acquire("index reports");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // In the order of the reports' ids, so instances indexing the same reports at once (each
    // walking the stored reports at its start) lock their rows in the same order.
    std::vector<const IndexEntry*> order;
    // Pointers rather than copies: the entries stay in the caller's span, which must stay alive
    // until the transaction below has ended.
    order.reserve(entries.size());
    for (const IndexEntry& e : entries) order.push_back(&e);
    // Stable, so two entries with the same id keep the caller's order. The first is inserted; the
    // second meets its row, adds nothing and is not counted.
    std::stable_sort(order.begin(), order.end(), [](const IndexEntry* a, const IndexEntry* b) {
      return a->report_id < b->report_id;
    });
    // Filled by the lambda through its reference capture. It is returned only after the
    // transaction has succeeded, so a failed batch reports an error and not a partial count.
    int64_t added = 0;
    auto done = pg::InTransaction(**conn, "index reports", [&]() -> std::expected<bool, Error> {
      // Collects the new reports of the whole batch before writing. Two reports of worst 0 and one
      // of worst 3, all in hour 10, become (10, 0): 2 and (10, 3): 1, which is two rows to upsert
      // instead of three. The map's ordering also gives the key order needed further down.
      std::map<std::pair<int64_t, int>, int64_t> hours;  // (hour, worst): new reports
      for (const IndexEntry* e : order) {
        const int64_t at = ToMicros(e->received_at);
        // Views into the entry's own findings, not copies. They are used up by TextArray within
        // this pass, while the entry is still in place.
        std::vector<std::string_view> ids;
        std::vector<int> severities;
        for (const FindingMark& m : e->findings) {
          // The two vectors grow together because unnest($13, $14) pairs them by position: the
          // third id gets the third severity. If their lengths differed, PostgreSQL would fill the
          // shorter one with NULLs.
          ids.push_back(m.id);
          severities.push_back(m.severity);
        }
        // The order of these values is the order of $1 to $15 in kIndexReport. The code tail comes
        // last, as $15, though its column stands before the arrays' use in the text. The folded
        // names are stored beside the originals: searches match the keys, listings show the names
        // as received.
        auto r = (*conn)->ExecPrepared("index report", "vek_console_index_report", kIndexReport,
                                       pg::Params()
                                           .Int(e->report_id)
                                           .Text(e->diagnostic_id)
                                           .Text(e->code_key)
                                           .Int(at)
                                           .Text(e->computer)
                                           .Text(FoldCase(e->computer))
                                           .Text(e->user)
                                           .Text(FoldCase(e->user))
                                           .Text(e->platform)
                                           .Text(e->readable ? "true" : "false")
                                           .Int(e->Worst())
                                           .Text(JoinFindings(e->findings))
                                           .Text(TextArray(ids))
                                           .Text(IntArray(severities))
                                           .Text(CodeTail(e->code_key)));
        if (!r) return std::unexpected(std::move(r.error()));
        // A report indexed already (the start-up walk met an upload) counts once.
        if (r->Rows() == 0) continue;
        ++added;
        // Counted under the same hour rounding and the same Worst() as the row itself. A key met
        // for the first time starts at 0.
        ++hours[{HourOf(at), e->Worst()}];
      }
      // Each entry was indexed before, so there is nothing to add and the upsert with empty arrays
      // is spared. This is still a success, with added at 0.
      if (hours.empty()) return true;
      // The counts last and in key order: transactions of several instances that count the
      // same hours take the rows' locks in one order and never wait for each other in a
      // circle.
      std::vector<int64_t> hour, reports;
      // Together with hour and reports this makes three parallel arrays, one element per map key,
      // which the statement's unnest puts back together as rows.
      std::vector<int> worst;
      for (const auto& [key, n] : hours) {
        hour.push_back(key.first);
        worst.push_back(key.second);
        reports.push_back(n);
      }
      // The addition is done by the server under the row's lock: a stored 5 and an incoming 2 make
      // 7, even if another instance adds to the same hour meanwhile. Each (hour, worst) appears
      // once in the arrays because they come from map keys; ON CONFLICT DO UPDATE refuses to touch
      // one row twice in a statement.
      auto counted = (*conn)->Exec(
          "count reports",
          "INSERT INTO console_hours (hour, worst, reports)"
          " SELECT * FROM unnest($1::bigint[], $2::integer[], $3::bigint[]) ORDER BY 1, 2"
          " ON CONFLICT (hour, worst) DO UPDATE SET reports = console_hours.reports"
          " + EXCLUDED.reports",
          pg::Params().Text(IntArray(hour)).Text(IntArray(worst)).Text(IntArray(reports)));
      if (!counted) return std::unexpected(std::move(counted.error()));
      return true;
    });
    // Any failed insert or count ends up here, so the caller may pass the same entries again:
    // reports already in the index are skipped by their id.
    if (!done) return std::unexpected(std::move(done.error()));
    return added;
  }

  // Selects a constant, since only the presence of a row matters; report_id is the primary key, so
  // there is at most one.
  std::expected<bool, Error> IsIndexed(int64_t report_id) override {
    auto conn = Acquire("read index");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("read index", "SELECT 1 FROM console_reports WHERE report_id = $1",
                           pg::Params().Int(report_id));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Rows() > 0;
  }

  std::expected<std::optional<IndexEntry>, Error> Indexed(int64_t report_id) override {
    auto conn = Acquire("read index");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The alias r is needed because kEntryColumns names its columns as r.something. The text is
    // joined from constants; the id goes in as a parameter.
    const std::string sql =
        std::string("SELECT ") + kEntryColumns + " FROM console_reports r WHERE r.report_id = $1";
    auto r = (*conn)->Exec("read index", sql.c_str(), pg::Params().Int(report_id));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->Rows() == 0) return std::nullopt;
    return ReadEntry(*r, 0);
  }

  // The statement asks for one row more than the page holds, and that row is only a signal. With a
  // limit of 50 and 51 rows back, 50 are returned and more is set; with exactly 50 rows back, more
  // stays false.
  std::expected<SearchPage, Error> Search(const SearchQuery& q) override {
    const SearchStatement st = SearchSQL(q, '$', "::bigint");
    auto conn = Acquire("search");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("search", st.sql.c_str(), ParamsOf(st));
    if (!r) return std::unexpected(std::move(r.error()));
    SearchPage page;
    for (int i = 0; i < r->Rows(); ++i) {
      // Checked before the row is added, so the extra row is dropped rather than shown. The next
      // page finds it again through the query's before cursor.
      if (page.rows.size() == q.limit) {
        page.more = true;
        break;
      }
      page.rows.push_back(ReadEntry(*r, i));
    }
    return page;
  }

  std::expected<std::vector<CodeCandidate>, Error> CodeCandidates(
      std::span<const CodeProbe> probes, const platform::Time& since) override {
    const SearchStatement st = CandidatesSQL(probes, ToMicros(since), '$');
    std::vector<CodeCandidate> out;
    // No probes means no statement to run. Sending empty SQL would give no columns to read, so
    // this returns an empty list before taking a connection.
    if (st.sql.empty()) return out;
    auto conn = Acquire("look up codes");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("look up codes", st.sql.c_str(), ParamsOf(st));
    if (!r) return std::unexpected(std::move(r.error()));
    out.reserve(r->Rows());
    // Rows are passed on as they come, including a report that matched by two pieces. A caller
    // that counts or lists reports has to drop the repeats itself.
    for (int i = 0; i < r->Rows(); ++i) out.push_back({r->Int(i, 0), r->Text(i, 1), r->Int(i, 2)});
    return out;
  }

  // The cap is applied inside the statement, so the server stops counting there and a broad search
  // stays cheap. The result is a single row with a single number.
  std::expected<int64_t, Error> CountMatches(const SearchQuery& q, int64_t cap) override {
    const SearchStatement st = CountSQL(q, '$', cap);
    auto conn = Acquire("count matches");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("count matches", st.sql.c_str(), ParamsOf(st));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Int(0, 0);
  }

  std::expected<std::vector<FindingCount>, Error> FindingCounts(
      const std::optional<platform::Time>& from, const std::optional<platform::Time>& to) override {
    const SearchStatement st = FindingCountsSQL(from, to, '$');
    auto conn = Acquire("count findings");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("count findings", st.sql.c_str(), ParamsOf(st));
    if (!r) return std::unexpected(std::move(r.error()));
    // FindingCountsSQL has to select the three columns in the order this reader expects.
    return ReadFindingCounts(*r);
  }

  // computer_key is compared exactly with a folded column, so the caller must have passed the name
  // through FoldCase; a name with capitals would find nothing. The sort is that of
  // console_reports_by_computer read backwards, which lets LIMIT stop after a few rows. report_id
  // settles the order of reports received in the same microsecond.
  std::expected<std::vector<IndexEntry>, Error> SameComputer(std::string_view computer_key,
                                                             size_t limit) override {
    auto conn = Acquire("reports of the computer");
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string("SELECT ") + kEntryColumns +
                            " FROM console_reports r WHERE r.computer_key = $1"
                            " ORDER BY r.received_at DESC, r.report_id DESC LIMIT $2";
    auto r = (*conn)->Exec("reports of the computer", sql.c_str(),
                           pg::Params().Text(computer_key).Int(Limit(limit)));
    if (!r) return std::unexpected(std::move(r.error()));
    return ReadEntries(*r);
  }

  // Compares time and id as a pair, so reports of the same microsecond have a fixed order and the
  // entry itself is left out. For an entry at (100, 7), the rows (100, 6) and (99, 9) come before
  // it and (100, 8) does not; the largest pair before it is returned.
  std::expected<std::optional<IndexEntry>, Error> PreviousOfComputer(
      std::string_view computer_key, const IndexEntry& entry) override {
    auto conn = Acquire("previous report of the computer");
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string("SELECT ") + kEntryColumns +
                            " FROM console_reports r WHERE r.computer_key = $1"
                            " AND (r.received_at, r.report_id) < ($2::bigint, $3::bigint)"
                            " ORDER BY r.received_at DESC, r.report_id DESC LIMIT 1";
    auto r = (*conn)->Exec(
        "previous report of the computer", sql.c_str(),
        pg::Params().Text(computer_key).Int(ToMicros(entry.received_at)).Int(entry.report_id));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->Rows() == 0) return std::nullopt;
    return ReadEntry(*r, 0);
  }

  // Reads the ready-made counts instead of the reports, so the cost depends on the hours asked
  // for. An hour without reports has no row and is absent from the result, not present with 0; a
  // chart has to fill the gaps.
  std::expected<std::vector<HourCount>, Error> Hours(int64_t from_hour, int64_t to_hour) override {
    auto conn = Acquire("count reports");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("count reports",
                           "SELECT hour, worst, reports FROM console_hours"
                           " WHERE hour >= $1 AND hour < $2 ORDER BY hour, worst",
                           pg::Params().Int(from_hour).Int(to_hour));
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<HourCount> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      out.push_back({r->Int(i, 0), static_cast<int>(r->Int(i, 1)), r->Int(i, 2)});
    }
    return out;
  }

  // Severity ranks before frequency, with 0 the most severe: a problem in 2 reports comes ahead of
  // a warning in 50. The count decides within one severity, and the id in byte order settles ties.
  // min(severity) takes the worst one when a finding was stored with several.
  std::expected<std::vector<FindingCount>, Error> TopFindings(const platform::Time& since,
                                                              size_t limit) override {
    auto conn = Acquire("count findings");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("count findings",
                           "SELECT finding, min(severity) AS s, count(*) AS n"
                           " FROM console_findings WHERE received_at >= $1 GROUP BY finding"
                           " ORDER BY s, n DESC, finding COLLATE \"C\" LIMIT $2",
                           pg::Params().Int(ToMicros(since)).Int(Limit(limit)));
    if (!r) return std::unexpected(std::move(r.error()));
    return ReadFindingCounts(*r);
  }

  // 3600000000 is the microseconds in an hour, and dividing bigints drops the remainder: a report
  // at 7200000001 falls in hour 2. The GROUP BY uses that computed hour, so an hour in which a
  // finding did not occur has no row.
  std::expected<std::vector<FindingHour>, Error> FindingHours(const platform::Time& from,
                                                              const platform::Time& to) override {
    auto conn = Acquire("count findings by hour");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("count findings by hour",
                           "SELECT finding, min(severity), received_at / 3600000000 AS hour,"
                           " count(*) FROM console_findings"
                           " WHERE received_at >= $1 AND received_at < $2 GROUP BY finding, hour"
                           " ORDER BY finding COLLATE \"C\", hour",
                           pg::Params().Int(ToMicros(from)).Int(ToMicros(to)));
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<FindingHour> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      out.push_back({r->Text(i, 0), static_cast<int>(r->Int(i, 1)), r->Int(i, 2), r->Int(i, 3)});
    }
    return out;
  }

  // The parameters do not follow the order of time: $2 and $3 bound the window, and $4 is the
  // earlier start of the usual period, which ends where the window begins. ActivitySQL fixes these
  // numbers, so the four values below must keep their places.
  std::expected<FindingActivity, Error> Activity(std::string_view finding,
                                                 const platform::Time& from,
                                                 const platform::Time& to,
                                                 const platform::Time& usual_from) override {
    auto conn = Acquire("count a finding's reports");
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string sql = ActivitySQL('$');
    auto r = (*conn)->Exec(
        "count a finding's reports", sql.c_str(),
        pg::Params().Text(finding).Int(ToMicros(from)).Int(ToMicros(to)).Int(ToMicros(usual_from)));
    if (!r) return std::unexpected(std::move(r.error()));
    FindingActivity a;
    a.computers = r->Int(0, 0);
    a.reports = r->Int(0, 1);
    // The earliest time is NULL when the window holds no report; first then keeps its default
    // value, and the counts tell that there were none.
    if (!r->IsNull(0, 2)) a.first = FromMicros(r->Int(0, 2));
    a.usual = r->Int(0, 3);
    return a;
  }

  // Open incidents are included whatever their age, since closed_since is compared only with a
  // closing time. Open and closed ones are sorted together by start, and limit applies to the two
  // combined.
  std::expected<std::vector<Incident>, Error> Incidents(const platform::Time& closed_since,
                                                        size_t limit) override {
    auto conn = Acquire("read incidents");
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string("SELECT ") + kIncidentColumns +
                            " FROM console_incidents WHERE closed_at IS NULL OR closed_at >= $1"
                            " ORDER BY started_at DESC, id DESC LIMIT $2";
    auto r = (*conn)->Exec("read incidents", sql.c_str(),
                           pg::Params().Int(ToMicros(closed_since)).Int(Limit(limit)));
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<Incident> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      Incident n;
      // Positions 0 to 7 follow kIncidentColumns, so a change to that list has to be made here as
      // well.
      n.id = r->Int(i, 0);
      n.finding = r->Text(i, 1);
      n.severity = static_cast<int>(r->Int(i, 2));
      n.started_at = FromMicros(r->Int(i, 3));
      n.last_at = FromMicros(r->Int(i, 4));
      n.computers = r->Int(i, 5);
      n.reports = r->Int(i, 6);
      // NULL marks an incident still open, so closed_at is left empty and not turned into a time.
      if (!r->IsNull(i, 7)) n.closed_at = FromMicros(r->Int(i, 7));
      out.push_back(std::move(n));
    }
    return out;
  }

  // The conflict target repeats the condition of the partial unique index console_incidents_open;
  // without its WHERE, PostgreSQL would find no matching index and reject the statement. Closed
  // incidents are outside that index, so a finding can open again after an earlier outage ended.
  // The given id and closed_at are not written: the row gets its own id and starts open.
  std::expected<bool, Error> OpenIncident(const Incident& i) override {
    auto conn = Acquire("open incident");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("open incident",
                           "INSERT INTO console_incidents (finding, severity, started_at, last_at,"
                           " computers, reports) VALUES ($1, $2, $3, $4, $5, $6)"
                           " ON CONFLICT (finding) WHERE closed_at IS NULL DO NOTHING"
                           " RETURNING id",
                           pg::Params()
                               .Text(i.finding)
                               .Int(i.severity)
                               .Int(ToMicros(i.started_at))
                               .Int(ToMicros(i.last_at))
                               .Int(i.computers)
                               .Int(i.reports));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Rows() > 0;
  }

  // Writes the counts and the closing as given, replacing what was there rather than adding to it.
  // The finding, severity and start are left alone. An id with no row changes nothing and is not
  // reported as an error.
  MaybeError UpdateIncident(const Incident& i) override {
    auto conn = Acquire("update incident");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("update incident",
                           "UPDATE console_incidents SET last_at = $2, computers = $3,"
                           " reports = $4, closed_at = CASE WHEN $6 = 1 THEN $5::bigint END"
                           " WHERE id = $1",
                           pg::Params()
                               .Int(i.id)
                               .Int(ToMicros(i.last_at))
                               .Int(i.computers)
                               .Int(i.reports)
                               .Int(i.closed_at ? ToMicros(*i.closed_at) : 0)
                               .Int(i.closed_at ? 1 : 0));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // The hourly counts must go with the rows. A rebuild inserts each report as new and counts it
  // again, so counts left behind would be doubled. One statement empties the three tables, so no
  // reader sees one cleared and another still full.
  MaybeError ClearIndex() override {
    auto conn = Acquire("clear index");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("clear index",
                           "WITH f AS (DELETE FROM console_findings),"
                           " h AS (DELETE FROM console_hours)"
                           " DELETE FROM console_reports");
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // With received times 10, 20, 20 and 30, a cutoff of 25 and a batch of 2, the two oldest end at
  // 20, so through is 20 and three rows go. The result can thus exceed batch. A caller can repeat
  // the call until it returns 0.
  std::expected<int64_t, Error> DeleteIndexedBefore(const platform::Time& cutoff,
                                                    size_t batch) override {
    auto conn = Acquire("trim index");
    if (!conn) return std::unexpected(std::move(conn.error()));
    return pg::InTransaction(**conn, "trim index", [&]() -> std::expected<int64_t, Error> {
      // This advisory lock belongs to the transaction and is released when it ends, so it has to
      // be taken inside the transaction and before the deletes. Taken outside, it would be let go
      // at once and protect nothing.
      if (auto err = (*conn)->Script("trim index", kSweepLock)) {
        return std::unexpected(std::move(*err));
      }
      // The batch ends at the newest time among the oldest `batch` rows; rows of that very
      // time go with it, so the next batch never finds half a report. The hourly counts go
      // only with a batch that removes something, as far as the cutoff's own hour.
      auto r = (*conn)->Exec(
          "trim index",
          "WITH t AS (SELECT max(received_at) AS through FROM (SELECT received_at"
          " FROM console_reports WHERE received_at < $1 ORDER BY received_at LIMIT $2) o),"
          " f AS (DELETE FROM console_findings WHERE received_at <= (SELECT through FROM t)),"
          " n AS (DELETE FROM console_notes WHERE report_id IN (SELECT report_id"
          " FROM console_reports WHERE received_at <= (SELECT through FROM t))),"
          " h AS (DELETE FROM console_hours WHERE hour < $3"
          " AND (SELECT through FROM t) IS NOT NULL),"
          " r AS (DELETE FROM console_reports WHERE received_at <= (SELECT through FROM t)"
          " RETURNING 1)"
          " SELECT count(*) FROM r",
          pg::Params().Int(ToMicros(cutoff)).Int(Limit(batch)).Int(HourOf(ToMicros(cutoff))));
      if (!r) return std::unexpected(std::move(r.error()));
      // With nothing older than the cutoff, through is NULL; a comparison with NULL is not true,
      // so no part deletes anything and this count is 0. The parts all see the data as it was when
      // the statement began, which is why the notes can still be matched to reports that the last
      // part removes.
      return r->Int(0, 0);
    });
  }

  // Rows locked by another instance are passed over, so a result below batch does not prove that
  // no old entries are left: some may have been in another sweep's hands.
  std::expected<int64_t, Error> DeleteAuditBefore(const platform::Time& cutoff,
                                                  size_t batch) override {
    auto conn = Acquire("trim the audit record");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Entries are added in time order, so the oldest ids are the oldest entries. SKIP LOCKED:
    // instances sweeping at once share the rows instead of queueing on them.
    auto r = (*conn)->Exec("trim the audit record",
                           "DELETE FROM console_audit WHERE id IN (SELECT id FROM console_audit"
                           " WHERE at < $1 ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED)",
                           pg::Params().Int(ToMicros(cutoff)).Int(Limit(batch)));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Affected();
  }

  // The code is stored with the entry so that it can still be shown when the index does not hold
  // the report. The computer, user and worst fields of the entry are not written; AuditLog takes
  // them from the index when it reads.
  MaybeError Audit(const AuditEntry& e) override {
    auto conn = Acquire("record the view");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->ExecPrepared("record the view", "vek_console_audit",
                                   "INSERT INTO console_audit (at, account, address, action,"
                                   " report_id, code) VALUES ($1, $2, $3, $4, $5, $6)",
                                   pg::Params()
                                       .Int(ToMicros(e.at))
                                       .Text(e.account)
                                       .Text(e.address)
                                       .Text(e.action)
                                       .Int(e.report_id)
                                       .Text(e.diagnostic_id));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // The left join keeps entries whose report is not in the index, for instance after retention
  // removed it; an inner join would drop them from the record. In that case coalesce falls back to
  // the code kept by Audit.
  std::expected<std::vector<AuditEntry>, Error> AuditLog(std::string_view account,
                                                         size_t limit) override {
    auto conn = Acquire("read the audit record");
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string(
                                "SELECT a.at, a.account, a.address, a.action, a.report_id,"
                                " coalesce(r.diagnostic_id, a.code),"
                                " r.computer, r.user_name, r.findings FROM console_audit a"
                                " LEFT JOIN console_reports r ON r.report_id = a.report_id") +
                            (account.empty() ? " ORDER BY a.id DESC LIMIT $1"
                                             : " WHERE a.account = $2 ORDER BY a.id DESC LIMIT $1");
    // The limit is $1 in both forms of the statement, so the account can be left off the end. It
    // is added only when the text has a $2, because the server rejects a parameter count that
    // differs from the statement's.
    pg::Params params;
    params.Int(Limit(limit));
    if (!account.empty()) params.Text(account);
    auto r = (*conn)->Exec("read the audit record", sql.c_str(), params);
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<AuditEntry> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      AuditEntry e;
      e.at = FromMicros(r->Int(i, 0));
      e.account = r->Text(i, 1);
      e.address = r->Text(i, 2);
      e.action = r->Text(i, 3);
      e.report_id = r->Int(i, 4);
      e.diagnostic_id = r->Text(i, 5);
      e.computer = r->Text(i, 6);
      e.user = r->Text(i, 7);
      // The column lists findings most severe first, so the first mark is the worst and the rest
      // need not be parsed into a list.
      e.worst = WorstOf(r->Bytes(i, 8));
      out.push_back(std::move(e));
    }
    return out;
  }

  // Downloads, notes and look-ups of the same report do not count, only the action "view". The
  // bound includes since itself. The index console_audit_by_view starts with account, report_id
  // and at, so the check reads a narrow range, and LIMIT 1 ends it at the first hit.
  std::expected<bool, Error> ViewedSince(std::string_view account, int64_t report_id,
                                         const platform::Time& since) override {
    auto conn = Acquire("read the audit record");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->ExecPrepared(
        "read the audit record", "vek_console_viewed_since",
        "SELECT 1 FROM console_audit WHERE account = $1 AND report_id = $2 AND at >= $3"
        " AND action = 'view' LIMIT 1",
        pg::Params().Text(account).Int(report_id).Int(ToMicros(since)));
    if (!r) return std::unexpected(std::move(r.error()));
    return r->Rows() > 0;
  }

  // The ticket column is NOT NULL, and a note without a ticket is stored with an empty string.
  // Tickets depends on that form when it skips such notes, so a different marker for "none" would
  // have to change in both places.
  MaybeError AddNote(const Note& n) override {
    auto conn = Acquire("add note");
    if (!conn) return std::move(conn.error());
    auto r = (*conn)->Exec("add note",
                           "INSERT INTO console_notes (report_id, at, account, ticket, note)"
                           " VALUES ($1, $2, $3, $4, $5)",
                           pg::Params()
                               .Int(n.report_id)
                               .Int(ToMicros(n.at))
                               .Text(n.account)
                               .Text(n.ticket)
                               .Text(n.text));
    if (!r) return std::move(r.error());
    return std::nullopt;
  }

  // Newest is judged by id, the order of insertion, and not by the note's own time. This fits
  // console_notes_by_report (report_id, id), which can be read backwards up to the limit.
  std::expected<std::vector<Note>, Error> Notes(int64_t report_id, size_t limit) override {
    auto conn = Acquire("read notes");
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto r = (*conn)->Exec("read notes",
                           "SELECT report_id, at, account, ticket, note FROM console_notes"
                           " WHERE report_id = $1 ORDER BY id DESC LIMIT $2",
                           pg::Params().Int(report_id).Int(Limit(limit)));
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<Note> out;
    out.reserve(r->Rows());
    for (int i = 0; i < r->Rows(); ++i) {
      out.push_back(
          {r->Int(i, 0), FromMicros(r->Int(i, 1)), r->Text(i, 2), r->Text(i, 3), r->Text(i, 4)});
    }
    return out;
  }

  std::expected<std::map<int64_t, std::string>, Error> Tickets(
      std::span<const int64_t> report_ids) override {
    std::map<int64_t, std::string> out;
    // An empty list has no tickets to find, so no connection is taken for it.
    if (report_ids.empty()) return out;
    auto conn = Acquire("read tickets");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // DISTINCT ON keeps the first row of each report in the sort order, which is the note with the
    // highest id. Notes without a ticket are filtered out first: for notes with "SD-1", "SD-2" and
    // then an empty ticket, the answer is "SD-2". DISTINCT ON needs report_id to lead the ORDER
    // BY.
    auto r = (*conn)->Exec(
        "read tickets",
        "SELECT DISTINCT ON (report_id) report_id, ticket FROM console_notes"
        " WHERE report_id = ANY($1::bigint[]) AND ticket <> '' ORDER BY report_id, id DESC",
        pg::Params().Text(IntArray(std::vector<int64_t>(report_ids.begin(), report_ids.end()))));
    if (!r) return std::unexpected(std::move(r.error()));
    // Reports with no ticket get no key in the map, so a lookup has to allow for a missing one.
    for (int i = 0; i < r->Rows(); ++i) out[r->Int(i, 0)] = r->Text(i, 1);
    return out;
  }

  std::expected<int, Error> SchemaVersion() override {
    auto conn = Acquire("read console schema version");
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The component name must be the one given to pg::Migrate when the store is opened, as the
    // version is recorded under it.
    return pg::ComponentVersion(**conn, "console");
  }

 private:
  // Puts the name of the operation in front of a connection error, so a failure to connect says
  // what was being attempted. Callers keep the lease in a local variable for as long as they use
  // the connection; results are read before the method returns.
  std::expected<pg::Pool::Lease, Error> Acquire(std::string_view what) {
    auto conn = pool_->Acquire();
    if (!conn) return std::unexpected(Error::Wrap(what, std::move(conn.error())));
    return conn;
  }

  // Owned by the store alone, so the pool and the connections in it end with the store.
  std::unique_ptr<pg::Pool> pool_;
};

}  // namespace

std::expected<std::unique_ptr<ConsoleStore>, Error> OpenPostgresConsoleStore(const std::string& url,
                                                                             size_t connections) {
  // Gives the failures of opening one common prefix. It returns std::unexpected, which converts to
  // this function's result type, so each step can return it directly.
  auto wrap = [](Error err) {
    return std::unexpected(Error::Wrap("open the console's tables in PostgreSQL", std::move(err)));
  };
  // Done before the pool is made, so a malformed URL is reported as such and not as a failed
  // connection.
  if (auto err = pg::CheckURL(url)) return wrap(std::move(*err));
  auto pool = std::make_unique<pg::Pool>(url, connections);
  {
    // The inner block ends this lease before the pool is moved into the store, so the connection
    // used for the migration is back by the time the first method asks for one.
    auto conn = pool->Acquire();
    if (!conn) return wrap(std::move(conn.error()));
    // Under the migration lock, so instances starting together make the tables once. No
    // write is asked of an up-to-date layout: `audit` reads the record on a server that may
    // take no writes.
    auto reached = pg::Migrate(**conn, "console", kMigrations, /*check_write=*/false);
    // On failure the local pool is destroyed on return and no store is handed out, so a caller
    // cannot work on tables of the wrong layout.
    if (!reached) return wrap(std::move(reached.error()));
  }
  return std::unique_ptr<ConsoleStore>(new PostgresConsoleStore(std::move(pool)));
}

}  // namespace vek::ingest::console
