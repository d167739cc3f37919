// Cutting and decoding of captured command output.
#include <benchmark/benchmark.h>

#include "internal/app/diagnostics/probes.h"

namespace {

// 128 KiB of Russian console output in code page 866, with CR LF line ends.
std::string CP866Output() {
  const std::string line =
      "\x8E\xA1\xAC\xA5\xAD \xAF\xA0\xAA\xA5\xE2\xA0\xAC\xA8 \xE1 127.0.0.1 \xAF\xAE 32 "
      "\xA1\xA0\xA9\xE2\xA0\xAC\xA8:\r\n";
  std::string out;
  while (out.size() < 128 * 1024) out += line;
  out.resize(128 * 1024);
  return out;
}

void BM_TruncateAndDecodeCP866(benchmark::State& state) {
  const std::string raw = CP866Output();
  for (auto _ : state) {
    std::string text = vek::diagnostics::decodeCommandOutput(vek::diagnostics::truncateBytes(raw));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_TruncateAndDecodeCP866);

}  // namespace
BENCHMARK_MAIN();
