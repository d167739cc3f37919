// Command probes: the workstation's own network tools, run with fixed arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/diagnostics/collect_internal.h"

namespace vek::diagnostics {

struct CommandProbe {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Target;
  std::string Command;
  std::vector<std::string> Args;
  platform::Duration Timeout{0};  // 0 or less: the default of 15 seconds
};

inline constexpr size_t kCommandOutputLimit = 131072;
inline constexpr std::string_view kTruncationMarker = "\n\n[output truncated]\n";
inline constexpr platform::Duration kDefaultCommandTimeout = 15 * platform::kSecond;

// The probes for the targets: ipconfig and route print, then nslookup, ping and tracert for
// each target in order.
std::vector<CommandProbe> platformCommandProbes(const std::vector<std::string>& targets);

// Runs one probe; never fails, every outcome is in the result.
CommandResult runCommandProbe(const Context& ctx, const CommandProbe& probe);

// The bytes whole when they fit the output limit, else the first kCommandOutputLimit bytes and
// the truncation marker.
std::string truncateBytes(std::string_view bytes);
// Valid UTF-8 as it is; anything else decoded from code page 866.
std::string decodeCommandOutput(std::string_view bytes);
// The step's warning text: the error with a hint for the tools firewalls often block.
std::string commandWarningText(const CommandResult& result);

collectStep commandStep(const CommandProbe& probe);

}  // namespace vek::diagnostics
