/*
 * Keeps the console's accounts, sessions, search index, audit record, notes and incidents in
 * SQLite tables. Opening brings the tables to the current version on the first connection and only
 * then opens the other two, while a read-only opening checks the version and changes nothing.
 * After that each method locks the mutex of one connection, prepares a statement on it, binds,
 * steps and turns the rows into values. Times are stored as whole microseconds since the epoch,
 * and a report's findings as one line of text, both converted by the helpers at the top.
 * OpenConsoleStore at the end picks between this store and the PostgreSQL one.
 */
#include <mutex>
#include <utility>

#include "internal/ingest/common/report_code.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/console_store_columns.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/store/sqlite.h"
#include "internal/ingest/store/store.h"

namespace vek::ingest::console {

using platform::Error;
using platform::MaybeError;

// Anything finer than a microsecond is cut off, so a time read back may be up to 999 nanoseconds
// earlier than the one stored. Bounds of queries go through the same cut, which keeps them
// comparable with the stored values.
int64_t ToMicros(const platform::Time& t) { return t.unix_seconds * 1'000'000 + t.nanos / 1000; }

platform::Time FromMicros(int64_t micros) {
  int64_t s = micros / 1'000'000, us = micros % 1'000'000;
  // Division in C++ rounds toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, s is 0 and us is -1; the step turns them into -1 second and 999999 microseconds,
  // which keeps nanos from being negative.
  if (us < 0) {
    us += 1'000'000;
    --s;
  }
  return platform::Time{s, static_cast<int32_t>(us * 1000)};
}

// Rounds down on both sides of the epoch, so that each hour covers the same span. For -1 the
// result is (-1 - 3600000000 + 1) / 3600000000 = -1; plain division would give 0 and mix it with
// the first hour after the epoch.
int64_t HourOf(int64_t micros) {
  constexpr int64_t kHour = 3'600'000'000;
  return micros >= 0 ? micros / kHour : (micros - kHour + 1) / kHour;
}

// Writes marks as "id:severity" with one space between them, for example "a:1 b:3". SplitFindings
// reads this back only if an id holds no space and a severity is a single digit from 0 to 9.
std::string JoinFindings(const std::vector<FindingMark>& findings) {
  std::string out;
  for (const FindingMark& f : findings) {
    if (!out.empty()) out.push_back(' ');
    out += f.id;
    out.push_back(':');
    out += std::to_string(f.severity);
  }
  return out;
}

std::vector<FindingMark> SplitFindings(std::string_view text) {
  std::vector<FindingMark> out;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    std::string_view item = text.substr(0, space);
    // The last colon is the separator, so an id may hold colons itself: "x:y:2" gives the id "x:y"
    // and severity 2.
    const size_t colon = item.rfind(':');
    // Exactly one character must follow the colon. An item without a colon, an empty one, or one
    // such as "b:12" is passed over without an error, and the rest of the text is still read.
    if (colon != std::string_view::npos && colon + 2 == item.size()) {
      out.push_back({std::string(item.substr(0, colon)), item.back() - '0'});
    }
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// Parses only the text up to the first space, so the answer is the worst mark as long as the list
// was stored with the worst one first. An empty list, or a first item SplitFindings does not
// accept, gives no value.
std::optional<FindingMark> WorstOf(std::string_view text) {
  std::vector<FindingMark> marks = SplitFindings(text.substr(0, text.find(' ')));
  if (marks.empty()) return std::nullopt;
  return std::move(marks.front());
}

// Makes a pattern for "contains this text", in which the wildcards of LIKE stand for themselves:
// a_b becomes %a\_b%. The statement has to say ESCAPE '\', as the conditions built in Match do,
// because SQLite has no escape character by default. Nothing is folded here, so a needle meant for
// the folded keys should arrive folded.
std::string LikePattern(std::string_view needle) {
  std::string out = "%";
  for (char c : needle) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

using sqlite::Connection;
using sqlite::Statement;
using Step = sqlite::Statement::Step;

// The column numbers follow the order of kEntryColumns, and every statement read through here must
// select exactly that list first. A column added or moved there has to be moved here too, as
// nothing checks the match when the program is built.
IndexEntry ReadEntry(Statement& st) {
  IndexEntry e;
  e.report_id = st.ColumnInt(0);
  e.diagnostic_id = st.ColumnText(1);
  e.code_key = st.ColumnText(2);
  e.received_at = FromMicros(st.ColumnInt(3));
  e.computer = st.ColumnText(4);
  e.user = st.ColumnText(5);
  e.platform = st.ColumnText(6);
  e.readable = st.ColumnInt(7) != 0;
  e.findings = SplitFindings(st.ColumnText(8));
  return e;
}

// Binds a statement's parameters, numbered in their order.
void BindAll(Statement& st, const SearchStatement& s) {
  for (size_t i = 0; i < s.params.size(); ++i) {
    // Parameters of SQLite count from 1 and the list from 0, so the value at index 0 goes to ?1.
    // This is the numbering the statement builders wrote into the text.
    const int n = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&s.params[i])) {
      st.BindText(n, *text);
    } else {
      st.BindInt(n, std::get<int64_t>(s.params[i]));
    }
  }
}

// Version 1 of the console's tables.
constexpr char kCreateV1[] =
    "CREATE TABLE console_accounts ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " password_hash TEXT NOT NULL,"
    " created_at BIGINT NOT NULL);"
    "CREATE TABLE console_sessions ("
    " token_hash TEXT PRIMARY KEY,"
    " account_id BIGINT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " last_seen BIGINT NOT NULL);"
    "CREATE INDEX console_sessions_by_account ON console_sessions (account_id);"
    "CREATE TABLE console_audit ("
    " id INTEGER PRIMARY KEY,"
    " at BIGINT NOT NULL,"
    " account TEXT NOT NULL,"
    " address TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " report_id BIGINT NOT NULL);"
    "CREATE INDEX console_audit_by_account ON console_audit (account, id);"
    "CREATE TABLE console_reports ("
    " report_id BIGINT PRIMARY KEY,"
    " diagnostic_id TEXT NOT NULL,"
    " code_key TEXT NOT NULL,"
    " received_at BIGINT NOT NULL,"
    " computer TEXT NOT NULL,"
    " computer_key TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " user_key TEXT NOT NULL,"
    " platform TEXT NOT NULL,"
    " readable INTEGER NOT NULL,"
    " worst INTEGER NOT NULL,"
    " findings TEXT NOT NULL);"
    "CREATE INDEX console_reports_by_code ON console_reports (code_key, received_at);"
    // The listing's order, with the names the substring search reads, so a search that
    // matches few rows walks this index alone.
    "CREATE INDEX console_reports_by_time ON console_reports"
    " (received_at, report_id, computer_key, user_key);"
    "CREATE INDEX console_reports_by_computer ON console_reports"
    " (computer_key, received_at, report_id);"
    "CREATE TABLE console_findings ("
    " finding TEXT NOT NULL,"
    " received_at BIGINT NOT NULL,"
    " report_id BIGINT NOT NULL,"
    " severity INTEGER NOT NULL,"
    " PRIMARY KEY (finding, received_at, report_id));"
    "CREATE INDEX console_findings_by_time ON console_findings (received_at, finding, severity);"
    "CREATE TABLE console_hours ("
    " hour BIGINT NOT NULL,"
    " worst INTEGER NOT NULL,"
    " reports BIGINT NOT NULL,"
    " PRIMARY KEY (hour, worst));";

// Version 2: each row's code tail (CodeTail of code_key, filled here for the rows there are),
// indexed whole and by piece for the look-up of codes near a mistyped one (the pieces' indexes
// hold all that look-up reads, so it never visits the table).
constexpr char kCodeHexV2[] =
    "ALTER TABLE console_reports ADD COLUMN code_hex TEXT NOT NULL DEFAULT '';"
    "UPDATE console_reports SET code_hex = substr(code_key, 12);"
    "CREATE INDEX console_reports_by_hex ON console_reports (code_hex, received_at);"
    "CREATE INDEX console_reports_by_hex_1 ON console_reports"
    " (substr(code_hex, 1, 3), received_at, code_hex, report_id);"
    "CREATE INDEX console_reports_by_hex_2 ON console_reports"
    " (substr(code_hex, 4, 3), received_at, code_hex, report_id);"
    "CREATE INDEX console_reports_by_hex_3 ON console_reports"
    " (substr(code_hex, 7, 2), received_at, code_hex, report_id);";

// Version 3: saved searches, and the names' keys with ё folded to е (FoldCase folds it since;
// the keys were folded to lower case already, so only ё is left to replace).
constexpr char kSearchesV3[] =
    "CREATE TABLE console_searches ("
    " id TEXT PRIMARY KEY,"
    " account TEXT NOT NULL,"
    " criteria TEXT NOT NULL,"
    " created_at BIGINT NOT NULL);"
    "CREATE INDEX console_searches_by_time ON console_searches (created_at);"
    "UPDATE console_reports SET computer_key = replace(computer_key, 'ё', 'е'),"
    " user_key = replace(user_key, 'ё', 'е')"
    " WHERE computer_key LIKE '%ё%' OR user_key LIKE '%ё%';";

// Version 4: support's notes on reports, and the audit record read by account and report for
// the quiet time of views.
constexpr char kNotesV4[] =
    "CREATE TABLE console_notes ("
    " id INTEGER PRIMARY KEY,"
    " report_id BIGINT NOT NULL,"
    " at BIGINT NOT NULL,"
    " account TEXT NOT NULL,"
    " ticket TEXT NOT NULL,"
    " note TEXT NOT NULL);"
    "CREATE INDEX console_notes_by_report ON console_notes (report_id, id);"
    "CREATE INDEX console_audit_by_view ON console_audit (account, report_id, at);";

// Version 5: each account's time zone, and the incidents.
constexpr char kZonesIncidentsV5[] =
    "ALTER TABLE console_accounts ADD COLUMN timezone TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE console_incidents ("
    " id INTEGER PRIMARY KEY,"
    " finding TEXT NOT NULL,"
    " severity INTEGER NOT NULL,"
    " started_at BIGINT NOT NULL,"
    " last_at BIGINT NOT NULL,"
    " computers BIGINT NOT NULL,"
    " reports BIGINT NOT NULL,"
    " closed_at BIGINT);"
    "CREATE UNIQUE INDEX console_incidents_open ON console_incidents (finding)"
    " WHERE closed_at IS NULL;"
    "CREATE INDEX console_incidents_by_close ON console_incidents (closed_at);";

// Version 6: the look-up API's tokens, and the code a look-up asked for in the audit record.
constexpr char kTokensV6[] =
    "CREATE TABLE console_tokens ("
    " name TEXT PRIMARY KEY,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " created_at BIGINT NOT NULL,"
    " last_used BIGINT);"
    "ALTER TABLE console_audit ADD COLUMN code TEXT NOT NULL DEFAULT '';";

// Three connections to one file, each with its own mutex, so a slow search does not hold up a
// sign-in's write inside this class. A method takes the lock first and creates its Statement after
// it; locals are destroyed in reverse order, so the statement is finished before another thread
// may use the connection. Changes and LastInsertRowID belong to the connection, and are therefore
// read while the lock is still held.
class SQLiteConsoleStore : public ConsoleStore {
 public:
  // `version`: the layout of the tables, older than the program's only when opened read-only.
  SQLiteConsoleStore(Connection writer, Connection indexer, Connection reader,
                     int version = kConsoleSchemaVersion)
      : writer_(std::move(writer)),
        indexer_(std::move(indexer)),
        reader_(std::move(reader)),
        version_(version) {}

  std::expected<int64_t, Error> AddAccount(std::string_view name, std::string_view password_hash,
                                           const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_accounts (name, password_hash, created_at) "
                 "VALUES (?1, ?2, ?3)");
    st.BindText(1, name);
    st.BindText(2, password_hash);
    st.BindInt(3, ToMicros(now));
    if (!st.ok()) return std::unexpected(writer_.Fail("add account"));
    const Step rc = st.Next();
    // The table's UNIQUE rule on the name decides whether the account exists, so no separate
    // look-up is needed that another process could slip past. This case gets a plain message;
    // other failures report what the database said.
    if (rc == Step::kFailed && st.ConstraintFailed()) {
      return std::unexpected(Error("account " + std::string(name) + " exists already"));
    }
    if (rc != Step::kDone) return std::unexpected(writer_.Fail("add account"));
    // The id column is an INTEGER PRIMARY KEY, which in SQLite is the row id itself, so the last
    // row id is the new account's id. The lock keeps another insert on this connection from
    // replacing it.
    return writer_.LastInsertRowID();
  }

  // Removes the account with its sessions and saved searches, in one transaction. SQLite may give
  // the id of a removed last row to the next account, so a session left behind could come to
  // belong to someone else; searches are tied to the name and would pass to a new account of the
  // same name. Notes and audit entries stay.
  std::expected<bool, Error> RemoveAccount(std::string_view name) override {
    std::lock_guard lock(writer_mu_);
    return sqlite::InTransaction(writer_, "remove account", [&]() -> std::expected<bool, Error> {
      // Sessions go first, because the subquery finds their account id through the row that the
      // last statement deletes.
      Statement sessions(writer_,
                         "DELETE FROM console_sessions WHERE account_id IN "
                         "(SELECT id FROM console_accounts WHERE name = ?1)");
      sessions.BindText(1, name);
      if (auto err = sessions.Run("remove account")) return std::unexpected(*err);
      Statement searches(writer_, "DELETE FROM console_searches WHERE account = ?1");
      searches.BindText(1, name);
      if (auto err = searches.Run("remove account")) return std::unexpected(*err);
      Statement st(writer_, "DELETE FROM console_accounts WHERE name = ?1");
      st.BindText(1, name);
      if (auto err = st.Run("remove account")) return std::unexpected(*err);
      // Changes tells of the latest statement only, so the account's own delete has to be the last
      // one. The result is false when no account had the name.
      return writer_.Changes() > 0;
    });
  }

  // Stores the new hash and ends every session of the account in the same transaction, so that no
  // session opened under the old password outlives the change. If removing the sessions fails, the
  // error is returned from inside the transaction.
  std::expected<bool, Error> SetPassword(std::string_view name,
                                         std::string_view password_hash) override {
    std::lock_guard lock(writer_mu_);
    return sqlite::InTransaction(writer_, "set password", [&]() -> std::expected<bool, Error> {
      Statement st(writer_, "UPDATE console_accounts SET password_hash = ?2 WHERE name = ?1");
      st.BindText(1, name);
      st.BindText(2, password_hash);
      if (auto err = st.Run("set password")) return std::unexpected(*err);
      // No row matched, so there is no such account and no session to look for. This is reported
      // as false, not as an error.
      if (writer_.Changes() == 0) return false;
      Statement sessions(writer_,
                         "DELETE FROM console_sessions WHERE account_id IN "
                         "(SELECT id FROM console_accounts WHERE name = ?1)");
      sessions.BindText(1, name);
      if (auto err = sessions.Run("set password")) return std::unexpected(*err);
      return true;
    });
  }

  std::expected<std::vector<Account>, Error> ListAccounts() override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT id, name, created_at FROM console_accounts ORDER BY name");
    if (!st.ok()) return std::unexpected(reader_.Fail("list accounts"));
    std::vector<Account> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back({st.ColumnInt(0), st.ColumnText(1), FromMicros(st.ColumnInt(2))});
    }
    // The loop ends both at the last row and on a failure. Without this check a list cut short by
    // an error would look complete.
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("list accounts"));
    return out;
  }

  std::expected<std::optional<Credentials>, Error> FindAccount(std::string_view name) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT id, name, password_hash FROM console_accounts WHERE name = ?1");
    st.BindText(1, name);
    if (!st.ok()) return std::unexpected(reader_.Fail("find account"));
    const Step rc = st.Next();
    // An unknown name is an ordinary answer and gives an empty optional; only a failed read gives
    // an error. The other look-ups of a single row keep the same distinction.
    if (rc == Step::kDone) return std::nullopt;
    if (rc != Step::kRow) return std::unexpected(reader_.Fail("find account"));
    return Credentials{st.ColumnInt(0), st.ColumnText(1), st.ColumnText(2)};
  }

  std::expected<bool, Error> SetAccountZone(std::string_view name, std::string_view zone) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "UPDATE console_accounts SET timezone = ?2 WHERE name = ?1");
    st.BindText(1, name);
    st.BindText(2, zone);
    if (auto err = st.Run("set time zone")) return std::unexpected(*err);
    // SQLite counts the rows an UPDATE matched even if the value stayed the same, so setting the
    // same zone again still gives true. False means that no account has the name.
    return writer_.Changes() > 0;
  }

  MaybeError AddSession(std::string_view token_hash, int64_t account_id,
                        const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    // ?3 stands in the text twice and is bound once, so a new session starts with last_seen equal
    // to created_at.
    Statement st(writer_,
                 "INSERT INTO console_sessions (token_hash, account_id, created_at, last_seen) "
                 "VALUES (?1, ?2, ?3, ?3)");
    st.BindText(1, token_hash);
    st.BindInt(2, account_id);
    st.BindInt(3, ToMicros(now));
    return st.Run("add session");
  }

  // Finds the session together with its account's name and time zone. The inner join leaves out a
  // session whose account is gone. Age is not judged here: both times are handed back, and an
  // expired session is still found until DeleteExpiredSessions removes it.
  std::expected<std::optional<SessionRow>, Error> FindSession(
      std::string_view token_hash) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT s.account_id, a.name, s.created_at, s.last_seen, a.timezone "
                 "FROM console_sessions s JOIN console_accounts a ON a.id = s.account_id "
                 "WHERE s.token_hash = ?1");
    st.BindText(1, token_hash);
    if (!st.ok()) return std::unexpected(reader_.Fail("find session"));
    const Step rc = st.Next();
    if (rc == Step::kDone) return std::nullopt;
    if (rc != Step::kRow) return std::unexpected(reader_.Fail("find session"));
    // The zone is the fifth column selected but the third value of SessionRow, so the column
    // numbers are out of order on purpose. Changing the SELECT list means changing them as well.
    return SessionRow{st.ColumnInt(0), st.ColumnText(1), st.ColumnText(4),
                      FromMicros(st.ColumnInt(2)), FromMicros(st.ColumnInt(3))};
  }

  // Moves last_seen forward, which is the time DeleteExpiredSessions compares with idle_before. A
  // token hash that matches no session changes no row, and SQL does not treat that as a failure.
  MaybeError TouchSession(std::string_view token_hash, const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "UPDATE console_sessions SET last_seen = ?2 WHERE token_hash = ?1");
    st.BindText(1, token_hash);
    st.BindInt(2, ToMicros(now));
    return st.Run("touch session");
  }

  MaybeError DeleteSession(std::string_view token_hash) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "DELETE FROM console_sessions WHERE token_hash = ?1");
    st.BindText(1, token_hash);
    return st.Run("end session");
  }

  // A session ends when it has been idle too long or is too old, whichever comes first. Both
  // limits are exclusive: a session last seen exactly at idle_before stays.
  MaybeError DeleteExpiredSessions(const platform::Time& idle_before,
                                   const platform::Time& created_before) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "DELETE FROM console_sessions WHERE last_seen < ?1 OR created_at < ?2");
    st.BindInt(1, ToMicros(idle_before));
    st.BindInt(2, ToMicros(created_before));
    if (auto err = st.Run("end expired sessions")) return err;
    // Saved searches have no last use recorded, so they go by the same age limit as sessions. The
    // two deletes are separate commits: if this one fails, the sessions removed above stay
    // removed.
    Statement searches(writer_, "DELETE FROM console_searches WHERE created_at < ?1");
    searches.BindInt(1, ToMicros(created_before));
    return searches.Run("remove old searches");
  }

  // A name already taken leaves the old token as it was and gives false. The conflict clause
  // covers the name alone, so a token hash that is already stored under another name breaks its
  // UNIQUE rule and comes back as an error.
  std::expected<bool, Error> AddToken(std::string_view name, std::string_view token_hash,
                                      const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_tokens (name, token_hash, created_at) VALUES (?1, ?2, ?3)"
                 " ON CONFLICT (name) DO NOTHING");
    st.BindText(1, name);
    st.BindText(2, token_hash);
    st.BindInt(3, ToMicros(now));
    if (auto err = st.Run("add token")) return std::unexpected(*err);
    return writer_.Changes() > 0;
  }

  std::expected<std::vector<ApiToken>, Error> ListTokens() override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT name, created_at, last_used FROM console_tokens ORDER BY name");
    if (!st.ok()) return std::unexpected(reader_.Fail("list tokens"));
    std::vector<ApiToken> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      ApiToken t{st.ColumnText(0), FromMicros(st.ColumnInt(1)), std::nullopt};
      // The column is NULL until UseToken first sets it, and that has to stay distinct from a time
      // of 0, which would read as the start of 1970.
      if (!st.ColumnIsNull(2)) t.last_used = FromMicros(st.ColumnInt(2));
      out.push_back(std::move(t));
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("list tokens"));
    return out;
  }

  std::expected<bool, Error> RemoveToken(std::string_view name) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "DELETE FROM console_tokens WHERE name = ?1");
    st.BindText(1, name);
    if (auto err = st.Run("remove token")) return std::unexpected(*err);
    return writer_.Changes() > 0;
  }

  // Looks a token up and records its use in a single UPDATE with RETURNING, so the token cannot be
  // removed between the two. It writes, which is why it runs on the writer and not on the reader.
  // No matching hash means no row returned and an empty optional.
  std::expected<std::optional<std::string>, Error> UseToken(std::string_view token_hash,
                                                            const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "UPDATE console_tokens SET last_used = ?2 WHERE token_hash = ?1 RETURNING name");
    st.BindText(1, token_hash);
    st.BindInt(2, ToMicros(now));
    if (!st.ok()) return std::unexpected(writer_.Fail("find token"));
    Step rc = st.Next();
    if (rc == Step::kDone) return std::nullopt;
    if (rc != Step::kRow) return std::unexpected(writer_.Fail("find token"));
    // The name is copied out before the next step, which moves the statement off this row.
    std::string name = st.ColumnText(0);
    // Steps the statement to its end, so that the update is completed and a failure at that point
    // is reported. The hash is unique, so a second row cannot come.
    if (st.Next() != Step::kDone) return std::unexpected(writer_.Fail("find token"));
    return name;
  }

  MaybeError SaveSearch(std::string_view id, std::string_view account, std::string_view criteria,
                        const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_searches (id, account, criteria, created_at) "
                 "VALUES (?1, ?2, ?3, ?4)");
    st.BindText(1, id);
    st.BindText(2, account);
    st.BindText(3, criteria);
    st.BindInt(4, ToMicros(now));
    return st.Run("save search");
  }

  std::expected<std::optional<std::string>, Error> SavedSearch(std::string_view id,
                                                               std::string_view account) override {
    std::lock_guard lock(reader_mu_);
    // The account is part of the condition, so an id that belongs to another account gives the
    // same empty result as an id that does not exist.
    Statement st(reader_, "SELECT criteria FROM console_searches WHERE id = ?1 AND account = ?2");
    st.BindText(1, id);
    st.BindText(2, account);
    if (!st.ok()) return std::unexpected(reader_.Fail("read saved search"));
    const Step rc = st.Next();
    if (rc == Step::kDone) return std::nullopt;
    if (rc != Step::kRow) return std::unexpected(reader_.Fail("read saved search"));
    return st.ColumnText(0);
  }

  // A batch of one, so that single uploads and bulk indexing follow the same rules. False means
  // the report was in the index already.
  std::expected<bool, Error> IndexReport(const IndexEntry& e) override {
    auto added = IndexReports(std::span<const IndexEntry>(&e, 1));
    if (!added) return std::unexpected(added.error());
    return *added > 0;
  }

  // Adds the reports, their findings and the hourly counts in one transaction, so the three tables
  // cannot disagree after a failure. The result counts only reports that were new. An error
  // anywhere ends the batch, and no partial count is returned.
  std::expected<int64_t, Error> IndexReports(std::span<const IndexEntry> entries) override {
    std::lock_guard lock(indexer_mu_);
    int64_t added = 0;
    auto done =
        sqlite::InTransaction(indexer_, "index reports", [&]() -> std::expected<bool, Error> {
          // The three statements are prepared once and used again for each entry. SQLite accepts
          // new values only on a statement that has been reset, hence the Reset after every Run.
          Statement st(
              indexer_,
              "INSERT INTO console_reports (report_id, diagnostic_id, code_key, received_at,"
              " computer, computer_key, user_name, user_key, platform, readable, worst,"
              " findings, code_hex)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
              "ON CONFLICT (report_id) DO NOTHING");
          Statement f(indexer_,
                      "INSERT INTO console_findings (finding, received_at, report_id, severity) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
          // Keeps one row for each pair of hour and worst severity. Three reports in an hour with
          // worst 1, 1 and 2 leave two rows: 2 reports under 1, and 1 report under 2.
          Statement h(
              indexer_,
              "INSERT INTO console_hours (hour, worst, reports) VALUES (?1, ?2, 1) "
              "ON CONFLICT (hour, worst) DO UPDATE SET reports = console_hours.reports + 1");
          for (const IndexEntry& e : entries) {
            const int64_t at = ToMicros(e.received_at);
            st.BindInt(1, e.report_id);
            st.BindText(2, e.diagnostic_id);
            st.BindText(3, e.code_key);
            st.BindInt(4, at);
            st.BindText(5, e.computer);
            // The name is stored twice: as it came, for display, and folded, for searches and for
            // matching reports of one computer. The user name below is treated the same way.
            st.BindText(6, FoldKey(e.computer));
            st.BindText(7, e.user);
            st.BindText(8, FoldKey(e.user));
            st.BindText(9, e.platform);
            st.BindInt(10, e.readable ? 1 : 0);
            st.BindInt(11, e.Worst());
            st.BindText(12, JoinFindings(e.findings));
            // Has to give the same tail that version 2 cut from code_key for the rows it found, or
            // older and newer reports would not be found by the same code.
            st.BindText(13, CodeTail(e.code_key));
            if (auto err = st.Run("index report")) return std::unexpected(*err);
            st.Reset();
            // A report indexed already (the start-up walk met an upload) counts once.
            if (indexer_.Changes() == 0) continue;
            ++added;
            for (const FindingMark& m : e.findings) {
              f.BindText(1, m.id);
              f.BindInt(2, at);
              f.BindInt(3, e.report_id);
              f.BindInt(4, m.severity);
              // The primary key is finding, time and report, so a finding listed twice in one
              // report is stored once, and the conflict clause keeps the repeat from failing the
              // batch.
              if (auto err = f.Run("index findings")) return std::unexpected(*err);
              f.Reset();
            }
            // Reached only for a new report. Since the update adds 1 each time it runs, a repeated
            // report that got this far would raise the hour's count for good.
            h.BindInt(1, HourOf(at));
            h.BindInt(2, e.Worst());
            if (auto err = h.Run("count report")) return std::unexpected(*err);
            h.Reset();
          }
          return true;
        });
    if (!done) return std::unexpected(done.error());
    return added;
  }

  // Only asks whether the row exists, so it selects a constant and reads no columns. Use Indexed
  // when the entry itself is wanted.
  std::expected<bool, Error> IsIndexed(int64_t report_id) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT 1 FROM console_reports WHERE report_id = ?1");
    st.BindInt(1, report_id);
    if (!st.ok()) return std::unexpected(reader_.Fail("read index"));
    const Step rc = st.Next();
    if (rc != Step::kRow && rc != Step::kDone) {
      return std::unexpected(reader_.Fail("read index"));
    }
    return rc == Step::kRow;
  }

  std::expected<std::optional<IndexEntry>, Error> Indexed(int64_t report_id) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.report_id = ?1");
    st.BindInt(1, report_id);
    if (!st.ok()) return std::unexpected(reader_.Fail("read index"));
    const Step rc = st.Next();
    if (rc == Step::kDone) return std::nullopt;
    if (rc != Step::kRow) return std::unexpected(reader_.Fail("read index"));
    return ReadEntry(st);
  }

  // Reads one page, newest first. SearchSQL asks for one row more than the limit, and that row
  // serves only to tell whether another page follows. The statement's text is built before the
  // lock is taken, so the reader is held just for the query.
  std::expected<SearchPage, Error> Search(const SearchQuery& q) override {
    const SearchStatement search = SearchSQL(q, '?', "");
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, search.sql);
    if (!st.ok()) return std::unexpected(reader_.Fail("search"));
    BindAll(st, search);
    SearchPage page;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      // With a limit of 50 the statement may return 51 rows. When the 51st arrives the page
      // already holds 50, so it is not kept and more is set. If only 50 exist, the loop ends by
      // itself and more keeps its default.
      if (page.rows.size() == q.limit) {
        page.more = true;
        break;
      }
      page.rows.push_back(ReadEntry(st));
    }
    // kRow is accepted as well, because the break above leaves the loop while a row is still
    // current.
    if (rc != Step::kDone && rc != Step::kRow) {
      return std::unexpected(reader_.Fail("search"));
    }
    return page;
  }

  // Gathers indexed reports that share a piece of code with one of the probes and are not older
  // than since. These are candidates only: one matching piece is enough, no order is promised, and
  // a report that matches in several pieces is listed once for each. Comparing whole codes is left
  // to the caller.
  std::expected<std::vector<CodeCandidate>, Error> CodeCandidates(
      std::span<const CodeProbe> probes, const platform::Time& since) override {
    const SearchStatement near = CandidatesSQL(probes, ToMicros(since), '?');
    std::vector<CodeCandidate> out;
    // Without usable probes there is no statement to prepare, so the answer is an empty list and
    // the database is not asked.
    if (near.sql.empty()) return out;
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, near.sql);
    if (!st.ok()) return std::unexpected(reader_.Fail("look up codes"));
    BindAll(st, near);
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back({st.ColumnInt(0), st.ColumnText(1), st.ColumnInt(2)});
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("look up codes"));
    return out;
  }

  // Counts the rows Search could page through, but stops early: a result of cap + 1 means "more
  // than cap" and not an exact number. This bounds the rows counted on a broad search. The
  // position in q.before is not applied, so the count is the same on every page.
  std::expected<int64_t, Error> CountMatches(const SearchQuery& q, int64_t cap) override {
    const SearchStatement count = CountSQL(q, '?', cap);
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, count.sql);
    if (!st.ok()) return std::unexpected(reader_.Fail("count matches"));
    BindAll(st, count);
    if (st.Next() != Step::kRow) return std::unexpected(reader_.Fail("count matches"));
    return st.ColumnInt(0);
  }

  std::expected<std::vector<FindingCount>, Error> FindingCounts(
      const std::optional<platform::Time>& from, const std::optional<platform::Time>& to) override {
    const SearchStatement counts = FindingCountsSQL(from, to, '?');
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, counts.sql);
    if (!st.ok()) return std::unexpected(reader_.Fail("count findings"));
    BindAll(st, counts);
    // The helper also checks the final step, and reads the columns as finding, smallest severity
    // and number of rows, which is the order the statement selects them in.
    return FindingCountRows(st);
  }

  // Lists a computer's reports, newest first. The key is compared for equality, so it must be
  // folded the way IndexReports stored it. The index on computer, time and report id already holds
  // this order and can be read backward without a sort.
  std::expected<std::vector<IndexEntry>, Error> SameComputer(std::string_view computer_key,
                                                             size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.computer_key = ?1"
                              " ORDER BY r.received_at DESC, r.report_id DESC LIMIT ?2");
    st.BindText(1, computer_key);
    st.BindInt(2, static_cast<int64_t>(limit));
    return Rows(st, "reports of the computer");
  }

  // Finds the report right before the given one on the same computer. Reports of the same
  // microsecond are ordered by id, so the entry never finds itself. For an entry at time 100 with
  // id 7, and others at (100, 5) and (99, 9), the answer is (100, 5).
  std::expected<std::optional<IndexEntry>, Error> PreviousOfComputer(
      std::string_view computer_key, const IndexEntry& entry) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.computer_key = ?1 AND"
                              " (r.received_at < ?2 OR (r.received_at = ?2 AND r.report_id < ?3))"
                              " ORDER BY r.received_at DESC, r.report_id DESC LIMIT 1");
    st.BindText(1, computer_key);
    st.BindInt(2, ToMicros(entry.received_at));
    st.BindInt(3, entry.report_id);
    auto rows = Rows(st, "previous report of the computer");
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  // Returns the counts for hours from from_hour up to but not including to_hour, numbered as in
  // HourOf. An hour without reports has no row and is missing from the list, and an hour with
  // several worst severities appears once for each.
  std::expected<std::vector<HourCount>, Error> Hours(int64_t from_hour, int64_t to_hour) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT hour, worst, reports FROM console_hours WHERE hour >= ?1 AND hour < ?2 "
                 "ORDER BY hour, worst");
    st.BindInt(1, from_hour);
    st.BindInt(2, to_hour);
    if (!st.ok()) return std::unexpected(reader_.Fail("count reports"));
    std::vector<HourCount> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back({st.ColumnInt(0), static_cast<int>(st.ColumnInt(1)), st.ColumnInt(2)});
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("count reports"));
    return out;
  }

  // Ranks findings by their smallest severity number, then by how many reports have them, then by
  // name so that ties keep a fixed order. The named index holds every column the query reads, so
  // the table itself is not visited. INDEXED BY makes SQLite refuse the statement if that index is
  // gone, so dropping or renaming it breaks this method.
  std::expected<std::vector<FindingCount>, Error> TopFindings(const platform::Time& since,
                                                              size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT finding, MIN(severity) AS s, COUNT(*) AS n FROM console_findings"
                 " INDEXED BY console_findings_by_time"
                 " WHERE received_at >= ?1 GROUP BY finding ORDER BY s, n DESC, finding LIMIT ?2");
    st.BindInt(1, ToMicros(since));
    st.BindInt(2, static_cast<int64_t>(limit));
    return FindingCountRows(st);
  }

  // Counts each finding by hour within [from, to). The hour is computed in SQL by whole division,
  // which agrees with HourOf for times from 1970 on. Only hours with at least one row are
  // returned, and a period that starts in the middle of an hour counts just the part inside it.
  std::expected<std::vector<FindingHour>, Error> FindingHours(const platform::Time& from,
                                                              const platform::Time& to) override {
    std::lock_guard lock(reader_mu_);
    // A range of the index by time: the cost follows the period, not what is kept.
    Statement st(reader_,
                 "SELECT finding, MIN(severity), received_at / 3600000000 AS hour, COUNT(*)"
                 " FROM console_findings INDEXED BY console_findings_by_time"
                 " WHERE received_at >= ?1 AND received_at < ?2 GROUP BY finding, hour"
                 " ORDER BY finding, hour");
    st.BindInt(1, ToMicros(from));
    st.BindInt(2, ToMicros(to));
    if (!st.ok()) return std::unexpected(reader_.Fail("count findings by hour"));
    std::vector<FindingHour> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back(
          {st.ColumnText(0), static_cast<int>(st.ColumnInt(1)), st.ColumnInt(2), st.ColumnInt(3)});
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("count findings by hour"));
    return out;
  }

  // Sums up one finding over [from, to) and, as usual, counts its rows over the earlier stretch
  // [usual_from, from). The bound numbers must match those described by ActivitySQL: finding,
  // from, to, usual_from.
  std::expected<FindingActivity, Error> Activity(std::string_view finding,
                                                 const platform::Time& from,
                                                 const platform::Time& to,
                                                 const platform::Time& usual_from) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, ActivitySQL('?'));
    st.BindText(1, finding);
    st.BindInt(2, ToMicros(from));
    st.BindInt(3, ToMicros(to));
    st.BindInt(4, ToMicros(usual_from));
    // An aggregate without GROUP BY returns one row even if nothing matched, so a missing row is a
    // failure here and not an empty result.
    if (!st.ok() || st.Next() != Step::kRow) {
      return std::unexpected(reader_.Fail("count a finding's reports"));
    }
    FindingActivity a;
    a.computers = st.ColumnInt(0);
    a.reports = st.ColumnInt(1);
    // min over no rows is NULL, while the counts are 0. Leaving first unset keeps "not seen in
    // this period" apart from a real time.
    if (!st.ColumnIsNull(2)) a.first = FromMicros(st.ColumnInt(2));
    a.usual = st.ColumnInt(3);
    return a;
  }

  // Lists all open incidents and those closed at closed_since or later, the latest started first.
  // An open incident is returned however long ago it began, though the limit applies to open and
  // closed ones together.
  std::expected<std::vector<Incident>, Error> Incidents(const platform::Time& closed_since,
                                                        size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kIncidentColumns +
                              " FROM console_incidents WHERE closed_at IS NULL OR closed_at >= ?1"
                              " ORDER BY started_at DESC, id DESC LIMIT ?2");
    st.BindInt(1, ToMicros(closed_since));
    st.BindInt(2, static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)));
    if (!st.ok()) return std::unexpected(reader_.Fail("read incidents"));
    std::vector<Incident> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      Incident i;
      // These numbers follow the order of kIncidentColumns and have to change with it.
      i.id = st.ColumnInt(0);
      i.finding = st.ColumnText(1);
      i.severity = static_cast<int>(st.ColumnInt(2));
      i.started_at = FromMicros(st.ColumnInt(3));
      i.last_at = FromMicros(st.ColumnInt(4));
      i.computers = st.ColumnInt(5);
      i.reports = st.ColumnInt(6);
      // NULL means the incident is still open, and this is the only mark of it: there is no
      // separate state column.
      if (!st.ColumnIsNull(7)) i.closed_at = FromMicros(st.ColumnInt(7));
      out.push_back(std::move(i));
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("read incidents"));
    return out;
  }

  // Starts an incident unless the finding already has an open one, in which case nothing changes
  // and the result is false. The partial unique index over open rows enforces this, and the
  // conflict clause must repeat its condition for SQLite to match the two. Closed incidents of the
  // same finding do not stand in the way. i.id and i.closed_at are not stored: the id is assigned
  // by the database and the row begins open.
  std::expected<bool, Error> OpenIncident(const Incident& i) override {
    std::lock_guard lock(indexer_mu_);
    Statement st(indexer_,
                 "INSERT INTO console_incidents (finding, severity, started_at, last_at,"
                 " computers, reports) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                 " ON CONFLICT (finding) WHERE closed_at IS NULL DO NOTHING");
    st.BindText(1, i.finding);
    st.BindInt(2, i.severity);
    st.BindInt(3, ToMicros(i.started_at));
    st.BindInt(4, ToMicros(i.last_at));
    st.BindInt(5, i.computers);
    st.BindInt(6, i.reports);
    if (auto err = st.Run("open incident")) return std::unexpected(*err);
    return indexer_.Changes() > 0;
  }

  // Updates an incident by id: last time, counts and closing time. The finding, severity and start
  // are left as they were opened, even if the given value differs.
  MaybeError UpdateIncident(const Incident& i) override {
    std::lock_guard lock(indexer_mu_);
    Statement st(indexer_,
                 "UPDATE console_incidents SET last_at = ?2, computers = ?3, reports = ?4,"
                 " closed_at = CASE WHEN ?6 = 1 THEN ?5 END WHERE id = ?1");
    st.BindInt(1, i.id);
    st.BindInt(2, ToMicros(i.last_at));
    st.BindInt(3, i.computers);
    st.BindInt(4, i.reports);
    // The closing time goes in as two values, a number and a flag. Without the flag, a missing
    // time would be stored as 0 and read back as closed in 1970. A CASE without ELSE gives NULL,
    // so passing no closing time also opens a closed incident again, which the unique index
    // refuses if the finding has another open one.
    st.BindInt(5, i.closed_at ? ToMicros(*i.closed_at) : 0);
    st.BindInt(6, i.closed_at ? 1 : 0);
    return st.Run("update incident");
  }

  // Empties the tables that can be filled again from the stored reports. Notes, incidents and the
  // audit record are not derived from them and stay. One transaction keeps the hourly counts and
  // the reports in step; if only the counts were left, indexing again would add to them.
  MaybeError ClearIndex() override {
    std::lock_guard lock(indexer_mu_);
    auto done = sqlite::InTransaction(indexer_, "clear index", [&]() -> std::expected<bool, Error> {
      for (const char* sql : {"DELETE FROM console_findings", "DELETE FROM console_hours",
                              "DELETE FROM console_reports"}) {
        Statement st(indexer_, sql);
        if (auto err = st.Run("clear index")) return std::unexpected(*err);
      }
      return true;
    });
    if (!done) return done.error();
    return std::nullopt;
  }

  // Removes index rows older than the cutoff, one batch for each call, and returns how many
  // reports went. With reports at 10, 20, 20 and 30, a cutoff of 40 and a batch of 2, the oldest
  // two rows end at time 20, so the three rows up to 20 are deleted. The result may thus be larger
  // than the batch.
  std::expected<int64_t, Error> DeleteIndexedBefore(const platform::Time& cutoff,
                                                    size_t batch) override {
    std::lock_guard lock(indexer_mu_);
    int64_t deleted = 0;
    auto done = sqlite::InTransaction(indexer_, "trim index", [&]() -> std::expected<bool, Error> {
      // The batch ends at the newest time among the oldest `batch` rows; rows of that very
      // time go with it, so the next batch never finds half a report.
      Statement last(indexer_,
                     "SELECT max(received_at) FROM (SELECT received_at FROM console_reports"
                     " WHERE received_at < ?1 ORDER BY received_at LIMIT ?2)");
      last.BindInt(1, ToMicros(cutoff));
      last.BindInt(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
      if (!last.ok() || last.Next() != Step::kRow) {
        return std::unexpected(indexer_.Fail("trim index"));
      }
      // max over no rows is NULL: no report is older than the cutoff, or the batch is 0. The
      // method then returns 0 and leaves the hourly counts alone.
      if (last.ColumnIsNull(0)) return true;
      const int64_t through = last.ColumnInt(0);
      // Notes carry no report time of their own and are found through console_reports, so they
      // have to go before the reports do. In the other order the subquery would find nothing and
      // the notes would stay behind.
      Statement notes(indexer_,
                      "DELETE FROM console_notes WHERE report_id IN (SELECT report_id"
                      " FROM console_reports WHERE received_at <= ?1)");
      notes.BindInt(1, through);
      if (auto err = notes.Run("trim index")) return std::unexpected(*err);
      // A finding is stored with its report's time, so the same bound removes exactly the findings
      // of the reports deleted below.
      Statement findings(indexer_, "DELETE FROM console_findings WHERE received_at <= ?1");
      findings.BindInt(1, through);
      if (auto err = findings.Run("trim index")) return std::unexpected(*err);
      Statement reports(indexer_, "DELETE FROM console_reports WHERE received_at <= ?1");
      reports.BindInt(1, through);
      if (auto err = reports.Run("trim index")) return std::unexpected(*err);
      // Taken right after the delete of the reports, before the next statement replaces the
      // connection's count.
      deleted = indexer_.Changes();
      Statement hours(indexer_, "DELETE FROM console_hours WHERE hour < ?1");
      // Counts are kept by whole hours and cannot be split, so the hour that holds the cutoff
      // stays. With a cutoff at 10:30, the hours up to and including 9 go and hour 10 is kept.
      // This covers all older hours at once, even if further batches of reports remain.
      hours.BindInt(1, HourOf(ToMicros(cutoff)));
      if (auto err = hours.Run("trim index")) return std::unexpected(*err);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return deleted;
  }

  // Trims at most one batch of audit entries older than the cutoff and returns the number removed.
  // The inner SELECT is there to apply the order and the limit, which a plain DELETE does not take
  // in a usual build of SQLite.
  std::expected<int64_t, Error> DeleteAuditBefore(const platform::Time& cutoff,
                                                  size_t batch) override {
    std::lock_guard lock(indexer_mu_);
    // Entries are added in time order, so the oldest ids are the oldest entries.
    Statement st(indexer_,
                 "DELETE FROM console_audit WHERE id IN (SELECT id FROM console_audit"
                 " WHERE at < ?1 ORDER BY id LIMIT ?2)");
    st.BindInt(1, ToMicros(cutoff));
    st.BindInt(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
    if (auto err = st.Run("trim the audit record")) return std::unexpected(*err);
    return indexer_.Changes();
  }

  // Adds one entry to the audit record, through the indexer connection and its mutex, so it may
  // wait for a batch being indexed. Names of computer and user are not copied here; AuditLog takes
  // them from the report's index row when it reads.
  MaybeError Audit(const AuditEntry& e) override {
    std::lock_guard lock(indexer_mu_);
    Statement st(indexer_,
                 "INSERT INTO console_audit (at, account, address, action, report_id, code) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.BindInt(1, ToMicros(e.at));
    st.BindText(2, e.account);
    st.BindText(3, e.address);
    st.BindText(4, e.action);
    st.BindInt(5, e.report_id);
    // The code is kept with the entry so that AuditLog can still show one when the report is not
    // in the index.
    st.BindText(6, e.diagnostic_id);
    return st.Run("record the view");
  }

  // Lists audit entries, newest first, each with what the index knows of its report. The LEFT JOIN
  // keeps entries whose report was trimmed or was never found; for those, the code falls back from
  // the report's own to the one recorded with the entry.
  std::expected<std::vector<AuditEntry>, Error> AuditLog(std::string_view account,
                                                         size_t limit) override {
    std::lock_guard lock(reader_mu_);
    // A file opened read-only may be of a layout before the audit record kept codes.
    const std::string code = version_ >= 6 ? "a.code" : "''";
    Statement st(reader_,
                 "SELECT a.at, a.account, a.address, a.action, a.report_id,"
                 " coalesce(r.diagnostic_id, " +
                     code +
                     "), r.computer, r.user_name,"
                     " r.findings FROM console_audit a"
                     " LEFT JOIN console_reports r ON r.report_id = a.report_id" +
                     std::string(account.empty() ? " WHERE ?1 = ?1" : " WHERE a.account = ?1") +
                     " ORDER BY a.id DESC LIMIT ?2");
    st.BindText(1, account);
    st.BindInt(2, static_cast<int64_t>(limit));
    if (!st.ok()) return std::unexpected(reader_.Fail("read the audit record"));
    std::vector<AuditEntry> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      AuditEntry e;
      e.at = FromMicros(st.ColumnInt(0));
      e.account = st.ColumnText(1);
      e.address = st.ColumnText(2);
      e.action = st.ColumnText(3);
      e.report_id = st.ColumnInt(4);
      e.diagnostic_id = st.ColumnText(5);
      e.computer = st.ColumnText(6);
      e.user = st.ColumnText(7);
      // Only the first stored finding is parsed, which is all the list needs. Text without a valid
      // mark leaves worst empty.
      e.worst = WorstOf(st.ColumnText(8));
      out.push_back(std::move(e));
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("read the audit record"));
    return out;
  }

  // Tells whether the account already has a view of this report on record at or after since. Other
  // actions do not count. The index on account, report and time leads straight to the few entries
  // to check, and LIMIT 1 stops at the first match.
  std::expected<bool, Error> ViewedSince(std::string_view account, int64_t report_id,
                                         const platform::Time& since) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT 1 FROM console_audit WHERE account = ?1 AND report_id = ?2 AND at >= ?3"
                 " AND action = 'view' LIMIT 1");
    st.BindText(1, account);
    st.BindInt(2, report_id);
    st.BindInt(3, ToMicros(since));
    if (!st.ok()) return std::unexpected(reader_.Fail("read the audit record"));
    const Step rc = st.Next();
    if (rc != Step::kRow && rc != Step::kDone) {
      return std::unexpected(reader_.Fail("read the audit record"));
    }
    return rc == Step::kRow;
  }

  // Notes are written by people and cannot be derived again, so they go through the writer, which
  // is synced at every commit, and not through the indexer. The report id is not checked against
  // the index.
  MaybeError AddNote(const Note& n) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_notes (report_id, at, account, ticket, note)"
                 " VALUES (?1, ?2, ?3, ?4, ?5)");
    st.BindInt(1, n.report_id);
    st.BindInt(2, ToMicros(n.at));
    st.BindText(3, n.account);
    st.BindText(4, n.ticket);
    st.BindText(5, n.text);
    return st.Run("add note");
  }

  std::expected<std::vector<Note>, Error> Notes(int64_t report_id, size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT report_id, at, account, ticket, note FROM console_notes"
                 " WHERE report_id = ?1 ORDER BY id DESC LIMIT ?2");
    st.BindInt(1, report_id);
    // The shared cap of 2^30 rows from the statement builders applies here too.
    st.BindInt(2, Limit(limit));
    if (!st.ok()) return std::unexpected(reader_.Fail("read notes"));
    std::vector<Note> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back({st.ColumnInt(0), FromMicros(st.ColumnInt(1)), st.ColumnText(2),
                     st.ColumnText(3), st.ColumnText(4)});
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("read notes"));
    return out;
  }

  // Gives the latest ticket of each report, taken from the newest note that has one: if the last
  // note has none, an earlier note's ticket is used. Reports without any ticket are absent from
  // the map, so a caller has to look them up with find and not expect an empty text.
  std::expected<std::map<int64_t, std::string>, Error> Tickets(
      std::span<const int64_t> report_ids) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT ticket FROM console_notes WHERE report_id = ?1 AND ticket <> ''"
                 " ORDER BY id DESC LIMIT 1");
    if (!st.ok()) return std::unexpected(reader_.Fail("read tickets"));
    std::map<int64_t, std::string> out;
    for (int64_t id : report_ids) {
      st.BindInt(1, id);
      const Step rc = st.Next();
      if (rc == Step::kRow) {
        out[id] = st.ColumnText(0);
      } else if (rc != Step::kDone) {
        return std::unexpected(reader_.Fail("read tickets"));
      }
      // Needed before the next id can be bound, also after a row was found, because LIMIT 1 still
      // leaves the statement active at that row.
      st.Reset();
    }
    return out;
  }

  // Reads the version from the file at each call and does not use version_, so it also shows a
  // change made by another process since this store was opened.
  std::expected<int, Error> SchemaVersion() override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT MAX(version) FROM console_schema");
    if (!st.ok() || st.Next() != Step::kRow) {
      return std::unexpected(reader_.Fail("read console schema version"));
    }
    return static_cast<int>(st.ColumnInt(0));
  }

 private:
  // The single place where names become keys, so the computer and the user are folded alike. A
  // change in folding needs a migration of the stored keys, as version 3 did for one letter;
  // otherwise older reports stop matching.
  static std::string FoldKey(std::string_view s) { return FoldCase(s); }

  // Rows of (finding, severity, reports).
  std::expected<std::vector<FindingCount>, Error> FindingCountRows(Statement& st) {
    // The caller must already hold reader_mu_ and pass a bound statement of reader_: the error
    // text is taken from that connection, and std::mutex cannot be locked again by the same
    // thread.
    if (!st.ok()) return std::unexpected(reader_.Fail("count findings"));
    std::vector<FindingCount> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) {
      out.push_back({st.ColumnText(0), static_cast<int>(st.ColumnInt(1)), st.ColumnInt(2)});
    }
    if (rc != Step::kDone) return std::unexpected(reader_.Fail("count findings"));
    return out;
  }

  std::expected<std::vector<IndexEntry>, Error> Rows(Statement& st, std::string_view what) {
    // Same terms as FindingCountRows: reader_mu_ is held by the caller and the statement belongs
    // to reader_. The statement must select kEntryColumns, since ReadEntry takes the rows apart.
    if (!st.ok()) return std::unexpected(reader_.Fail(what));
    std::vector<IndexEntry> out;
    Step rc;
    while ((rc = st.Next()) == Step::kRow) out.push_back(ReadEntry(st));
    if (rc != Step::kDone) return std::unexpected(reader_.Fail(what));
    return out;
  }

  // API tokens, saved searches and notes are written here too.
  Connection writer_;   // accounts and sessions: synced at every commit
  // Incidents are written here too.
  Connection indexer_;  // the search index and the audit record: synced by the checkpoints
  // Used for SELECT statements only, so reads wait for each other on reader_mu_ but not for the
  // two writing mutexes.
  Connection reader_;
  // Set once at opening; AuditLog uses it to choose columns that the tables have.
  int version_;
  // No method holds two of these at once, so they cannot deadlock among themselves. They are not
  // recursive: a method that holds one must not call another that locks the same one.
  std::mutex writer_mu_;
  std::mutex indexer_mu_;
  std::mutex reader_mu_;
};

// A connection of the store: read and write, or read only.
std::expected<Connection, Error> Connect(const std::string& path, bool read_only) {
  auto db = read_only ? Connection::OpenReadOnly(path) : Connection::Open(path, false);
  // The label is set only on a connection that opened; a failed opening is returned as it is.
  if (db) db->LabelErrors("console tables");
  return db;
}

// The recorded version: the highest row of console_schema, 0 for none.
std::expected<int, Error> RecordedVersion(Connection& db) {
  // MAX over an empty table returns one row holding NULL, which SQLite reads as the integer 0. A
  // missing table is a failure instead, so the table has to exist before this is called.
  Statement st(db, "SELECT MAX(version) FROM console_schema");
  if (st.Next() != Step::kRow) return std::unexpected(db.Fail("read console schema version"));
  return static_cast<int>(st.ColumnInt(0));
}

// Used both by the migration and by the read-only opening, so the two refuse newer tables in the
// same words: "console tables version 7 are newer than this program's 6".
std::string NewerTables(int found, int known) {
  return "console tables version " + std::to_string(found) + " are newer than this program's " +
         std::to_string(known);
}

// One script for each version, in rising order. A change of layout goes in as a new last entry
// together with a higher kConsoleSchemaVersion. Editing an earlier script would make new files
// differ from those that have passed that version already.
constexpr sqlite::Migration kMigrations[] = {
    {.version = 1, .sql = kCreateV1},         {.version = 2, .sql = kCodeHexV2},
    {.version = 3, .sql = kSearchesV3},       {.version = 4, .sql = kNotesV4},
    {.version = 5, .sql = kZonesIncidentsV5}, {.version = 6, .sql = kTokensV6}};

// Tells the shared migration code how this store records its version. Reading creates
// console_schema if it is missing, so a new file counts as version 0. Writing adds a row and
// replaces none, which is why the version is the highest row.
constexpr sqlite::Layout kLayout = {
    .read = [](Connection& db) -> std::expected<int, Error> {
      if (auto err = db.Exec("CREATE TABLE IF NOT EXISTS console_schema"
                             " (version INTEGER NOT NULL)")) {
        return std::unexpected(std::move(*err));
      }
      return RecordedVersion(db);
    },
    .write = [](Connection& db, int version) -> MaybeError {
      Statement st(db, "INSERT INTO console_schema (version) VALUES (?1)");
      st.BindInt(1, version);
      return st.Run("record console schema version");
    },
    .newer = NewerTables,
    .steps = kMigrations,
};

// Stops the build if a script was added without raising the version, or the other way round.
static_assert(std::size(kMigrations) > 0 &&
              std::end(kMigrations)[-1].version == kConsoleSchemaVersion);

// Three read-only connections in the places of the writer, the indexer and the reader: any
// write fails, and nothing of the file changes.
std::expected<std::unique_ptr<ConsoleStore>, Error> OpenReadOnly(const std::string& path) {
  Connection conns[3];
  for (Connection& c : conns) {
    auto opened = Connect(path, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    c = std::move(*opened);
  }
  // Asks for the table by name first. A read-only connection cannot create it the way kLayout
  // does, and a file that has never held the console's tables deserves a plain message instead of
  // an error about a missing table.
  Statement st(conns[2], "SELECT count(*) FROM sqlite_schema WHERE name = 'console_schema'");
  if (st.Next() != Step::kRow) {
    return std::unexpected(conns[2].Fail("read console tables in " + path));
  }
  if (st.ColumnInt(0) == 0) return std::unexpected(Error(path + " holds no console tables yet"));
  auto version = RecordedVersion(conns[2]);
  if (!version) return std::unexpected(std::move(version.error()));
  // Only newer tables are refused. Older ones cannot be migrated here, so their version is handed
  // to the store, which adapts where it can.
  if (*version > kConsoleSchemaVersion) {
    return std::unexpected(Error(NewerTables(*version, kConsoleSchemaVersion)));
  }
  return std::unique_ptr<ConsoleStore>(new SQLiteConsoleStore(
      std::move(conns[0]), std::move(conns[1]), std::move(conns[2]), *version));
}

}  // namespace

std::expected<std::unique_ptr<ConsoleStore>, Error> OpenSQLiteConsoleStore(const std::string& path,
                                                                           bool read_only) {
  // Leaves before anything that would write, the migration included.
  if (read_only) return OpenReadOnly(path);
  auto writer = Connect(path, false);
  if (!writer) return std::unexpected(writer.error());
  // Runs before the other two connections are opened, so they find finished tables. A failure ends
  // the opening, and no store is created on a half-known layout.
  if (auto migrated = sqlite::Migrate(*writer, kLayout, /*check_write=*/false); !migrated) {
    return std::unexpected(Error::Wrap("open console tables in " + path, migrated.error()));
  }
  // Opened separately from the writer because the setting below applies to a whole connection, and
  // accounts and sessions should keep their sync at each commit.
  auto indexer = Connect(path, false);
  if (!indexer) return std::unexpected(indexer.error());
  // The index is derived from the stored reports, and rows lost with the last commits before
  // a power cut are indexed again at the next start: an upload pays one fsync (its report's),
  // not two. The audit record shares this connection so that a page view waits for no disk:
  // WAL keeps every committed entry through a crash of the process, and only a power cut may
  // take the last moments' entries.
  if (auto err = indexer->Exec("PRAGMA synchronous=NORMAL")) return std::unexpected(*err);
  auto reader = Connect(path, false);
  if (!reader) return std::unexpected(reader.error());
  return std::unique_ptr<ConsoleStore>(
      new SQLiteConsoleStore(std::move(*writer), std::move(*indexer), std::move(*reader)));
}

}  // namespace vek::ingest::console

namespace vek::ingest::console {

// The form of db alone decides the store: a PostgreSQL URL goes to that store, and any other text
// is taken as a path of an SQLite file. The number of connections matters only to the former and
// read_only only to the latter, which always opens three connections.
std::expected<std::unique_ptr<ConsoleStore>, Error> OpenConsoleStore(const std::string& db,
                                                                     size_t connections,
                                                                     bool read_only) {
  if (Store::IsPostgresURL(db)) return OpenPostgresConsoleStore(db, connections);
  return OpenSQLiteConsoleStore(db, read_only);
}

}  // namespace vek::ingest::console
