// vek-ingest: receives the agents' diagnostics reports and keeps them for support.
//
//   vek-ingest [options]            serve uploads and look-ups
//   vek-ingest show CODE -db FILE   print the newest report of a diagnostic code as text
//   vek-ingest analyze [-json] FILE the findings of a report file ("-": standard input)
#include <cstdio>
#include <string>
#include <vector>

#include "internal/app/findings/findings.h"
#include "internal/app/reports/text_report.h"
#include "internal/ingest/analyze.h"
#include "internal/ingest/config.h"
#include "internal/ingest/handlers.h"
#include "internal/ingest/report_reader.h"
#include "internal/ingest/server.h"
#include "internal/ingest/storage.h"
#include "internal/platform/console/console.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/signals/signals.h"

namespace {

using namespace vek;
using platform::console::Stderr;
using platform::console::Stdout;

int Fail(const std::string& message) {
  (void)Stderr().Write("vek-ingest: " + message + "\n");
  return 1;
}

int Show(const std::string& program, std::vector<std::string> args) {
  std::string db_path;
  platform::flags::FlagSet flags(program + " show CODE");
  flags.String("db", &db_path, "vek-ingest.db", "SQLite database file of the stored reports");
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
    (void)Stderr().Write("usage: " + program + " show CODE -db FILE\n");
    return 2;
  }

  auto store = ingest::Store::Open(db_path, /*create=*/false);
  if (!store) return Fail(store.error().Message());
  auto found = (*store)->FindByDiagnosticID(code);
  if (!found) return Fail(found.error().Message());
  if (found->empty()) return Fail("no report with diagnostic code " + code + " in " + db_path);
  auto report = ingest::ParseReport(found->front().body);
  if (!report)
    return Fail("report " + std::to_string(found->front().id) + ": " + report.error().Message());
  if (Stdout().Write(findings::FormatFindings(findings::Analyze(*report)))) return 1;
  if (Stdout().Write(reports::formatTextReport(*report))) return 1;
  return 0;
}

int Serve(const std::string& program, const std::vector<std::string>& args) {
  // Before any other thread starts, so the signals reach only the watcher.
  platform::signals::Watch watch(platform::Context::Background());
  auto parsed = ingest::ParseServeArgs(program, args);
  if (parsed.stop) {
    (void)Stderr().Write(parsed.output);
    return parsed.exit_status;
  }
  const ingest::Config& cfg = parsed.config;
  auto store = ingest::Store::Open(cfg.db_path);
  if (!store) return Fail(store.error().Message());
  ingest::Handlers handlers(**store, cfg.upload_key, cfg.read_key, cfg.body_limit);
  if (auto err = ingest::Serve(watch.ctx(), cfg, handlers)) return Fail(err->Message());
  (void)Stderr().Write("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::console::Args(argc, argv);
  const std::string program = args.empty() ? std::string("vek-ingest") : args[0];
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (!rest.empty() && rest[0] == "show") {
    rest.erase(rest.begin());
    return Show(program, std::move(rest));
  }
  if (!rest.empty() && rest[0] == "analyze") {
    rest.erase(rest.begin());
    return ingest::RunAnalyze(program, std::move(rest), Stdout(), Stderr());
  }
  return Serve(program, rest);
}
