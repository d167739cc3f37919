/*
 * Pins the exact refusal messages, both output forms and the exit statuses of the analyze command,
 * and the findings a look-up returns beside stored reports. Most tests feed on the one report in
 * kReport, whole or with a few characters replaced. The command tests go through a fixture that
 * writes real files and captures both outputs as strings, while the look-up test uploads bodies
 * through Handlers into a real store and reads the answer back.
 */
#include "internal/ingest/api/analyze.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/ingest/api/handlers.h"
#include "internal/ingest/store/store.h"
#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::console::StringOutput;

// A report of a -quick run with one failed check: three findings of three severities.
constexpr char kReport[] = R"({
  "schema_version": "diagnostics.report.v1",
  "diagnostic_id": "VEK-20251103-09AF3C7E",
  "generated_at": "2025-11-03T07:05:09.0412Z",
  "runtime": {"goos": "windows", "goarch": "amd64", "go_version": "g++", "num_cpu": 4, "pid": 7},
  "host": {"hostname": "WS-042"},
  "user": {"username": "CORP\\ivanov"},
  "network": {"interfaces": [{"name": "Ethernet", "index": 3, "mtu": 1500,
                              "flags": "up|broadcast|multicast|running",
                              "addresses": ["169.254.10.20/16"]}]},
  "targets": [{"host": "app.vekcrm.example"}],
  "endpoint_checks": [{"id": "https-app.vekcrm.example", "title": "HTTPS: https://app.vekcrm.example/",
                       "target": "app.vekcrm.example", "url": "https://app.vekcrm.example/",
                       "method": "GET", "status": "ok", "status_code": 503,
                       "started_at": "2025-11-03T07:05:10Z", "finished_at": "2025-11-03T07:05:10Z",
                       "duration": 5000000}],
  "commands": null
})";

TEST(ReadReport, RefusesWhatIsNotAReport) {
  // Rows follow the order of the checks in ReadReport. A byte order mark before {} already makes
  // the text not JSON, a bare string is valid JSON but no object, and a diagnostic_id of 7 counts
  // as missing because it is not a string.
  const struct {
    std::string_view text, error;
  } cases[] = {
      {"", "not a report: not JSON"},
      {"{\"schema_version\":", "not a report: not JSON"},
      {"VEK-20251103-09AF3C7E", "not a report: not JSON"},
      {"\xef\xbb\xbf{}", "not a report: not JSON"},
      {"[{\"schema_version\":\"diagnostics.report.v1\",\"diagnostic_id\":\"VEK-1\"}]",
       "not a report: not a JSON object"},
      {"\"diagnostics.report.v1\"", "not a report: not a JSON object"},
      {"{\"schema_version\":\"diagnostics.report.v2\",\"diagnostic_id\":\"VEK-1\"}",
       "not a report: schema_version is not diagnostics.report.v1"},
      {"{\"diagnostic_id\":\"VEK-1\"}",
       "not a report: schema_version is not diagnostics.report.v1"},
      {"{\"schema_version\":\"diagnostics.report.v1\"}", "not a report: diagnostic_id is missing"},
      {"{\"schema_version\":\"diagnostics.report.v1\",\"diagnostic_id\":\"\"}",
       "not a report: diagnostic_id is missing"},
      {"{\"schema_version\":\"diagnostics.report.v1\",\"diagnostic_id\":7}",
       "not a report: diagnostic_id is missing"},
      // A report whose members do not read gets the reader's word for it.
      {"{\"schema_version\":\"diagnostics.report.v1\",\"diagnostic_id\":\"VEK-1\","
       "\"endpoint_checks\":[{\"duration\":\"3s\"}]}",
       "parse report: endpoint_checks[0].duration: want a 64-bit integer, have string \"3s\""},
  };
  for (const auto& c : cases) {
    const auto got = ReadReport(c.text);
    // ASSERT rather than EXPECT: calling error() on a result that holds a report is undefined, so
    // the test must stop here.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
  // The indented fixture must pass every check, which shows that the refusals above come from
  // their own texts and not from a reader that refuses everything.
  const auto good = ReadReport(kReport);
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(good->DiagnosticID, "VEK-20251103-09AF3C7E");
}

// Runs the command in-process on files in a temporary directory. GoogleTest builds a new fixture
// object for each test, so files and captured output are not shared between tests.
class AnalyzeCommand : public ::testing::Test {
 protected:
  // Both captures are replaced before each run, so a test that calls Run in a loop sees the output
  // of the last call alone. Returns the exit status.
  int Run(std::vector<std::string> args) {
    out_ = StringOutput();
    err_ = StringOutput();
    return RunAnalyze("vek-ingest", std::move(args), out_, err_);
  }
  // Returns the full path, which serves both as the argument and as the name expected in error
  // messages.
  std::string File(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    testutil::WriteFile(path, content);
    return path.string();
  }

  testutil::TempDir dir_;
  StringOutput out_, err_;
};

TEST_F(AnalyzeCommand, JSONIsOneObjectOnOneLine) {
  const std::string file = File("r.json", kReport);
  // The three spellings cover both ways RunAnalyze finds the file: left over after the options are
  // parsed, or taken off the front before parsing. The last one also covers a double dash with an
  // explicit value.
  for (const auto& args :
       {std::vector<std::string>{"-json", file}, std::vector<std::string>{file, "-json"},
        std::vector<std::string>{"--json=true", file}}) {
    ASSERT_EQ(Run(args), 0) << err_.data();
    EXPECT_EQ(err_.data(), "");
    // Compared as text, not as parsed JSON, so that member order, the single line and the final
    // newline are held too. The one interface, with only a 169.254 address, appears as evidence in
    // two findings, and status_code 503 gives server-error although the check's status is "ok".
    EXPECT_EQ(
        out_.data(),
        R"({"diagnostic_id":"VEK-20251103-09AF3C7E","findings":[)"
        R"({"id":"no-connected-interface","severity":"problem","title":"Нет подключённой сети: )"
        R"(проверьте кабель или Wi-Fi и включён ли сетевой адаптер","evidence":["Ethernet: )"
        R"(flags=up|broadcast|multicast|running, addresses: 169.254.10.20/16"]},)"
        R"({"id":"dhcp-failed","severity":"problem","title":"Адрес не получен по DHCP )"
        R"((169.254.x.x): проверьте кабель, Wi-Fi и DHCP-сервер сети","evidence":)"
        R"(["Ethernet: 169.254.10.20/16"]},)"
        R"({"id":"server-error","severity":"warning","title":"Сервер отвечает ошибкой 5xx: )"
        R"(неполадка на стороне CRM, а не рабочей станции","evidence":)"
        R"(["app.vekcrm.example: status_code 503"]},)"
        R"({"id":"limited-report","severity":"info","title":"Отчёт неполный: попросите )"
        R"(запустить проверку без -quick, -no-endpoint-checks и -no-os-commands","evidence":)"
        R"(["commands: null"]}]})"
        "\n");
  }
}

TEST_F(AnalyzeCommand, ListingNamesTheReportThenTheFindings) {
  ASSERT_EQ(Run({File("r.json", kReport)}), 0) << err_.data();
  // The fixture's time is 07:05:09.0412, so this also holds that the listing drops the fraction of
  // a second.
  EXPECT_TRUE(
      out_.data().starts_with("Код диагностики: VEK-20251103-09AF3C7E\n"
                              "Время UTC: 2025-11-03T07:05:09Z\n"
                              "Компьютер: WS-042\n"
                              "\n"
                              "Находки\n"
                              "-------\n"
                              "[problem] no-connected-interface\n"))
      << out_.data();
  const size_t problem = out_.data().find("[problem] dhcp-failed\n");
  const size_t warning = out_.data().find("[warning] server-error\n");
  const size_t info = out_.data().find("[info]    limited-report\n");
  // find gives npos, the largest size_t, for a missing line. A missing problem or warning
  // therefore breaks one of the two comparisons, and only a missing info line needs the separate
  // check below.
  EXPECT_LT(problem, warning);
  EXPECT_LT(warning, info);
  EXPECT_NE(info, std::string::npos);
  EXPECT_NE(out_.data().find("          - app.vekcrm.example: status_code 503\n"),
            std::string::npos);
}

TEST_F(AnalyzeCommand, ReportTextIsNeutralisedInTheListing) {
  std::string report = kReport;
  // The replacements are JSON escapes, so the file stays valid JSON and the control characters
  // come into being only when the report is parsed. The lengths are those of the replaced text: 6
  // for WS-042, 10 for Ethernet with its two quotes.
  report.replace(report.find("WS-042"), 6, "WS\\u001b]0;owned\\u0007");
  report.replace(report.find("\"Ethernet\""), 10, "\"Eth\\r\\nernet\"");
  ASSERT_EQ(Run({File("r.json", report)}), 0) << err_.data();
  // The escape character must show as the four visible characters \x1b. The next check does the
  // same for evidence, which reaches the listing through FormatFindings and not through the header
  // lines.
  EXPECT_NE(out_.data().find("Компьютер: WS\\x1b]0;owned\\x07\n"), std::string::npos);
  EXPECT_NE(out_.data().find("- Eth\\r\\nernet: 169.254.10.20/16\n"), std::string::npos);
  // The cast matters where char is signed: the bytes of the Cyrillic text are 0x80 and above, and
  // would compare as negative.
  for (char c : out_.data()) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
}

TEST_F(AnalyzeCommand, RefusalsAndMistakes) {
  const std::string not_json = File("mail.txt", "Здравствуйте, отчёт во вложении");
  const std::string array = File("a.json", "[]");
  const std::string v2 = File("v2.json", R"({"schema_version":"v2","diagnostic_id":"VEK-1"})");
  // Never created, so opening it fails; the expected message has the path once, inside the text
  // from ReadInput.
  const std::string missing = (dir_.path() / "missing.json").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{not_json}, 1, "vek-ingest: " + not_json + ": not a report: not JSON\n"},
      {{"-json", array}, 1, "vek-ingest: " + array + ": not a report: not a JSON object\n"},
      {{v2},
       1,
       "vek-ingest: " + v2 + ": not a report: schema_version is not diagnostics.report.v1\n"},
      {{missing}, 1, "vek-ingest: open " + missing + ": cannot open\n"},
      {{}, 2, "usage: vek-ingest analyze [-json] FILE|-\n"},
      {{not_json, array}, 2, "usage: vek-ingest analyze [-json] FILE|-\n"},
  };
  // Two files give the usage line and not a refusal of the first, since the arguments are settled
  // before any input is read. In every row `out` must stay empty, so a failed run leaves no
  // partial answer.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.err;
    EXPECT_EQ(err_.data(), c.err);
    EXPECT_EQ(out_.data(), "");
  }
  // Only the start is compared, because more text from the flag parser may follow the first line.
  EXPECT_EQ(Run({"-yaml", not_json}), 2);
  EXPECT_TRUE(err_.data().starts_with("flag provided but not defined: -yaml\n")) << err_.data();
}

TEST(FindingsJSONOf, AnArrayOrNullForAReportThatDoesNotRead) {
  const auto findings = nlohmann::json::parse(FindingsJSONOf(kReport));
  ASSERT_TRUE(findings.is_array());
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0]["id"], "no-connected-interface");
  EXPECT_EQ(findings[3]["evidence"], nlohmann::json::array({"commands: null"}));
  // A string where commands should be a list makes the parse fail, and the result is the JSON text
  // null, not an empty array.
  EXPECT_EQ(FindingsJSONOf(R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"V",)"
                           R"("commands":"none"})"),
            "null");
}

TEST(Lookup, EachReportCarriesItsFindings) {
  testutil::TempDir dir;
  auto store = Store::Open((dir.path() / "r.db").string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Handlers handlers(**store, "up-key", "read-key", 1 << 20);
  // dump() gives a known one-line text with sorted members, which the last check can look for
  // inside the answer.
  const std::string compact = nlohmann::json::parse(kReport).dump();
  // Accepted at upload (the upload checks only the code and schema), unreadable as records.
  const std::string odd = R"({"schema_version":"diagnostics.report.v1",)"
                          R"("diagnostic_id":"VEK-20251103-09AF3C7E","commands":{}})";
  // The order of upload counts: `odd` goes in second and so must come back first, as the newest.
  // Both share one diagnostic_id, and the second upload must add a report, not replace the first.
  for (const std::string& body : {compact, odd}) {
    ASSERT_EQ(handlers.HandleUpload({"up-key", "application/json", body, "127.0.0.1:1", {}}).status,
              201);
  }
  const Answer a = handlers.HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["reports"].size(), 2u);
  const auto& newest = doc["reports"][0];
  const auto& oldest = doc["reports"][1];
  // Findings that cannot be worked out must not spoil the look-up: the status is still 200 and the
  // other report keeps its findings.
  EXPECT_TRUE(newest["findings"].is_null());
  EXPECT_EQ(oldest["report"], nlohmann::json::parse(kReport));
  EXPECT_EQ(oldest["findings"], nlohmann::json::parse(FindingsJSONOf(compact)));
  std::vector<std::string> keys;
  for (const auto& [key, value] : oldest.items()) keys.push_back(key);
  // nlohmann sorts members by name; the order written is checked on the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"diagnostic_id", "findings", "id", "received_at",
                                            "report", "sender"}));
  // Finding `compact` unchanged in the raw answer shows that the stored body is embedded byte for
  // byte, with the findings directly after it.
  EXPECT_NE(a.body.find(compact + R"(,"findings":[{"id":"no-connected-interface")"),
            std::string::npos);
}

}  // namespace
}  // namespace vek::ingest
