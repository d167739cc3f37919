/*
 * Refuses to open a console store on PostgreSQL: the factory ignores its arguments and returns an
 * error, never a store.
 */
#include "internal/ingest/console/store.h"

namespace vek::ingest::console {

std::expected<std::unique_ptr<ConsoleStore>, platform::Error> OpenPostgresConsoleStore(
    const std::string& url, size_t connections) {
  (void)url;
  (void)connections;
  return std::unexpected(platform::Error("console tables in PostgreSQL: not built yet"));
}

}  // namespace vek::ingest::console
