#include "cmd/ingest/config.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/retention.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

using platform::Error;

std::expected<std::string, Error> LoadKey(std::string_view file, const char* env_name) {
  if (!file.empty()) {
    std::ifstream in{std::string(file), std::ios::binary};
    if (!in) return std::unexpected(Error("read key file " + std::string(file) + ": cannot open"));
    std::ostringstream text;
    text << in.rdbuf();
    return std::string(platform::text::TrimSpace(text.str()));
  }
  const char* value = std::getenv(env_name);
  return std::string(platform::text::TrimSpace(value != nullptr ? value : ""));
}

std::expected<std::pair<std::string, int>, Error> ParseListen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error("listen address " + std::string(text) + ": missing port"));
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  const std::string_view port_text = text.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return std::unexpected(
        Error("listen address " + std::string(text) + ": want a port of 0 to 65535"));
  }
  return std::pair{host, port};
}

std::expected<size_t, Error> ParseSize(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const std::string_view unit(end, text.data() + text.size() - end);
  size_t scale = 0;
  if (unit.empty()) {
    scale = 1;
  } else if (unit == "KiB") {
    scale = 1024;
  } else if (unit == "MiB") {
    scale = 1024 * 1024;
  } else if (unit == "GiB") {
    scale = size_t{1} << 30;
  } else if (unit == "TiB") {
    scale = size_t{1} << 40;
  }
  if (ec != std::errc() || end == text.data() || scale == 0 || n > SIZE_MAX / scale ||
      n * scale == 0) {
    return std::unexpected(Error("bad size " + std::string(text) +
                                 ": want a positive number of bytes, KiB, MiB, GiB or TiB"));
  }
  return n * scale;
}

size_t DefaultMaxConnections(size_t db_connections) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = lim.rlim_max = 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // Four a database connection covers a SQLite connection's three files and PostgreSQL's
  // reports and console pools.
  const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(db_connections);
  const rlim_t n = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : lim.rlim_cur;
  return n > reserve * 2 ? static_cast<size_t>(n - reserve) : static_cast<size_t>(n / 2);
}

namespace {

bool ParseCount(const std::string& text, size_t min, size_t max, size_t* out) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < min || n > max) {
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

std::string SubcommandUsage(const std::string& program) {
  const std::string name = platform::text::Neutralize(program);
  std::string out = "Subcommands (" + name + " help SUBCOMMAND: its options):\n";
  for (auto [line, what] : {
           std::pair{"show CODE -db FILE|URL",
                     "print the newest report of a diagnostic code as text, its findings first"},
           std::pair{"analyze [-json] FILE|-",
                     "print the findings of a report file (\"-\": standard input)"},
           std::pair{"user add|remove|list|passwd NAME -db FILE|URL",
                     "manage the support console's accounts"},
           std::pair{"audit [-account NAME] [-limit N] -db FILE|URL",
                     "print the console's record of report views and downloads"},
           std::pair{"reindex [-all] -db FILE|URL",
                     "fill the console's search index from the stored reports"},
           std::pair{"help [SUBCOMMAND]", "print this text, or a subcommand's options"},
       }) {
    out += "  " + name + " " + line + "\n    \t" + what + "\n";
  }
  return out;
}

ParsedArgs ParseServeArgs(const std::string& program, const std::vector<std::string>& args) {
  ParsedArgs out;
  Config& cfg = out.config;
  std::string listen, upload_key_file, read_key_file, body_limit, threads, io_threads, body_memory;
  std::string max_head_bytes, max_head_fields, min_body_rate, max_connections,
      max_connections_per_ip, max_handshakes_per_ip, rate_limit, rate_burst, trusted_proxy,
      log_format, metrics_listen, console_listen;
  std::string retain, audit_retain, max_store_size, db_connections, ipv6_prefix;
  const std::string default_max_connections = std::to_string(DefaultMaxConnections(8));
  Limits& lim = cfg.limits;
  platform::flags::FlagSet flags(program);
  flags.String("listen", &listen, kDefaultListen, "address and port to listen on (port 0: any)");
  flags.String("db", &cfg.db_path, cfg.db_path,
               "the stored reports: a SQLite database file, or a postgres:// URL of a PostgreSQL "
               "database that several instances share (no password in it: ~/.pgpass or "
               "passfile=...)");
  flags.String("db-connections", &db_connections, "8",
               "PostgreSQL connections this instance keeps open at most for the reports (and a "
               "quarter as many, at least 2, for the support console)");
  flags.String("retain", &retain, "90d",
               "how long reports are kept: days (90d) or a duration (36h); older ones are "
               "deleted in small batches (0: kept forever)");
  flags.String("audit-retain", &audit_retain, "400d",
               "how long the console's audit record of report views is kept (0: forever)");
  flags.String("max-store-size", &max_store_size, "0",
               "stored reports (as compressed) at most, e.g. 50GiB; once reached, uploads get "
               "507 until retention makes room (0: no cap)");
  flags.String("tls-cert", &cfg.tls_cert_file, "", "TLS certificate chain file (PEM)");
  flags.String("tls-key", &cfg.tls_key_file, "", "TLS private key file (PEM)");
  flags.Bool("insecure-plain-http", &cfg.plain_http, false,
             "serve plain HTTP without TLS (local tests only)");
  flags.String("upload-key-file", &upload_key_file, "",
               std::string("file holding the upload key (default: $") + kUploadKeyEnv + ")");
  flags.String("read-key-file", &read_key_file, "",
               std::string("file holding the support read key (default: $") + kReadKeyEnv + ")");
  flags.String("max-body", &body_limit, "16MiB", "largest accepted report");
  flags.String("max-body-memory", &body_memory, "512MiB",
               "request bodies held in memory at once, counted as their bytes arrive, each "
               "address a fair share; more get 503 with Retry-After");
  flags.Duration("body-timeout", &lim.body_timeout, lim.body_timeout,
                 "the longest a whole request body may take to arrive");
  flags.String("threads", &threads, "32", "worker threads that check and store requests");
  // One event loop per core: TLS handshakes run on them, and with fewer a flood of handshakes
  // kept every loop busy while uploads waited.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  flags.String("io-threads", &io_threads, std::to_string(cores),
               "event-loop threads for the network (default the number of cores)");
  flags.Duration("header-timeout", &lim.head_timeout, lim.head_timeout,
                 "time from accept (or a kept-alive request's first byte) to a complete head, "
                 "TLS handshake included");
  flags.String("max-header-bytes", &max_head_bytes, "64KiB",
               "largest request head (request line and fields); larger gets 431");
  flags.String("max-header-fields", &max_head_fields, "100",
               "most header fields in a request; more gets 431");
  flags.String("min-body-rate", &min_body_rate, "1KiB",
               "slowest accepted body (and answer), bytes per second after a grace of "
               "-header-timeout; slower connections are cut");
  flags.Duration("idle-timeout", &lim.idle_timeout, lim.idle_timeout,
                 "how long a kept-alive connection may wait for its next request");
  flags.Duration("send-timeout", &lim.send_timeout, lim.send_timeout,
                 "time to send an answer, beyond its size at -min-body-rate");
  flags.String("max-connections", &max_connections, default_max_connections,
               "open connections over every listener at most (default and most: the descriptor "
               "limit less a reserve for storage); when none is left, the one that has waited "
               "longest for a first byte makes room, and if none has, more are refused at once");
  flags.String("max-connections-per-ip", &max_connections_per_ip, "64",
               "open connections from one sender address (see -ipv6-prefix) at most (0: no "
               "cap); more are refused at once");
  flags.String("ipv6-prefix", &ipv6_prefix, std::to_string(kDefaultIPv6Prefix),
               "IPv6 senders are counted by this prefix length (" + std::to_string(kMinIPv6Prefix) +
                   " to 128) in the per-address limits, since one subscriber holds a whole "
                   "prefix; IPv4 senders by address");
  flags.String("max-handshakes-per-ip", &max_handshakes_per_ip, "2",
               "TLS handshakes in progress from one sender address (see -ipv6-prefix) at most "
               "(0: no cap); its further connections wait for their turn");
  flags.String("rate-limit", &rate_limit, "30",
               "uploads per minute from one sender address (0: no limit); more get 429");
  flags.String("rate-burst", &rate_burst, "30", "uploads a sender may make at once");
  flags.String("trusted-proxy", &trusted_proxy, "",
               "comma-separated CIDR ranges of reverse proxies whose X-Forwarded-For is "
               "believed");
  flags.Duration("shutdown-timeout", &cfg.shutdown_timeout, cfg.shutdown_timeout,
                 "on SIGTERM or SIGINT, how long connections get to finish before they are cut");
  flags.String("log-format", &log_format, "text", "log lines as text or json");
  flags.String("metrics-listen", &metrics_listen, "",
               "address and port of the Prometheus metrics listener, plain HTTP on loopback "
               "(\":9464\" is 127.0.0.1:9464; default: off)");
  flags.String("console-listen", &console_listen, "",
               "address and port of the support console (/support/), HTTPS with the service's "
               "certificate (default: off)");
  flags.Duration("console-idle", &cfg.console_idle, cfg.console_idle,
                 "a console session unused this long ends");
  flags.Duration("console-lifetime", &cfg.console_lifetime, cfg.console_lifetime,
                 "a console session ends this long after sign-in, used or not");
  flags.Bool("bench-static", &cfg.bench_static, false,
             "also answer POST /bench/static with a fixed text (benchmark peer)");

  auto parsed = flags.Parse(args);
  auto fail = [&](const std::string& message) {
    out.stop = true;
    out.exit_status = 2;
    out.output = message + "\n";
    return out;
  };
  if (parsed.stop) {
    out.stop = true;
    out.exit_status = parsed.exit_status;
    out.output = parsed.output + SubcommandUsage(program);
    return out;
  }
  if (!parsed.remaining.empty()) return fail("unexpected argument: " + parsed.remaining[0]);

  auto address = ParseListen(listen);
  if (!address) return fail(address.error().Message());
  cfg.host = address->first;
  cfg.port = address->second;
  auto limit = ParseSize(body_limit);
  if (!limit || *limit > static_cast<size_t>(kMaxBodySize)) {
    return fail("-max-body: want 1 byte to 1GiB (a number of bytes, KiB, MiB or GiB)");
  }
  cfg.body_limit = *limit;
  int n = 0;
  auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
  if (ec != std::errc() || end != threads.data() + threads.size() || n < 1 || n > 1024) {
    return fail("-threads: want 1 to 1024");
  }
  cfg.threads = n;
  size_t loops = 0;
  if (!ParseCount(io_threads, 1, 256, &loops)) return fail("-io-threads: want 1 to 256");
  cfg.io_threads = static_cast<int>(loops);
  lim.max_body = cfg.body_limit;
  auto memory = ParseSize(body_memory);
  if (!memory) return fail("-max-body-memory: " + memory.error().Message());
  if (*memory < cfg.body_limit) return fail("-max-body-memory: want at least -max-body");
  cfg.max_body_memory = *memory;
  auto head_bytes = ParseSize(max_head_bytes);
  if (!head_bytes || *head_bytes < 1024 || *head_bytes > (1u << 30)) {
    return fail("-max-header-bytes: want 1KiB to 1024MiB");
  }
  lim.max_head_bytes = *head_bytes;
  if (!ParseCount(max_head_fields, 1, 100000, &lim.max_head_fields)) {
    return fail("-max-header-fields: want 1 to 100000");
  }
  auto rate = ParseSize(min_body_rate);
  if (!rate) return fail("-min-body-rate: " + rate.error().Message());
  lim.min_body_rate = *rate;
  if (!ParseCount(max_connections_per_ip, 0, 10'000'000, &lim.max_connections_per_ip)) {
    return fail("-max-connections-per-ip: want 0 to 10000000, 0 for no cap");
  }
  size_t prefix = 0;
  if (!ParseCount(ipv6_prefix, kMinIPv6Prefix, 128, &prefix)) {
    return fail("-ipv6-prefix: want " + std::to_string(kMinIPv6Prefix) + " to 128");
  }
  cfg.ipv6_prefix = static_cast<int>(prefix);
  if (!ParseCount(max_handshakes_per_ip, 0, 10'000'000, &lim.max_handshakes_per_ip)) {
    return fail("-max-handshakes-per-ip: want 0 to 10000000, 0 for no cap");
  }
  size_t per_minute = 0, burst = 0;
  if (!ParseCount(rate_limit, 0, 1'000'000, &per_minute)) {
    return fail("-rate-limit: want 0 to 1000000 uploads per minute, 0 for no limit");
  }
  if (!ParseCount(rate_burst, 1, 1'000'000, &burst)) {
    return fail("-rate-burst: want 1 to 1000000");
  }
  cfg.rate_per_minute = static_cast<double>(per_minute);
  cfg.rate_burst = static_cast<double>(burst);
  for (auto [name, d] :
       {std::pair{"-header-timeout", lim.head_timeout},
        std::pair{"-idle-timeout", lim.idle_timeout}, std::pair{"-send-timeout", lim.send_timeout},
        std::pair{"-body-timeout", lim.body_timeout},
        std::pair{"-shutdown-timeout", cfg.shutdown_timeout}}) {
    if (d <= platform::Duration::zero())
      return fail(std::string(name) + ": want a positive duration");
  }
  size_t connections = 0;
  if (!ParseCount(db_connections, 1, 1000, &connections)) {
    return fail("-db-connections: want 1 to 1000");
  }
  cfg.db_connections = connections;
  // Connections never take the descriptors storage and the log need.
  const size_t budget = DefaultMaxConnections(cfg.db_connections);
  if (max_connections == default_max_connections) max_connections = std::to_string(budget);
  if (!ParseCount(max_connections, 1, budget, &lim.max_connections)) {
    return fail("-max-connections: want 1 to " + std::to_string(budget) +
                " (the descriptor limit less a reserve for storage)");
  }
  auto kept = ParseRetain(retain);
  if (!kept) return fail("-retain: " + kept.error().Message());
  cfg.retain = *kept;
  auto audit_kept = ParseRetain(audit_retain);
  if (!audit_kept) return fail("-audit-retain: " + audit_kept.error().Message());
  cfg.audit_retain = *audit_kept;
  if (max_store_size != "0") {
    auto cap = ParseSize(max_store_size);
    if (!cap) return fail("-max-store-size: " + cap.error().Message());
    cfg.max_store_bytes = static_cast<int64_t>(std::min<size_t>(*cap, INT64_MAX));
  }
  auto proxies = ParseCidrList(trusted_proxy);
  if (!proxies) return fail("-trusted-proxy: " + proxies.error().Message());
  cfg.trusted_proxies = std::move(*proxies);
  if (log_format == "text") {
    cfg.log_format = LogFormat::kText;
  } else if (log_format == "json") {
    cfg.log_format = LogFormat::kJSON;
  } else {
    return fail("-log-format: want text or json");
  }
  if (!metrics_listen.empty()) {
    auto m = ParseListen(metrics_listen);
    if (!m) return fail("-metrics-listen: " + m.error().Message());
    auto ip = ParseIP(m->first);
    // The metrics carry no secret but tell an attacker how the service fares; they stay on
    // the machine, where a local Prometheus or an SSH tunnel reads them.
    const bool loopback = ip && (ip->v4 ? ip->bytes[12] == 127 : FormatIP(*ip) == "::1");
    if (!loopback) return fail("-metrics-listen: want a loopback address (127.0.0.0/8 or ::1)");
    cfg.metrics_host = m->first;
    cfg.metrics_port = m->second;
  }

  if (!console_listen.empty()) {
    auto c = ParseListen(console_listen);
    if (!c) return fail("-console-listen: " + c.error().Message());
    cfg.console_host = c->first;
    cfg.console_port = c->second;
    // The session cookie is Secure and __Host-: the console is HTTPS or nothing.
    if (cfg.plain_http) return fail("-console-listen needs TLS: it excludes -insecure-plain-http");
  }
  for (auto [name, d] : {std::pair{"-console-idle", cfg.console_idle},
                         std::pair{"-console-lifetime", cfg.console_lifetime}}) {
    if (d <= platform::Duration::zero())
      return fail(std::string(name) + ": want a positive duration");
  }
  if (cfg.plain_http == (!cfg.tls_cert_file.empty() || !cfg.tls_key_file.empty())) {
    return fail(cfg.plain_http ? "-insecure-plain-http excludes -tls-cert and -tls-key"
                               : "-tls-cert and -tls-key are required (or -insecure-plain-http)");
  }
  if (!cfg.plain_http && (cfg.tls_cert_file.empty() || cfg.tls_key_file.empty())) {
    return fail("-tls-cert and -tls-key go together");
  }

  auto upload_key = LoadKey(upload_key_file, kUploadKeyEnv);
  if (!upload_key) return fail(upload_key.error().Message());
  if (upload_key->empty()) {
    return fail(std::string("no upload key: give -upload-key-file or set ") + kUploadKeyEnv);
  }
  cfg.upload_key = std::move(*upload_key);
  auto read_key = LoadKey(read_key_file, kReadKeyEnv);
  if (!read_key) return fail(read_key.error().Message());
  cfg.read_key = std::move(*read_key);
  return out;
}

}  // namespace vek::ingest
