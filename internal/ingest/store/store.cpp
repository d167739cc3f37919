/*
 * Picks a backend by the form of the database name and holds the steps that do not depend on the
 * backend. Insert runs the backend's InsertRow, then passes the committed report to the hook. On
 * the way back, DecodeRow fills or marks one row, and OneReport turns a look-up's rows into a
 * single answer. WriteHealth keeps the last write failure under a mutex until a write or a probe
 * clears it.
 */
#include "internal/ingest/store/store.h"

#include "internal/ingest/store/store_postgres.h"
#include "internal/ingest/store/store_sqlite.h"

namespace vek::ingest {

bool Store::IsPostgresURL(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::expected<std::unique_ptr<Store>, platform::Error> Store::Open(const std::string& db,
                                                                   const StoreOptions& options) {
  if (IsPostgresURL(db)) {
    auto store = PostgresStore::Open(db, options);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::unique_ptr<Store>(std::move(*store));
  }
  auto store = SqliteStore::Open(db, options);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::unique_ptr<Store>(std::move(*store));
}

std::expected<int64_t, platform::Error> Store::Insert(std::string_view diagnostic_id,
                                                      const platform::Time& received_at,
                                                      std::string_view sender,
                                                      std::string_view body,
                                                      platform::MaybeError* hook_failure) {
  auto id = InsertRow(diagnostic_id, received_at, sender, body);
  if (id && commit_hook_ != nullptr) {
    auto err = commit_hook_->Stored(*id, diagnostic_id, received_at, body);
    // The id is returned even so; a caller that passes no `hook_failure` does not learn of it.
    if (err && hook_failure != nullptr) *hook_failure = std::move(err);
  }
  return id;
}

void DecodeRow(const ReportCodec& codec, StoredReport& r, Codec c, int64_t dictionary,
               std::string_view bytes, int64_t size, std::string_view digest) {
  auto body = codec.Decode(c, dictionary, bytes, size, digest);
  if (!body) {
    // The codec's message is kept under the kind kDamagedReport, which callers can test for.
    r.damage = platform::Error::Wrap("read report " + std::to_string(r.id),
                                     platform::Error(body.error().Message(), kDamagedReport));
    return;
  }
  r.body = std::move(*body);
}

std::expected<std::optional<StoredReport>, platform::Error> OneReport(
    std::vector<StoredReport> rows) {
  if (rows.empty()) return std::nullopt;
  if (rows.front().damage) return std::unexpected(std::move(*rows.front().damage));
  return std::move(rows.front());
}

void WriteHealth::Succeeded() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

void WriteHealth::Failed(const platform::Error& err) {
  std::lock_guard lock(mu_);
  failure_ = err;
  ++failures_;
}

platform::MaybeError WriteHealth::Check(const std::function<platform::MaybeError()>& probe_write) {
  std::unique_lock lock(mu_);
  if (!failure_) return std::nullopt;
  const platform::MonoTime now = platform::MonoClock::now();
  // /healthz is public: however often it is asked, the store sees one probe per interval.
  if (now < next_probe_) return failure_;
  // Moved on before the lock is let go, so a check arriving during the probe does not start
  // another.
  next_probe_ = now + kProbeInterval;
  const uint64_t seen = failures_;
  lock.unlock();
  platform::MaybeError err = probe_write();
  lock.lock();
  if (err) return err;
  // With `seen` 3 and failures_ now 4, an upload failed while the probe ran, and that newer
  // failure stays.
  if (failures_ == seen) failure_.reset();
  return failure_;
}

}  // namespace vek::ingest
