// The agent's command line: its eleven options and how they turn into the configuration.
#pragma once

#include <string>

#include "internal/app/configs/configs.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/flags/flags.h"

namespace vek::agentcmd {

// The options' values as parsed, before they become the configuration.
struct CommandLine {
  std::string targets, endpoint, key;
  platform::Duration upload_timeout{};
  bool json = false, pretty = false, quick = false, no_endpoint_checks = false,
       no_os_commands = false, no_upload = false, no_save = false;

  bool operator==(const CommandLine&) const = default;
};

// Registers the options on `flags`, each writing into `out`, with the defaults taken from `cfg`.
void RegisterOptions(platform::flags::FlagSet& flags, CommandLine* out,
                     const configs::AgentConfig& cfg);

// The final configuration: `cfg` (the defaults) with the parsed options applied.
configs::AgentConfig ApplyOptions(configs::AgentConfig cfg, const CommandLine& cl);

// Whether the run prints the report as JSON instead of opening the screen: -pretty implies
// -json.
bool PrintsJSON(const CommandLine& cl);

}  // namespace vek::agentcmd
