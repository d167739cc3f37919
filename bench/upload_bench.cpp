// One upload of a large report through reports::Upload, timed around the call alone, so that
// bench/https_bench.py can set it beside curl's own transfer time for the same bytes.
//
//   upload_bench write-report FILE    writes the report's compact JSON form to FILE
//   upload_bench upload ENDPOINT [N]  uploads it N times (1 by default) in this process and
//                                     prints the seconds each call took, one per line: the
//                                     first pays for loading the HTTPS library, as the agent's
//                                     one upload of a run does
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/app/reports/upload.h"

namespace {

using namespace vek;

// Eight command probes with 128 KiB of output each, the size the probes keep at most.
diagnostics::Report LargeReport() {
  diagnostics::Report r;
  r.SchemaVersion = "diagnostics.report.v1";
  r.DiagnosticID = "VEK-20240501-0A1B2C3D";
  r.GeneratedAt = platform::Now();
  r.Host.Hostname = "WS-01";
  std::string line = "   Адрес IPv4. . . . . . . . . . . . : 10.20.30.40 <preferred> & up\r\n";
  std::string output;
  while (output.size() + line.size() <= 128 * 1024) output += line;
  output.append(128 * 1024 - output.size(), '.');
  std::vector<diagnostics::CommandResult> commands(8);
  for (size_t i = 0; i < commands.size(); ++i) {
    commands[i].ID = "probe-" + std::to_string(i);
    commands[i].Title = "probe " + std::to_string(i);
    commands[i].Command = "ipconfig";
    commands[i].Stdout = output;
  }
  r.Commands = std::move(commands);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write-report" && argc == 3) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << diagnostics::MarshalReport(LargeReport(), false);
    return out ? 0 : 1;
  }
  if (mode == "upload" && (argc == 3 || argc == 4)) {
    const diagnostics::Report report = LargeReport();
    const int count = argc == 4 ? std::atoi(argv[3]) : 1;
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const reports::UploadOutcome out = reports::Upload(
          platform::Context::Background(), argv[2], "bench-key", 20 * platform::kSecond, report);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (out.error) {
        std::fprintf(stderr, "upload failed: %s\n", out.error->Message().c_str());
        return 1;
      }
      std::printf("%.6f\n", took);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: upload_bench write-report FILE | upload ENDPOINT [N]\n");
  return 2;
}
