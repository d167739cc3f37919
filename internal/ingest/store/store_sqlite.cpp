#include "internal/ingest/store/store_sqlite.h"

#include <fcntl.h>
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
using sqlite::Connection;
using sqlite::Statement;

namespace {

// The free space a health probe wants after a failed write before it calls the store writable.
constexpr uint64_t kProbeRoom = 1024 * 1024;
// Rows of a version 1 file compressed per transaction while it is brought up to date.
constexpr int kConvertBatch = 256;
constexpr size_t kConvertBytes = 32 * 1024 * 1024;

}  // namespace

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

std::expected<bool, Error> HasColumn(Connection& db, const char* table, std::string_view column) {
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  Statement st(db, sql);
  Statement::Step step;
  while ((step = st.Next()) == Statement::Step::kRow) {
    if (st.ColumnView(1) == column) return true;
  }
  if (step != Statement::Step::kDone) return std::unexpected(st.Fail("read the reports' layout"));
  return false;
}

// The reports' layout, a step per version. Versions 2 and 3 look before they add a column: a
// file of version 1 or 2 keeps its number until its rows are brought over, so a conversion cut
// short by a crash runs those steps again at the next start and goes on where it stopped.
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
};
constexpr std::pair<const char*, const char*> kV3Columns[] = {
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

platform::MaybeError AddColumns(Connection& db,
                                std::span<const std::pair<const char*, const char*>> columns) {
  for (const auto& [column, sql] : columns) {
    auto has = HasColumn(db, "reports", column);
    if (!has) return has.error();
    if (!*has) {
      if (auto err = db.Exec(sql)) return err;
    }
  }
  return std::nullopt;
}

constexpr sqlite::Migration kMigrations[] = {
    {.version = 1, .sql = kCreateV1},
    {.version = 2,
     .apply = [](Connection& db) -> platform::MaybeError {
       if (auto err = AddColumns(db, kV2Columns)) return err;
       return db.Exec(kCreateV2Tables);
     },
     .rows_follow = true},  // compressed by ConvertBatch
    {.version = 3,
     .apply = [](Connection& db) { return AddColumns(db, kV3Columns); },
     .rows_follow = true},  // checksummed by HashBatch
};

// The version in the file's header (PRAGMA user_version).
std::expected<int, Error> UserVersion(Connection& db) {
  auto v = db.QueryInt("PRAGMA user_version");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int>(*v);
}

platform::MaybeError SetUserVersion(Connection& db, int version) {
  return db.Exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

std::string NewerSchema(int found, int known) {
  return "database schema version " + std::to_string(found) + " is newer than this program's " +
         std::to_string(known);
}

constexpr sqlite::Layout kLayout = {
    .read = UserVersion, .write = SetUserVersion, .newer = NewerSchema, .steps = kMigrations};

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
std::expected<int, Error> ConvertBatch(Connection& db, const ReportCodec& codec,
                                       const std::function<void(const std::string&)>& log) {
  struct Row {
    int64_t id;
    std::string diagnostic_id, received_at, sender, body;
  };
  int done = 0;
  auto err = sqlite::InTransaction(db, {}, [&]() -> std::optional<Error> {
    std::vector<Row> rows;
    {
      Statement select(db,
                       "SELECT id, diagnostic_id, received_at, sender, body FROM reports "
                       "WHERE body_size IS NULL ORDER BY id LIMIT ?1");
      if (!select.ok()) return db.Fail("convert reports");
      select.BindInt(1, kConvertBatch);
      size_t bytes = 0;
      Statement::Step rc = Statement::Step::kDone;
      while (bytes < kConvertBytes && (rc = select.Next()) == Statement::Step::kRow) {
        rows.push_back({select.ColumnInt(0), select.ColumnText(1), select.ColumnText(2),
                        select.ColumnText(3), select.ColumnText(4)});
        bytes += rows.back().body.size();
      }
      if (bytes < kConvertBytes && rc != Statement::Step::kDone) return db.Fail("convert reports");
    }
    Statement update(db,
                     "UPDATE reports SET body = ?1, codec = ?2, dictionary = ?3, body_size = ?4,"
                     " received_unix = ?5, stored_size = ?6, body_hash = ?8, received_at = ?9"
                     " WHERE id = ?7");
    Statement usage(db, "UPDATE report_usage SET bytes = bytes + ?1 WHERE slot = 0");
    if (!update.ok() || !usage.ok()) return db.Fail("convert reports");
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
      if (update.Next() != Statement::Step::kDone) return db.Fail("convert reports");
      update.Reset();
      added += stored;
    }
    usage.BindInt(1, added);
    if (usage.Next() != Statement::Step::kDone) return db.Fail("count stored bytes");
    done = static_cast<int>(rows.size());
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  return done;
}

// Gives up to kConvertBatch rows of the second layout, after id `*after`, the digest of their
// bodies; returns how many were looked at. A row whose body no longer reads keeps none (it reads
// as damaged) and is told.
std::expected<int, Error> HashBatch(Connection& db, const ReportCodec& codec, int64_t* after,
                                    const std::function<void(const std::string&)>& log) {
  int seen = 0;
  auto err = sqlite::InTransaction(db, {}, [&]() -> std::optional<Error> {
    Statement select(db,
                     "SELECT id, codec, dictionary, body_size, body FROM reports"
                     " WHERE body_hash IS NULL AND id > ?1 ORDER BY id LIMIT ?2");
    Statement update(db, "UPDATE reports SET body_hash = ?1 WHERE id = ?2");
    if (!select.ok() || !update.ok()) return db.Fail("checksum reports");
    select.BindInt(1, *after);
    select.BindInt(2, kConvertBatch);
    Statement::Step rc;
    while ((rc = select.Next()) == Statement::Step::kRow) {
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
      if (update.Next() != Statement::Step::kDone) return db.Fail("checksum reports");
      update.Reset();
    }
    if (rc != Statement::Step::kDone) return db.Fail("checksum reports");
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

SqliteStore::SqliteStore(std::string path, Connection writer, Connection reader)
    : path_(std::move(path)), writer_(std::move(writer)), reader_(std::move(reader)) {}

SqliteStore::~SqliteStore() = default;

std::expected<std::unique_ptr<SqliteStore>, Error> SqliteStore::Open(const std::string& path,
                                                                     const StoreOptions& options) {
  const bool create = options.serve;
  auto wrap = [&](Error err) { return std::unexpected(Error::Wrap("open database " + path, err)); };
  if (auto err = PrepareFile(path, create)) return wrap(std::move(*err));
  if (!options.serve) {
    // Only read: nothing is created, converted or checkpointed, whatever the file's version.
    auto reader = Connection::OpenReadOnly(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::unique_ptr<SqliteStore> store(new SqliteStore(path, Connection(), std::move(*reader)));
    Connection& r = store->reader_;
    auto version = UserVersion(r);
    if (!version) return wrap(std::move(version.error()));
    if (*version > kSchemaVersion) return wrap(Error(NewerSchema(*version, kSchemaVersion)));
    auto compressed = HasColumn(r, "reports", "codec");
    if (!compressed) return wrap(std::move(compressed.error()));
    store->compressed_layout_ = *compressed;
    auto hashed = HasColumn(r, "reports", "body_hash");
    if (!hashed) return wrap(std::move(hashed.error()));
    store->hashed_layout_ = *hashed;
    if (*compressed) {
      if (auto err = store->dictionaries_.Load(Dictionaries(r), false)) {
        return wrap(std::move(*err));
      }
    }
    return store;
  }

  auto writer = Connection::Open(path, create);
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, std::move(*writer), Connection()));
  Connection& w = store->writer_;
  if (w.ReadOnly()) {
    return wrap(Error("the database does not take writes: the file or its folder is read-only"));
  }
  // Both settings take effect only on a file without tables yet. Compressed reports are a few
  // KB: 4 KiB pages keep each commit's writes to the WAL small (a 64 KiB page is written whole
  // for every row added to it). Incremental auto-vacuum lets retention give freed pages back
  // to the file system in small steps.
  if (auto err = w.Exec("PRAGMA page_size=4096")) return wrap(std::move(*err));
  if (auto err = w.Exec("PRAGMA auto_vacuum=INCREMENTAL")) return wrap(std::move(*err));
  // WAL lets look-ups read while uploads write; synchronous=FULL syncs the log at every
  // commit, so a report is on disk before its 201 leaves.
  if (auto err = w.Exec("PRAGMA journal_mode=WAL")) {
    // The WAL file is made beside the database: a folder that takes no new file ends here.
    return wrap(Error::Wrap("the database does not take writes", std::move(*err)));
  }
  if (auto err = w.Exec("PRAGMA synchronous=FULL")) return wrap(std::move(*err));
  if (auto err = w.Exec("PRAGMA cache_size=-16384")) return wrap(std::move(*err));
  // After a vacuum the WAL may have grown to the database's size: it is cut back once
  // checkpointed.
  if (auto err = w.Exec("PRAGMA journal_size_limit=67108864")) return wrap(std::move(*err));

  // Another process may be creating the schema at the same moment: the write lock taken by
  // BEGIN IMMEDIATE makes the check and the creation one step. The write also proves that a
  // read-only file, folder or file system fails here, before the service says it is listening.
  bool newer = false;
  auto migrated = sqlite::Migrate(w, kLayout, /*check_write=*/true, &newer);
  if (!migrated) {
    return wrap(
        newer ? std::move(migrated.error())
              : Error::Wrap("the database does not take writes", std::move(migrated.error())));
  }
  const int version = migrated->found;
  if (auto e = store->dictionaries_.Load(Dictionaries(w), true)) return wrap(std::move(*e));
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
    if (auto e = SetUserVersion(w, kSchemaVersion)) return wrap(std::move(*e));
  }
  // A file made before incremental auto-vacuum is rebuilt once in that mode (and shrinks to
  // its compressed size): only a full VACUUM changes it.
  auto mode = w.QueryInt("PRAGMA auto_vacuum");
  if (!mode) return wrap(std::move(mode.error()));
  if (*mode != 2) {
    // The checkpoint copies the rebuilt file back at once, so it shrinks now and the WAL is
    // emptied, rather than at some later commit.
    if (auto e =
            w.Exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)")) {
      return wrap(Error::Wrap("vacuum into incremental auto-vacuum", std::move(*e)));
    }
  }
  if (auto e = store->RefreshStoredBytes()) return wrap(std::move(*e));
  auto reader = Connection::Open(path, false);
  if (!reader) return std::unexpected(std::move(reader.error()));
  store->reader_ = std::move(*reader);
  return store;
}

DictionarySource SqliteStore::Dictionaries(Connection& db) {
  return {
      .add_builtin = [&db](std::string_view digest,
                           std::string_view content) -> std::expected<int64_t, Error> {
        Statement insert(
            db, "INSERT OR IGNORE INTO report_dictionaries (digest, content) VALUES (?1, ?2)");
        Statement find(db, "SELECT id FROM report_dictionaries WHERE digest = ?1");
        insert.BindText(1, digest).BindBlob(2, content);
        find.BindText(1, digest);
        if (insert.Next() != Statement::Step::kDone || find.Next() != Statement::Step::kRow) {
          return std::unexpected(db.Fail("store the report dictionary"));
        }
        return find.ColumnInt(0);
      },
      .each = [&db](const std::function<platform::MaybeError(int64_t, std::string_view)>& each)
          -> platform::MaybeError {
        Statement all(db, "SELECT id, content FROM report_dictionaries");
        Statement::Step rc;
        while ((rc = all.Next()) == Statement::Step::kRow) {
          if (auto err = each(all.ColumnInt(0), all.ColumnView(1))) return err;
        }
        if (rc != Statement::Step::kDone) return db.Fail("read the report dictionaries");
        return std::nullopt;
      },
  };
}

std::expected<int64_t, Error> SqliteStore::InsertRow(std::string_view diagnostic_id,
                                                     const platform::Time& received_at,
                                                     std::string_view sender,
                                                     std::string_view body) {
  if (!writer_) return std::unexpected(Error("store report: opened only to read"));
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
  int64_t added = 0;
  auto err = sqlite::InTransaction(writer_, "store report", [&]() -> platform::MaybeError {
    Statement st(writer_,
                 "INSERT INTO reports (diagnostic_id, received_at, sender, body, received_unix,"
                 " body_size, codec, dictionary, stored_size, body_hash)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Statement usage(writer_, "UPDATE report_usage SET bytes = bytes + ?1 WHERE slot = 0");
    if (!st.ok() || !usage.ok()) return writer_.Fail("store report");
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
      if (st.Next() == Statement::Step::kDone) {
        q->id = writer_.LastInsertRowID();
        added += q->stored_size;
      } else {
        q->error = writer_.Fail("store report");
      }
      st.Reset();
    }
    usage.BindInt(1, added);
    if (usage.Next() != Statement::Step::kDone) return writer_.Fail("store report");
    return std::nullopt;
  });
  if (err) return fail_all(*err);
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
  if (!st.ok()) return std::unexpected(reader_.Fail("look up reports"));
  if (key.id) {
    st.BindInt(1, *key.id);
  } else {
    st.BindText(1, key.diagnostic_id);
  }
  st.BindInt(2, static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)) + 1);
  const DictionarySource source = Dictionaries(reader_);
  ReportRows rows(dictionaries_, codec_, source, limit, byte_budget);
  Statement::Step rc;
  while ((rc = st.Next()) == Statement::Step::kRow && rows.Take(st.ColumnInt(4))) {
    if (auto err = rows.Add({.id = st.ColumnInt(0),
                             .diagnostic_id = st.ColumnView(1),
                             .received_at = st.ColumnView(2),
                             .sender = st.ColumnView(3),
                             .codec = static_cast<Codec>(st.ColumnInt(5)),
                             .dictionary = st.ColumnInt(6),
                             .body = st.ColumnView(7),
                             .size = st.ColumnInt(4),
                             .digest = st.ColumnView(8)})) {
      return std::unexpected(std::move(*err));
    }
  }
  if (rc == Statement::Step::kFailed) return std::unexpected(reader_.Fail("look up reports"));
  if (more != nullptr && rows.more()) *more = true;
  return std::move(rows.reports());
}

std::expected<std::optional<StoredReport>, Error> SqliteStore::FindByID(int64_t id) {
  auto found = Select(Key{{}, id}, 1, SIZE_MAX, nullptr);
  if (!found) return std::unexpected(std::move(found.error()));
  return OneReport(std::move(*found));
}

std::expected<std::vector<int64_t>, Error> SqliteStore::IDsAfter(int64_t after, size_t limit) {
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2");
  if (!st.ok()) return std::unexpected(reader_.Fail("list reports"));
  st.BindInt(1, after);
  st.BindInt(2, static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)));
  std::vector<int64_t> out;
  Statement::Step rc;
  while ((rc = st.Next()) == Statement::Step::kRow) out.push_back(st.ColumnInt(0));
  if (rc != Statement::Step::kDone) return std::unexpected(reader_.Fail("list reports"));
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
  return sqlite::InTransaction(writer_, {}, [&] {
    return writer_.Exec("UPDATE report_usage SET bytes = bytes WHERE slot = 0");
  });
}

platform::MaybeError SqliteStore::Check() {
  if (auto err = health_.Check([this] { return ProbeWrite(); })) return err;
  std::lock_guard lock(reader_mu_);
  Statement st(reader_, "SELECT id FROM reports ORDER BY id DESC LIMIT 1");
  if (!st.ok()) return reader_.Fail("read the database");
  const Statement::Step rc = st.Next();
  if (rc != Statement::Step::kRow && rc != Statement::Step::kDone)
    return reader_.Fail("read the database");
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
  Connection& db = writer_ ? writer_ : reader_;
  std::lock_guard lock(writer_ ? writer_mu_ : reader_mu_);
  auto bytes = db.QueryInt("SELECT bytes FROM report_usage WHERE slot = 0");
  if (!bytes) return Error::Wrap("count stored bytes", std::move(bytes.error()));
  stored_bytes_ = *bytes;
  return std::nullopt;
}

std::expected<int64_t, Error> SqliteStore::DeleteReceivedBefore(const platform::Time& cutoff,
                                                                size_t batch) {
  if (!writer_) return std::unexpected(Error("delete reports: opened only to read"));
  std::lock_guard lock(writer_mu_);
  int64_t deleted = 0, freed = 0;
  auto err = sqlite::InTransaction(writer_, {}, [&]() -> std::optional<Error> {
    Statement del(writer_,
                  "DELETE FROM reports WHERE id IN (SELECT id FROM reports"
                  " WHERE received_unix < ?1 ORDER BY received_unix LIMIT ?2)"
                  " RETURNING stored_size");
    if (!del.ok()) return writer_.Fail("delete reports");
    del.BindInt(1, cutoff.unix_seconds);
    del.BindInt(2, static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)));
    Statement::Step rc;
    while ((rc = del.Next()) == Statement::Step::kRow) {
      freed += del.ColumnInt(0);
      ++deleted;
    }
    if (rc != Statement::Step::kDone) return writer_.Fail("delete reports");
    Statement usage(writer_, "UPDATE report_usage SET bytes = bytes - ?1 WHERE slot = 0");
    usage.BindInt(1, freed);
    if (!usage.ok() || usage.Next() != Statement::Step::kDone) {
      return writer_.Fail("count stored bytes");
    }
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  stored_bytes_ -= freed;
  if (deleted > 0) log_to_truncate_ = true;
  return deleted;
}

std::expected<int64_t, Error> SqliteStore::ReleaseSpace(int64_t max_bytes) {
  if (!writer_) return std::unexpected(Error("release space: opened only to read"));
  std::lock_guard lock(writer_mu_);
  auto page = writer_.QueryInt("PRAGMA page_size");
  auto before = writer_.QueryInt("PRAGMA freelist_count");
  if (!page) return std::unexpected(std::move(page.error()));
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before == 0 && !log_to_truncate_) return 0;
  if (*before > 0) {
    const int64_t pages = std::max<int64_t>(1, max_bytes / *page);
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
    if (auto err = writer_.Exec(vacuum.c_str())) return std::unexpected(std::move(*err));
  }
  auto after = writer_.QueryInt("PRAGMA freelist_count");
  if (!after) return std::unexpected(std::move(after.error()));
  // The file is cut to its new length when the checkpoint has copied every frame back; a
  // passive one waits for no reader. The WAL keeps the size the deletions and the vacuum gave
  // it until it is truncated, which waits for the readers, so that is done once, at the end.
  if (*after > 0) {
    if (auto err = writer_.Exec("PRAGMA wal_checkpoint(PASSIVE)")) {
      return std::unexpected(std::move(*err));
    }
  } else {
    auto busy = writer_.QueryInt("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (*busy == 0) log_to_truncate_ = false;  // else at the next sweep
  }
  return (*before - *after) * *page;
}

std::expected<int, Error> SqliteStore::SchemaVersion() {
  std::lock_guard lock(reader_mu_);
  auto v = reader_.QueryInt("PRAGMA user_version");
  if (!v) return std::unexpected(Error::Wrap("read schema version", std::move(v.error())));
  return static_cast<int>(*v);
}

std::expected<int64_t, Error> SqliteStore::Count() {
  std::lock_guard lock(reader_mu_);
  auto n = reader_.QueryInt("SELECT count(*) FROM reports");
  if (!n) return std::unexpected(Error::Wrap("count reports", std::move(n.error())));
  return *n;
}

}  // namespace vek::ingest
