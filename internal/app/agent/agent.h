// The headless run: collect, upload when configured, print the report as JSON.
#pragma once

#include "internal/app/configs/configs.h"
#include "internal/platform/console/console.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::agent {

platform::MaybeError Run(const platform::Context& ctx, platform::console::Output& out,
                         const configs::AgentConfig& cfg);

}  // namespace vek::agent
