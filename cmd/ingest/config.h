// The ingestion service's settings: options, keys and their sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/api/upload_keys.h"
#include "internal/ingest/common/net.h"
#include "internal/ingest/transport/request_log.h"
#include "internal/ingest/transport/server.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

inline constexpr char kUploadKeyEnv[] = "VEK_INGEST_UPLOAD_KEY";
inline constexpr char kReadKeyEnv[] = "VEK_INGEST_READ_KEY";
inline constexpr size_t kDefaultBodyLimit = 16 * 1024 * 1024;
inline constexpr char kDefaultListen[] = "127.0.0.1:8443";

struct Config {
  std::string host = "127.0.0.1";
  int port = 8443;                        // 0: any free port, announced on standard error
  std::string db_path = "vek-ingest.db";  // a SQLite file or a postgres:// URL
  size_t db_connections = 8;              // PostgreSQL connections per instance
  platform::Duration retain = 90 * 24 * platform::kHour;         // zero: kept forever
  platform::Duration audit_retain = 400 * 24 * platform::kHour;  // zero: kept forever
  int64_t max_store_bytes = 0;                                   // 0: no cap
  std::string tls_cert_file;
  std::string tls_key_file;
  bool plain_http = false;             // only for local tests: no TLS at all
  std::string upload_key;              // the single key, labelled "default"
  std::string upload_keys_file;        // labelled keys, read again on SIGHUP
  std::vector<UploadKey> upload_keys;  // every accepted key: the single one, then the file's
  std::string read_key;                // empty: look-ups are refused
  size_t body_limit = kDefaultBodyLimit;
  int threads = 32;
  int io_threads = 1;  // event loops for the network
  size_t max_body_memory = 512 * 1024 * 1024;
  bool bench_static = false;
  Limits limits;  // of the upload listener (max_body is body_limit)
  std::vector<Cidr> trusted_proxies;
  int ipv6_prefix = kDefaultIPv6Prefix;  // IPv6 clients are counted by this prefix
  double rate_per_minute = 30;           // uploads per sender address; 0: no limit
  double rate_burst = 30;
  platform::Duration shutdown_timeout = 10 * platform::kSecond;
  LogFormat log_format = LogFormat::kText;
  std::string metrics_host;  // empty: no metrics listener
  int metrics_port = 0;
  std::string console_host;  // empty: no support console
  int console_port = 0;
  platform::Duration console_idle = 12 * platform::kHour;
  platform::Duration console_lifetime = 7 * 24 * platform::kHour;
  // The time zone of accounts that chose none (an IANA name; the console checks it at start).
  std::string console_timezone = "UTC";
  // An incident: one finding on at least this many computers within an hour.
  int incident_computers = 5;
};

// Raises the soft limit on open descriptors to the hard one and returns how many connections
// every listener together may hold: the limit less a reserve for storage (database files and
// connections, of which `db_connections` PostgreSQL ones for the reports and a quarter as many
// for the console), the log, the listeners and the event loops.
size_t DefaultMaxConnections(size_t db_connections);

// Reads a key from a file (surrounding white space dropped) or, without a file, from the
// environment variable. Keys never come from the command line, where `ps` shows them.
// An empty result is not an error: the caller decides whether the key is required.
std::expected<std::string, platform::Error> LoadKey(std::string_view file, const char* env_name);

// "host:port", "[v6]:port" or ":port" (then 127.0.0.1).
std::expected<std::pair<std::string, int>, platform::Error> ParseListen(std::string_view text);

// A byte count: "1048576", "512KiB", "16MiB", "20GiB", "2TiB".
std::expected<size_t, platform::Error> ParseSize(std::string_view text);

struct ParsedArgs {
  Config config;
  int exit_status = 0;
  bool stop = false;  // write `output` to standard error and exit with exit_status
  std::string output;
};

// The subcommands beside serving, one entry each, as the usage lists them after the options.
std::string SubcommandUsage(const std::string& program);

// The service's options (args without the program name), keys loaded, settings checked.
ParsedArgs ParseServeArgs(const std::string& program, const std::vector<std::string>& args);

}  // namespace vek::ingest
