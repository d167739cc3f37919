// The largest report the agent writes: 8 commands, each with 128 KiB of standard output and
// of standard error, for the benchmarks that render, parse or judge a report.
#pragma once

#include <string>
#include <vector>

#include "internal/app/diagnostics/report.h"

namespace vek::bench {

using diagnostics::CommandResult;
using diagnostics::Report;

inline constexpr size_t kStreamBytes = 128 * 1024;

// Console output as the Windows commands print it: CR LF line ends, mostly ASCII, some
// Russian text, the odd quote and backslash that the JSON form has to escape.
inline std::string ConsoleOutput(int seed) {
  const std::vector<std::string> lines = {
      "Pinging api.vekcrm.example [203.0.113.17] with 32 bytes of data:",
      "Reply from 203.0.113.17: bytes=32 time=14ms TTL=56",
      "Ответ от 203.0.113.17: число байт=32 время=15мс TTL=56",
      "  3    12 ms    11 ms    13 ms  core-router.isp.example [198.51.100.1]",
      "   Physical Address. . . . . . . . . : 00-1A-2B-3C-4D-5E",
      "   DNS Servers . . . . . . . . . . . : 10.0.0.1",
      "Настройка протокола IP для Windows",
      "C:\\Windows\\System32\\drivers\\etc\\hosts \"read-only\"\t<ok>",
  };
  std::string out;
  out.reserve(kStreamBytes + 128);
  for (size_t i = static_cast<size_t>(seed); out.size() < kStreamBytes; ++i) {
    out += lines[i % lines.size()];
    out += "\r\n";
  }
  // Cut at a line break so that no character is split.
  out.resize(out.rfind("\r\n", kStreamBytes) + 2);
  return out;
}

inline Report LargeReport() {
  Report r;
  r.SchemaVersion = vek::diagnostics::kSchemaVersion;
  r.DiagnosticID = "VEK-20251103-3F9A0C12";
  r.GeneratedAt = vek::platform::Time{1762153509, 41'200'000};
  r.Runtime = {"windows", "amd64", "g++ 12.2.0, C++23", 8, 4242};
  r.Host.Hostname = "БУХ-01";
  r.User = {"CORP\\ivanov", "S-1-5-21-1", "S-1-5-21-513"};
  r.Targets = std::vector<vek::diagnostics::TargetDefinition>{{"app.vekcrm.example"},
                                                              {"api.vekcrm.example"}};
  r.Network.Interfaces = std::vector<vek::diagnostics::NetworkInterface>{
      {"Ethernet 2",
       12,
       1500,
       "up|broadcast|multicast|running",
       {"192.168.1.20/24", "fe80::1c2d:3e4f:5a6b:7c8d/64"}},
      {"Loopback Pseudo-Interface 1", 1, -1, "up|loopback|multicast|running", {"127.0.0.1/8"}}};
  std::vector<CommandResult> commands;
  for (int i = 0; i < 8; ++i) {
    CommandResult c;
    c.ID = "cmd-" + std::to_string(i);
    c.Title = "Команда " + std::to_string(i);
    c.Command = "tracert";
    c.Args = {"-d", "-w", "1000", "api.vekcrm.example"};
    c.Target = "api.vekcrm.example";
    c.Stdout = ConsoleOutput(i);
    c.Stderr = ConsoleOutput(i + 3);
    c.Duration = std::chrono::milliseconds(1234 + i);
    commands.push_back(std::move(c));
  }
  r.Commands = std::move(commands);
  return r;
}

}  // namespace vek::bench
