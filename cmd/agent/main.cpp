// vek-diagnostics: collects the workstation's connectivity diagnostics for VEK CRM support.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/options.h"
#include "internal/app/agent/agent.h"
#include "internal/app/agentui/agentui.h"
#include "internal/app/configs/configs.h"
#include "internal/platform/console/console.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/process/process.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/text/utf8.h"

namespace {

using namespace vek;
using platform::console::Stderr;
using platform::console::Stdout;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::console::Args(argc, argv);
  configs::AgentConfig cfg = configs::NewAgentConfig();

  agentcmd::CommandLine cl;
  platform::flags::FlagSet flags(args.empty() ? std::string("vek-diagnostics") : args[0]);
  agentcmd::RegisterOptions(flags, &cl, cfg);

  const auto parsed = flags.Parse(
      std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(), args.end()));
  if (parsed.stop) {
    (void)Stderr().Write(parsed.output);
    return parsed.exit_status;
  }

  cfg = agentcmd::ApplyOptions(std::move(cfg), cl);

  platform::MaybeError err;
  {
    platform::signals::Watch watch(platform::Context::Background());
    err = agentcmd::PrintsJSON(cl) ? agent::Run(watch.ctx(), Stdout(), cfg)
                                   : agentui::Run(watch.ctx(), cfg);
  }
  // Work that may still run on other threads is abandoned, not waited for; but no tool it
  // started outlives us.
  platform::process::TerminateAll();
  if (err) {
    // One line, whatever the error carries: a server's answer may hold control characters.
    (void)Stderr().Write("agent failed: " + platform::text::Neutralize(err->Message()) + "\n");
    std::_Exit(1);
  }
  std::_Exit(0);
}
