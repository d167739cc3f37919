// Rendering a large finished report: the text report and the indented JSON form that the
// local save writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/large_report.h"
#include "internal/app/diagnostics/report.h"
#include "internal/app/reports/text_report.h"

namespace {

using vek::bench::LargeReport;
using vek::diagnostics::Report;

// The report is built once, before the timed loop, so only the rendering is measured.
void BM_FormatTextReport(benchmark::State& state) {
  const Report r = LargeReport();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vek::reports::formatTextReport(r);
    // Each pass renders the same const report, so the size of the last text stands for every pass
    // when it is multiplied by the iteration count below.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatTextReport);

void BM_MarshalReportIndented(benchmark::State& state) {
  const Report r = LargeReport();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = vek::diagnostics::MarshalReport(r, /*indent=*/true);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  // Throughput counts the bytes of JSON produced, not the bytes held in the report, so escaping
  // and indentation raise the figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalReportIndented);

}  // namespace

BENCHMARK_MAIN();
