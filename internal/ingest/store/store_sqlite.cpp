#include "internal/ingest/store/store_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
// The free space a health probe wants after a failed write before it calls the store writable.
constexpr uint64_t kProbeRoom = 1024 * 1024;
// Rows of a version 1 file compressed per transaction while it is brought up to date.
constexpr int kConvertBatch = 256;
constexpr size_t kConvertBytes = 32 * 1024 * 1024;

// Another connection holding the file beyond the busy timeout passes; a full disk or a
// read-only file waits for an operator, so only the first makes the store unavailable.
platform::ErrorKind KindOf(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? kStoreUnavailable
                                                            : platform::ErrorKind::kGeneric;
}

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error(
      std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"),
      db != nullptr ? KindOf(sqlite3_extended_errcode(db)) : platform::ErrorKind::kGeneric);
}

std::optional<Error> Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
    Error err(std::string(sql) + ": " + (message != nullptr ? message : sqlite3_errmsg(db)),
              KindOf(rc));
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
  void BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  std::string ColumnText(int i) { return std::string(ColumnView(i)); }
  std::string_view ColumnView(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }
  int64_t ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::expected<int64_t, Error> QueryInt(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
    return std::unexpected(SqliteError(db, sql));
  }
  return st.ColumnInt(0);
}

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

// The file name as a URI, which the read-only open needs for its parameters.
std::string FileURI(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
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

}  // namespace

std::expected<sqlite3*, Error> OpenSqliteReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  // Every connection to a WAL file keeps its -shm; without one, nothing has the file open, and
  // unless a WAL was left behind the file alone holds everything, to be read as it is.
  // SQLite's read-only shared memory needs the -shm to be there.
  std::string uri = FileURI(path) + "?mode=ro&readonly_shm=1";
  struct stat shm {};
  struct stat wal {};
  if (::stat((path + "-shm").c_str(), &shm) != 0 && errno == ENOENT) {
    if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      return std::unexpected(Error("open " + path +
                                   ": its -wal holds data but its -shm is gone;"
                                   " a serving start brings them together again"));
    }
    uri = FileURI(path) + "?mode=ro&immutable=1";
  }
  const int rc = sqlite3_open_v2(
      uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, "open " + path);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  return db;
}

namespace {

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

std::expected<bool, Error> HasColumn(sqlite3* db, const char* table, std::string_view column) {
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  Statement st(db, sql.c_str());
  if (!st.ok()) return std::unexpected(SqliteError(db, "read the reports' layout"));
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (st.ColumnView(1) == column) return true;
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db, "read the reports' layout"));
  return false;
}

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it or the commit fails.
template <typename F>
std::optional<Error> InWriteTransaction(sqlite3* db, F&& body) {
  if (auto err = Exec(db, "BEGIN IMMEDIATE")) return err;
  if (auto err = body()) {
    (void)Exec(db, "ROLLBACK");
    return err;
  }
  if (auto err = Exec(db, "COMMIT")) {
    (void)Exec(db, "ROLLBACK");
    return err;
  }
  return std::nullopt;
}

// Version 1's table, then everything versions 2 and 3 add, each step skipped when already
// there: a conversion cut short by a crash goes on where it stopped at the next start.
constexpr const char* kCreateV1 =
    // AUTOINCREMENT: an id once acknowledged to an agent is never handed out again.
    "CREATE TABLE reports ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " diagnostic_id TEXT NOT NULL,"
    " received_at TEXT NOT NULL,"
    " sender TEXT NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE INDEX reports_by_diagnostic_id ON reports (diagnostic_id, id);";
constexpr std::pair<const char*, const char*> kV2Columns[] = {
    {"received_unix", "ALTER TABLE reports ADD COLUMN received_unix INTEGER"},
    {"body_size", "ALTER TABLE reports ADD COLUMN body_size INTEGER"},
    {"codec", "ALTER TABLE reports ADD COLUMN codec INTEGER NOT NULL DEFAULT 0"},
    {"dictionary", "ALTER TABLE reports ADD COLUMN dictionary INTEGER NOT NULL DEFAULT 0"},
    {"stored_size", "ALTER TABLE reports ADD COLUMN stored_size INTEGER"},
    {"body_hash", "ALTER TABLE reports ADD COLUMN body_hash BLOB"},
};
constexpr const char* kCreateV2Tables =
    "CREATE INDEX IF NOT EXISTS reports_by_received ON reports (received_unix);"
    "CREATE TABLE IF NOT EXISTS report_dictionaries ("
    " id INTEGER PRIMARY KEY,"
    " digest TEXT NOT NULL UNIQUE,"
    " content BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS report_usage ("
    " slot INTEGER PRIMARY KEY,"
    " bytes INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO report_usage (slot, bytes) VALUES (0, 0);";

std::optional<Error> AddLayout(sqlite3* db, int version) {
  if (version < 1) {
    if (auto err = Exec(db, kCreateV1)) return err;
  }
  for (const auto& [column, sql] : kV2Columns) {
    auto has = HasColumn(db, "reports", column);
    if (!has) return has.error();
    if (!*has) {
      if (auto err = Exec(db, sql)) return err;
    }
  }
  return Exec(db, kCreateV2Tables);
}

// A received time of the first layout in any form it may hold: this program's RFC 3339 and what
// SQLite's own date functions or a hand-made import write (a space for the T, either case, no
// zone meaning UTC, seconds or the zone's colon left out), or Unix seconds. Nothing else is
// guessed at: a time read wrong would have retention delete the report as old.
std::optional<platform::Time> ParseReceivedTime(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!text.empty() && std::ranges::all_of(text, digit)) {
    // Unix seconds, ten digits (2001 to 2286) and no fraction: a Julian day is digits too.
    if (text.size() != 10) return std::nullopt;
    return platform::Time{std::stoll(std::string(text)), 0};
  }
  std::string t;
  for (char c : text) t.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (t.ends_with(" UTC")) t.replace(t.size() - 4, 4, "Z");
  if (t.size() == 10) t += "T00:00:00";
  if (t.size() >= 16 && t[10] == ' ') t[10] = 'T';
  // HH:MM without seconds.
  if (t.size() >= 16 && (t.size() == 16 || (!digit(t[16]) && t[16] != ':'))) t.insert(16, ":00");
  size_t zone = 19;
  while (zone < t.size() && (digit(t[zone]) || t[zone] == '.' || t[zone] == ',')) ++zone;
  const std::string_view rest = std::string_view(t).substr(std::min(zone, t.size()));
  if (rest.empty()) {
    t += 'Z';
  } else if (rest.size() == 1 && rest[0] == 'Z') {
  } else if ((rest[0] == '+' || rest[0] == '-') && (rest.size() == 3 || rest.size() == 5) &&
             std::ranges::all_of(rest.substr(1), digit)) {
    // +hh or +hhmm
    t.insert(zone + 3, ":");
    if (rest.size() == 3) t += "00";
  }
  auto parsed = platform::text::ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Compresses up to kConvertBatch rows of the first layout (and no more than kConvertBytes of
// them, the first always); returns how many were done.
std::expected<int, Error> ConvertBatch(sqlite3* db, const ReportCodec& codec,
                                       const std::function<void(const std::string&)>& log) {
  struct Row {
    int64_t id;
    std::string diagnostic_id, received_at, sender, body;
  };
  int done = 0;
  auto err = InWriteTransaction(db, [&]() -> std::optional<Error> {
    std::vector<Row> rows;
    {
      Statement select(db,
                       "SELECT id, diagnostic_id, received_at, sender, body FROM reports "
                       "WHERE body_size IS NULL ORDER BY id LIMIT ?1");
      if (!select.ok()) return SqliteError(db, "convert reports");
      select.BindInt(1, kConvertBatch);
      size_t bytes = 0;
      int rc = SQLITE_DONE;
      while (bytes < kConvertBytes && (rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        rows.push_back({select.ColumnInt(0), select.ColumnText(1), select.ColumnText(2),
                        select.ColumnText(3), select.ColumnText(4)});
        bytes += rows.back().body.size();
      }
      if (bytes < kConvertBytes && rc != SQLITE_DONE) return SqliteError(db, "convert reports");
    }
    Statement update(db,
                     "UPDATE reports SET body = ?1, codec = ?2, dictionary = ?3, body_size = ?4,"
                     " received_unix = ?5, stored_size = ?6, body_hash = ?8, received_at = ?9"
                     " WHERE id = ?7");
    Statement usage(db, "UPDATE report_usage SET bytes = bytes + ?1 WHERE slot = 0");
    if (!update.ok() || !usage.ok()) return SqliteError(db, "convert reports");
    int64_t added = 0;
    for (const Row& row : rows) {
      auto encoded = codec.Encode(row.body);
      if (!encoded) return encoded.error();
      // Kept in this program's form, so that every later read gives the same time. A time that
      // does not read becomes the conversion's: the report is kept its full term, never
      // deleted as received in 1970.
      std::optional<platform::Time> t = ParseReceivedTime(row.received_at);
      if (!t) {
        t = platform::Now();
        if (log) {
          log("report " + std::to_string(row.id) + ": received time \"" + row.received_at +
              "\" does not read; kept as received at " + platform::text::FormatRFC3339(*t));
        }
      }
      const std::string received_at = platform::text::FormatRFC3339Nano(*t);
      const int64_t stored =
          StoredSize(encoded->bytes.size(), row.diagnostic_id, received_at, row.sender);
      update.BindBlob(1, encoded->bytes);
      update.BindInt(2, static_cast<int>(encoded->codec));
      update.BindInt(3, encoded->dictionary);
      update.BindInt(4, static_cast<int64_t>(row.body.size()));
      update.BindInt(5, t->unix_seconds);
      update.BindInt(6, stored);
      update.BindInt(7, row.id);
      update.BindBlob(8, encoded->digest);
      update.BindText(9, received_at);
      if (sqlite3_step(update.get()) != SQLITE_DONE) return SqliteError(db, "convert reports");
      update.Reset();
      added += stored;
    }
    usage.BindInt(1, added);
    if (sqlite3_step(usage.get()) != SQLITE_DONE) return SqliteError(db, "count stored bytes");
    done = static_cast<int>(rows.size());
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  return done;
}

// Gives up to kConvertBatch rows of the second layout, after id `*after`, the digest of their
// bodies; returns how many were looked at. A row whose body no longer reads keeps none (it reads
// as damaged) and is told.
std::expected<int, Error> HashBatch(sqlite3* db, const ReportCodec& codec, int64_t* after,
                                    const std::function<void(const std::string&)>& log) {
  int seen = 0;
  auto err = InWriteTransaction(db, [&]() -> std::optional<Error> {
    Statement select(db,
                     "SELECT id, codec, dictionary, body_size, body FROM reports"
                     " WHERE body_hash IS NULL AND id > ?1 ORDER BY id LIMIT ?2");
    Statement update(db, "UPDATE reports SET body_hash = ?1 WHERE id = ?2");
    if (!select.ok() || !update.ok()) return SqliteError(db, "checksum reports");
    select.BindInt(1, *after);
    select.BindInt(2, kConvertBatch);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      ++seen;
      *after = select.ColumnInt(0);
      auto body = codec.Decode(static_cast<Codec>(select.ColumnInt(1)), select.ColumnInt(2),
                               select.ColumnView(4), select.ColumnInt(3));
      if (!body) {
        if (log) log("report " + std::to_string(*after) + " is damaged: " + body.error().Message());
        continue;
      }
      const std::string digest = BodyDigest(*body);
      update.BindBlob(1, digest);
      update.BindInt(2, *after);
      if (sqlite3_step(update.get()) != SQLITE_DONE) return SqliteError(db, "checksum reports");
      update.Reset();
    }
    if (rc != SQLITE_DONE) return SqliteError(db, "checksum reports");
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  return seen;
}

}  // namespace

struct SqliteStore::Pending {
  std::string_view diagnostic_id;
  std::string received_at;
  int64_t received_unix = 0;
  std::string_view sender;
  EncodedBody encoded;
  int64_t body_size = 0;
  int64_t stored_size = 0;
  bool done = false;
  int64_t id = 0;
  std::optional<Error> error;
};

SqliteStore::SqliteStore(std::string path, sqlite3* writer, sqlite3* reader)
    : path_(std::move(path)), writer_(writer), reader_(reader) {}

SqliteStore::~SqliteStore() {
  sqlite3_close_v2(reader_);
  if (writer_ != nullptr) sqlite3_close_v2(writer_);
}

std::expected<std::unique_ptr<SqliteStore>, Error> SqliteStore::Open(const std::string& path,
                                                                     const StoreOptions& options) {
  const bool create = options.serve;
  auto wrap = [&](Error err) { return std::unexpected(Error::Wrap("open database " + path, err)); };
  if (auto err = PrepareFile(path, create)) return wrap(std::move(*err));
  if (!options.serve) {
    // Only read: nothing is created, converted or checkpointed, whatever the file's version.
    auto reader = OpenSqliteReadOnly(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::unique_ptr<SqliteStore> store(new SqliteStore(path, nullptr, *reader));
    auto version = QueryInt(*reader, "PRAGMA user_version");
    if (!version) return wrap(std::move(version.error()));
    if (*version > kSchemaVersion) {
      return wrap(Error("database schema version " + std::to_string(*version) +
                        " is newer than this program's " + std::to_string(kSchemaVersion)));
    }
    auto compressed = HasColumn(*reader, "reports", "codec");
    if (!compressed) return wrap(std::move(compressed.error()));
    store->compressed_layout_ = *compressed;
    auto hashed = HasColumn(*reader, "reports", "body_hash");
    if (!hashed) return wrap(std::move(hashed.error()));
    store->hashed_layout_ = *hashed;
    if (*compressed) {
      if (auto err = store->LoadDictionaries(*reader, false)) return wrap(std::move(*err));
    }
    return store;
  }

  auto writer = OpenConnection(path, create);
  if (!writer) return std::unexpected(std::move(writer.error()));
  sqlite3* w = *writer;
  // The store owns the connection from here: every failure below closes it with the store.
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, w, nullptr));
  if (sqlite3_db_readonly(w, "main") == 1) {
    return wrap(Error("the database does not take writes: the file or its folder is read-only"));
  }
  // Both settings take effect only on a file without tables yet. Compressed reports are a few
  // KB: 4 KiB pages keep each commit's writes to the WAL small (a 64 KiB page is written whole
  // for every row added to it). Incremental auto-vacuum lets retention give freed pages back
  // to the file system in small steps.
  if (auto err = Exec(w, "PRAGMA page_size=4096")) return wrap(std::move(*err));
  if (auto err = Exec(w, "PRAGMA auto_vacuum=INCREMENTAL")) return wrap(std::move(*err));
  // WAL lets look-ups read while uploads write; synchronous=FULL syncs the log at every
  // commit, so a report is on disk before its 201 leaves.
  if (auto err = Exec(w, "PRAGMA journal_mode=WAL")) {
    // The WAL file is made beside the database: a folder that takes no new file ends here.
    return wrap(Error::Wrap("the database does not take writes", std::move(*err)));
  }
  if (auto err = Exec(w, "PRAGMA synchronous=FULL")) return wrap(std::move(*err));
  if (auto err = Exec(w, "PRAGMA cache_size=-16384")) return wrap(std::move(*err));
  // After a vacuum the WAL may have grown to the database's size: it is cut back once
  // checkpointed.
  if (auto err = Exec(w, "PRAGMA journal_size_limit=67108864")) return wrap(std::move(*err));

  // Another process may be creating the schema at the same moment: the write lock taken by
  // BEGIN IMMEDIATE makes the check and the creation one step. The write also proves that a
  // read-only file, folder or file system fails here, before the service says it is listening.
  int version = 0;
  bool newer = false;
  auto err = InWriteTransaction(w, [&]() -> std::optional<Error> {
    auto v = QueryInt(w, "PRAGMA user_version");
    if (!v) return v.error();
    version = static_cast<int>(*v);
    if (version > kSchemaVersion) {
      newer = true;
      return Error("database schema version " + std::to_string(version) +
                   " is newer than this program's " + std::to_string(kSchemaVersion));
    }
    if (version < kSchemaVersion) {
      if (auto e = AddLayout(w, version)) return e;
    }
    // Version 1 stays until its bodies are compressed.
    const int keep = version == 0 ? kSchemaVersion : version;
    return Exec(w, ("PRAGMA user_version = " + std::to_string(keep)).c_str());
  });
  if (err) {
    return wrap(newer ? std::move(*err)
                      : Error::Wrap("the database does not take writes", std::move(*err)));
  }
  if (auto e = store->LoadDictionaries(w, true)) return wrap(std::move(*e));
  if (version == 1) {
    // The first layout: every body is compressed, a batch per transaction.
    for (;;) {
      auto n = ConvertBatch(w, store->codec_, options.log);
      if (!n) return wrap(Error::Wrap("compress the stored reports", std::move(n.error())));
      if (*n == 0) break;
    }
  }
  if (version == 1 || version == 2) {
    // Rows of the second layout get the digest of their bodies (those just converted have it).
    int64_t after = 0;
    for (;;) {
      auto n = HashBatch(w, store->codec_, &after, options.log);
      if (!n) return wrap(Error::Wrap("checksum the stored reports", std::move(n.error())));
      if (*n == 0) break;
    }
    if (auto e = Exec(w, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str())) {
      return wrap(std::move(*e));
    }
  }
  // A file made before incremental auto-vacuum is rebuilt once in that mode (and shrinks to
  // its compressed size): only a full VACUUM changes it.
  auto mode = QueryInt(w, "PRAGMA auto_vacuum");
  if (!mode) return wrap(std::move(mode.error()));
  if (*mode != 2) {
    // The checkpoint copies the rebuilt file back at once, so it shrinks now and the WAL is
    // emptied, rather than at some later commit.
    if (auto e =
            Exec(w, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)")) {
      return wrap(Error::Wrap("vacuum into incremental auto-vacuum", std::move(*e)));
    }
  }
  if (auto e = store->RefreshStoredBytes()) return wrap(std::move(*e));
  auto reader = OpenConnection(path, false);
  if (!reader) return std::unexpected(std::move(reader.error()));
  store->reader_ = *reader;
  return store;
}

platform::MaybeError SqliteStore::LoadDictionaries(sqlite3* db, bool add_builtin) {
  int64_t builtin_id = 0;
  if (add_builtin) {
    const std::string content = BuiltinReportDictionary();
    const std::string digest = DictionaryDigest(content);
    Statement insert(db,
                     "INSERT OR IGNORE INTO report_dictionaries (digest, content) VALUES (?1, ?2)");
    Statement find(db, "SELECT id FROM report_dictionaries WHERE digest = ?1");
    if (!insert.ok() || !find.ok()) return SqliteError(db, "store the report dictionary");
    insert.BindText(1, digest);
    insert.BindBlob(2, content);
    find.BindText(1, digest);
    if (sqlite3_step(insert.get()) != SQLITE_DONE || sqlite3_step(find.get()) != SQLITE_ROW) {
      return SqliteError(db, "store the report dictionary");
    }
    builtin_id = find.ColumnInt(0);
    if (auto err = codec_.AddDictionary(builtin_id, content, true)) return err;
  }
  Statement all(db, "SELECT id, content FROM report_dictionaries");
  if (!all.ok()) return SqliteError(db, "read the report dictionaries");
  int rc;
  while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
    const int64_t id = all.ColumnInt(0);
    if (id == builtin_id || codec_.HasDictionary(id)) continue;
    if (auto err = codec_.AddDictionary(id, all.ColumnView(1), false)) return err;
  }
  if (rc != SQLITE_DONE) return SqliteError(db, "read the report dictionaries");
  return std::nullopt;
}

std::expected<int64_t, Error> SqliteStore::Insert(std::string_view diagnostic_id,
                                                  const platform::Time& received_at,
                                                  std::string_view sender, std::string_view body) {
  if (writer_ == nullptr) return std::unexpected(Error("store report: opened only to read"));
  Pending p;
  p.diagnostic_id = diagnostic_id;
  p.received_at = platform::text::FormatRFC3339Nano(received_at);
  p.received_unix = received_at.unix_seconds;
  p.sender = sender;
  // Compressed here, on the worker's own thread, so the commit that the others wait for
  // holds only the write.
  auto encoded = codec_.Encode(body);
  if (!encoded) return std::unexpected(Error::Wrap("store report", std::move(encoded.error())));
  p.encoded = std::move(*encoded);
  p.body_size = static_cast<int64_t>(body.size());
  p.stored_size = StoredSize(p.encoded.bytes.size(), diagnostic_id, p.received_at, sender);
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
    const Pending* failed = nullptr;
    for (Pending* q : batch) {
      q->done = true;
      if (q->error) failed = q;
    }
    if (failed != nullptr) {
      health_.Failed(*failed->error);
    } else {
      health_.Succeeded();
    }
    committing_ = false;
    queue_cv_.notify_all();
  }
  if (p.error) return std::unexpected(std::move(*p.error));
  return p.id;
}

void SqliteStore::CommitBatch(const std::vector<Pending*>& batch) {
  std::lock_guard writer_lock(writer_mu_);
  auto fail_all = [&](const Error& err) {
    for (Pending* q : batch) {
      q->id = 0;
      q->error = err;
    }
  };
  if (auto err = Exec(writer_, "BEGIN IMMEDIATE")) {
    return fail_all(Error::Wrap("store report", *err));
  }
  int64_t added = 0;
  {
    Statement st(writer_,
                 "INSERT INTO reports (diagnostic_id, received_at, sender, body, received_unix,"
                 " body_size, codec, dictionary, stored_size, body_hash)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Statement usage(writer_, "UPDATE report_usage SET bytes = bytes + ?1 WHERE slot = 0");
    if (!st.ok() || !usage.ok()) {
      const Error err = SqliteError(writer_, "store report");
      (void)Exec(writer_, "ROLLBACK");
      return fail_all(err);
    }
    for (Pending* q : batch) {
      st.BindText(1, q->diagnostic_id);
      st.BindText(2, q->received_at);
      st.BindText(3, q->sender);
      st.BindBlob(4, q->encoded.bytes);
      st.BindInt(5, q->received_unix);
      st.BindInt(6, q->body_size);
      st.BindInt(7, static_cast<int>(q->encoded.codec));
      st.BindInt(8, q->encoded.dictionary);
      st.BindInt(9, q->stored_size);
      st.BindBlob(10, q->encoded.digest);
      if (sqlite3_step(st.get()) == SQLITE_DONE) {
        q->id = sqlite3_last_insert_rowid(writer_);
        added += q->stored_size;
      } else {
        q->error = SqliteError(writer_, "store report");
      }
      st.Reset();
    }
    usage.BindInt(1, added);
    if (sqlite3_step(usage.get()) != SQLITE_DONE) {
      const Error err = SqliteError(writer_, "store report");
      (void)Exec(writer_, "ROLLBACK");
      return fail_all(err);
    }
  }
  if (auto err = Exec(writer_, "COMMIT")) {
    (void)Exec(writer_, "ROLLBACK");
    return fail_all(Error::Wrap("store report", *err));
  }
  stored_bytes_ += added;
}

std::expected<std::vector<StoredReport>, Error> SqliteStore::Select(const Key& key, size_t limit,
                                                                    size_t byte_budget,
                                                                    bool* more) {
  std::lock_guard lock(reader_mu_);
  // The body is read only for the rows that go out; a version 1 file read by `show` has its
  // bodies as received.
  std::string sql = !compressed_layout_
                        ? "SELECT id, diagnostic_id, received_at, sender, length(body), 0, 0, body,"
                          " NULL FROM reports"
                        : std::string(
                              "SELECT id, diagnostic_id, received_at, sender,"
                              " coalesce(body_size, length(body)), codec, dictionary,"
                              " body, ") +
                              (hashed_layout_ ? "body_hash" : "NULL") + " FROM reports";
  sql += key.id ? " WHERE id = ?1" : " WHERE diagnostic_id = ?1";
  sql += " ORDER BY id DESC LIMIT ?2";
  Statement st(reader_, sql.c_str());
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "look up reports"));
  if (key.id) {
    st.BindInt(1, *key.id);
  } else {
    st.BindText(1, key.diagnostic_id);
  }
  st.BindInt(2, static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)) + 1);
  std::vector<StoredReport> out;
  size_t bytes = 0;
  int rc;
  bool reloaded = false;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const int64_t size = st.ColumnInt(4);
    if (out.size() == limit || (!out.empty() && bytes + static_cast<size_t>(size) > byte_budget)) {
      if (more != nullptr) *more = true;
      break;
    }
    bytes += static_cast<size_t>(size);
    StoredReport r;
    r.id = st.ColumnInt(0);
    r.diagnostic_id = st.ColumnText(1);
    auto t = platform::text::ParseRFC3339(st.ColumnView(2));
    if (t) r.received_at = *t;
    r.sender = st.ColumnText(3);
    const auto codec = static_cast<Codec>(st.ColumnInt(5));
    const int64_t dictionary = st.ColumnInt(6);
    if (dictionary != 0 && !codec_.HasDictionary(dictionary) && !reloaded) {
      // Written by a newer program sharing the file since this one started.
      reloaded = true;
      if (auto err = LoadDictionaries(reader_, false)) return std::unexpected(std::move(*err));
    }
    DecodeRow(codec_, r, codec, dictionary, st.ColumnView(7), size, st.ColumnView(8));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    return std::unexpected(SqliteError(reader_, "look up reports"));
  }
  return out;
}

std::expected<std::vector<StoredReport>, Error> SqliteStore::FindByDiagnosticID(
    std::string_view diagnostic_id) {
  return Select(Key{diagnostic_id, std::nullopt}, SIZE_MAX, SIZE_MAX, nullptr);
}

std::expected<std::optional<StoredReport>, Error> SqliteStore::FindByID(int64_t id) {
  auto found = Select(Key{{}, id}, 1, SIZE_MAX, nullptr);
  if (!found) return std::unexpected(std::move(found.error()));
  return OneReport(std::move(*found));
}

std::expected<std::vector<int64_t>, Error> SqliteStore::IDsAfter(int64_t after, size_t limit) {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!st.ok()) return std::unexpected(SqliteError(reader_, "list reports"));
  st.BindInt(1, after);
  st.BindInt(2, static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)));
  std::vector<int64_t> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back(st.ColumnInt(0));
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(reader_, "list reports"));
  return out;
}

std::expected<Store::Newest, Error> SqliteStore::FindNewest(std::string_view diagnostic_id,
                                                            size_t limit, size_t byte_budget) {
  Newest out;
  auto found = Select(Key{diagnostic_id, std::nullopt}, limit, byte_budget, &out.more);
  if (!found) return std::unexpected(std::move(found.error()));
  out.reports = std::move(*found);
  return out;
}

platform::MaybeError SqliteStore::ProbeWrite() {
  // On a full file system a write this small may still fit in space the WAL already holds
  // while an upload fails, so the probe also wants room for a few reports.
  struct statvfs fs {};
  if (::statvfs(path_.c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kProbeRoom) {
    return Error("the file system of " + path_ + " is full");
  }
  std::lock_guard lock(writer_mu_);
  return InWriteTransaction(writer_, [&] {
    return Exec(writer_, "UPDATE report_usage SET bytes = bytes WHERE slot = 0");
  });
}

platform::MaybeError SqliteStore::Check() {
  if (auto err = health_.Check([this] { return ProbeWrite(); })) return err;
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports ORDER BY id DESC LIMIT 1");
  if (!st.ok()) return SqliteError(reader_, "read the database");
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteError(reader_, "read the database");
  return std::nullopt;
}

int64_t SqliteStore::FileBytes() {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

platform::MaybeError SqliteStore::RefreshStoredBytes() {
  // Under the writer's lock no batch is between its commit and its count here.
  sqlite3* db = writer_ != nullptr ? writer_ : reader_;
  std::lock_guard lock(writer_ != nullptr ? writer_mu_ : reader_mu_);
  auto bytes = QueryInt(db, "SELECT bytes FROM report_usage WHERE slot = 0");
  if (!bytes) return Error::Wrap("count stored bytes", std::move(bytes.error()));
  stored_bytes_ = *bytes;
  return std::nullopt;
}

std::expected<int64_t, Error> SqliteStore::DeleteReceivedBefore(const platform::Time& cutoff,
                                                                size_t batch) {
  if (writer_ == nullptr) return std::unexpected(Error("delete reports: opened only to read"));
  std::lock_guard lock(writer_mu_);
  int64_t deleted = 0, freed = 0;
  auto err = InWriteTransaction(writer_, [&]() -> std::optional<Error> {
    Statement del(writer_,
                  "DELETE FROM reports WHERE id IN (SELECT id FROM reports"
                  " WHERE received_unix < ?1 ORDER BY received_unix LIMIT ?2)"
                  " RETURNING stored_size");
    if (!del.ok()) return SqliteError(writer_, "delete reports");
    del.BindInt(1, cutoff.unix_seconds);
    del.BindInt(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
    int rc;
    while ((rc = sqlite3_step(del.get())) == SQLITE_ROW) {
      freed += del.ColumnInt(0);
      ++deleted;
    }
    if (rc != SQLITE_DONE) return SqliteError(writer_, "delete reports");
    Statement usage(writer_, "UPDATE report_usage SET bytes = bytes - ?1 WHERE slot = 0");
    usage.BindInt(1, freed);
    if (!usage.ok() || sqlite3_step(usage.get()) != SQLITE_DONE) {
      return SqliteError(writer_, "count stored bytes");
    }
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  stored_bytes_ -= freed;
  if (deleted > 0) log_to_truncate_ = true;
  return deleted;
}

std::expected<int64_t, Error> SqliteStore::ReleaseSpace(int64_t max_bytes) {
  if (writer_ == nullptr) return std::unexpected(Error("release space: opened only to read"));
  std::lock_guard lock(writer_mu_);
  auto page = QueryInt(writer_, "PRAGMA page_size");
  auto before = QueryInt(writer_, "PRAGMA freelist_count");
  if (!page) return std::unexpected(std::move(page.error()));
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before == 0 && !log_to_truncate_) return 0;
  if (*before > 0) {
    const int64_t pages = std::max<int64_t>(1, max_bytes / *page);
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
    if (auto err = Exec(writer_, vacuum.c_str())) return std::unexpected(std::move(*err));
  }
  auto after = QueryInt(writer_, "PRAGMA freelist_count");
  if (!after) return std::unexpected(std::move(after.error()));
  // The file is cut to its new length when the checkpoint has copied every frame back; a
  // passive one waits for no reader. The WAL keeps the size the deletions and the vacuum gave
  // it until it is truncated, which waits for the readers, so that is done once, at the end.
  if (*after > 0) {
    if (auto err = Exec(writer_, "PRAGMA wal_checkpoint(PASSIVE)")) {
      return std::unexpected(std::move(*err));
    }
  } else {
    auto busy = QueryInt(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (*busy == 0) log_to_truncate_ = false;  // else at the next sweep
  }
  return (*before - *after) * *page;
}

std::expected<int, Error> SqliteStore::SchemaVersion() {
  std::lock_guard lock(reader_mu_);
  auto v = QueryInt(reader_, "PRAGMA user_version");
  if (!v) return std::unexpected(Error::Wrap("read schema version", std::move(v.error())));
  return static_cast<int>(*v);
}

std::expected<int64_t, Error> SqliteStore::Count() {
  std::lock_guard lock(reader_mu_);
  auto n = QueryInt(reader_, "SELECT count(*) FROM reports");
  if (!n) return std::unexpected(Error::Wrap("count reports", std::move(n.error())));
  return *n;
}

}  // namespace vek::ingest
