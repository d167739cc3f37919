#include "internal/ingest/config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
    return std::unexpected(Error("listen address " + std::string(text) + ": bad port"));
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
  }
  if (ec != std::errc() || end == text.data() || scale == 0 || n > SIZE_MAX / scale ||
      n * scale == 0) {
    return std::unexpected(
        Error("bad size " + std::string(text) + ": want a positive number of bytes, KiB or MiB"));
  }
  return n * scale;
}

ParsedArgs ParseServeArgs(const std::string& program, const std::vector<std::string>& args) {
  ParsedArgs out;
  Config& cfg = out.config;
  std::string listen, upload_key_file, read_key_file, body_limit, threads;
  platform::flags::FlagSet flags(program);
  flags.String("listen", &listen, kDefaultListen, "address and port to listen on (port 0: any)");
  flags.String("db", &cfg.db_path, cfg.db_path, "SQLite database file of the stored reports");
  flags.String("tls-cert", &cfg.tls_cert_file, "", "TLS certificate chain file (PEM)");
  flags.String("tls-key", &cfg.tls_key_file, "", "TLS private key file (PEM)");
  flags.Bool("insecure-plain-http", &cfg.plain_http, false,
             "serve plain HTTP without TLS (local tests only)");
  flags.String("upload-key-file", &upload_key_file, "",
               std::string("file holding the upload key (default: $") + kUploadKeyEnv + ")");
  flags.String("read-key-file", &read_key_file, "",
               std::string("file holding the support read key (default: $") + kReadKeyEnv + ")");
  flags.String("max-body", &body_limit, "16MiB", "largest accepted report");
  flags.String("threads", &threads, "32", "request worker threads");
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
    out.output = parsed.output;
    return out;
  }
  if (!parsed.remaining.empty()) return fail("unexpected argument: " + parsed.remaining[0]);

  auto address = ParseListen(listen);
  if (!address) return fail(address.error().Message());
  cfg.host = address->first;
  cfg.port = address->second;
  auto limit = ParseSize(body_limit);
  if (!limit) return fail("-max-body: " + limit.error().Message());
  cfg.body_limit = *limit;
  int n = 0;
  auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
  if (ec != std::errc() || end != threads.data() + threads.size() || n < 1 || n > 1024) {
    return fail("-threads: want 1 to 1024");
  }
  cfg.threads = n;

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
