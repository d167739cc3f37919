// Reads a report back from its JSON form, the inverse of diagnostics::MarshalReport.
#pragma once

#include <expected>
#include <string_view>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// Decodes every member MarshalReport writes. Members it does not know are skipped and missing
// ones keep their zero values, so a report from a newer agent still shows; a member of the
// wrong type is an error that names the member ("commands[2].exit_code: ...").
std::expected<diagnostics::Report, platform::Error> ParseReport(std::string_view json);

}  // namespace vek::ingest
