/*
 * Wraps SQLite's C calls in owning objects and turns result codes into errors. A Connection owns
 * the handle and a Statement owns one prepared query on it, keeping a reference, so the connection
 * must stay in place while its statements live. Failures are read from the connection's last
 * error, so Fail has to follow the failing call directly. Begin and Finish bracket a write
 * transaction, and Migrate runs a whole layout upgrade inside one.
 */
#include "internal/ingest/store/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal/ingest/store/store.h"

namespace vek::ingest::sqlite {

using platform::Error;
using platform::MaybeError;

namespace {

constexpr int kBusyTimeoutMillis = 10000;

// Another connection holding the file beyond the busy timeout passes; a full disk or a
// read-only file waits for an operator, so only the first makes the store unavailable.
platform::ErrorKind KindOf(int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? kStoreUnavailable
                                                            : platform::ErrorKind::kGeneric;
}

Error OpenError(sqlite3* db, const std::string& path) {
  return Error(
      "open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"),
      db != nullptr ? KindOf(sqlite3_extended_errcode(db)) : platform::ErrorKind::kGeneric);
}

// The file name as a URI, which the read-only open needs for its parameters.
std::string FileURI(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    // These three would otherwise be read as an escape, the start of the parameters or a fragment.
    // For a?b.db the question mark is 0x3F, so the name becomes file:a%3Fb.db.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[c & 15];
    } else {
      uri += c;
    }
  }
  return uri;
}

// sqlite3_open_v2, whose handle is closed on failure too (SQLite hands one out even then).
std::expected<sqlite3*, Error> OpenHandle(const std::string& path, const std::string& name,
                                          int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // The message lives in the handle, so it is copied into the error before the handle is closed.
    Error err = OpenError(db, path);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  return db;
}

}  // namespace

std::expected<Connection, Error> Connection::Open(const std::string& path, bool create) {
  // NOMUTEX: each connection is used under the store's own lock, SQLite's would only add cost.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  auto db = OpenHandle(path, path, flags);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

std::expected<Connection, Error> Connection::OpenReadOnly(const std::string& path) {
  // Every connection to a WAL file keeps its -shm; without one, nothing has the file open, and
  // unless a WAL was left behind the file alone holds everything, to be read as it is.
  // SQLite's read-only shared memory needs the -shm to be there.
  std::string uri = FileURI(path) + "?mode=ro&readonly_shm=1";
  struct stat shm {};
  struct stat wal {};
  // Only a -shm known to be absent leads here; any other stat failure keeps the shared memory open
  // and lets SQLite report what is wrong.
  if (::stat((path + "-shm").c_str(), &shm) != 0 && errno == ENOENT) {
    // An immutable open ignores the WAL, so reading on would silently miss the commits still held
    // there.
    if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      return std::unexpected(Error("open " + path +
                                   ": its -wal holds data but its -shm is gone;"
                                   " a serving start brings them together again"));
    }
    // Immutable tells SQLite that the file does not change, so it takes no locks and looks for no
    // -wal or -shm.
    uri = FileURI(path) + "?mode=ro&immutable=1";
  }
  auto db = OpenHandle(path, uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return Connection(*db);
}

// Closing a null handle does nothing, which covers empty and moved-from connections.
Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), label_(std::move(o.label_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this check a self-move would close the handle and then keep it.
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    label_ = std::move(o.label_);
  }
  return *this;
}

MaybeError Connection::Exec(const char* sql) {
  char* message = nullptr;
  // A text of several statements stops at the first that fails; the earlier ones stay in force
  // unless a transaction around them is rolled back.
  if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
    Error err((label_.empty() ? std::string(sql) : label_) + ": " +
                  (message != nullptr ? message : sqlite3_errmsg(db_)),
              KindOf(rc));
    sqlite3_free(message);
    return err;
  }
  return std::nullopt;
}

std::expected<int64_t, Error> Connection::QueryInt(const char* sql) {
  Statement st(*this, sql);
  // A statement that gives no row counts as a failure too, so callers need no case for a missing
  // value.
  if (st.Next() != Statement::Step::kRow) return std::unexpected(Fail(sql));
  return st.ColumnInt(0);
}

Error Connection::Fail(std::string_view what) const {
  return Error(
      std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"),
      db_ != nullptr ? KindOf(sqlite3_extended_errcode(db_)) : platform::ErrorKind::kGeneric);
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

Statement::Statement(Connection& db, std::string_view sql) : db_(db) {
  rc_ = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // A failed prepare leaves the statement null. The constructor can't return the error, so it
  // shows at the first Next, which gives kFailed, and Run turns that into the connection's error.
  if (rc_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::BindText(int i, std::string_view s) {
  // Parameter numbers start at 1, while the column numbers of the readers below start at 0.
  sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int i, std::string_view b) {
  sqlite3_bind_blob(stmt_, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  return *this;
}

Statement& Statement::BindInt(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement::Step Statement::Next() {
  if (stmt_ == nullptr) return Step::kFailed;
  rc_ = sqlite3_step(stmt_);
  return rc_ == SQLITE_ROW ? Step::kRow : rc_ == SQLITE_DONE ? Step::kDone : Step::kFailed;
}

// Covers every kind of constraint through the low byte: a UNIQUE failure is 2067, and 2067 & 0xff
// is 19, SQLITE_CONSTRAINT.
bool Statement::ConstraintFailed() const { return (rc_ & 0xff) == SQLITE_CONSTRAINT; }

MaybeError Statement::Run(std::string_view what) {
  // A row is a failure here as well, so a statement that returns rows has to go through Next.
  if (Next() != Step::kDone) return Fail(what);
  return std::nullopt;
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; clearing them makes a parameter left out on the next run
  // NULL instead of the old value.
  sqlite3_clear_bindings(stmt_);
}

// The view points into SQLite's memory and holds only until the statement is stepped, reset or
// finalized; ColumnText makes a copy that lasts. NULL and an empty value both give an empty view,
// and ColumnIsNull tells them apart.
std::string_view Statement::ColumnView(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

int64_t Statement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

bool Statement::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

MaybeError Begin(Connection& db, std::string_view what) {
  // IMMEDIATE takes the write lock at the start, so a body that reads first and writes later can't
  // find another writer in between.
  if (auto err = db.Exec("BEGIN IMMEDIATE")) {
    return what.empty() ? std::move(*err) : Error::Wrap(what, std::move(*err));
  }
  return std::nullopt;
}

MaybeError Finish(Connection& db, std::string_view what, bool body_failed) {
  MaybeError err;
  if (!body_failed) {
    // A COMMIT refused because the file is busy leaves the transaction open, hence the rollback
    // below. Only the commit's error is returned; after a failed body the result is empty, as the
    // caller holds that error already.
    err = db.Exec("COMMIT");
    if (err && !what.empty()) err = Error::Wrap(what, std::move(*err));
  }
  // The one way out of a transaction that did not commit.
  if (body_failed || err) (void)db.Exec("ROLLBACK");
  return err;
}

std::expected<Migrated, Error> Migrate(Connection& db, const Layout& layout, bool check_write,
                                       bool* newer) {
  Migrated out;
  auto err = InTransaction(db, {}, [&]() -> MaybeError {
    auto found = layout.read(db);
    if (!found) return std::move(found.error());
    out.found = out.recorded = *found;
    // Steps have to be listed in ascending order, since the last one is taken as the newest
    // version known.
    const int last = layout.steps.empty() ? 0 : layout.steps.back().version;
    if (*found > last) {
      if (newer != nullptr) *newer = true;
      return Error(layout.newer(*found, last));
    }
    bool rows_wait = false;  // a step's rows are still to be brought over by the store
    for (const Migration& step : layout.steps) {
      if (step.version <= *found) continue;
      // A step without sql must have apply set.
      if (auto e = step.sql != nullptr ? db.Exec(step.sql) : step.apply(db)) return e;
      rows_wait = rows_wait || (step.rows_follow && *found > 0);
      // Once a step's rows wait, later steps still run but the recorded version stands still. From
      // version 1, a step 2 with rows_follow leaves 1 recorded; from 0 it records 2. Until the
      // store records the new version itself, the next Migrate runs these steps again.
      if (!rows_wait) out.recorded = step.version;
    }
    if (out.recorded == *found && !check_write) return std::nullopt;
    return layout.write(db, out.recorded);
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace vek::ingest::sqlite
