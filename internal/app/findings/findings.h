// Findings: named conclusions drawn from one stored report, each with its severity, a short
// Russian title and the evidence that led to it. They read the report's records and never
// change them.
#pragma once

#include <cstdint>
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

// One item of evidence in parts, for a reader that words it itself (the support console);
// Line() is its line of text in Evidence. Which parts an item has depends on its kind.
struct Item {
  enum class Kind {
    kCheckError,       // subject: the check's name; error, else status
    kCheckStatusCode,  // subject; number: the HTTP status code
    kCheckDuration,    // subject; duration
    kNoInterfaces,     // the interface list is empty
    kInterface,        // subject: its name; detail: its flags; addresses
    kLinkLocal,        // subject: the interface; addresses: its 169.254.x.x ones
    kGeneratedAt,      // time: when the workstation says it made the report
    kPingBlocked,      // subject: the target; detail: the command's id; status, error; number:
                       // the HTTPS check's status code (0: none)
    kToolMissing,      // subject: the command's id; detail: the command; error
    kLowMTU,           // subject: the interface; number: its MTU
    kNoChecks,         // the report has no HTTPS checks
    kNoCommands,       // commands were not run
  };
  Kind kind = Kind::kNoChecks;
  std::string subject{};
  std::string detail{};
  std::string status{};
  std::string error{};
  std::vector<std::string> addresses{};
  int64_t number = 0;
  platform::Duration duration{};
  platform::Time time{};
};

// Whether an interface's flags ("up|broadcast|...") hold this one.
bool HasFlag(std::string_view flags, std::string_view name);

// An item's line of evidence, as the JSON and the terminal listing carry it.
std::string Line(const Item& item);
std::vector<std::string> Lines(const std::vector<Item>& items);

// A rule applies when it returns at least one item of evidence.
using RuleFunc = std::vector<Item> (*)(const diagnostics::Report& report);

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
  Evidence evidence;          // one line per item
  std::vector<Item> items{};  // the same evidence in parts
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
