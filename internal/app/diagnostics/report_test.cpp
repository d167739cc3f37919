/*
 * Pins the JSON text of MarshalReport character by character, in both layouts. One record, the
 * shared sample widened by ReportWithOmissions, covers filled and left-out members; nearly empty
 * records cover null against empty lists. The last test ties the layouts together by stripping the
 * white space from one and comparing it with the other.
 */
#include "internal/app/diagnostics/report.h"

#include <gtest/gtest.h>

#include "testutil/sample_report.h"

namespace vek::diagnostics {
namespace {

// Sets both parts of a Time directly: At(1762153510, 250000000) is 2025-11-03T07:05:10.25Z.
Time At(int64_t unix_seconds, int32_t nanos) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  return t;
}

// The full sample, and beside it what the JSON form leaves out: a check without a status code
// or an error, and a command of a tool that was not found (no target, arguments, exit code or
// output).
Report ReportWithOmissions() {
  Report r = testutil::FullSampleReport();
  EndpointCheck ok;
  ok.ID = "https-app.vekcrm.example";
  ok.Title = "HTTPS: https://app.vekcrm.example/";
  ok.Target = "app.vekcrm.example";
  ok.URL = "https://app.vekcrm.example/";
  ok.StatusCode = 200;
  ok.StartedAt = At(1762153510, 0);
  ok.FinishedAt = At(1762153510, 250000000);
  ok.Duration = Duration(250000000);
  // A copy of the good check with only its outcome changed. The duration stays 250 ms although the
  // text speaks of 10 s; the writer copies values and does not compare them.
  EndpointCheck timeout = ok;
  timeout.Status = kEndpointTimeout;
  timeout.StatusCode = 0;
  timeout.Error = "HTTPS-запрос превысил лимит времени 10s";
  r.EndpointChecks.push_back(ok);
  r.EndpointChecks.push_back(timeout);
  CommandResult missing;
  missing.ID = "windows-ipconfig";
  missing.Title = "Windows: ipconfig /all";
  missing.Command = "ipconfig.exe";
  missing.Status = kCommandNotFound;
  missing.Error = "команда не найдена: ipconfig.exe";
  missing.StartedAt = At(1762153513, 0);
  missing.FinishedAt = At(1762153513, 0);
  // Needs the sample to have its Commands list already, as -> on an empty optional is undefined.
  // The new command goes last, so the sample's own stays at index 0 for the escape test.
  r.Commands->push_back(missing);
  return r;
}

TEST(MarshalReport, CompactFormIsExact) {
  const std::string want =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-3F9A0C12",)"
      R"("generated_at":"2025-11-03T07:05:09.0412Z",)"
      R"("report_endpoint":"https://ingest.example/api/v1/diagnostics/reports",)"
      R"("runtime":{"goos":"windows","goarch":"amd64","go_version":"g++ 12.2.0, C++23","num_cpu":8,"pid":4242},)"
      R"("host":{"hostname":"WS-042"},"user":{"username":"CORP\\ivanov","uid":"S-1-5-21-1","gid":"S-1-5-21-513"},)"
      R"("network":{"interfaces":[{"name":"eth0","index":2,"mtu":1500,"flags":"up|broadcast","addresses":["10.0.0.5/24","fe80::1/64"]},)"
      R"({"name":"lo","index":1,"mtu":65536,"flags":"up|loopback"}]},)"
      R"("targets":[{"host":"app.vekcrm.example"},{"host":"api.vekcrm.example"}],)"
      R"("endpoint_checks":[{"id":"https-app","title":"HTTPS app","target":"app.vekcrm.example","url":"https://app.vekcrm.example/","method":"HEAD","status":"error","status_code":503,"error":"tls: handshake \"failed\" \u003c\u0026\u003e","started_at":"2025-11-03T07:05:10.000000001Z","finished_at":"2025-11-03T07:05:11.999999999Z","duration":1999999998},)"
      R"({"id":"https-app.vekcrm.example","title":"HTTPS: https://app.vekcrm.example/","target":"app.vekcrm.example","url":"https://app.vekcrm.example/","method":"GET","status":"ok","status_code":200,"started_at":"2025-11-03T07:05:10Z","finished_at":"2025-11-03T07:05:10.25Z","duration":250000000},)"
      R"({"id":"https-app.vekcrm.example","title":"HTTPS: https://app.vekcrm.example/","target":"app.vekcrm.example","url":"https://app.vekcrm.example/","method":"GET","status":"timeout","error":"HTTPS-запрос превысил лимит времени 10s","started_at":"2025-11-03T07:05:10Z","finished_at":"2025-11-03T07:05:10.25Z","duration":250000000}],)"
      R"("commands":[{"id":"ping-app","title":"ping","target":"app.vekcrm.example","command":"ping","args":["-n","4","app.vekcrm.example"],"status":"timeout","exit_code":-1,"error":"timed out","stdout":"Обмен пакетами\r\n\ttab \u0001 control","stderr":"err","started_at":"2025-11-03T07:05:12Z","finished_at":"2025-11-03T07:05:42Z","duration":30000000000},)"
      R"({"id":"windows-ipconfig","title":"Windows: ipconfig /all","command":"ipconfig.exe","status":"not_found","error":"команда не найдена: ipconfig.exe","started_at":"2025-11-03T07:05:13Z","finished_at":"2025-11-03T07:05:13Z","duration":0}]})";
  EXPECT_EQ(MarshalReport(ReportWithOmissions(), false), want);
}

TEST(MarshalReport, EmptyReportWritesNullsAndEmptyObjects) {
  Report r;
  r.SchemaVersion = kSchemaVersion;
  r.DiagnosticID = "VEK-X";
  r.GeneratedAt = At(0, 0);
  EXPECT_EQ(MarshalReport(r, false),
            R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-X",)"
            R"("generated_at":"1970-01-01T00:00:00Z",)"
            R"("runtime":{"goos":"","goarch":"","go_version":"","num_cpu":0,"pid":0},)"
            R"("host":{},"user":{},"network":{"interfaces":null},"targets":null,"commands":null})");
  // An optional that holds an empty list must give [], not null. EndpointChecks is still empty and
  // leaves no member between targets and commands.
  r.Targets.emplace();
  r.Network.Interfaces.emplace();
  r.Commands.emplace();
  EXPECT_NE(
      MarshalReport(r, false).find(R"("network":{"interfaces":[]},"targets":[],"commands":[])"),
      std::string::npos);
}

TEST(MarshalReport, IndentedFormIsExact) {
  Report r;
  r.SchemaVersion = kSchemaVersion;
  r.DiagnosticID = "VEK-1";
  r.GeneratedAt = At(1762153509, 0);
  // Values go by position in NetworkInterface: Name, Index, MTU, Flags, Addresses. Swapping the
  // two number fields there would still compile and change this record.
  r.Network.Interfaces =
      std::vector<NetworkInterface>{{"lo", 1, 65536, "up|loopback", {"127.0.0.1/8"}}};
  // Present and empty while Commands stays absent, so the text below shows both [] and null. An
  // empty list or object stays on one line, and nothing follows the last brace.
  r.Targets.emplace();
  EXPECT_EQ(MarshalReport(r, true),
            "{\n"
            "  \"schema_version\": \"diagnostics.report.v1\",\n"
            "  \"diagnostic_id\": \"VEK-1\",\n"
            "  \"generated_at\": \"2025-11-03T07:05:09Z\",\n"
            "  \"runtime\": {\n"
            "    \"goos\": \"\",\n"
            "    \"goarch\": \"\",\n"
            "    \"go_version\": \"\",\n"
            "    \"num_cpu\": 0,\n"
            "    \"pid\": 0\n"
            "  },\n"
            "  \"host\": {},\n"
            "  \"user\": {},\n"
            "  \"network\": {\n"
            "    \"interfaces\": [\n"
            "      {\n"
            "        \"name\": \"lo\",\n"
            "        \"index\": 1,\n"
            "        \"mtu\": 65536,\n"
            "        \"flags\": \"up|loopback\",\n"
            "        \"addresses\": [\n"
            "          \"127.0.0.1/8\"\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"targets\": [],\n"
            "  \"commands\": null\n"
            "}");
}

TEST(MarshalReport, IndentedAndCompactCarryTheSameEscapes) {
  Report r = ReportWithOmissions();
  r.Commands->at(0).Stdout = "a<b>&c\r\n";
  const std::string indented = MarshalReport(r, true);
  EXPECT_NE(indented.find(R"("stdout": "a\u003cb\u003e\u0026c\r\n")"), std::string::npos);
  // Removing the layout white space of the indented form gives the compact form.
  std::string squeezed;
  // True between an opening and a closing quote. Line breaks inside values are escaped, so a raw
  // one is layout, but a space must be kept when it belongs to a value.
  bool in_string = false;
  for (size_t i = 0; i < indented.size(); ++i) {
    const char c = indented[i];
    // A quote after a backslash is part of a value. Looking back one character is enough as long
    // as no value ends in a backslash, which would put one right before the closing quote.
    if (c == '"' && (i == 0 || indented[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == '\n' || c == ' ')) continue;
    squeezed.push_back(c);
  }
  EXPECT_EQ(squeezed, MarshalReport(r, false));
}

}  // namespace
}  // namespace vek::diagnostics
