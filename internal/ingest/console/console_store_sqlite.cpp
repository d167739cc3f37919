#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/console_store_columns.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/store/store.h"
#include "internal/ingest/store/store_sqlite.h"

namespace vek::ingest::console {

using platform::Error;
using platform::MaybeError;

int64_t ToMicros(const platform::Time& t) { return t.unix_seconds * 1'000'000 + t.nanos / 1000; }

platform::Time FromMicros(int64_t micros) {
  int64_t s = micros / 1'000'000, us = micros % 1'000'000;
  if (us < 0) {
    us += 1'000'000;
    --s;
  }
  return platform::Time{s, static_cast<int32_t>(us * 1000)};
}

int64_t HourOf(int64_t micros) {
  constexpr int64_t kHour = 3'600'000'000;
  return micros >= 0 ? micros / kHour : (micros - kHour + 1) / kHour;
}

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
    const size_t colon = item.rfind(':');
    if (colon != std::string_view::npos && colon + 2 == item.size()) {
      out.push_back({std::string(item.substr(0, colon)), item.back() - '0'});
    }
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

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

constexpr int kBusyTimeoutMillis = 10000;

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

MaybeError Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error err(std::string("console tables: ") +
              (message != nullptr ? message : sqlite3_errmsg(db)));
    sqlite3_free(message);
    return err;
  }
  return std::nullopt;
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  void Text(int i, std::string_view s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Runs a statement that returns no rows.
  MaybeError Run(std::string_view what) {
    if (!ok() || Step() != SQLITE_DONE) return SqliteError(db_, what);
    return std::nullopt;
  }
  std::string ColText(int i) {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(stmt_, i); }
  int ColType(int i) { return sqlite3_column_type(stmt_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

constexpr char kEntryColumns[] =
    "r.report_id, r.diagnostic_id, r.code_key, r.received_at, r.computer, r.user_name, "
    "r.platform, r.readable, r.findings";

IndexEntry ReadEntry(Statement& st) {
  IndexEntry e;
  e.report_id = st.ColInt(0);
  e.diagnostic_id = st.ColText(1);
  e.code_key = st.ColText(2);
  e.received_at = FromMicros(st.ColInt(3));
  e.computer = st.ColText(4);
  e.user = st.ColText(5);
  e.platform = st.ColText(6);
  e.readable = st.ColInt(7) != 0;
  e.findings = SplitFindings(st.ColText(8));
  return e;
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
    " PRIMARY KEY (hour, worst));"
    "INSERT INTO console_schema (version) VALUES (1);";

class SQLiteConsoleStore : public ConsoleStore {
 public:
  SQLiteConsoleStore(sqlite3* writer, sqlite3* indexer, sqlite3* reader)
      : writer_(writer), indexer_(indexer), reader_(reader) {}
  ~SQLiteConsoleStore() override {
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(indexer_);
    sqlite3_close_v2(writer_);
  }

  std::expected<int64_t, Error> AddAccount(std::string_view name, std::string_view password_hash,
                                           const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_accounts (name, password_hash, created_at) "
                 "VALUES (?1, ?2, ?3)");
    st.Text(1, name);
    st.Text(2, password_hash);
    st.Int(3, ToMicros(now));
    if (!st.ok()) return std::unexpected(SqliteError(writer_, "add account"));
    const int rc = st.Step();
    if (rc == SQLITE_CONSTRAINT) {
      return std::unexpected(Error("account " + std::string(name) + " exists already"));
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(writer_, "add account"));
    return sqlite3_last_insert_rowid(writer_);
  }

  std::expected<bool, Error> RemoveAccount(std::string_view name) override {
    std::lock_guard lock(writer_mu_);
    return InTransaction(writer_, "remove account", [&]() -> std::expected<bool, Error> {
      Statement sessions(writer_,
                         "DELETE FROM console_sessions WHERE account_id IN "
                         "(SELECT id FROM console_accounts WHERE name = ?1)");
      sessions.Text(1, name);
      if (auto err = sessions.Run("remove account")) return std::unexpected(*err);
      Statement st(writer_, "DELETE FROM console_accounts WHERE name = ?1");
      st.Text(1, name);
      if (auto err = st.Run("remove account")) return std::unexpected(*err);
      return sqlite3_changes(writer_) > 0;
    });
  }

  std::expected<bool, Error> SetPassword(std::string_view name,
                                         std::string_view password_hash) override {
    std::lock_guard lock(writer_mu_);
    return InTransaction(writer_, "set password", [&]() -> std::expected<bool, Error> {
      Statement st(writer_, "UPDATE console_accounts SET password_hash = ?2 WHERE name = ?1");
      st.Text(1, name);
      st.Text(2, password_hash);
      if (auto err = st.Run("set password")) return std::unexpected(*err);
      if (sqlite3_changes(writer_) == 0) return false;
      Statement sessions(writer_,
                         "DELETE FROM console_sessions WHERE account_id IN "
                         "(SELECT id FROM console_accounts WHERE name = ?1)");
      sessions.Text(1, name);
      if (auto err = sessions.Run("set password")) return std::unexpected(*err);
      return true;
    });
  }

  std::expected<std::vector<Account>, Error> ListAccounts() override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT id, name, created_at FROM console_accounts ORDER BY name");
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "list accounts"));
    std::vector<Account> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      out.push_back({st.ColInt(0), st.ColText(1), FromMicros(st.ColInt(2))});
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "list accounts"));
    return out;
  }

  std::expected<std::optional<Credentials>, Error> FindAccount(std::string_view name) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT id, name, password_hash FROM console_accounts WHERE name = ?1");
    st.Text(1, name);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "find account"));
    const int rc = st.Step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError(reader_, "find account"));
    return Credentials{st.ColInt(0), st.ColText(1), st.ColText(2)};
  }

  MaybeError AddSession(std::string_view token_hash, int64_t account_id,
                        const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_,
                 "INSERT INTO console_sessions (token_hash, account_id, created_at, last_seen) "
                 "VALUES (?1, ?2, ?3, ?3)");
    st.Text(1, token_hash);
    st.Int(2, account_id);
    st.Int(3, ToMicros(now));
    return st.Run("add session");
  }

  std::expected<std::optional<SessionRow>, Error> FindSession(
      std::string_view token_hash) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT s.account_id, a.name, s.created_at, s.last_seen "
                 "FROM console_sessions s JOIN console_accounts a ON a.id = s.account_id "
                 "WHERE s.token_hash = ?1");
    st.Text(1, token_hash);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "find session"));
    const int rc = st.Step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError(reader_, "find session"));
    return SessionRow{st.ColInt(0), st.ColText(1), FromMicros(st.ColInt(2)),
                      FromMicros(st.ColInt(3))};
  }

  MaybeError TouchSession(std::string_view token_hash, const platform::Time& now) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "UPDATE console_sessions SET last_seen = ?2 WHERE token_hash = ?1");
    st.Text(1, token_hash);
    st.Int(2, ToMicros(now));
    return st.Run("touch session");
  }

  MaybeError DeleteSession(std::string_view token_hash) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "DELETE FROM console_sessions WHERE token_hash = ?1");
    st.Text(1, token_hash);
    return st.Run("end session");
  }

  MaybeError DeleteExpiredSessions(const platform::Time& idle_before,
                                   const platform::Time& created_before) override {
    std::lock_guard lock(writer_mu_);
    Statement st(writer_, "DELETE FROM console_sessions WHERE last_seen < ?1 OR created_at < ?2");
    st.Int(1, ToMicros(idle_before));
    st.Int(2, ToMicros(created_before));
    return st.Run("end expired sessions");
  }

  std::expected<bool, Error> IndexReport(const IndexEntry& e) override {
    auto added = IndexReports(std::span<const IndexEntry>(&e, 1));
    if (!added) return std::unexpected(added.error());
    return *added > 0;
  }

  std::expected<int64_t, Error> IndexReports(std::span<const IndexEntry> entries) override {
    std::lock_guard lock(indexer_mu_);
    int64_t added = 0;
    auto done = InTransaction(indexer_, "index reports", [&]() -> std::expected<bool, Error> {
      Statement st(indexer_,
                   "INSERT INTO console_reports (report_id, diagnostic_id, code_key, received_at,"
                   " computer, computer_key, user_name, user_key, platform, readable, worst,"
                   " findings) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                   "ON CONFLICT (report_id) DO NOTHING");
      Statement f(indexer_,
                  "INSERT INTO console_findings (finding, received_at, report_id, severity) "
                  "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
      Statement h(indexer_,
                  "INSERT INTO console_hours (hour, worst, reports) VALUES (?1, ?2, 1) "
                  "ON CONFLICT (hour, worst) DO UPDATE SET reports = console_hours.reports + 1");
      for (const IndexEntry& e : entries) {
        const int64_t at = ToMicros(e.received_at);
        st.Int(1, e.report_id);
        st.Text(2, e.diagnostic_id);
        st.Text(3, e.code_key);
        st.Int(4, at);
        st.Text(5, e.computer);
        st.Text(6, FoldKey(e.computer));
        st.Text(7, e.user);
        st.Text(8, FoldKey(e.user));
        st.Text(9, e.platform);
        st.Int(10, e.readable ? 1 : 0);
        st.Int(11, e.Worst());
        st.Text(12, JoinFindings(e.findings));
        if (auto err = st.Run("index report")) return std::unexpected(*err);
        st.Reset();
        // A report indexed already (the start-up walk met an upload) counts once.
        if (sqlite3_changes(indexer_) == 0) continue;
        ++added;
        for (const FindingMark& m : e.findings) {
          f.Text(1, m.id);
          f.Int(2, at);
          f.Int(3, e.report_id);
          f.Int(4, m.severity);
          if (auto err = f.Run("index findings")) return std::unexpected(*err);
          f.Reset();
        }
        h.Int(1, HourOf(at));
        h.Int(2, e.Worst());
        if (auto err = h.Run("count report")) return std::unexpected(*err);
        h.Reset();
      }
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return added;
  }

  std::expected<bool, Error> IsIndexed(int64_t report_id) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT 1 FROM console_reports WHERE report_id = ?1");
    st.Int(1, report_id);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "read index"));
    const int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return std::unexpected(SqliteError(reader_, "read index"));
    }
    return rc == SQLITE_ROW;
  }

  std::expected<std::optional<IndexEntry>, Error> Indexed(int64_t report_id) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.report_id = ?1");
    st.Int(1, report_id);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "read index"));
    const int rc = st.Step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(SqliteError(reader_, "read index"));
    return ReadEntry(st);
  }

  std::expected<SearchPage, Error> Search(const SearchQuery& q) override {
    // Fixed fragments and parameters only: nothing the user typed becomes SQL text.
    std::string sql = std::string("SELECT ") + kEntryColumns;
    std::string order;
    if (!q.finding.empty()) {
      // Driven from the findings in time order, so a rare finding does not scan every report.
      sql +=
          " FROM console_findings f JOIN console_reports r ON r.report_id = f.report_id"
          " WHERE f.finding = ?1";
      order = " ORDER BY f.received_at DESC, f.report_id DESC";
    } else {
      sql += " FROM console_reports r WHERE ?1 = ?1";
      order = " ORDER BY r.received_at DESC, r.report_id DESC";
    }
    const char* t = q.finding.empty() ? "r" : "f";
    if (!q.code_key.empty()) sql += " AND r.code_key = ?2";
    if (!q.computer.empty()) sql += " AND r.computer_key LIKE ?3 ESCAPE '\\'";
    if (!q.user.empty()) sql += " AND r.user_key LIKE ?4 ESCAPE '\\'";
    if (q.from) sql += std::string(" AND ") + t + ".received_at >= ?5";
    if (q.to) sql += std::string(" AND ") + t + ".received_at < ?6";
    if (q.before) {
      sql += std::string(" AND (") + t + ".received_at < ?7 OR (" + t + ".received_at = ?7 AND " +
             t + ".report_id < ?8))";
    }
    sql += order + " LIMIT ?9";
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, sql);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "search"));
    st.Text(1, q.finding);
    if (!q.code_key.empty()) st.Text(2, q.code_key);
    if (!q.computer.empty()) st.Text(3, LikePattern(q.computer));
    if (!q.user.empty()) st.Text(4, LikePattern(q.user));
    if (q.from) st.Int(5, ToMicros(*q.from));
    if (q.to) st.Int(6, ToMicros(*q.to));
    if (q.before) {
      st.Int(7, q.before->first);
      st.Int(8, q.before->second);
    }
    st.Int(9, static_cast<int64_t>(q.limit) + 1);
    SearchPage page;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      if (page.rows.size() == q.limit) {
        page.more = true;
        break;
      }
      page.rows.push_back(ReadEntry(st));
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      return std::unexpected(SqliteError(reader_, "search"));
    }
    return page;
  }

  std::expected<std::vector<IndexEntry>, Error> SameComputer(std::string_view computer_key,
                                                             size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.computer_key = ?1"
                              " ORDER BY r.received_at DESC, r.report_id DESC LIMIT ?2");
    st.Text(1, computer_key);
    st.Int(2, static_cast<int64_t>(limit));
    return Rows(st, "reports of the computer");
  }

  std::expected<std::optional<IndexEntry>, Error> PreviousOfComputer(
      std::string_view computer_key, const IndexEntry& entry) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT ") + kEntryColumns +
                              " FROM console_reports r WHERE r.computer_key = ?1 AND"
                              " (r.received_at < ?2 OR (r.received_at = ?2 AND r.report_id < ?3))"
                              " ORDER BY r.received_at DESC, r.report_id DESC LIMIT 1");
    st.Text(1, computer_key);
    st.Int(2, ToMicros(entry.received_at));
    st.Int(3, entry.report_id);
    auto rows = Rows(st, "previous report of the computer");
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  std::expected<std::vector<HourCount>, Error> Hours(int64_t from_hour, int64_t to_hour) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT hour, worst, reports FROM console_hours WHERE hour >= ?1 AND hour < ?2 "
                 "ORDER BY hour, worst");
    st.Int(1, from_hour);
    st.Int(2, to_hour);
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "count reports"));
    std::vector<HourCount> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      out.push_back({st.ColInt(0), static_cast<int>(st.ColInt(1)), st.ColInt(2)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "count reports"));
    return out;
  }

  std::expected<std::vector<FindingCount>, Error> TopFindings(const platform::Time& since,
                                                              size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_,
                 "SELECT finding, MIN(severity), COUNT(*) AS n FROM console_findings "
                 "WHERE received_at >= ?1 GROUP BY finding ORDER BY n DESC, finding LIMIT ?2");
    st.Int(1, ToMicros(since));
    st.Int(2, static_cast<int64_t>(limit));
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "count findings"));
    std::vector<FindingCount> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      out.push_back({st.ColText(0), static_cast<int>(st.ColInt(1)), st.ColInt(2)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "count findings"));
    return out;
  }

  MaybeError ClearIndex() override {
    std::lock_guard lock(indexer_mu_);
    auto done = InTransaction(indexer_, "clear index", [&]() -> std::expected<bool, Error> {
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

  std::expected<int64_t, Error> DeleteIndexedBefore(const platform::Time& cutoff,
                                                    size_t batch) override {
    std::lock_guard lock(indexer_mu_);
    int64_t deleted = 0;
    auto done = InTransaction(indexer_, "trim index", [&]() -> std::expected<bool, Error> {
      // The batch ends at the newest time among the oldest `batch` rows; rows of that very
      // time go with it, so the next batch never finds half a report.
      Statement last(indexer_,
                     "SELECT max(received_at) FROM (SELECT received_at FROM console_reports"
                     " WHERE received_at < ?1 ORDER BY received_at LIMIT ?2)");
      last.Int(1, ToMicros(cutoff));
      last.Int(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
      if (!last.ok() || last.Step() != SQLITE_ROW) {
        return std::unexpected(SqliteError(indexer_, "trim index"));
      }
      if (last.ColType(0) == SQLITE_NULL) return true;
      const int64_t through = last.ColInt(0);
      Statement findings(indexer_, "DELETE FROM console_findings WHERE received_at <= ?1");
      findings.Int(1, through);
      if (auto err = findings.Run("trim index")) return std::unexpected(*err);
      Statement reports(indexer_, "DELETE FROM console_reports WHERE received_at <= ?1");
      reports.Int(1, through);
      if (auto err = reports.Run("trim index")) return std::unexpected(*err);
      deleted = sqlite3_changes(indexer_);
      Statement hours(indexer_, "DELETE FROM console_hours WHERE hour < ?1");
      hours.Int(1, HourOf(ToMicros(cutoff)));
      if (auto err = hours.Run("trim index")) return std::unexpected(*err);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return deleted;
  }

  std::expected<int64_t, Error> DeleteAuditBefore(const platform::Time& cutoff,
                                                  size_t batch) override {
    std::lock_guard lock(indexer_mu_);
    // Entries are added in time order, so the oldest ids are the oldest entries.
    Statement st(indexer_,
                 "DELETE FROM console_audit WHERE id IN (SELECT id FROM console_audit"
                 " WHERE at < ?1 ORDER BY id LIMIT ?2)");
    st.Int(1, ToMicros(cutoff));
    st.Int(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
    if (auto err = st.Run("trim the audit record")) return std::unexpected(*err);
    return sqlite3_changes(indexer_);
  }

  MaybeError Audit(const AuditEntry& e) override {
    std::lock_guard lock(indexer_mu_);
    Statement st(indexer_,
                 "INSERT INTO console_audit (at, account, address, action, report_id) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)");
    st.Int(1, ToMicros(e.at));
    st.Text(2, e.account);
    st.Text(3, e.address);
    st.Text(4, e.action);
    st.Int(5, e.report_id);
    return st.Run("record the view");
  }

  std::expected<std::vector<AuditEntry>, Error> AuditLog(std::string_view account,
                                                         size_t limit) override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, std::string("SELECT a.at, a.account, a.address, a.action, a.report_id,"
                                      " r.diagnostic_id FROM console_audit a"
                                      " LEFT JOIN console_reports r ON r.report_id = a.report_id") +
                              (account.empty() ? " WHERE ?1 = ?1" : " WHERE a.account = ?1") +
                              " ORDER BY a.id DESC LIMIT ?2");
    st.Text(1, account);
    st.Int(2, static_cast<int64_t>(limit));
    if (!st.ok()) return std::unexpected(SqliteError(reader_, "read the audit record"));
    std::vector<AuditEntry> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      AuditEntry e;
      e.at = FromMicros(st.ColInt(0));
      e.account = st.ColText(1);
      e.address = st.ColText(2);
      e.action = st.ColText(3);
      e.report_id = st.ColInt(4);
      e.diagnostic_id = st.ColText(5);
      out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "read the audit record"));
    return out;
  }

  std::expected<int, Error> SchemaVersion() override {
    std::lock_guard lock(reader_mu_);
    Statement st(reader_, "SELECT MAX(version) FROM console_schema");
    if (!st.ok() || st.Step() != SQLITE_ROW) {
      return std::unexpected(SqliteError(reader_, "read console schema version"));
    }
    return static_cast<int>(st.ColInt(0));
  }

 private:
  static std::string FoldKey(std::string_view s) { return FoldCase(s); }

  template <class Fn>
  static std::expected<bool, Error> InTransaction(sqlite3* db, std::string_view what, Fn fn) {
    if (auto err = Exec(db, "BEGIN IMMEDIATE")) return std::unexpected(Error::Wrap(what, *err));
    auto result = fn();
    if (!result) {
      (void)Exec(db, "ROLLBACK");
      return result;
    }
    if (auto err = Exec(db, "COMMIT")) {
      (void)Exec(db, "ROLLBACK");
      return std::unexpected(Error::Wrap(what, *err));
    }
    return result;
  }

  std::expected<std::vector<IndexEntry>, Error> Rows(Statement& st, std::string_view what) {
    if (!st.ok()) return std::unexpected(SqliteError(reader_, what));
    std::vector<IndexEntry> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.push_back(ReadEntry(st));
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, what));
    return out;
  }

  sqlite3* writer_;   // accounts and sessions: synced at every commit
  sqlite3* indexer_;  // the search index and the audit record: synced by the checkpoints
  sqlite3* reader_;
  std::mutex writer_mu_;
  std::mutex indexer_mu_;
  std::mutex reader_mu_;
};

std::expected<sqlite3*, Error> Connect(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, "open " + path);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  return db;
}

MaybeError Migrate(sqlite3* db) {
  if (auto err = Exec(db, "BEGIN IMMEDIATE")) return err;
  auto fail = [&](Error err) -> MaybeError {
    (void)Exec(db, "ROLLBACK");
    return err;
  };
  if (auto err = Exec(db, "CREATE TABLE IF NOT EXISTS console_schema (version INTEGER NOT NULL)")) {
    return fail(*err);
  }
  int64_t version = 0;
  {
    Statement st(db, "SELECT MAX(version) FROM console_schema");
    if (!st.ok() || st.Step() != SQLITE_ROW) {
      return fail(SqliteError(db, "read console schema version"));
    }
    version = st.ColInt(0);
  }
  if (version > kConsoleSchemaVersion) {
    return fail(Error("console tables version " + std::to_string(version) +
                      " are newer than this program's " + std::to_string(kConsoleSchemaVersion)));
  }
  if (version < 1) {
    if (auto err = Exec(db, kCreateV1)) return fail(*err);
  }
  if (auto err = Exec(db, "COMMIT")) return fail(*err);
  return std::nullopt;
}

// Three read-only connections in the places of the writer, the indexer and the reader: any
// write fails, and nothing of the file changes.
std::expected<std::unique_ptr<ConsoleStore>, Error> OpenReadOnly(const std::string& path) {
  sqlite3* conns[3] = {};
  auto close_all = [&] {
    for (sqlite3* c : conns) sqlite3_close_v2(c);
  };
  for (sqlite3*& c : conns) {
    auto opened = OpenSqliteReadOnly(path);
    if (!opened) {
      close_all();
      return std::unexpected(opened.error());
    }
    c = *opened;
  }
  Statement st(conns[2], "SELECT count(*) FROM sqlite_schema WHERE name = 'console_schema'");
  if (!st.ok() || st.Step() != SQLITE_ROW) {
    Error err = SqliteError(conns[2], "read console tables in " + path);
    close_all();
    return std::unexpected(std::move(err));
  }
  if (st.ColInt(0) == 0) {
    close_all();
    return std::unexpected(Error(path + " holds no console tables yet"));
  }
  Statement version(conns[2], "SELECT MAX(version) FROM console_schema");
  if (!version.ok() || version.Step() != SQLITE_ROW) {
    Error err = SqliteError(conns[2], "read console schema version");
    close_all();
    return std::unexpected(std::move(err));
  }
  if (version.ColInt(0) > kConsoleSchemaVersion) {
    close_all();
    return std::unexpected(Error("console tables version " + std::to_string(version.ColInt(0)) +
                                 " are newer than this program's " +
                                 std::to_string(kConsoleSchemaVersion)));
  }
  return std::unique_ptr<ConsoleStore>(new SQLiteConsoleStore(conns[0], conns[1], conns[2]));
}

}  // namespace

std::expected<std::unique_ptr<ConsoleStore>, Error> OpenSQLiteConsoleStore(const std::string& path,
                                                                           bool read_only) {
  if (read_only) return OpenReadOnly(path);
  auto writer = Connect(path);
  if (!writer) return std::unexpected(writer.error());
  if (auto err = Migrate(*writer)) {
    sqlite3_close_v2(*writer);
    return std::unexpected(Error::Wrap("open console tables in " + path, *err));
  }
  auto indexer = Connect(path);
  if (!indexer) {
    sqlite3_close_v2(*writer);
    return std::unexpected(indexer.error());
  }
  // The index is derived from the stored reports, and rows lost with the last commits before
  // a power cut are indexed again at the next start: an upload pays one fsync (its report's),
  // not two. The audit record shares this connection so that a page view waits for no disk:
  // WAL keeps every committed entry through a crash of the process, and only a power cut may
  // take the last moments' entries.
  if (auto err = Exec(*indexer, "PRAGMA synchronous=NORMAL")) {
    sqlite3_close_v2(*indexer);
    sqlite3_close_v2(*writer);
    return std::unexpected(*err);
  }
  auto reader = Connect(path);
  if (!reader) {
    sqlite3_close_v2(*indexer);
    sqlite3_close_v2(*writer);
    return std::unexpected(reader.error());
  }
  return std::unique_ptr<ConsoleStore>(new SQLiteConsoleStore(*writer, *indexer, *reader));
}

}  // namespace vek::ingest::console

namespace vek::ingest::console {

std::expected<std::unique_ptr<ConsoleStore>, Error> OpenConsoleStore(const std::string& db,
                                                                     size_t connections,
                                                                     bool read_only) {
  if (Store::IsPostgresURL(db)) return OpenPostgresConsoleStore(db, connections);
  return OpenSQLiteConsoleStore(db, read_only);
}

}  // namespace vek::ingest::console
