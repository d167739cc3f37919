/*
 * Builds reports from fixed values, so that texts made from them are the same at each run.
 * FullSampleReport starts from SampleReport and adds to it, so a change to the header values
 * reaches the users of both.
 */
#include "testutil/sample_report.h"

#include <string>
#include <vector>

namespace vek::testutil {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::Report;
using platform::Time;

Report SampleReport() {
  Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = "VEK-20251103-3F9A0C12";
  // The second number is nanoseconds: .0412 s, with a leading zero that careless padding would
  // lose.
  r.GeneratedAt = Time{1762153509, 41'200'000};
  r.ReportEndpoint = "https://ingest.example/api/v1/diagnostics/reports";
  r.Runtime = {"windows", "amd64", "g++ 12.2.0, C++23", 8, 4242};
  r.Host.Hostname = "WS-042";
  r.User = {"CORP\\ivanov", "S-1-5-21-1", "S-1-5-21-513"};
  return r;
}

Report FullSampleReport() {
  Report r = SampleReport();
  // The loopback has no address list: an interface may have none.
  r.Network.Interfaces = {{"eth0", 2, 1500, "up|broadcast", {"10.0.0.5/24", "fe80::1/64"}},
                          {"lo", 1, 65536, "up|loopback", {}}};
  r.Targets = {{"app.vekcrm.example"}, {"api.vekcrm.example"}};
  EndpointCheck e;
  e.ID = "https-app";
  e.Title = "HTTPS app";
  e.Target = "app.vekcrm.example";
  e.URL = "https://app.vekcrm.example/";
  e.Method = "HEAD";
  e.Status = diagnostics::kEndpointError;
  e.StatusCode = 503;
  e.Error = "tls: handshake \"failed\" <&>";
  e.StartedAt = Time{1762153510, 1};
  e.FinishedAt = Time{1762153511, 999'999'999};
  // Agrees with the two times to the nanosecond: 1.999999999 s less 0.000000001 s, counted from
  // the start second, is 1'999'999'998 ns.
  e.Duration = platform::Duration(1'999'999'998);
  r.EndpointChecks = {e};
  CommandResult c;
  c.ID = "ping-app";
  c.Title = "ping";
  c.Target = "app.vekcrm.example";
  c.Command = "ping";
  c.Args = {"-n", "4", "app.vekcrm.example"};
  c.Status = diagnostics::kCommandTimeout;
  c.ExitCode = -1;
  c.Error = "timed out";
  // The space after \x01 is needed: a hex escape takes in every hex digit that follows, so it
  // would swallow the c of "control".
  c.Stdout = "Обмен пакетами\r\n\ttab \x01 control";
  c.Stderr = "err";
  c.StartedAt = Time{1762153512, 0};
  c.FinishedAt = Time{1762153542, 0};
  // The same 30 seconds as between the two times above.
  c.Duration = 30 * platform::kSecond;
  r.Commands = std::vector<CommandResult>{c};
  return r;
}

}  // namespace vek::testutil
