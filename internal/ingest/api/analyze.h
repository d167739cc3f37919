// The findings of a report on the ingest side: `vek-ingest analyze` for a report that came by
// mail, and the findings that `show` and the look-up give beside a stored report.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/console/console.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// A report's JSON text, compact or indented, accepted as an upload is (JSON, an object, the
// current schema_version, a non-empty diagnostic_id) and read into the records. Refused text
// gives "not a report: <why>"; a member of the wrong type gives the reader's error.
std::expected<diagnostics::Report, platform::Error> ReadReport(std::string_view text);

// The findings of a stored body as a JSON array, or null when the body does not read as a
// report: [] would claim that nothing applies.
std::string FindingsJSONOf(std::string_view body);

// vek-ingest analyze [-json] FILE|- (args after "analyze"): the findings of one report on
// `out`. 0 when done; 1 with "vek-ingest: ..." on `err` when the input cannot be read or is
// not a report; 2 for a usage mistake.
int RunAnalyze(const std::string& program, std::vector<std::string> args,
               platform::console::Output& out, platform::console::Output& err);

}  // namespace vek::ingest
