// The unit tests' PostgreSQL server: Debian's postgresql started once per test process by
// tests/servers/pg_server.py in a temporary directory (a Unix socket there, no TCP port), and
// stopped when the process ends.
#pragma once

#include <expected>
#include <string>

namespace vek::testutil {

// The URL of a new, empty database on the shared server, starting the server at the first
// call. The error tells why the server could not be had.
std::expected<std::string, std::string> FreshPostgresDatabase();

// Runs SQL statements on a database given by its URL; the error is the server's message.
std::expected<void, std::string> PostgresExec(const std::string& url, const std::string& sql);

// The first column of the first row of a query, as text; empty when there is no row.
std::expected<std::string, std::string> PostgresQuery(const std::string& url,
                                                      const std::string& sql);

}  // namespace vek::testutil
