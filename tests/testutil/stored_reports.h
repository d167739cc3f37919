// Reading the report store back in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ingest/store/store.h"

namespace vek::testutil {

// Every report of a diagnostic code, newest first, through the store's own look-up with no
// count or byte limit.
inline std::expected<std::vector<ingest::StoredReport>, platform::Error> FindByDiagnosticID(
    ingest::Store& store, std::string_view diagnostic_id) {
  auto newest = store.FindNewest(diagnostic_id, SIZE_MAX, SIZE_MAX);
  if (!newest) return std::unexpected(std::move(newest.error()));
  return std::move(newest->reports);
}

}  // namespace vek::testutil
