// vek-diagnostics: collects the workstation's connectivity diagnostics for VEK CRM support.
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/app/agent/agent.h"
#include "internal/app/agentui/agentui.h"
#include "internal/app/configs/configs.h"
#include "internal/platform/console/console.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/text/utf8.h"

namespace {

using namespace vek;
using platform::console::Stderr;
using platform::console::Stdout;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::console::Args(argc, argv);
  configs::AgentConfig cfg = configs::NewAgentConfig();

  std::string targets, endpoint, key;
  platform::Duration upload_timeout{};
  bool json = false, pretty = false, quick = false, no_endpoint_checks = false,
       no_os_commands = false, no_upload = false, no_save = false;

  platform::flags::FlagSet flags(args.empty() ? std::string("vek-diagnostics") : args[0]);
  flags.String("targets", &targets, Join(cfg.Targets, ","), "comma-separated diagnostics targets");
  flags.String("report-endpoint", &endpoint, cfg.ReportEndpoint,
               "optional report ingestion endpoint");
  // The default stays empty so that the usage listing never shows the deployment key.
  flags.String("report-key", &key, "", "optional report upload static key override");
  flags.Duration("upload-timeout", &upload_timeout, cfg.UploadTimeout, "report upload timeout");
  flags.Bool("json", &json, false, "print report as JSON and exit");
  flags.Bool("pretty", &pretty, false, "print indented JSON; implies -json");
  flags.Bool("quick", &quick, false, "run only fast local inventory checks");
  flags.Bool("no-endpoint-checks", &no_endpoint_checks, false, "skip HTTPS endpoint checks");
  flags.Bool("no-os-commands", &no_os_commands, false,
             "skip platform command probes such as ping, tracert, nslookup, ipconfig");
  flags.Bool("no-upload", &no_upload, false,
             "do not upload the report to the configured endpoint");
  flags.Bool("no-save", &no_save, false, "do not save local report files in interactive mode");

  const auto parsed =
      flags.Parse(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(),
                                           args.end()));
  if (parsed.stop) {
    (void)Stderr().Write(parsed.output);
    return parsed.exit_status;
  }

  cfg.Targets = configs::ParseCSV(targets);
  cfg.ReportEndpoint = endpoint;
  if (!platform::text::TrimSpace(key).empty()) cfg.ReportUploadKey = key;
  cfg.UploadTimeout = upload_timeout;
  cfg.UploadReports = !no_upload && !platform::text::TrimSpace(cfg.ReportEndpoint).empty() &&
                      !platform::text::TrimSpace(cfg.ReportUploadKey).empty();
  cfg.PrettyOutput = pretty;
  cfg.SaveLocalReports = !no_save;
  cfg.RunEndpointChecks = quick ? false : !no_endpoint_checks;
  cfg.RunOSCommands = quick ? false : !no_os_commands;

  platform::MaybeError err;
  {
    platform::signals::Watch watch(platform::Context::Background());
    err = (json || pretty) ? agent::Run(watch.ctx(), Stdout(), cfg)
                           : agentui::Run(watch.ctx(), cfg);
  }
  if (err) {
    (void)Stderr().Write("agent failed: " + err->Message() + "\n");
    // Work that may still run on other threads is abandoned, not waited for.
    std::_Exit(1);
  }
  std::_Exit(0);
}
