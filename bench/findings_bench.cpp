// The findings of the largest report against reading it: vek-ingest reads every stored report
// it shows or looks up, so judging one must cost little beside the parse (aim: at most 5 %).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/large_report.h"
#include "internal/app/diagnostics/report.h"
#include "internal/app/findings/findings.h"
#include "internal/ingest/api/report_reader.h"

namespace {

using vek::diagnostics::EndpointCheck;
using vek::diagnostics::Report;

// The large report with the commands of a real run for two targets (ipconfig, route print,
// then nslookup, ping and tracert per target) and their two HTTPS checks, so that the rules
// that read the commands walk all of them.
Report LargeRunReport() {
  Report r = vek::bench::LargeReport();
  const std::vector<std::string> ids = {
      "windows-ipconfig",
      "windows-route-print",
      "windows-nslookup-app.vekcrm.example",
      "windows-ping-app.vekcrm.example",
      "windows-tracert-app.vekcrm.example",
      "windows-nslookup-api.vekcrm.example",
      "windows-ping-api.vekcrm.example",
      "windows-tracert-api.vekcrm.example",
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    (*r.Commands)[i].ID = ids[i];
    if (ids[i].starts_with("windows-ping-")) {
      (*r.Commands)[i].Status = vek::diagnostics::kCommandError;
      (*r.Commands)[i].Error = "команда завершилась с кодом 1";
    }
  }
  for (const std::string host : {"app.vekcrm.example", "api.vekcrm.example"}) {
    EndpointCheck c;
    c.ID = "https-" + host;
    c.Title = "HTTPS: https://" + host + "/";
    c.Target = host;
    c.URL = "https://" + host + "/";
    c.StatusCode = 200;
    c.Duration = std::chrono::milliseconds(180);
    r.EndpointChecks.push_back(c);
  }
  return r;
}

void BM_ParseReport(benchmark::State& state) {
  const std::string json = vek::diagnostics::MarshalReport(LargeRunReport(), /*indent=*/false);
  for (auto _ : state) {
    auto report = vek::ingest::ParseReport(json);
    if (!report) state.SkipWithError(report.error().Message().c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_ParseReport);

void BM_Analyze(benchmark::State& state) {
  const Report r = LargeRunReport();
  size_t count = 0;
  for (auto _ : state) {
    auto found = vek::findings::Analyze(r);
    count = found.size();
    benchmark::DoNotOptimize(found);
  }
  // all-reachable and icmp-blocked: every rule ran over every check and command.
  if (count != 2) state.SkipWithError("unexpected findings");
}
BENCHMARK(BM_Analyze);

}  // namespace

BENCHMARK_MAIN();
