// Drawing the interactive screen: a 15-row screen with the summary.
#include <benchmark/benchmark.h>

#include "internal/app/agentui/agentui.h"

namespace {

using namespace vek;

// Fills in by hand the state that drawing reads, so no probe runs and the content is the same on
// every run.
agentui::model FinishedModel() {
  auto [ctx, cancel] = platform::WithCancel(platform::Context());
  agentui::model m = agentui::newModel(ctx, cancel, configs::NewAgentConfig());
  for (size_t i = 0; i < m.steps.size(); ++i) {
    // Every fourth step warns: indexes 3, 7, 11 and so on. These also get an error text, so both
    // kinds of row are drawn.
    m.steps[i].Status = i % 4 == 3 ? agentui::statusWarning : agentui::statusOK;
    // Nanoseconds: step 0 shows zero, step 1 about 123 ms and step 9 about 1.11 s, so the
    // durations differ in length and unit.
    m.steps[i].Duration = platform::Duration(static_cast<int64_t>(i) * 123456789);
    if (m.steps[i].Status == agentui::statusWarning) {
      m.steps[i].Error = "команда завершилась с кодом 1; ICMP может быть заблокирован firewall/VPN";
    }
  }
  m.report.DiagnosticID = "VEK-20261216-09AF3C7E";
  m.report.Host.Hostname = "WS-ACCOUNTING-07";
  m.report.User.Username = "CORP\\ivanov";
  // Constructs the optional list in place with four default elements; only the checks below are a
  // plain vector that can be resized.
  m.report.Network.Interfaces.emplace(4);
  m.report.Targets =
      std::vector<diagnostics::TargetDefinition>{{"app.vekcrm.example"}, {"api.vekcrm.example"}};
  m.report.Commands.emplace(8);
  m.report.EndpointChecks.resize(2);
  m.files = {"C:\\VEK\\reports", "C:\\VEK\\reports\\VEK-20261216-09AF3C7E.json",
             "C:\\VEK\\reports\\VEK-20261216-09AF3C7E.txt"};
  m.completed = true;
  return m;
}

void BM_ViewFinished15Rows(benchmark::State& state) {
  const agentui::model m = FinishedModel();
  for (auto _ : state) {
    std::string view = m.View();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ViewFinished15Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
