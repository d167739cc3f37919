// vek-ingest: receives the agents' diagnostics reports and keeps them for support.
//
//   vek-ingest [options]            serve uploads and look-ups
//   vek-ingest show CODE -db DB     print the newest report of a diagnostic code as text
//   vek-ingest analyze [-json] FILE the findings of a report file ("-": standard input)
//   vek-ingest user add|remove|list|passwd NAME -db FILE   support console accounts
//   vek-ingest audit -db FILE       the console's record of report views and downloads
//   vek-ingest reindex [-all] -db FILE   fill the console's search index from stored reports
//   vek-ingest help [SUBCOMMAND]    the options of serving, or of one subcommand

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/ingest/config.h"
#include "internal/app/findings/findings.h"
#include "internal/app/reports/text_report.h"
#include "internal/ingest/api/analyze.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/api/handlers.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/ingest/common/rate_limit.h"
#include "internal/ingest/console/cli.h"
#include "internal/ingest/console/console_retention.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/store/retention.h"
#include "internal/ingest/store/store.h"
#include "internal/ingest/transport/metrics.h"
#include "internal/ingest/transport/request_log.h"
#include "internal/ingest/transport/server.h"
#include "internal/platform/console/console.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/text/utf8.h"

namespace {

using namespace vek;
using platform::console::Stderr;
using platform::console::Stdout;

int Fail(const std::string& message) {
  (void)Stderr().Write("vek-ingest: " + message + "\n");
  return 1;
}

// The text report made safe for a terminal as the agent makes its own output: each line's
// control characters and stray bytes become visible escapes, and only the report's own line
// breaks stay (a CR ending a line, from a Windows command's output, is dropped first).
std::string NeutralizeLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += platform::text::Neutralize(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(nl + 1);
  }
  return out;
}

int Show(const std::string& program, std::vector<std::string> args) {
  std::string db_path;
  platform::flags::FlagSet flags(program + " show CODE");
  flags.String("db", &db_path, "vek-ingest.db",
               "the stored reports: a SQLite database file or a postgres:// URL");
  // The code may come before or after the options.
  std::string code;
  if (!args.empty() && !args[0].starts_with("-")) {
    code = args[0];
    args.erase(args.begin());
  }
  auto parsed = flags.Parse(args);
  if (parsed.stop) {
    (void)Stderr().Write(parsed.output);
    return parsed.exit_status;
  }
  if (code.empty() && !parsed.remaining.empty()) {
    code = parsed.remaining[0];
    parsed.remaining.erase(parsed.remaining.begin());
  }
  if (code.empty() || !parsed.remaining.empty()) {
    (void)Stderr().Write("usage: " + program + " show CODE -db FILE|URL\n");
    return 2;
  }

  ingest::StoreOptions store_options;
  store_options.serve = false;
  store_options.connections = 1;
  auto store = ingest::Store::Open(db_path, store_options);
  if (!store) return Fail(store.error().Message());
  auto newest = (*store)->FindNewest(code, 1);
  if (!newest) return Fail(newest.error().Message());
  const auto* found = &newest->reports;
  if (found->empty()) {
    return Fail("no report with diagnostic code " + platform::text::Neutralize(code) + " in " +
                (ingest::Store::IsPostgresURL(db_path) ? std::string("the database") : db_path));
  }
  if (found->front().damage) return Fail(found->front().damage->Message());
  auto report = ingest::ParseReport(found->front().body);
  if (!report)
    return Fail("report " + std::to_string(found->front().id) + ": " + report.error().Message());
  if (Stdout().Write(findings::FormatFindings(findings::Analyze(*report)))) return 1;
  if (Stdout().Write(NeutralizeLines(reports::formatTextReport(*report)))) return 1;
  return 0;
}

// The console's pool beside the reports': its index writes come from one thread, and page
// views are few.
size_t ConsoleConnections(size_t report_connections) {
  return std::max<size_t>(2, report_connections / 4);
}

// SIGHUP: the keys file again, the single key kept; a wrong file changes nothing.
void ReloadUploadKeys(const ingest::Config& cfg, ingest::Handlers& handlers,
                      ingest::Metrics* metrics, ingest::RequestLog& log) {
  auto keys = ingest::LoadUploadKeys(cfg.upload_keys_file, cfg.upload_key);
  if (!keys) {
    log.Message("reload upload keys: " + keys.error().Message() + "; keeping the previous keys");
    return;
  }
  const std::vector<std::string> labels = ingest::UploadKeyLabels(*keys);
  if (metrics != nullptr) metrics->UploadKeysKnown(labels);
  std::string listed;
  for (const std::string& label : labels) listed += (listed.empty() ? "" : ", ") + label;
  log.Message("reloaded upload keys " + cfg.upload_keys_file + ": " + listed);
  handlers.SetUploadKeys(std::move(*keys));
}

int Serve(const std::string& program, const std::vector<std::string>& args) {
  // Before any other thread starts, so the signals reach only the watcher.
  // SIGHUP reloads the certificate (the server's own handler) and the upload keys file (its
  // on_hangup), it does not stop the service.
  platform::signals::Watch watch(platform::Context::Background(),
                                 platform::signals::Watch::HangUp::kLeftAlone);
  auto parsed = ingest::ParseServeArgs(program, args);
  if (parsed.stop) {
    (void)Stderr().Write(parsed.output);
    return parsed.exit_status;
  }
  const ingest::Config& cfg = parsed.config;
  ingest::RequestLog log(cfg.log_format);
  auto fail = [&](const std::string& message) {
    if (cfg.log_format == ingest::LogFormat::kJSON) {
      log.Message("vek-ingest: " + message);
      return 1;
    }
    return Fail(message);
  };
  ingest::StoreOptions store_options;
  store_options.connections = cfg.db_connections;
  store_options.log = [&log](const std::string& message) { log.Message(message); };
  auto store = ingest::Store::Open(cfg.db_path, store_options);
  if (!store) return fail(store.error().Message());
  ingest::Store& db = **store;
  // The console's tables and search index live in the same database; the index is kept up to
  // date on every upload whether or not the console is served, so turning it on later finds all.
  auto console_store =
      ingest::console::OpenConsoleStore(cfg.db_path, ConsoleConnections(cfg.db_connections));
  if (!console_store) return fail(console_store.error().Message());
  auto zone = ingest::console::Zone::Find(cfg.console_timezone);
  if (!zone) return fail("-console-timezone: unknown time zone " + cfg.console_timezone);
  ingest::console::IncidentRule incident_rule;
  incident_rule.min_computers = cfg.incident_computers;
  ingest::console::IncidentWatch incidents(**console_store, incident_rule);
  ingest::console::ConsoleIndex index(**console_store, 4096, &incidents);
  db.SetCommitHook(&index);
  ingest::RetentionOptions retention_options;
  retention_options.retain = cfg.retain;
  retention_options.max_store_bytes = cfg.max_store_bytes;
  ingest::Retention retention(db, retention_options,
                              [&log](const std::string& message) { log.Message(message); });
  ingest::console::FollowRetention(retention, **console_store,
                                   cfg.retain > platform::Duration::zero(), cfg.audit_retain);
  ingest::Handlers handlers(db, cfg.upload_key, cfg.read_key, cfg.body_limit, &retention);
  handlers.SetUploadKeys(cfg.upload_keys);
  // With a shared store the buckets are shared too, so the limit holds across instances.
  std::unique_ptr<ingest::Limiter> limiter = db.SharedLimiter(cfg.rate_per_minute, cfg.rate_burst);
  if (!limiter) {
    limiter = std::make_unique<ingest::RateLimiter>(cfg.rate_per_minute, cfg.rate_burst);
  }
  std::unique_ptr<ingest::Metrics> metrics;
  std::unique_ptr<ingest::MetricsSite> metrics_site;
  if (!cfg.metrics_host.empty()) {
    metrics = std::make_unique<ingest::Metrics>([&db] { return db.FileBytes(); });
    metrics_site = std::make_unique<ingest::MetricsSite>(*metrics);
    metrics->UploadKeysKnown(ingest::UploadKeyLabels(cfg.upload_keys));
    metrics->AddText([&store = **console_store, &log] {
      auto text = ingest::console::ConsoleMetrics(store, platform::Now());
      if (!text) {
        log.Message("console metrics: " + text.error().Message());
        return std::string();
      }
      return std::move(*text);
    });
  }
  ingest::Api api(handlers, limiter.get(), metrics.get(), cfg.bench_static);
  std::unique_ptr<ingest::console::Console> console;
  if (!cfg.console_host.empty()) {
    ingest::console::ConsoleOptions console_options;
    console_options.idle = cfg.console_idle;
    console_options.lifetime = cfg.console_lifetime;
    console_options.zone = *zone;
    console = std::make_unique<ingest::console::Console>(db, **console_store, console_options);
  }

  ingest::ServerOptions options;
  ingest::Listener uploads;
  uploads.name = "uploads";
  uploads.host = cfg.host;
  uploads.port = cfg.port;
  uploads.tls = !cfg.plain_http;
  uploads.site = &api;
  uploads.trusted_proxies = cfg.trusted_proxies;
  uploads.limits = cfg.limits;
  options.listeners.push_back(uploads);
  if (metrics_site) {
    ingest::Listener m;
    m.name = "metrics";
    m.host = cfg.metrics_host;
    m.port = cfg.metrics_port;
    m.site = metrics_site.get();
    m.limits.max_body = 4096;
    m.limits.max_connections = 64;
    m.limits.max_connections_per_ip = 0;
    m.workers = 2;
    options.listeners.push_back(m);
  }
  size_t console_at = 0;
  if (console) {
    ingest::Listener c;
    c.name = "console";
    c.host = cfg.console_host;
    c.port = cfg.console_port;
    c.tls = true;
    c.site = console.get();
    c.trusted_proxies = cfg.trusted_proxies;
    c.limits = cfg.limits;
    c.limits.max_body = 64 * 1024;  // forms only
    // Support can still sign in while the upload listener is flooded.
    c.reserved_connections = std::min(cfg.limits.max_connections / 2,
                                      std::max<size_t>(16, cfg.limits.max_connections / 8));
    // Sign-ins wait for a password-hashing slot on these threads, never on the uploads'.
    c.workers = 16;
    console_at = options.listeners.size();
    options.listeners.push_back(c);
  }
  options.tls_cert_file = cfg.tls_cert_file;
  options.tls_key_file = cfg.tls_key_file;
  options.max_connections = cfg.limits.max_connections;
  options.io_threads = cfg.io_threads;
  options.max_body_memory = cfg.max_body_memory;
  options.workers = cfg.threads;
  options.shutdown_timeout = cfg.shutdown_timeout;
  options.ipv6_prefix = cfg.ipv6_prefix;
  options.log = &log;
  options.metrics = metrics.get();
  if (!cfg.upload_keys_file.empty()) {
    options.on_hangup = [&] { ReloadUploadKeys(cfg, handlers, metrics.get(), log); };
  }
  auto server = ingest::Server::Bind(std::move(options));
  if (!server) return fail(server.error().Message());
  log.Message("listening on " + (*server)->URL(0));
  if (metrics_site) log.Message("metrics on " + (*server)->URL(1) + "/metrics");
  if (console) log.Message("support console on " + (*server)->URL(console_at) + "/support/");
  // Reports stored before the index existed (or while it failed) are indexed meanwhile.
  std::jthread indexer([&](std::stop_token stop) {
    auto added = ingest::console::IndexMissing(db, **console_store,
                                               [&stop] { return stop.stop_requested(); });
    if (!added) {
      log.Message("search index: " + added.error().Message());
    } else if (*added > 0) {
      log.Message("search index: added " + std::to_string(*added) + " stored reports");
    }
  });
  // After the lines above, which scripts read first; it sweeps at once.
  retention.Start();
  if (auto err = (*server)->Run(watch.ctx())) return fail(err->Message());
  indexer.request_stop();
  indexer.join();
  server->reset();
  retention.Stop();
  log.Message("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::console::Args(argc, argv);
  const std::string program = args.empty() ? std::string("vek-ingest") : args[0];
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // "help" is "-h"; "help SUBCOMMAND" is "SUBCOMMAND -h".
  if (!rest.empty() && rest[0] == "help") {
    constexpr std::array<std::string_view, 5> kSubcommands = {"show", "analyze", "user", "audit",
                                                              "reindex"};
    if (rest.size() == 1) {
      rest = {"-h"};
    } else if (rest.size() == 2 && std::ranges::find(kSubcommands, rest[1]) != kSubcommands.end()) {
      rest = {rest[1], "-h"};
    } else {
      (void)Stderr().Write("usage: " + platform::text::Neutralize(program) +
                           " help [show|analyze|user|audit|reindex]\n");
      return 2;
    }
  }
  if (!rest.empty() && rest[0] == "show") {
    rest.erase(rest.begin());
    return Show(program, std::move(rest));
  }
  if (!rest.empty() && rest[0] == "user") {
    rest.erase(rest.begin());
    return ingest::console::RunUser(program, std::move(rest),
                                    ingest::console::StandardPasswordSource(), Stdout(), Stderr());
  }
  if (!rest.empty() && rest[0] == "audit") {
    rest.erase(rest.begin());
    return ingest::console::RunAudit(program, std::move(rest), Stdout(), Stderr());
  }
  if (!rest.empty() && rest[0] == "reindex") {
    rest.erase(rest.begin());
    return ingest::console::RunReindex(program, std::move(rest), Stdout(), Stderr());
  }
  if (!rest.empty() && rest[0] == "analyze") {
    rest.erase(rest.begin());
    return ingest::RunAnalyze(program, std::move(rest), Stdout(), Stderr());
  }
  return Serve(program, rest);
}
