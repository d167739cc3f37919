// The run's configuration: defaults, deployment settings and target lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::configs {

// Deployment settings, supplied when the agent is built; empty when the build gives none.
extern const char* const AgentReportEndpoint;
extern const char* const AgentReportUploadKey;
// The default targets of the build, comma-separated: the CRM's web host, then its API host.
extern const char* const kDefaultTargetsSetting;

struct AgentConfig {
  std::vector<std::string> Targets;
  std::string ReportEndpoint;
  std::string ReportUploadKey;
  bool UploadReports = false;
  platform::Duration UploadTimeout = 20 * platform::kSecond;
  bool PrettyOutput = false;
  bool SaveLocalReports = true;
  bool RunEndpointChecks = true;
  bool RunOSCommands = true;
};

// The default targets, in order.
std::vector<std::string> DefaultTargets();

// A fresh configuration holding the defaults.
AgentConfig NewAgentConfig();

// Splits at every comma, trims Unicode white space from each piece and drops empty pieces.
std::vector<std::string> ParseCSV(std::string_view text);

}  // namespace vek::configs
