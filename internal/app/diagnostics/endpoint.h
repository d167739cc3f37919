// HTTPS endpoint checks: one real GET of each target's root page.
#pragma once

#include <string>

#include "internal/app/diagnostics/collect_internal.h"

namespace vek::diagnostics {

inline constexpr platform::Duration kEndpointCheckTimeout = 10 * platform::kSecond;

// Runs one check within kEndpointCheckTimeout (or `limit`, which tests shorten); never fails,
// every outcome is in the record.
EndpointCheck runEndpointCheck(const Context& ctx, const std::string& target);
EndpointCheck runEndpointCheck(const Context& ctx, const std::string& target,
                               platform::Duration limit);
// Sets FinishedAt to now and Duration to FinishedAt - StartedAt.
EndpointCheck finishEndpointCheck(EndpointCheck check);
// Empty for "ok"; otherwise the error, or the status text when there is none.
std::string endpointWarningText(const EndpointCheck& check);

collectStep endpointStep(const std::string& target);
collectStep endpointStep(const std::string& target, platform::Duration limit);

}  // namespace vek::diagnostics
