// Delivery of a finished report to the ingestion endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::reports {

// The endpoint's answer; a positive ID means the report was stored.
struct UploadResult {
  int64_t ID = 0;
  std::string DiagnosticID;
  platform::Time ReceivedAt;
};

struct UploadOutcome {
  UploadResult result;
  platform::MaybeError error;
};

inline constexpr size_t kUploadAnswerLimit = 4096;
inline constexpr platform::Duration kDefaultUploadTimeout = 20 * platform::kSecond;

// POSTs the report's compact JSON form with the upload key in its header and decodes the
// answer. A time limit of zero or less means 20 seconds.
UploadOutcome Upload(const platform::Context& ctx, std::string_view endpoint, std::string_view key,
                     platform::Duration timeout, const diagnostics::Report& report);

// Decodes an answer body: a JSON object (keys matched without regard to case) or null.
std::expected<UploadResult, platform::Error> decodeUploadResult(std::string_view body);

}  // namespace vek::reports
