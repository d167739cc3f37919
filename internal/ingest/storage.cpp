#include "internal/ingest/storage.h"

#include "internal/ingest/storage_postgres.h"
#include "internal/ingest/storage_sqlite.h"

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

// A body that fails to decode is recorded in r.damage instead of being returned as an error, so a
// caller reading several rows can carry on. OneReport turns that mark into an error.
void DecodeRow(const ReportCodec& codec, StoredReport& r, Codec c, int64_t dictionary,
               std::string_view bytes, int64_t size, std::string_view digest) {
  auto body = codec.Decode(c, dictionary, bytes, size, digest);
  if (!body) {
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

}  // namespace vek::ingest
