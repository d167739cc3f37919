// Sample diagnostics reports for the unit tests. A test that compares texts made from particular
// values sets those values itself, beside the texts; the samples give the rest.
#pragma once

#include "internal/app/diagnostics/report.h"

namespace vek::testutil {

// The record of a Windows workstation with its header filled in (identity, time, endpoint,
// runtime, host, user) and no step run yet: no interfaces, targets, checks or commands.
diagnostics::Report SampleReport();

// The sample with every step run and every member of every record set to a value the JSON form
// writes, so that a member lost on the way shows. Its texts need escaping in JSON: Cyrillic,
// quotes, HTML-sensitive characters, CR LF, a tab and a control character.
diagnostics::Report FullSampleReport();

}  // namespace vek::testutil
