// Upload load for vek-ingest: N clients on kept-alive TLS connections POST a realistic report
// as fast as answers come, and the run prints one JSON line: stored uploads per second and the
// latency percentiles. The upload key comes from $VEK_INGEST_UPLOAD_KEY.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/flags/flags.h"

namespace {

using namespace vek;

// About `bytes` of report: the shape the agent sends, with the command output that makes most
// of a real report's size.
std::string MakeReport(const std::string& code, size_t bytes) {
  // Builds the report with empty outputs, measures it, then fills the outputs until the JSON is
  // about the size asked for.
  diagnostics::Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = code;
  r.GeneratedAt = platform::Now();
  r.Runtime = {"windows", "amd64", "g++ 12.2.0, C++23", 8, 4242};
  r.Host.Hostname = "WS-042";
  r.User = {"CORP\\ivanov", "S-1-5-21-1", "S-1-5-21-513"};
  r.Network.Interfaces = {{"Ethernet", 3, 1500, "up|broadcast|multicast", {"10.20.30.40/24"}}};
  r.Targets = {{"app.vekcrm.example"}, {"api.vekcrm.example"}};
  const std::string line =
      "Ответ от 10.20.30.1: число байт=32 время=12мс TTL=57\r\n"
      "  3    14 ms    12 ms    13 ms  core-router.example [10.0.0.1]\r\n";
  std::vector<diagnostics::CommandResult> commands;
  const char* names[] = {"ipconfig", "route", "nslookup", "ping", "tracert", "netstat"};
  for (const char* name : names) {
    diagnostics::CommandResult c;
    c.ID = name;
    c.Title = name;
    c.Command = name;
    c.Args = {"/all"};
    c.StartedAt = r.GeneratedAt;
    c.FinishedAt = r.GeneratedAt;
    commands.push_back(std::move(c));
  }
  // A copy, not a move: the size of commands is still needed for the division below.
  r.Commands = commands;
  const size_t base = diagnostics::MarshalReport(r, false).size();
  // JSON escapes \r and \n, so each line grows by two bytes on the wire.
  const size_t per_command = (bytes > base ? bytes - base : 0) / commands.size();
  for (auto& c : *r.Commands) {
    // The sample text holds two line breaks, so each half of it counts two more bytes for the
    // escapes. Whole samples are added, so an output may pass its share by up to one sample.
    while (c.Stdout.size() + c.Stdout.size() / (line.size() / 2) * 2 < per_command) {
      c.Stdout += line;
    }
  }
  return diagnostics::MarshalReport(r, false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, port_text, path, ca, clients_text, requests_text, bytes_text;
  platform::flags::FlagSet flags(argv[0]);
  flags.String("host", &host, "127.0.0.1", "server address");
  flags.String("port", &port_text, "8443", "server port");
  flags.String("path", &path, "/api/v1/diagnostics/reports", "upload path");
  flags.String("ca", &ca, "", "CA certificate that signed the server's certificate");
  flags.String("clients", &clients_text, "16", "concurrent clients");
  flags.String("requests", &requests_text, "2000", "uploads in all");
  flags.String("bytes", &bytes_text, "300000", "report size");
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.stop) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }
  const char* key_env = std::getenv("VEK_INGEST_UPLOAD_KEY");
  // Without the variable the key is empty, and the uploads are still sent.
  const std::string key = key_env != nullptr ? key_env : "";
  const int port = std::atoi(port_text.c_str());
  // At least one client, since the shares and the printed body size need a body. Text that is not
  // a number reads as 0 and becomes 1 here and in the next line.
  const int clients = std::max(1, std::atoi(clients_text.c_str()));
  const int requests = std::max(1, std::atoi(requests_text.c_str()));
  const size_t bytes = static_cast<size_t>(std::atoll(bytes_text.c_str()));

  // Made before the clock starts, so building them is not measured. Each client has a report with
  // its own code and sends that same body every time.
  std::vector<std::string> bodies;
  for (int i = 0; i < clients; ++i) {
    char code[32];
    std::snprintf(code, sizeof code, "VEK-20251103-%08X", static_cast<unsigned>(i));
    bodies.push_back(MakeReport(code, bytes));
  }

  std::atomic<int> next{0}, ok{0}, failed{0};
  // One list per client, so the threads record their times without a lock.
  std::vector<std::vector<double>> latencies(clients);
  const auto start = std::chrono::steady_clock::now();
  {
    // The threads are joined at the end of this block, so the clock is read after the last answer
    // and the lists are complete when they are merged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < clients; ++t) {
      // t is copied because the loop goes on changing it; everything else is shared by reference
      // and outlives the threads.
      threads.emplace_back([&, t] {
        httplib::SSLClient cli(host, port);
        cli.set_ca_cert_path(ca.c_str());
        cli.enable_server_certificate_verification(true);
        cli.set_keep_alive(true);
        cli.set_read_timeout(30);
        const httplib::Headers headers = {{"User-Agent", "vek-diagnostics/1"},
                                          {"X-Diagnostics-Key", key}};
        // The shared counter gives out exactly the requested number of uploads, and faster clients
        // take more of them. With 16 clients and 2000 requests it ends at 2016, as each client
        // draws one number past the end.
        while (next.fetch_add(1) < requests) {
          const auto t0 = std::chrono::steady_clock::now();
          auto res = cli.Post(path, headers, bodies[t], "application/json");
          const auto t1 = std::chrono::steady_clock::now();
          // Only a 201 counts as stored. A failed upload adds no latency, so the percentiles
          // describe the stored ones alone.
          if (res && res->status == 201) {
            ++ok;
            latencies[t].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          } else {
            // The old value is 0 for one thread only, so just the first failure is printed: its
            // HTTP status, or the transport error when no answer came.
            if (failed.fetch_add(1) == 0) {
              std::fprintf(stderr, "upload failed: %s\n",
                           res ? std::to_string(res->status).c_str()
                               : httplib::to_string(res.error()).c_str());
            }
          }
        }
      });
    }
  }
  // Includes each client's connection setup, which the per-second rate therefore carries too.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // With 2000 stored uploads p50 is the time at index 1000 and p99 the one at index 1980. When
    // none was stored both are 0.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "{\"ok\":%d,\"failed\":%d,\"seconds\":%.3f,\"per_second\":%.1f,\"p50_ms\":%.2f,"
      "\"p99_ms\":%.2f,\"body_bytes\":%zu}\n",
      ok.load(), failed.load(), seconds, ok.load() / seconds, pct(0.50), pct(0.99),
      bodies[0].size());
  // The JSON line is printed even when uploads failed; the exit status tells a calling script
  // about them.
  return failed.load() == 0 ? 0 : 1;
}
