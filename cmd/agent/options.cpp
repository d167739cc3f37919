/*
 * Turns the agent's command line into its configuration in two steps with a parse between them.
 * RegisterOptions ties each option to a field of CommandLine and takes the defaults from a
 * configuration; after the parse, ApplyOptions copies the fields over that configuration. Both
 * steps need the same configuration, because an option left out comes back as the default
 * registered for it. The upload key is the exception: its default is empty, and a blank value
 * keeps the configured key.
 */
#include "cmd/agent/options.h"

#include <string_view>
#include <vector>

#include "internal/platform/text/utf8.h"

namespace vek::agentcmd {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// The options write through pointers into `out`, so it has to outlive the parse.
void RegisterOptions(platform::flags::FlagSet& flags, CommandLine* out,
                     const configs::AgentConfig& cfg) {
  flags.String("targets", &out->targets, Join(cfg.Targets, ","),
               "comma-separated diagnostics targets");
  flags.String("report-endpoint", &out->endpoint, cfg.ReportEndpoint,
               "optional report ingestion endpoint");
  // The default stays empty so that the usage listing never shows the deployment key.
  flags.String("report-key", &out->key, "", "optional report upload static key override");
  flags.Duration("upload-timeout", &out->upload_timeout, cfg.UploadTimeout,
                 "report upload timeout");
  flags.Bool("json", &out->json, false, "print report as JSON and exit");
  flags.Bool("pretty", &out->pretty, false, "print indented JSON; implies -json");
  flags.Bool("quick", &out->quick, false, "run only fast local inventory checks");
  flags.Bool("no-endpoint-checks", &out->no_endpoint_checks, false, "skip HTTPS endpoint checks");
  flags.Bool("no-os-commands", &out->no_os_commands, false,
             "skip platform command probes such as ping, tracert, nslookup, ipconfig");
  flags.Bool("no-upload", &out->no_upload, false,
             "do not upload the report to the configured endpoint");
  flags.Bool("no-save", &out->no_save, false, "do not save local report files in interactive mode");
}

configs::AgentConfig ApplyOptions(configs::AgentConfig cfg, const CommandLine& cl) {
  using platform::text::TrimSpace;
  // Undoes the Join used for the default, so an absent option gives the configured list back,
  // while an empty value gives no targets.
  cfg.Targets = configs::ParseCSV(cl.targets);
  cfg.ReportEndpoint = cl.endpoint;
  // Trimming only decides whether the key counts as blank; the key itself is stored with its
  // spaces.
  if (!TrimSpace(cl.key).empty()) cfg.ReportUploadKey = cl.key;
  cfg.UploadTimeout = cl.upload_timeout;
  // Judges the merged endpoint and key, so it has to follow the assignments above.
  cfg.UploadReports = !cl.no_upload && !TrimSpace(cfg.ReportEndpoint).empty() &&
                      !TrimSpace(cfg.ReportUploadKey).empty();
  cfg.PrettyOutput = cl.pretty;
  cfg.SaveLocalReports = !cl.no_save;
  // -quick wins even over an explicit -no-endpoint-checks=false.
  cfg.RunEndpointChecks = cl.quick ? false : !cl.no_endpoint_checks;
  cfg.RunOSCommands = cl.quick ? false : !cl.no_os_commands;
  return cfg;
}

bool PrintsJSON(const CommandLine& cl) { return cl.json || cl.pretty; }

}  // namespace vek::agentcmd
