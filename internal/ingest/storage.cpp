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

}  // namespace vek::ingest
