/*
 * Keeps reports in PostgreSQL tables that several instances may share, on connections borrowed
 * from a pool. Open checks the layout, loads the dictionaries and totals the stored bytes before
 * the store is handed out. An upload is compressed, then inserted together with its share of a
 * usage counter; a look-up comes back through SelectRows, ReadRows and ReportRows. stored_bytes_
 * is this instance's running copy of the counter's sum, and health_ remembers whether uploads go
 * through. The rate limiter uses the same pool and falls back to memory when the database does not
 * answer.
 */
#include "internal/ingest/store/store_postgres.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

using platform::Error;

namespace {

// Must agree with generate_series(0, 63) in the migration: a slot outside 0 to 63 has no row in
// report_usage, so the UPDATE in InsertRow would match nothing and return no id.
constexpr size_t kUsageSlots = 64;

// The last step's number has to equal kSchemaVersion. These statements spell out the vek schema,
// while most queries below name the tables bare and so depend on the connection's search path.
constexpr pg::Migration kMigrations[] = {
    {2,
     // An identity column is a sequence: an id once acknowledged is never handed out again.
     "CREATE TABLE vek.reports ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " diagnostic_id TEXT NOT NULL,"
     " received_at TEXT NOT NULL,"
     " sender TEXT NOT NULL,"
     " body BYTEA NOT NULL,"
     " received_unix BIGINT NOT NULL,"
     " body_size BIGINT NOT NULL,"
     " codec SMALLINT NOT NULL,"
     " dictionary BIGINT NOT NULL,"
     " stored_size BIGINT NOT NULL);"
     // The bodies come compressed already: TOAST stores them out of line as they are, without
     // trying its own compression on them first.
     "ALTER TABLE vek.reports ALTER COLUMN body SET STORAGE EXTERNAL;"
     "CREATE INDEX reports_by_diagnostic_id ON vek.reports (diagnostic_id, id);"
     "CREATE INDEX reports_by_received ON vek.reports (received_unix);"
     "CREATE TABLE vek.report_dictionaries ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
     " digest TEXT NOT NULL UNIQUE,"
     " content BYTEA NOT NULL);"
     "CREATE TABLE vek.report_usage ("
     " slot INTEGER PRIMARY KEY,"
     " bytes BIGINT NOT NULL);"
     "INSERT INTO vek.report_usage (slot, bytes) SELECT s, 0 FROM generate_series(0, 63) s;"
     // Unlogged: no WAL and no flush for a bucket taken at every upload. A crash of the
     // server empties it, which only forgives the senders their recent uploads.
     "CREATE UNLOGGED TABLE vek.rate_buckets ("
     " sender TEXT PRIMARY KEY,"
     " tokens DOUBLE PRECISION NOT NULL,"
     " taken BOOLEAN NOT NULL,"
     " updated TIMESTAMPTZ NOT NULL);"},
    // Filled for the rows already stored by FillBodyHashes, after the step.
    {3, "ALTER TABLE vek.reports ADD COLUMN body_hash BYTEA"},
};

// Rows whose body digest is looked for per round trip while older rows get theirs.
constexpr int kHashBatch = 256;

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const pg::Migration> PostgresReportMigrations() { return kMigrations; }

// An upload locks its usage row until it commits, so uploads on one row would queue. Each
// connection therefore takes its own row, counted from a random start that differs between
// instances: offset 60 with connection slot 7 gives (60 + 7) % 64 = 3. Two instances may still
// meet on a row, which costs waiting but not correctness.
PostgresStore::PostgresStore(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {
  std::random_device rd;
  slot_offset_ = rd() % kUsageSlots;
}

std::expected<std::unique_ptr<PostgresStore>, Error> PostgresStore::Open(
    const std::string& url, const StoreOptions& options) {
  auto wrap = [](Error err) {
    return std::unexpected(Error::Wrap("open PostgreSQL database", std::move(err)));
  };
  if (auto err = pg::CheckURL(url)) return wrap(std::move(*err));
  std::unique_ptr<PostgresStore> store(
      new PostgresStore(std::make_unique<pg::Pool>(url, options.connections)));
  // Set before anything else can use the store; InsertRow and DeleteReceivedBefore refuse on it.
  store->read_only_ = !options.serve;
  {
    // The block gives this connection back before RefreshStoredBytes acquires its own; a pool of
    // one would otherwise have none left for it.
    auto conn = store->pool_->Acquire();
    if (!conn) return wrap(std::move(conn.error()));
    if (options.serve) {
      auto reached = pg::Migrate(**conn, "reports", kMigrations, /*check_write=*/true);
      if (!reached) return wrap(std::move(reached.error()));
    } else {
      auto version = pg::ComponentVersion(**conn, "reports");
      if (!version) return wrap(std::move(version.error()));
      // Version 0 is taken to mean that the reports' tables were not set up here; a read-only open
      // does not create them.
      if (*version == 0) return wrap(Error("no reports have been stored in this database"));
      if (*version > kSchemaVersion) {
        return wrap(Error("database layout version " + std::to_string(*version) +
                          " is newer than this program's " + std::to_string(kSchemaVersion)));
      }
      // A read-only open does not migrate, so a version 2 database still lacks body_hash and
      // SelectRows must not name that column.
      store->hashed_layout_ = *version >= 3;
    }
    // Comes before FillBodyHashes, which decodes stored bodies that refer to a dictionary by its
    // id.
    if (auto err = store->dictionaries_.Load(Dictionaries(**conn), options.serve)) {
      return wrap(std::move(*err));
    }
    if (options.serve) {
      if (auto err = store->FillBodyHashes(**conn, options.log)) {
        return wrap(Error::Wrap("checksum the stored reports", std::move(*err)));
      }
    }
  }
  // Gives stored_bytes_ its starting value; from here on uploads and deletions only adjust it.
  if (auto err = store->RefreshStoredBytes()) return wrap(std::move(*err));
  return store;
}

// ReadRows picks the columns by position, so their order here is fixed: body_size is 4, codec 5,
// dictionary 6, body 7 and the digest 8. On a version 2 layout NULL stands in for the digest,
// which keeps the count at nine.
std::string PostgresStore::SelectRows() const {
  return std::string(
             "SELECT id, diagnostic_id, received_at, sender, body_size, codec, dictionary,"
             " body, ") +
         (hashed_layout_ ? "body_hash" : "NULL") + " FROM reports";
}

platform::MaybeError PostgresStore::FillBodyHashes(
    pg::Connection& conn, const std::function<void(const std::string&)>& log) {
  // Rows stored before bodies had a digest; each update stands alone, so instances starting
  // together or a start cut short only repeat some of the work.
  int64_t after = 0;
  // Pages by id, not by offset, since rows leave the result as they get their digest. With 600
  // rows to do, the rounds bring 256, 256 and 88, and the empty fourth ends the loop.
  for (;;) {
    auto rows = conn.Exec("read reports without a checksum",
                          "SELECT id, codec, dictionary, body_size, body FROM reports"
                          " WHERE body_hash IS NULL AND id > $1 ORDER BY id LIMIT $2",
                          pg::Params().Int(after).Int(kHashBatch));
    if (!rows) return rows.error();
    if (rows->Rows() == 0) return std::nullopt;
    for (int i = 0; i < rows->Rows(); ++i) {
      // Moved on before the decode, so a damaged row, whose body_hash stays NULL, is passed over
      // and not fetched again in this run.
      after = rows->Int(i, 0);
      auto body = codec_.Decode(static_cast<Codec>(rows->Int(i, 1)), rows->Int(i, 2),
                                rows->Bytes(i, 4), rows->Int(i, 3));
      // One unreadable body does not stop the service from starting. The row is left without a
      // digest, so the next serving start looks at it and logs it again.
      if (!body) {
        if (log) log("report " + std::to_string(after) + " is damaged: " + body.error().Message());
        continue;
      }
      // The digest is of the decoded body, not of the compressed bytes. The IS NULL test leaves
      // alone a digest that another instance has written since the batch was read.
      auto set = conn.Exec("checksum report",
                           "UPDATE reports SET body_hash = $1 WHERE id = $2 AND body_hash IS NULL",
                           pg::Params().Bytes(BodyDigest(*body)).Int(after));
      if (!set) return set.error();
    }
  }
}

// Both callbacks hold a reference to `conn`, so the returned source must not be used after that
// connection goes back to the pool.
DictionarySource PostgresStore::Dictionaries(pg::Connection& conn) {
  return {
      .add_builtin = [&conn](std::string_view digest,
                             std::string_view content) -> std::expected<int64_t, Error> {
        auto added = conn.Exec("store the report dictionary",
                               "INSERT INTO report_dictionaries (digest, content) VALUES ($1, $2)"
                               " ON CONFLICT (digest) DO NOTHING",
                               pg::Params().Text(digest).Bytes(content));
        if (!added) return std::unexpected(std::move(added.error()));
        // ON CONFLICT DO NOTHING returns no row when the digest is already there, so the id is
        // read separately. That gives the same id whether this instance or another one added the
        // dictionary.
        auto found = conn.Exec("store the report dictionary",
                               "SELECT id FROM report_dictionaries WHERE digest = $1",
                               pg::Params().Text(digest));
        if (!found) return std::unexpected(std::move(found.error()));
        if (found->Rows() != 1) {
          return std::unexpected(Error("store the report dictionary: not found after insert"));
        }
        return found->Int(0, 0);
      },
      .each = [&conn](const std::function<platform::MaybeError(int64_t, std::string_view)>& each)
          -> platform::MaybeError {
        auto all = conn.Exec("read the report dictionaries",
                             "SELECT id, content FROM report_dictionaries ORDER BY id");
        if (!all) return std::move(all.error());
        for (int i = 0; i < all->Rows(); ++i) {
          if (auto err = each(all->Int(i, 0), all->Bytes(i, 1))) return err;
        }
        return std::nullopt;
      },
  };
}

// The parameters are bound by position: the slot is $10 and the digest $11, although body_hash is
// the last column of the insert. A new column needs its number and its place in the Params chain
// to agree.
std::expected<int64_t, Error> PostgresStore::InsertRow(std::string_view diagnostic_id,
                                                       const platform::Time& received_at,
                                                       std::string_view sender,
                                                       std::string_view body) {
  if (read_only_) return std::unexpected(Error("store report: opened only to read"));
  // Encoding comes before Acquire, so no connection is held while the body is compressed. A
  // failure here does not reach health_, as it says nothing about the database.
  auto encoded = codec_.Encode(body);
  if (!encoded) return std::unexpected(Error::Wrap("store report", std::move(encoded.error())));
  const std::string received = platform::text::FormatRFC3339Nano(received_at);
  // The same figure goes into the row, the usage counter and stored_bytes_, so that deleting the
  // row later takes off what was added. A compressed body of 1000 bytes with an 8-byte id, a
  // 30-byte time and a 15-byte sender counts 1053.
  const int64_t stored = StoredSize(encoded->bytes.size(), diagnostic_id, received, sender);
  // Each return from Acquire onwards passes through here, so stored_bytes_ grows only when an id
  // came back, and Check learns of a failed upload, including one that got no connection.
  auto record = [&](std::expected<int64_t, Error> result) {
    if (result) {
      stored_bytes_ += stored;
      health_.Succeeded();
    } else {
      health_.Failed(result.error());
    }
    return result;
  };
  auto conn = pool_->Acquire();
  if (!conn) return record(std::unexpected(Error::Wrap("store report", std::move(conn.error()))));
  // The row and its bytes in the usage counter commit together, in one statement.
  auto r = (*conn)->ExecPrepared(
      "store report", "vek_insert_report",
      "WITH r AS (INSERT INTO reports (diagnostic_id, received_at, sender, body, received_unix,"
      " body_size, codec, dictionary, stored_size, body_hash)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $11) RETURNING id, stored_size)"
      " UPDATE report_usage SET bytes = bytes + r.stored_size FROM r WHERE slot = $10"
      " RETURNING r.id",
      pg::Params()
          .Text(diagnostic_id)
          .Text(received)
          .Text(sender)
          .Bytes(encoded->bytes)
          .Int(received_at.unix_seconds)
          .Int(static_cast<int64_t>(body.size()))
          .Int(static_cast<int>(encoded->codec))
          .Int(encoded->dictionary)
          .Int(stored)
          .Int(static_cast<int64_t>((slot_offset_ + conn->slot()) % kUsageSlots))
          .Bytes(encoded->digest));
  if (!r) return record(std::unexpected(std::move(r.error())));
  // The id comes back by way of the UPDATE, so an empty result means that no usage row had the
  // slot.
  if (r->Rows() != 1) return record(std::unexpected(Error("store report: no id came back")));
  return record(r->Int(0, 0));
}

// The positions are those of SelectRows, and the two must change together. An error from Add ends
// the read, and the look-up then gives no rows.
platform::MaybeError PostgresStore::ReadRows(const pg::Result& rows, ReportRows& out) {
  for (int i = 0; i < rows.Rows(); ++i) {
    if (auto err = out.Add({.id = rows.Int(i, 0),
                            .diagnostic_id = rows.Bytes(i, 1),
                            .received_at = rows.Bytes(i, 2),
                            .sender = rows.Bytes(i, 3),
                            .codec = static_cast<Codec>(rows.Int(i, 5)),
                            .dictionary = rows.Int(i, 6),
                            .body = rows.Bytes(i, 7),
                            .size = rows.Int(i, 4),
                            .digest = rows.Bytes(i, 8)})) {
      return err;
    }
  }
  return std::nullopt;
}

// Works in two queries on one connection, so that large bodies beyond the limit or the budget are
// not fetched. One row more than `limit` is asked for, to notice older reports: a limit of 20
// reads up to 21 sizes. Capping at 2^30 first keeps the cast and the + 1 from overflowing when the
// limit is SIZE_MAX.
std::expected<Store::Newest, Error> PostgresStore::FindNewest(std::string_view diagnostic_id,
                                                              size_t limit, size_t byte_budget) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(Error::Wrap("look up reports", std::move(conn.error())));
  // The sizes first, then the bodies of the rows that go out only.
  auto sizes = (*conn)->Exec(
      "look up reports",
      "SELECT id, body_size FROM reports WHERE diagnostic_id = $1 ORDER BY id DESC LIMIT $2",
      pg::Params()
          .Text(diagnostic_id)
          .Int(static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30)) + 1));
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  const DictionarySource source = Dictionaries(**conn);
  ReportRows rows(dictionaries_, codec_, source, limit, byte_budget);
  // Builds a PostgreSQL array literal, such as {42,40}, sent as one text parameter. It holds only
  // numbers, so nothing needs quoting.
  std::string ids = "{";
  for (int i = 0; i < sizes->Rows() && rows.Take(sizes->Int(i, 1)); ++i) {
    if (i > 0) ids += ",";
    ids += std::to_string(sizes->Int(i, 0));
  }
  ids += "}";
  Newest out;
  out.more = rows.more();
  // Only the two braces: no row was taken, and the second query is spared.
  if (ids.size() == 2) return out;
  // ANY promises no order, so newest first has to be asked for again. A report deleted between the
  // two queries is simply absent from the result.
  const std::string sql = SelectRows() + " WHERE id = ANY($1::bigint[]) ORDER BY id DESC";
  auto found = (*conn)->Exec("look up reports", sql.c_str(), pg::Params().Text(ids));
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto err = ReadRows(*found, rows)) return std::unexpected(std::move(*err));
  out.reports = std::move(rows.reports());
  return out;
}

// The id is the primary key, so at most one row comes back. OneReport then turns no row into an
// empty optional and a damaged row into an error.
std::expected<std::optional<StoredReport>, Error> PostgresStore::FindByID(int64_t id) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(Error::Wrap("read report", std::move(conn.error())));
  const std::string sql = SelectRows() + " WHERE id = $1";
  auto found = (*conn)->Exec("read report", sql.c_str(), pg::Params().Int(id));
  if (!found) return std::unexpected(std::move(found.error()));
  const DictionarySource source = Dictionaries(**conn);
  ReportRows rows(dictionaries_, codec_, source);
  if (auto err = ReadRows(*found, rows)) return std::unexpected(std::move(*err));
  return OneReport(std::move(rows.reports()));
}

// For paging: pass the last id received to get the next page, starting with 0, as the identity
// column counts from 1. Ids may have gaps, so a page's size cannot be worked out from them.
std::expected<std::vector<int64_t>, Error> PostgresStore::IDsAfter(int64_t after, size_t limit) {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(Error::Wrap("list reports", std::move(conn.error())));
  auto rows = (*conn)->Exec(
      "list reports", "SELECT id FROM reports WHERE id > $1 ORDER BY id LIMIT $2",
      pg::Params().Int(after).Int(static_cast<int64_t>(std::min<size_t>(limit, size_t{1} << 30))));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<int64_t> out;
  out.reserve(rows->Rows());
  for (int i = 0; i < rows->Rows(); ++i) out.push_back(rows->Int(i, 0));
  return out;
}

// Sets a version to itself: a real write that needs a writable server, yet leaves the value
// unchanged.
platform::MaybeError PostgresStore::ProbeWrite() {
  auto conn = pool_->Acquire();
  if (!conn) return Error::Wrap("write to the database", std::move(conn.error()));
  auto r =
      (*conn)->Exec("write to the database",
                    "UPDATE schema_versions SET version = version WHERE component = 'reports'");
  if (!r) return std::move(r.error());
  return std::nullopt;
}

// The write side comes first; it costs no query unless an upload has failed. The read takes the
// newest id from the primary key index, so it stays quick on a large table, and an empty table
// passes too.
platform::MaybeError PostgresStore::Check() {
  if (auto err = health_.Check([this] { return ProbeWrite(); })) return err;
  auto conn = pool_->Acquire();
  if (!conn) return Error::Wrap("read the database", std::move(conn.error()));
  auto r = (*conn)->Exec("read the database", "SELECT id FROM reports ORDER BY id DESC LIMIT 1");
  if (!r) return std::move(r.error());
  return std::nullopt;
}

// A failure comes back as 0, since the result has no room for an error; 0 does not show that the
// tables are empty.
int64_t PostgresStore::FileBytes() {
  auto conn = pool_->Acquire();
  if (!conn) return 0;
  auto r = (*conn)->Exec("measure the tables",
                         "SELECT (pg_total_relation_size('vek.reports')"
                         " + pg_total_relation_size('vek.report_dictionaries')"
                         " + pg_total_relation_size('vek.report_usage'))::bigint");
  return r && r->Rows() == 1 ? r->Int(0, 0) : 0;
}

// Replaces the running figure with the sum over all slots, which brings in what other instances
// added and removed. The cast is needed because PostgreSQL sums BIGINT as NUMERIC, and an
// aggregate without GROUP BY always gives one row to read.
platform::MaybeError PostgresStore::RefreshStoredBytes() {
  auto conn = pool_->Acquire();
  if (!conn) return Error::Wrap("count stored bytes", std::move(conn.error()));
  auto r = (*conn)->Exec("count stored bytes",
                         "SELECT coalesce(sum(bytes), 0)::bigint FROM report_usage");
  if (!r) return std::move(r.error());
  stored_bytes_ = r->Int(0, 0);
  return std::nullopt;
}

// The whole batch is taken off one slot, whichever slots its rows were added to. A slot holding
// 500 can go to -1500 after a batch of 2000 bytes; only the sum over the slots means anything.
// Times compare in whole seconds, so a report from the cutoff's own second stays. Rows locked
// elsewhere are skipped, so a count below `batch` does not prove that no older reports are left.
std::expected<int64_t, Error> PostgresStore::DeleteReceivedBefore(const platform::Time& cutoff,
                                                                  size_t batch) {
  if (read_only_) return std::unexpected(Error("delete reports: opened only to read"));
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(Error::Wrap("delete reports", std::move(conn.error())));
  // SKIP LOCKED: two instances sweeping at once share the rows instead of queueing on them.
  auto r = (*conn)->Exec(
      "delete reports",
      "WITH d AS (DELETE FROM reports WHERE id IN (SELECT id FROM reports"
      " WHERE received_unix < $1 ORDER BY received_unix LIMIT $2 FOR UPDATE SKIP LOCKED)"
      " RETURNING stored_size),"
      " u AS (UPDATE report_usage SET bytes = bytes - (SELECT coalesce(sum(stored_size), 0)"
      " FROM d) WHERE slot = $3)"
      " SELECT count(*), coalesce(sum(stored_size), 0)::bigint FROM d",
      pg::Params()
          .Int(cutoff.unix_seconds)
          .Int(static_cast<int64_t>(std::min<size_t>(batch, size_t{1} << 30)))
          .Int(static_cast<int64_t>((slot_offset_ + conn->slot()) % kUsageSlots)));
  if (!r) return std::unexpected(std::move(r.error()));
  stored_bytes_ -= r->Int(0, 1);
  return r->Int(0, 0);
}

std::expected<int64_t, Error> PostgresStore::ReleaseSpace(int64_t max_bytes) {
  (void)max_bytes;
  return 0;
}

// The limiter keeps a reference to this store's pool and must not outlive the store.
std::unique_ptr<Limiter> PostgresStore::SharedLimiter(double per_minute, double burst) {
  return std::make_unique<PostgresRateLimiter>(*pool_, per_minute, burst);
}

std::expected<int, Error> PostgresStore::SchemaVersion() {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return pg::ComponentVersion(**conn, "reports");
}

// PostgreSQL counts by scanning, so the cost grows with the number of reports, unlike StoredBytes.
std::expected<int64_t, Error> PostgresStore::Count() {
  auto conn = pool_->Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto r = (*conn)->Exec("count reports", "SELECT count(*) FROM reports");
  if (!r) return std::unexpected(std::move(r.error()));
  return r->Int(0, 0);
}

// A bucket that holds less than 1 could not fill up to a whole token, and its sender would be
// refused for good; hence the lower bound on the burst. A rate of 30 per minute becomes 0.5 tokens
// per second.
PostgresRateLimiter::PostgresRateLimiter(pg::Pool& pool, double per_minute, double burst)
    : pool_(pool),
      per_second_(per_minute / 60.0),
      burst_(std::max(1.0, burst)),
      fallback_(per_minute, burst) {}

// Returns 0 when the request may go ahead, otherwise the seconds to wait. `now` serves only the
// sweep and the fallback; the shared buckets go by the server's clock, so instances whose clocks
// differ still agree.
int64_t PostgresRateLimiter::Take(std::string_view sender, platform::MonoTime now) {
  // A rate of zero or less means no limit, and leaving here also keeps the divisions by
  // per_second_ below from dividing by zero.
  if (per_second_ <= 0) return 0;
  auto conn = pool_.Acquire();
  // Without the database the limit still holds, but for this instance alone.
  if (!conn) return fallback_.Take(sender, now);
  bool sweep = false;
  {
    // mu_ guards next_sweep_ only and is released before the query. The time moves on first, so
    // one caller a minute sweeps, and a failed sweep waits for the next turn.
    std::lock_guard lock(mu_);
    if (now >= next_sweep_) {
      next_sweep_ = now + platform::kMinute;
      sweep = true;
    }
  }
  // With a burst of 10 and 0.5 tokens per second, buckets idle for over 20 seconds go. The result
  // is ignored, as a row left behind does not change any answer.
  if (sweep) {
    // A bucket untouched for as long as it takes to fill is full again: the row says nothing
    // a missing one would not.
    (void)(*conn)->Exec("forget full rate buckets",
                        "DELETE FROM rate_buckets"
                        " WHERE updated < now() - make_interval(secs => $1::float8)",
                        pg::Params().Float(burst_ / per_second_));
  }
  // The old row's values feed every expression of SET, so the refill is computed alike in each.
  auto r = (*conn)->ExecPrepared(
      "take a rate token", "vek_take_rate_token",
      "INSERT INTO rate_buckets AS b (sender, tokens, taken, updated)"
      " VALUES ($1, $2::float8 - 1, true, now())"
      " ON CONFLICT (sender) DO UPDATE SET"
      " taken = least($2::float8, b.tokens + greatest(0, extract(epoch FROM now() - b.updated)"
      "::float8) * $3::float8) >= 1,"
      " tokens = least($2::float8, b.tokens + greatest(0, extract(epoch FROM now() - b.updated)"
      "::float8) * $3::float8) - CASE WHEN least($2::float8, b.tokens + greatest(0,"
      " extract(epoch FROM now() - b.updated)::float8) * $3::float8) >= 1 THEN 1 ELSE 0 END,"
      " updated = now()"
      " RETURNING tokens, taken",
      pg::Params().Text(sender).Float(burst_).Float(per_second_));
  if (!r || r->Rows() != 1) return fallback_.Take(sender, now);
  if (r->Bool(0, 1)) return 0;
  // A refused take still saves the refilled tokens and the new time, so asking early loses
  // nothing. With 0.2 tokens at 0.5 per second the wait is 0.8 / 0.5 = 1.6, rounded up to 2. The
  // minimum of 1 keeps a refusal from reading as 0, which means allowed.
  const double wait = (1.0 - r->Float(0, 0)) / per_second_;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
}

}  // namespace vek::ingest
