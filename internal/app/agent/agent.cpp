#include "internal/app/agent/agent.h"

#include "internal/app/diagnostics/collect.h"
#include "internal/app/reports/upload.h"
#include "internal/platform/http/http.h"

namespace vek::agent {

using platform::Error;

platform::MaybeError Run(const platform::Context& ctx, platform::console::Output& out,
                         const configs::AgentConfig& cfg) {
  auto [report, err] =
      diagnostics::Collect(ctx, {cfg.Targets, cfg.RunEndpointChecks, cfg.RunOSCommands});
  if (err) return Error::Wrap("collect diagnostics", std::move(*err));

  // The report is stored and sent: a password in the endpoint's URL stays out of it.
  report.ReportEndpoint = platform::http::RedactedUrl(cfg.ReportEndpoint);
  if (cfg.UploadReports) {
    auto uploaded =
        reports::Upload(ctx, cfg.ReportEndpoint, cfg.ReportUploadKey, cfg.UploadTimeout, report);
    if (uploaded.error) return Error::Wrap("upload report", std::move(*uploaded.error));
  }

  std::string json = diagnostics::MarshalReport(report, cfg.PrettyOutput);
  json.push_back('\n');
  if (auto werr = out.Write(json)) return Error::Wrap("encode report", std::move(*werr));
  return std::nullopt;
}

}  // namespace vek::agent
