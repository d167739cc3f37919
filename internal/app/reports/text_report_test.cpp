/*
 * Compares whole text reports, byte for byte, with texts written out by hand. A table of cases
 * starts mostly from one base report with fixed header values, changes the part under test, and
 * joins the expected text from shared pieces for the untouched sections. Separate tests check that
 * formatting leaves the report unchanged and that writeLine handles verbs, plain text and
 * mismatched values. Many cases put percent signs into report data, to show that data is never
 * read as a format.
 */
#include "internal/app/reports/text_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/diagnostics/probes.h"
#include "testutil/sample_report.h"

namespace vek::reports {
namespace {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::NetworkInterface;
using diagnostics::Report;
using diagnostics::TargetDefinition;
using platform::kMillisecond;
using platform::kSecond;
using platform::Time;

// The sample report with the values the header shows set here, beside the texts below.
Report BaseReport() {
  // The values set below must agree with the text in Header. The empty report case also relies on
  // the sample having no targets, endpoint checks, interfaces or commands.
  Report r = testutil::SampleReport();
  r.DiagnosticID = "VEK-20251103-3F9A0C12";
  // 2025-11-03T07:05:09.999Z: the fraction is cut off, not rounded.
  r.GeneratedAt = Time{1762153509, 999'000'000};
  r.Runtime.GOOS = "windows";
  r.Runtime.GOARCH = "amd64";
  r.Runtime.GoVersion = "g++ 12.2.0, C++23";
  r.Host.Hostname = "WS-042";
  r.User.Username = "CORP\\ivanov";
  return r;
}

// Only the host name is a parameter, because one case leaves it empty; the other values repeat
// those of BaseReport.
std::string Header(const std::string& hostname) {
  return "VEK Diagnostics\n"
         "===================\n"
         "Код диагностики: VEK-20251103-3F9A0C12\n"
         "Время UTC: 2025-11-03T07:05:09Z\n"
         "Платформа: windows/amd64, g++ 12.2.0, C++23\n"
         "Компьютер: " +
         hostname +
         "\n"
         "Пользователь: CORP\\ivanov\n"
         "\n";
}
const std::string kHeader = Header("WS-042");
// This piece and the next are a section with nothing in it: heading, underline and the closing
// empty line. A case that fills a section writes that section out in full instead.
const std::string kNoTargets = "Цели проверки\n-------------\n\n";
const std::string kNoInterfaces = "Сетевые интерфейсы\n------------------\n\n";
// No empty line at the end: the commands follow directly, or the report ends here.
const std::string kCommandsHeading = "Команды ОС\n----------\n";

// Leaves Status at its default, which the cases below expect to print as "ok". The start and
// finish times and the exit code do not appear in the text, so a case may change Duration without
// adjusting them.
CommandResult Command(std::string title, std::string command, std::vector<std::string> args) {
  CommandResult c;
  c.ID = "cmd";
  c.Title = std::move(title);
  c.Command = std::move(command);
  c.Args = std::move(args);
  c.Duration = 120 * kMillisecond;
  c.StartedAt = Time{1762153510, 0};
  c.FinishedAt = Time{1762153510, 120'000'000};
  c.ExitCode = 0;
  return c;
}

Report WithCommands(std::vector<CommandResult> commands) {
  Report r = BaseReport();
  r.Commands = std::move(commands);
  return r;
}

struct Case {
  std::string name;
  Report report;
  std::string want;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;

  cases.push_back(
      {"empty report", BaseReport(), kHeader + kNoTargets + kNoInterfaces + kCommandsHeading});

  {
    // Nothing set at all: the header lines are still there, empty after their labels.
    Report r;
    // A default Time prints as the first day of year 1, not as 1970. The slash and comma in the
    // platform line belong to the format, so they remain when all three values are empty.
    cases.push_back({"zero report", r,
                     "VEK Diagnostics\n"
                     "===================\n"
                     "Код диагностики: \n"
                     "Время UTC: 0001-01-01T00:00:00Z\n"
                     "Платформа: /, \n"
                     "Компьютер: \n"
                     "Пользователь: \n"
                     "\n" +
                         kNoTargets + kNoInterfaces + kCommandsHeading});
  }

  {
    Report r = BaseReport();
    r.Host.Hostname = "";
    // These optionals hold lists with no elements. They must print the same as optionals that hold
    // nothing.
    r.Targets = std::vector<TargetDefinition>{};
    r.Network.Interfaces = std::vector<NetworkInterface>{};
    r.Commands = std::vector<CommandResult>{};
    cases.push_back({"empty host name and present but empty lists", r,
                     Header("") + kNoTargets + kNoInterfaces + kCommandsHeading});
  }

  {
    // Targets and interfaces in the report's order, no HTTPS section without checks.
    Report r = BaseReport();
    // The repeated host is deliberate input: the report prints targets as they come, without
    // sorting them or dropping duplicates.
    r.Targets = std::vector<TargetDefinition>{
        {"app.vekcrm.example"}, {"api.vekcrm.example"}, {"app.vekcrm.example"}};
    NetworkInterface eth{"Ethernet 2",
                         12,
                         1500,
                         "up|broadcast|multicast|running",
                         {"192.168.1.20/24", "fe80::1c2d:3e4f:5a6b:7c8d/64"}};
    // A negative MTU is printed as it stands, and an interface without addresses takes up a single
    // line.
    NetworkInterface lo{"Loopback Pseudo-Interface 1", 1, -1, "up|loopback|multicast|running", {}};
    r.Network.Interfaces = std::vector<NetworkInterface>{eth, lo};
    cases.push_back({"targets and interfaces without checks", r,
                     kHeader +
                         "Цели проверки\n"
                         "-------------\n"
                         "- app.vekcrm.example\n"
                         "- api.vekcrm.example\n"
                         "- app.vekcrm.example\n"
                         "\n"
                         "Сетевые интерфейсы\n"
                         "------------------\n"
                         "- Ethernet 2 index=12 mtu=1500 flags=up|broadcast|multicast|running\n"
                         "  address=192.168.1.20/24\n"
                         "  address=fe80::1c2d:3e4f:5a6b:7c8d/64\n"
                         "- Loopback Pseudo-Interface 1 index=1 mtu=-1 "
                         "flags=up|loopback|multicast|running\n"
                         "\n" +
                         kCommandsHeading});
  }

  {
    Report r = BaseReport();
    r.Targets = std::vector<TargetDefinition>{{"app.vekcrm.example"}};
    // The three checks below start as copies of this one, so whatever they do not set again is
    // inherited, such as the URL of the sub-second check.
    EndpointCheck ok;
    ok.ID = "app-https";
    ok.Title = "Веб-приложение";
    ok.Target = "app.vekcrm.example";
    ok.URL = "https://app.vekcrm.example/";
    ok.Status = diagnostics::kEndpointOK;
    ok.StatusCode = 200;
    ok.Duration = 1500 * kMillisecond;
    EndpointCheck timeout = ok;
    timeout.Title = "API";
    timeout.URL = "https://api.vekcrm.example/health";
    timeout.Status = diagnostics::kEndpointTimeout;
    // Zero hides the status_code line. Without this the copy would still show 200.
    timeout.StatusCode = 0;
    timeout.Error = "context deadline exceeded (Client.Timeout exceeded)";
    timeout.Duration = 20 * kSecond;
    EndpointCheck error = ok;
    error.Title = "Proxy";
    // The percent signs here and in the error text must come out unchanged, including "%25" and
    // "%s", because both strings are passed as values.
    error.URL = "https://app.vekcrm.example/?q=100%25&x=%s";
    error.Status = diagnostics::kEndpointError;
    error.StatusCode = 502;
    error.Error = "unexpected status 502 (100% %d %s)";
    // A negative duration keeps its sign: -1500 ms prints as "-1.5s".
    error.Duration = -1500 * kMillisecond;
    EndpointCheck subsecond = ok;
    subsecond.Title = "Sub-second";
    subsecond.Status = diagnostics::kEndpointError;
    // A negative code is hidden just like zero, so the check prints no status line although its
    // duration and URL are there.
    subsecond.StatusCode = -1;
    // The count is in nanoseconds: 12,345,678 ns is 12.345678 ms, printed with all its digits.
    subsecond.Duration = platform::Duration(12'345'678);
    r.EndpointChecks = {ok, timeout, error, subsecond};
    cases.push_back({"endpoint checks", r,
                     kHeader +
                         "Цели проверки\n"
                         "-------------\n"
                         "- app.vekcrm.example\n"
                         "\n"
                         "HTTPS-проверки\n"
                         "--------------\n"
                         "[ok] Веб-приложение\n"
                         "url: https://app.vekcrm.example/\n"
                         "status_code: 200\n"
                         "duration: 1.5s\n"
                         "[timeout] API\n"
                         "url: https://api.vekcrm.example/health\n"
                         "duration: 20s\n"
                         "error: context deadline exceeded (Client.Timeout exceeded)\n"
                         "[error] Proxy\n"
                         "url: https://app.vekcrm.example/?q=100%25&x=%s\n"
                         "status_code: 502\n"
                         "duration: -1.5s\n"
                         "error: unexpected status 502 (100% %d %s)\n"
                         "[error] Sub-second\n"
                         "url: https://app.vekcrm.example/\n"
                         "duration: 12.345678ms\n"
                         "\n" +
                         kNoInterfaces + kCommandsHeading});
  }

  {
    CommandResult c = Command("Маршрут до api.vekcrm.example", "tracert",
                              {"-d", "-w", "1000", "api.vekcrm.example"});
    c.Target = "api.vekcrm.example";
    c.Status = diagnostics::kCommandOK;
    // The final two CR LF pairs are cut and writeLine adds one LF, so the text ends in "line
    // two\n". The CR LF between the two lines is kept.
    c.Stdout = "line one\r\nline two\r\n\r\n";
    c.Duration = 90 * kSecond;
    cases.push_back({"CR LF output keeps its inner line breaks", WithCommands({c}),
                     kHeader + kNoTargets + kNoInterfaces + kCommandsHeading +
                         "[ok] Маршрут до api.vekcrm.example\n"
                         "command: tracert -d -w 1000 api.vekcrm.example\n"
                         "target: api.vekcrm.example\n"
                         "duration: 1m30s\n"
                         "\n"
                         "stdout:\n"
                         "line one\r\nline two\n"
                         "\n"});
  }

  {
    CommandResult c = Command("Сетевые настройки", "ipconfig", {});
    // The last character is a tab, so there is no trailing run of line breaks to cut, and the
    // empty line before the spaces stays too.
    c.Stdout = "Windows IP Configuration\n\n  \t";
    // Mixed CR and LF at the end are removed as one run, which leaves just "warning".
    c.Stderr = "warning\n\r\n\n";
    c.Duration = platform::Duration(999);
    cases.push_back({"no arguments, trailing spaces kept, stderr", WithCommands({c}),
                     kHeader + kNoTargets + kNoInterfaces + kCommandsHeading +
                         "[ok] Сетевые настройки\n"
                         "command: ipconfig \n"
                         "duration: 999ns\n"
                         "\n"
                         "stdout:\n"
                         "Windows IP Configuration\n\n  \t\n"
                         "\n"
                         "stderr:\n"
                         "warning\n"
                         "\n"});
  }

  {
    CommandResult c = Command("DNS", "nslookup", {"app.vekcrm.example"});
    // The marker brings its own line breaks: those in front of its text stay as an empty line,
    // while the one at the end is trimmed like any other.
    c.Stdout = "Server: 10.0.0.1" + std::string(diagnostics::kTruncationMarker);
    // 1500 ns is 1.5 µs; the unit is written with the micro sign, which takes two bytes in UTF-8.
    c.Duration = platform::Duration(1500);
    cases.push_back({"truncation marker loses its last line break", WithCommands({c}),
                     kHeader + kNoTargets + kNoInterfaces + kCommandsHeading +
                         "[ok] DNS\n"
                         "command: nslookup app.vekcrm.example\n"
                         "duration: 1.5µs\n"
                         "\n"
                         "stdout:\n"
                         "Server: 10.0.0.1\n\n[output truncated]\n"
                         "\n"});
  }

  {
    // Output of line breaks only still opens its part, with one empty line for the output.
    CommandResult c = Command("Blank", "echo", {""});
    // Not empty, so the heading is written, but trimming leaves nothing. The two empty lines that
    // follow are the output itself and the separator before "stderr:".
    c.Stdout = "\r\n\n\r";
    c.Stderr = "\n";
    c.Duration = platform::Duration(0);
    cases.push_back({"output of only CR and LF", WithCommands({c}),
                     kHeader + kNoTargets + kNoInterfaces + kCommandsHeading +
                         "[ok] Blank\n"
                         "command: echo \n"
                         "duration: 0s\n"
                         "\n"
                         "stdout:\n"
                         "\n"
                         "\n"
                         "stderr:\n"
                         "\n"
                         "\n"});
  }

  {
    // Three commands in a row show that exactly one empty line separates them, whether or not the
    // one before had any output.
    CommandResult first = Command("Ping 100%", "ping", {"-n", "4", "%s"});
    first.Status = diagnostics::kCommandTimeout;
    first.Error = "timed out after 5s (100% %d)";
    first.Duration = -250 * kMillisecond;
    first.ExitCode = -1;
    CommandResult second = Command("Route", "route", {"print"});
    second.Status = diagnostics::kCommandNotFound;
    second.Error = "exec: \"route\": executable file not found in %PATH%";
    // 3725'250 ms is 3725.25 s, that is 3600 + 2 * 60 + 5.25, hence "1h2m5.25s".
    second.Duration = 3725'250 * kMillisecond;
    CommandResult third = Command("Hosts", "type", {"hosts"});
    third.Status = diagnostics::kCommandError;
    // As a value, "%%" stays doubled; it becomes a single sign only inside a format. With stdout
    // empty, the stderr part follows the duration directly.
    third.Stderr = "50% done %d %s %%\n";
    // A full hour still shows its zero minutes and seconds, as "1h0m0s".
    third.Duration = 3600 * kSecond;
    cases.push_back({"consecutive commands and percent signs", WithCommands({first, second, third}),
                     kHeader + kNoTargets + kNoInterfaces + kCommandsHeading +
                         "[timeout] Ping 100%\n"
                         "command: ping -n 4 %s\n"
                         "duration: -250ms\n"
                         "error: timed out after 5s (100% %d)\n"
                         "\n"
                         "[not_found] Route\n"
                         "command: route print\n"
                         "duration: 1h2m5.25s\n"
                         "error: exec: \"route\": executable file not found in %PATH%\n"
                         "\n"
                         "[error] Hosts\n"
                         "command: type hosts\n"
                         "duration: 1h0m0s\n"
                         "\n"
                         "stderr:\n"
                         "50% done %d %s %%\n"
                         "\n"});
  }

  {
    Report r = BaseReport();
    r.DiagnosticID = "%s%d";
    r.Host.Hostname = "ПК-БУХ-%d";
    r.User.Username = "%";
    // Filled by position: the three strings are GOOS, GOARCH and GoVersion, in that order, as the
    // expected platform line shows.
    r.Runtime = {"%s", "%d", "%%", 0, 0};
    r.Targets = std::vector<TargetDefinition>{{"%s.example"}};
    r.Network.Interfaces = std::vector<NetworkInterface>{{"eth%d", -3, 0, "0", {"%s", "100%"}}};
    cases.push_back({"percent signs in header values", r,
                     "VEK Diagnostics\n"
                     "===================\n"
                     "Код диагностики: %s%d\n"
                     "Время UTC: 2025-11-03T07:05:09Z\n"
                     "Платформа: %s/%d, %%\n"
                     "Компьютер: ПК-БУХ-%d\n"
                     "Пользователь: %\n"
                     "\n"
                     "Цели проверки\n"
                     "-------------\n"
                     "- %s.example\n"
                     "\n"
                     "Сетевые интерфейсы\n"
                     "------------------\n"
                     "- eth%d index=-3 mtu=0 flags=0\n"
                     "  address=%s\n"
                     "  address=100%\n"
                     "\n" +
                         kCommandsHeading});
  }
  return cases;
}

TEST(FormatTextReportTest, Table) {
  for (const Case& c : Cases()) {
    // EXPECT lets the remaining cases run after a failure, and the name tells which one differed.
    EXPECT_EQ(formatTextReport(c.report), c.want) << c.name;
  }
}

TEST(FormatTextReportTest, LeavesTheReportAsItWas) {
  CommandResult c = Command("x", "y", {"z"});
  // Ends in CR LF because the formatter trims exactly that for display; the trimming must work on
  // a view and not on the report's own string.
  c.Stdout = "out\r\n";
  const Report before = WithCommands({c});
  Report copy = before;
  (void)formatTextReport(copy);
  EXPECT_EQ(copy.Commands->at(0).Stdout, "out\r\n");
  // Comparing the JSON of both reports covers the other serialized fields without listing them.
  EXPECT_EQ(diagnostics::MarshalReport(copy, false), diagnostics::MarshalReport(before, false));
}

TEST(WriteLineTest, Table) {
  struct LineCase {
    std::string got;
    std::string want;
  };
  auto line = [](auto... args) {
    // The buffer starts with text, so each row also shows that writeLine appends and does not
    // overwrite.
    std::string buf = "before|";
    writeLine(buf, args...);
    return buf;
  };
  // INT64_MIN is the longest integer the number buffer must hold. In the last row the lone "%"
  // uses no value, so "v" is listed as left over after the NOVERB mark.
  const std::vector<LineCase> cases = {
      {line(""), "before|\n"},
      // Without values the format is not a format: nothing is replaced.
      {line("100% %s %d %%"), "before|100% %s %d %%\n"},
      {line("%s", std::string("%d %s 100%")), "before|%d %s 100%\n"},
      {line("%d|%d|%d", int64_t{0}, int64_t{-42}, INT64_MIN),
       "before|0|-42|-9223372036854775808\n"},
      {line("%s=%d", "mtu", -1), "before|mtu=-1\n"},
      {line("%s", 7), "before|7\n"},
      {line("%d%%", 50), "before|50%\n"},
      {line("a %s b", std::string_view("x\r\ny")), "before|a x\r\ny b\n"},
      // Mistakes show in the output instead of vanishing.
      {line("%s %s", "one"), "before|one %!s(MISSING)\n"},
      {line("%d", "text"), "before|%!d(string=text)\n"},
      {line("%x", 5), "before|%!x(int=5)\n"},
      {line("%s", "a", 2, "c"), "before|a%!(EXTRA int=2, string=c)\n"},
      {line("end %", "v"), "before|end %!(NOVERB)%!(EXTRA string=v)\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index, counted from 0, identifies a failing one.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace vek::reports
