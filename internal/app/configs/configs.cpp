/*
 * Builds a run's configuration from a copy of the constant defaults, then fills in the trimmed
 * deployment strings and the target list, which ParseCSV cuts from one comma-separated setting.
 */
#include "internal/app/configs/configs.h"

#include "internal/platform/text/utf8.h"

namespace vek::configs {

namespace {
// Every default but the targets, the endpoint and the key.
const AgentConfig kDefaultConfig{};
}  // namespace

std::vector<std::string> ParseCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view trimmed = platform::text::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's length: find then reports no comma and substr
    // gives an empty piece, so the loop ends.
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> DefaultTargets() { return ParseCSV(kDefaultTargetsSetting); }

AgentConfig NewAgentConfig() {
  AgentConfig cfg = kDefaultConfig;
  cfg.ReportEndpoint = std::string(platform::text::TrimSpace(AgentReportEndpoint));
  cfg.ReportUploadKey = std::string(platform::text::TrimSpace(AgentReportUploadKey));
  cfg.Targets = DefaultTargets();
  return cfg;
}

}  // namespace vek::configs
