// SQLite for every store of the service that lives in a file (the reports, and the console's
// accounts, sessions, audit record and search index): connections that close themselves,
// prepared statements, write transactions and versioned layouts, as pg.h is for PostgreSQL.
// Nothing here names SQLite's own header, so a user of a store's file needs only this one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/ingest/store/transaction.h"
#include "internal/platform/errors/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vek::ingest::sqlite {

// A connection, closed when the object goes; an empty one (default-made or moved from) holds
// nothing.
class Connection {
 public:
  Connection() = default;
  // Read and write, with a busy timeout; `create` makes a missing file.
  static std::expected<Connection, platform::Error> Open(const std::string& path, bool create);
  // A connection that changes no byte of the database or of its -wal and -shm files, whether
  // or not a serving instance has the file open: the database and the shared memory are opened
  // read-only, so with no writer about SQLite reads the WAL into memory of its own rather than
  // rebuilding the index in the -shm file, and it never checkpoints.
  static std::expected<Connection, platform::Error> OpenReadOnly(const std::string& path);
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  // Statements without parameters. A failure's message begins with the statement, or with
  // the label when one is set (LabelErrors).
  platform::MaybeError Exec(const char* sql);
  void LabelErrors(std::string label) { label_ = std::move(label); }
  // The one integer a statement gives (a PRAGMA's value, a count).
  std::expected<int64_t, platform::Error> QueryInt(const char* sql);
  // The error of the connection's last call, `what` first; its kind is kStoreUnavailable when
  // the file was held by another connection beyond the busy timeout.
  platform::Error Fail(std::string_view what) const;
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // Whether the main database takes no writes (the file or its folder is read-only).
  bool ReadOnly() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::string label_;
};

// A prepared statement, finalized when the object goes. Text is copied when bound; a blob is
// not, and must stay until the statement is stepped.
class Statement {
 public:
  enum class Step { kRow, kDone, kFailed };

  Statement(Connection& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& BindText(int i, std::string_view s);
  Statement& BindBlob(int i, std::string_view b);
  Statement& BindInt(int i, int64_t v);
  Step Next();
  // Whether the last step failed on a constraint (UNIQUE, PRIMARY KEY).
  bool ConstraintFailed() const;
  // Runs a statement that gives no rows.
  platform::MaybeError Run(std::string_view what);
  // Clears the bindings and makes the statement ready to run again.
  void Reset();

  std::string_view ColumnView(int i) const;
  std::string ColumnText(int i) const { return std::string(ColumnView(i)); }
  int64_t ColumnInt(int i) const;
  bool ColumnIsNull(int i) const;

  platform::Error Fail(std::string_view what) const { return db_.Fail(what); }

 private:
  Connection& db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = 0;
};

// Runs `body` between BEGIN IMMEDIATE and COMMIT on the connection. When the body fails (an
// error, or an expected holding one) or the commit does, everything is rolled back and the
// failure returned; BEGIN's and COMMIT's own errors are wrapped with `what` when it is given.
// The body returns platform::MaybeError or a std::expected<T, platform::Error>.
platform::MaybeError Begin(Connection& db, std::string_view what);
platform::MaybeError Finish(Connection& db, std::string_view what, bool body_failed);

template <typename F>
auto InTransaction(Connection& db, std::string_view what, F&& body) -> decltype(body()) {
  return RunTransaction([&] { return Begin(db, what); },
                        [&](bool body_failed) { return Finish(db, what, body_failed); }, body);
}

// One step of a file's layout: the statements that bring it to `version`, or, for a step that
// must look at the file first (a column that may be there already), a function that does.
struct Migration {
  int version;
  const char* sql = nullptr;
  platform::MaybeError (*apply)(Connection& db) = nullptr;
  // The rows stored before the step are brought over by the store after it (in transactions
  // of their own): a file that had rows keeps its older version recorded until the store
  // records the new one itself. A file without any layout yet has no rows to bring over.
  bool rows_follow = false;
};

// Where a component keeps its version and how it says that it is newer than the program.
struct Layout {
  // The recorded version, 0 for none; may make the record's table first.
  std::expected<int, platform::Error> (*read)(Connection& db);
  platform::MaybeError (*write)(Connection& db, int version);
  // The message for a file whose recorded version is newer than the last step's.
  std::string (*newer)(int found, int known);
  std::span<const Migration> steps;
};

struct Migrated {
  int found = 0;     // the version recorded before
  int recorded = 0;  // the version recorded now
};

// In one write transaction (so instances starting together never race): reads the recorded
// version, refuses a newer one (`*newer` is then set), applies in order every step above it
// and records the version reached. With `check_write`, an up-to-date file still takes a write
// (its version is recorded again), so a read-only file fails here. A failing step leaves the
// file and its recorded version as they were.
std::expected<Migrated, platform::Error> Migrate(Connection& db, const Layout& layout,
                                                 bool check_write, bool* newer = nullptr);

}  // namespace vek::ingest::sqlite
