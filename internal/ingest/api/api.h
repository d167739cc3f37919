// The routes of the upload listener: uploads, look-ups, the health check, and the
// benchmark's static peer when asked for.
#pragma once

#include <optional>

#include "internal/ingest/api/handlers.h"
#include "internal/ingest/common/rate_limit.h"
#include "internal/ingest/common/site.h"
#include "internal/ingest/transport/metrics.h"

namespace vek::ingest {

class Api : public Site {
 public:
  // limiter and metrics may be null.
  Api(const Handlers& handlers, Limiter* limiter, Metrics* metrics, bool bench_static)
      : handlers_(handlers), limiter_(limiter), metrics_(metrics), bench_static_(bench_static) {}

  // Unknown paths (404), wrong methods (405 with Allow), the sender's upload rate (429 with
  // Retry-After), the upload key and type (401, 415) and a missing length (411) are answered
  // from the head alone.
  std::optional<Answer> Screen(const Request& head) override;
  Answer Handle(const Request& request) override;

 private:
  enum class Route { kNone, kUpload, kLookup, kHealth, kBenchStatic };
  Route Find(const Request& head, Answer* refusal) const;
  Answer Counted(const Request& head, Answer answer);

  const Handlers& handlers_;
  Limiter* limiter_;
  Metrics* metrics_;
  bool bench_static_;
};

}  // namespace vek::ingest
