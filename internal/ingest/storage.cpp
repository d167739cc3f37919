#include "internal/ingest/storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

using platform::Error;

namespace {

constexpr int kBusyTimeoutMillis = 10000;

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

std::optional<Error> Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error err(std::string(sql) + ": " + (message != nullptr ? message : sqlite3_errmsg(db)));
    sqlite3_free(message);
    return err;
  }
  return std::nullopt;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  void BindText(int i, std::string_view s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  void BindBlob(int i, std::string_view s) {
    sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  std::string ColumnText(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::expected<sqlite3*, Error> OpenConnection(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX: each connection is used under our own lock, SQLite's would only add cost.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, "open " + path);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  return db;
}

// The file made (or kept) readable by its owner only before SQLite opens it: SQLite gives the
// WAL and shared-memory files the mode of the database file.
std::optional<Error> PrepareFile(const std::string& path, bool create) {
  if (create) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EACCES && errno != EROFS) {
      return Error("create " + path + ": " + std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // SQLite says why
  if (create && (st.st_mode & 077) != 0) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = path + suffix;
      if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
        return Error("restrict " + file + " to its owner: " + std::strerror(errno));
      }
    }
  }
  return std::nullopt;
}

std::expected<int, Error> UserVersion(sqlite3* db) {
  Statement st(db, "PRAGMA user_version");
  if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
    return std::unexpected(SqliteError(db, "read schema version"));
  }
  return sqlite3_column_int(st.get(), 0);
}

std::optional<Error> Migrate(sqlite3* db, bool check_write) {
  // Another process may be creating the schema at the same moment: the write lock taken by
  // BEGIN IMMEDIATE makes the check and the creation one step.
  if (auto err = Exec(db, "BEGIN IMMEDIATE")) return err;
  auto version = UserVersion(db);
  if (!version) {
    (void)Exec(db, "ROLLBACK");
    return version.error();
  }
  if (*version > kSchemaVersion) {
    (void)Exec(db, "ROLLBACK");
    return Error("database schema version " + std::to_string(*version) +
                 " is newer than this program's " + std::to_string(kSchemaVersion));
  }
  if (*version < 1) {
    // AUTOINCREMENT: an id once acknowledged to an agent is never handed out again.
    const char* kCreate =
        "CREATE TABLE reports ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " diagnostic_id TEXT NOT NULL,"
        " received_at TEXT NOT NULL,"
        " sender TEXT NOT NULL,"
        " body BLOB NOT NULL);"
        "CREATE INDEX reports_by_diagnostic_id ON reports (diagnostic_id, id);"
        "PRAGMA user_version = 1;";
    if (auto err = Exec(db, kCreate)) {
      (void)Exec(db, "ROLLBACK");
      return err;
    }
  } else if (check_write) {
    // A write that changes nothing: a read-only file, folder or file system fails here,
    // before the service says it is listening.
    if (auto err = Exec(db, "PRAGMA user_version = 1")) {
      (void)Exec(db, "ROLLBACK");
      return Error::Wrap("the database does not take writes", *err);
    }
  }
  if (auto err = Exec(db, "COMMIT")) {
    (void)Exec(db, "ROLLBACK");
    return check_write ? Error::Wrap("the database does not take writes", *err) : *err;
  }
  return std::nullopt;
}

}  // namespace

struct Store::Pending {
  std::string_view diagnostic_id;
  std::string received_at;
  std::string_view sender;
  std::string_view body;
  bool done = false;
  int64_t id = 0;
  std::optional<Error> error;
};

Store::Store(std::string path, sqlite3* writer, sqlite3* reader)
    : path_(std::move(path)), writer_(writer), reader_(reader) {}

Store::~Store() {
  sqlite3_close_v2(reader_);
  sqlite3_close_v2(writer_);
}

std::expected<std::unique_ptr<Store>, Error> Store::Open(const std::string& path, bool create) {
  if (auto err = PrepareFile(path, create)) {
    return std::unexpected(Error::Wrap("open database " + path, std::move(*err)));
  }
  auto writer = OpenConnection(path, create);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto fail = [&](Error err) -> std::expected<std::unique_ptr<Store>, Error> {
    sqlite3_close_v2(*writer);
    return std::unexpected(Error::Wrap("open database " + path, std::move(err)));
  };
  // WAL lets look-ups read while uploads write; synchronous=FULL syncs the log at every
  // commit, so a report is on disk before its 201 leaves.
  // Reports are hundreds of KB: large pages keep their overflow chains short. It only takes
  // effect on a new file, before WAL mode is set.
  if (create && sqlite3_db_readonly(*writer, "main") == 1) {
    return fail(Error("the database does not take writes: the file or its folder is read-only"));
  }
  if (auto err = Exec(*writer, "PRAGMA page_size=65536")) return fail(std::move(*err));
  if (auto err = Exec(*writer, "PRAGMA journal_mode=WAL")) {
    // The WAL file is made beside the database: a folder that takes no new file ends here.
    return fail(create ? Error::Wrap("the database does not take writes", std::move(*err))
                       : std::move(*err));
  }
  if (auto err = Exec(*writer, "PRAGMA synchronous=FULL")) return fail(std::move(*err));
  // A batch of 16 reports of 300 KB fits in the page cache without spilling mid-transaction;
  // more would only be memory the service holds for nothing between batches.
  if (auto err = Exec(*writer, "PRAGMA cache_size=-16384")) return fail(std::move(*err));
  if (auto err = Migrate(*writer, create)) return fail(std::move(*err));
  auto reader = OpenConnection(path, false);
  if (!reader) return fail(std::move(reader.error()));
  return std::unique_ptr<Store>(new Store(path, *writer, *reader));
}

std::expected<int64_t, Error> Store::Insert(std::string_view diagnostic_id,
                                            const platform::Time& received_at,
                                            std::string_view sender, std::string_view body) {
  Pending p;
  p.diagnostic_id = diagnostic_id;
  p.received_at = platform::text::FormatRFC3339Nano(received_at);
  p.sender = sender;
  p.body = body;
  std::unique_lock lock(queue_mu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (committing_) {
      queue_cv_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    lock.unlock();
    CommitBatch(batch);
    lock.lock();
    for (Pending* q : batch) q->done = true;
    last_commit_error_.reset();
    for (Pending* q : batch) {
      if (q->error) last_commit_error_ = q->error;
    }
    committing_ = false;
    queue_cv_.notify_all();
  }
  if (p.error) return std::unexpected(std::move(*p.error));
  return p.id;
}

void Store::CommitBatch(const std::vector<Pending*>& batch) {
  auto fail_all = [&](const Error& err) {
    for (Pending* q : batch) {
      q->id = 0;
      q->error = err;
    }
  };
  if (auto err = Exec(writer_, "BEGIN IMMEDIATE"))
    return fail_all(Error::Wrap("store report", *err));
  {
    Statement st(writer_,
                 "INSERT INTO reports (diagnostic_id, received_at, sender, body) "
                 "VALUES (?1, ?2, ?3, ?4)");
    if (!st.ok()) {
      const Error err = SqliteError(writer_, "store report");
      (void)Exec(writer_, "ROLLBACK");
      return fail_all(err);
    }
    for (Pending* q : batch) {
      st.BindText(1, q->diagnostic_id);
      st.BindText(2, q->received_at);
      st.BindText(3, q->sender);
      st.BindBlob(4, q->body);
      if (sqlite3_step(st.get()) == SQLITE_DONE) {
        q->id = sqlite3_last_insert_rowid(writer_);
      } else {
        q->error = SqliteError(writer_, "store report");
      }
      sqlite3_reset(st.get());
      sqlite3_clear_bindings(st.get());
    }
  }
  if (auto err = Exec(writer_, "COMMIT")) {
    (void)Exec(writer_, "ROLLBACK");
    fail_all(Error::Wrap("store report", *err));
  }
}

std::expected<std::vector<StoredReport>, Error> Store::FindByDiagnosticID(
    std::string_view diagnostic_id) {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_,
               "SELECT id, diagnostic_id, received_at, sender, body FROM reports "
               "WHERE diagnostic_id = ?1 ORDER BY id DESC");
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "look up reports"));
  st.BindText(1, diagnostic_id);
  std::vector<StoredReport> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    StoredReport r;
    r.id = sqlite3_column_int64(st.get(), 0);
    r.diagnostic_id = st.ColumnText(1);
    auto t = platform::text::ParseRFC3339(st.ColumnText(2));
    if (t) r.received_at = *t;
    r.sender = st.ColumnText(3);
    r.body = st.ColumnText(4);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "look up reports"));
  return out;
}

std::expected<Store::Newest, Error> Store::FindNewest(std::string_view diagnostic_id, size_t limit,
                                                      size_t byte_budget) {
  std::lock_guard lock(reader_mu_);
  // The body is read only for the rows that go out; length() comes from the record header.
  Statement st(reader_,
               "SELECT id, diagnostic_id, received_at, sender, length(body), body FROM reports "
               "WHERE diagnostic_id = ?1 ORDER BY id DESC LIMIT ?2");
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "look up reports"));
  st.BindText(1, diagnostic_id);
  sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(std::min<size_t>(limit, 1 << 30)) + 1);
  Newest out;
  size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const auto size = static_cast<size_t>(sqlite3_column_int64(st.get(), 4));
    if (out.reports.size() == limit || (!out.reports.empty() && bytes + size > byte_budget)) {
      out.more = true;
      break;
    }
    bytes += size;
    StoredReport r;
    r.id = sqlite3_column_int64(st.get(), 0);
    r.diagnostic_id = st.ColumnText(1);
    auto t = platform::text::ParseRFC3339(st.ColumnText(2));
    if (t) r.received_at = *t;
    r.sender = st.ColumnText(3);
    r.body = st.ColumnText(5);
    out.reports.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    return std::unexpected(SqliteError(reader_, "look up reports"));
  }
  return out;
}

std::expected<std::optional<StoredReport>, Error> Store::FindByID(int64_t id) {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_,
               "SELECT id, diagnostic_id, received_at, sender, body FROM reports WHERE id = ?1");
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "read report"));
  sqlite3_bind_int64(st.get(), 1, id);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(SqliteError(reader_, "read report"));
  StoredReport r;
  r.id = sqlite3_column_int64(st.get(), 0);
  r.diagnostic_id = st.ColumnText(1);
  auto t = platform::text::ParseRFC3339(st.ColumnText(2));
  if (t) r.received_at = *t;
  r.sender = st.ColumnText(3);
  r.body = st.ColumnText(4);
  return r;
}

std::expected<std::vector<int64_t>, Error> Store::IDsAfter(int64_t after, size_t limit) {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "list reports"));
  sqlite3_bind_int64(st.get(), 1, after);
  sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(std::min<size_t>(limit, 1 << 30)));
  std::vector<int64_t> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    out.push_back(sqlite3_column_int64(st.get(), 0));
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "list reports"));
  return out;
}

platform::MaybeError Store::Check() {
  {
    std::lock_guard lock(queue_mu_);
    if (last_commit_error_) return last_commit_error_;
  }
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports ORDER BY id DESC LIMIT 1");
  if (!st.ok()) return SqliteError(reader_, "read the database");
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteError(reader_, "read the database");
  return std::nullopt;
}

int64_t Store::FileBytes() const {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

std::expected<int, Error> Store::SchemaVersion() {
  std::lock_guard lock(reader_mu_);
  return UserVersion(reader_);
}

std::expected<int64_t, Error> Store::Count() {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT count(*) FROM reports");
  if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
    return std::unexpected(SqliteError(reader_, "count reports"));
  }
  return sqlite3_column_int64(st.get(), 0);
}

}  // namespace vek::ingest
