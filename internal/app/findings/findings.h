// Findings: named conclusions drawn from one stored report, each with its severity, a short
// Russian title and the evidence that led to it. They read the report's records and never
// change them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/json/writer.h"

namespace vek::findings {

// Most severe first; the order of the enumerators is the order of a listing.
enum class Severity { kProblem, kWarning, kInfo };

// "problem", "warning" or "info".
std::string_view SeverityName(Severity severity);

// The items of a report that made a rule apply, one line of text each, in report order.
using Evidence = std::vector<std::string>;

// A rule applies when it returns at least one line of evidence.
using RuleFunc = Evidence (*)(const diagnostics::Report& report);

struct Rule {
  std::string_view id;
  Severity severity;
  std::string_view title;
  RuleFunc evaluate;
};

// Every rule, in catalogue order (which is also severity order).
std::span<const Rule> Catalogue();

struct Finding {
  std::string_view id;
  Severity severity = Severity::kInfo;
  std::string_view title;
  Evidence evidence;
};

// Every rule that applies to the report, most severe first and in catalogue order within a
// severity, each at most once.
std::vector<Finding> Analyze(const diagnostics::Report& report);

// Writes the findings as one JSON array value: [{"id","severity","title","evidence":[...]},
// ...], [] when there are none.
void WriteFindings(platform::json::Writer& w, std::span<const Finding> findings);

// The findings for a terminal: a heading, then per finding its severity, id and title and its
// evidence indented below. Text from the report is neutralised, so the listing holds no
// control character but the line feeds that end its lines.
std::string FormatFindings(std::span<const Finding> findings);

}  // namespace vek::findings
