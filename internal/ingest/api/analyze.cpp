/*
 * Turns the text of a diagnostics report into findings, written as JSON or as a Russian listing.
 * RunAnalyze settles the arguments, then takes the input through ReadInput, ReadReport and
 * findings::Analyze in that order, stopping at the first step that fails. FindingsJSONOf shares
 * the parser and the findings writer but goes around the checks in ReadReport. No state outlives a
 * call.
 */
#include "internal/ingest/api/analyze.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/app/findings/findings.h"
#include "internal/ingest/api/json_scan.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

using platform::Error;
using platform::text::Neutralize;

namespace {

std::expected<std::string, Error> ReadInput(const std::string& file) {
  if (file == "-") {
    std::string text;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    // fread gives 0 both at the end of input and on an error, so only ferror tells a complete text
    // from a cut one.
    if (std::ferror(stdin)) return std::unexpected(Error("read standard input: read error"));
    return text;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error("open " + file + ": cannot open"));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on `text`, not badbit on `in`, so it comes back as an empty string
  // and ReadReport refuses it as not JSON.
  if (in.bad()) return std::unexpected(Error("read " + file + ": read error"));
  return std::move(text).str();
}

// Neutralises the whole message, since it can carry a file name or a value quoted from the report.
// The 1 is the exit status that callers hand on.
int Fail(platform::console::Output& err, const std::string& message) {
  (void)err.Write("vek-ingest: " + Neutralize(message) + "\n");
  return 1;
}

std::string JSONAnswer(const diagnostics::Report& report,
                       const std::vector<findings::Finding>& found) {
  platform::json::Writer w;
  w.BeginObject();
  w.Member("diagnostic_id", report.DiagnosticID);
  w.Key("findings");
  findings::WriteFindings(w, found);
  w.EndObject();
  return w.Take() + "\n";
}

// Which report this is, then its findings.
std::string Listing(const diagnostics::Report& report,
                    const std::vector<findings::Finding>& found) {
  std::string out = "Код диагностики: " + Neutralize(report.DiagnosticID) + "\n";
  out += "Время UTC: " + platform::text::FormatRFC3339(report.GeneratedAt) + "\n";
  out += "Компьютер: " + Neutralize(report.Host.Hostname) + "\n\n";
  out += findings::FormatFindings(found);
  return out;
}

}  // namespace

std::expected<diagnostics::Report, Error> ReadReport(std::string_view text) {
  // The first check to fail names the refusal, so an array around a complete report is "not a JSON
  // object" whatever it holds.
  const JSONScan scan = ScanJSON(text);
  std::string refusal;
  if (!scan.valid) {
    refusal = "not JSON";
  } else if (!scan.is_object) {
    refusal = "not a JSON object";
  } else if (scan.schema_version != diagnostics::kSchemaVersion) {
    refusal = std::string("schema_version is not ") + diagnostics::kSchemaVersion;
  } else if (!scan.diagnostic_id || scan.diagnostic_id->empty()) {
    refusal = "diagnostic_id is missing";
  }
  if (!refusal.empty()) return std::unexpected(Error("not a report: " + refusal));
  return ParseReport(text);
}

std::string FindingsJSONOf(std::string_view body) {
  auto report = ParseReport(body);
  if (!report) return "null";
  platform::json::Writer w;
  findings::WriteFindings(w, findings::Analyze(*report));
  return w.Take();
}

int RunAnalyze(const std::string& program, std::vector<std::string> args,
               platform::console::Output& out, platform::console::Output& err) {
  bool json = false;
  platform::flags::FlagSet flags(program + " analyze [-json] FILE|-");
  flags.Bool("json", &json, false, "print the findings as one JSON object");
  // The file may come before or after the option; "-" is standard input.
  std::string file;
  // Taking a leading file off first leaves the parser only what follows: {"r.json", "-json"}
  // becomes {"-json"}. A lone "-" is tested separately because it too starts with a dash.
  if (!args.empty() && (args[0] == "-" || !args[0].starts_with("-"))) {
    file = args[0];
    args.erase(args.begin());
  }
  auto parsed = flags.Parse(args);
  if (parsed.stop) {
    (void)err.Write(parsed.output);
    return parsed.exit_status;
  }
  // For {"-json", "r.json"} the file is found here. If a leading file was already taken, a second
  // one stays in `remaining` and becomes a usage mistake.
  if (file.empty() && !parsed.remaining.empty()) {
    file = parsed.remaining[0];
    parsed.remaining.erase(parsed.remaining.begin());
  }
  if (file.empty() || !parsed.remaining.empty()) {
    (void)err.Write("usage: " + program + " analyze [-json] FILE|-\n");
    return 2;
  }

  // Used for refusals only; the errors of ReadInput already name their source.
  const std::string name = file == "-" ? std::string("standard input") : file;
  auto text = ReadInput(file);
  if (!text) return Fail(err, text.error().Message());
  auto report = ReadReport(*text);
  if (!report) return Fail(err, name + ": " + report.error().Message());
  const std::vector<findings::Finding> found = findings::Analyze(*report);
  if (out.Write(json ? JSONAnswer(*report, found) : Listing(*report, found))) return 1;
  return 0;
}

}  // namespace vek::ingest
