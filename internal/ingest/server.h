// The ingestion service's HTTP(S) side: routes, limits, request log and graceful stop.
#pragma once

#include "internal/ingest/config.h"
#include "internal/ingest/handlers.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// Serves until ctx ends, then stops taking connections, lets the requests in flight finish
// and returns. Announces "listening on URL" on standard error once the port is bound; every
// request then gets one log line there.
platform::MaybeError Serve(const platform::Context& ctx, const Config& config,
                           const Handlers& handlers);

}  // namespace vek::ingest
