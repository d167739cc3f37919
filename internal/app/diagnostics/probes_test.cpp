/*
 * Checks the probe list, the text handling and the running of a probe against exact expected
 * values. The first tests look only at data: the list from platformCommandProbes and what
 * truncateBytes, decodeCommandOutput and commandWarningText return. The ProbeRun tests start a
 * real child process, a tool whose arguments set its output, exit code and sleep, so their limits
 * are in real time. The last of them goes through commandStep, the path by which a result reaches
 * a Report.
 */
#include "internal/app/diagnostics/probes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace vek::diagnostics {
namespace {

using platform::kMillisecond;
using platform::kSecond;

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The value after `flag` in `args` as a positive number; 0 when it is missing or not one.
int64_t NumberAfter(const std::vector<std::string>& args, std::string_view flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return 0;
  int64_t n = 0;
  // One character that is not a digit makes the whole value 0, so a sign or a unit counts as
  // missing: "4" gives 4, while "-4" and "4s" give 0.
  for (const char c : *(it + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

TEST(Probes, MachineWideFirstThenThreePerTargetInOrder) {
  const std::vector<std::string> targets = {"b.example", "a.example"};
  const auto probes = platformCommandProbes(targets);
  // An ASSERT, because the loops below index into the list: two targets make 2 + 3 * 2 = 8 probes.
  ASSERT_EQ(probes.size(), 2 + 3 * targets.size());
  EXPECT_EQ(probes[0].ID, "windows-ipconfig");
  EXPECT_EQ(probes[1].ID, "windows-route-print");
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(probes[i].Target, "") << probes[i].ID;
  const std::string tools[] = {"nslookup", "ping", "tracert"};
  for (size_t t = 0; t < targets.size(); ++t) {
    for (size_t k = 0; k < std::size(tools); ++k) {
      // Two machine-wide probes come first, then blocks of three: for a.example (t = 1) and
      // tracert (k = 2) the index is 2 + 3 + 2 = 7, the last of the eight.
      const CommandProbe& p = probes[2 + 3 * t + k];
      SCOPED_TRACE(p.ID);
      EXPECT_EQ(p.ID, "windows-" + tools[k] + "-" + targets[t]);
      EXPECT_EQ(p.Target, targets[t]);
      EXPECT_EQ(p.Command, tools[k] + ".exe");
      // The target is the last argument, whole, and nowhere else.
      ASSERT_FALSE(p.Args.empty());
      EXPECT_EQ(p.Args.back(), targets[t]);
      EXPECT_EQ(std::count(p.Args.begin(), p.Args.end(), targets[t]), 1);
    }
  }
  EXPECT_EQ(platformCommandProbes({}).size(), 2u);
}

TEST(Probes, EachProbeHasItsOwnIDAndABareProgramName) {
  std::set<std::string> ids;
  for (const CommandProbe& p : platformCommandProbes({"a.example", "b.example"})) {
    EXPECT_TRUE(ids.insert(p.ID).second) << p.ID;
    // A name looked up on PATH, never a path of its own.
    EXPECT_TRUE(p.Command.ends_with(".exe")) << p.Command;
    EXPECT_EQ(p.Command.find_first_of("/\\:"), std::string::npos) << p.Command;
  }
}

// Every probe has a limit of its own, none longer than the half minute tracert is given, and
// the tool's own waits fit inside it, so that a tool that gets no answers still ends by itself
// and prints its summary.
TEST(Probes, LimitsLeaveTheToolsTheirOwnWaits) {
  for (const CommandProbe& p : platformCommandProbes({"a.example"})) {
    SCOPED_TRACE(p.ID);
    EXPECT_GT(p.Timeout, platform::Duration(0));
    EXPECT_LE(p.Timeout, 30 * kSecond);
    if (p.ID.starts_with("windows-ping-")) {
      const int64_t count = NumberAfter(p.Args, "-n");
      const int64_t wait_ms = NumberAfter(p.Args, "-w");
      ASSERT_GT(count, 0);
      ASSERT_GT(wait_ms, 0);
      // In the worst case each request waits its full time. With -n 4 and -w 1000, for instance,
      // that is 4 s, and a Timeout no longer than this could stop ping before its summary.
      EXPECT_LT(count * wait_ms * kMillisecond, p.Timeout);
    }
    if (p.ID.starts_with("windows-tracert-")) {
      // No reverse look-ups, a bounded number of hops and wait, and the limit its detail names.
      EXPECT_EQ(p.Args.front(), "-d");
      EXPECT_GT(NumberAfter(p.Args, "-h"), 0);
      EXPECT_GT(NumberAfter(p.Args, "-w"), 0);
      EXPECT_EQ(p.Timeout, 30 * kSecond);
    }
  }
}

// The titles and details support reads. Where the title shows a command line, it is the one
// that runs.
TEST(Probes, TitlesAndDetails) {
  const auto probes = platformCommandProbes({"a.example"});
  const struct {
    const char* title;
    const char* detail;
  } want[] = {
      {"Windows: ipconfig /all", "Сетевые адаптеры, DNS-серверы и шлюзы"},
      {"Windows: route print", "Таблица маршрутизации рабочей станции"},
      {"DNS: nslookup a.example", "Проверка DNS-разрешения средствами Windows"},
      {"ICMP: ping a.example",
       "Проверка ICMP-доступности; корпоративный firewall может блокировать ICMP"},
      {"Маршрут: tracert a.example", "Трассировка маршрута без обратного DNS, лимит 30 секунд"},
  };
  ASSERT_EQ(probes.size(), std::size(want));
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(probes[i].ID);
    EXPECT_EQ(probes[i].Title, want[i].title);
    EXPECT_EQ(probes[i].Detail, want[i].detail);
  }
  // Just the first three titles show the full command line; those of ping and tracert leave out
  // the options. Dropping the four characters of ".exe" turns ipconfig.exe with /all into
  // "ipconfig /all", the end of "Windows: ipconfig /all".
  for (size_t i = 0; i < 3; ++i) {
    const CommandProbe& p = probes[i];
    const std::string program = p.Command.substr(0, p.Command.size() - 4);
    EXPECT_TRUE(p.Title.ends_with(": " + program + " " + Join(p.Args))) << p.Title;
  }
}

TEST(Probes, TruncateKeepsTheLimitWholeAndMarksLongerOutput) {
  const std::string exact(kCommandOutputLimit, 'x');
  EXPECT_EQ(truncateBytes(exact), exact);
  // One byte over the limit is enough to cut. The marker comes on top of the limit: 131072 + 21 =
  // 131093 bytes.
  const std::string longer = exact + "y";
  const std::string cut = truncateBytes(longer);
  EXPECT_EQ(cut.size(), 131093u);
  EXPECT_EQ(cut, exact + "\n\n[output truncated]\n");
}

TEST(Probes, DecodeKeepsUTF8AndReadsTheRestAsCP866) {
  EXPECT_EQ(decodeCommandOutput(""), "");
  EXPECT_EQ(decodeCommandOutput("Pinging 127.0.0.1\r\n"), "Pinging 127.0.0.1\r\n");
  EXPECT_EQ(decodeCommandOutput("Обмен пакетами\r\n"), "Обмен пакетами\r\n");
  // "Обмен" in code page 866.
  EXPECT_EQ(decodeCommandOutput("\x8E\xA1\xAC\xA5\xAD\r\n"), "Обмен\r\n");
  // A cut inside a UTF-8 character makes the whole stream code page 866.
  const std::string cut = truncateBytes(std::string(kCommandOutputLimit - 1, 'a') + "Я");
  // The letter takes two bytes, 0xD0 0xAF, and with 131071 others in front only the first fits.
  // The rest is ASCII and reads the same in both encodings, so the odd character still starts at
  // kCommandOutputLimit - 1.
  const std::string decoded = decodeCommandOutput(cut);
  // The lone lead byte 0xD0 of "Я" reads as U+2568 in code page 866.
  EXPECT_EQ(decoded.substr(kCommandOutputLimit - 1), "\xE2\x95\xA8\n\n[output truncated]\n");
}

TEST(Probes, WarningTextAddsHintsByID) {
  auto result = [](const char* id, CommandStatus status, const char* error) {
    CommandResult r;
    r.ID = id;
    r.Status = status;
    r.Error = error;
    return r;
  };
  // An ok result gives empty text in spite of its ping ID. With an empty Error the status value
  // stands in, and no hint follows it. The hint goes by a part of the ID: the nslookup probe for
  // ping.example gets the ICMP one too, while ipconfig gets none.
  struct Case {
    CommandResult r;
    std::string want;
  } cases[] = {
      {result("windows-ping-a", kCommandOK, ""), ""},
      {result("windows-ping-a", kCommandError, ""), "error"},
      {result("windows-ping-a", kCommandError, "команда завершилась с кодом 1"),
       "команда завершилась с кодом 1; ICMP может быть заблокирован firewall/VPN"},
      {result("windows-tracert-a", kCommandTimeout, "e"),
       "e; трассировка часто блокируется firewall/VPN"},
      {result("x-traceroute", kCommandError, "e"), "e; трассировка часто блокируется firewall/VPN"},
      {result("windows-nslookup-ping.example", kCommandError, "e"),
       "e; ICMP может быть заблокирован firewall/VPN"},
      {result("windows-ipconfig", kCommandNotFound, "команда не найдена: ipconfig.exe"),
       "команда не найдена: ipconfig.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandWarningText(c.r), c.want) << c.r.ID;
}

// The runs below start the test tool that is built beside the tests, found on PATH.
class ProbeRun : public ::testing::Test {
 protected:
  ProbeRun() : path_("PATH", testutil::BinDir().string()) {}

  static CommandProbe Probe(std::vector<std::string> args, platform::Duration timeout) {
    CommandProbe p;
    p.ID = "test-probe";
    p.Title = "Test: probe";
    p.Detail = "detail";
    p.Command = testutil::ExeName("vek-fake-tool");
    p.Args = std::move(args);
    p.Timeout = timeout;
    return p;
  }

  // A member of the fixture, so the changed PATH holds for the whole test body.
  testutil::ScopedEnv path_;
};

TEST_F(ProbeRun, OutcomesAndTheirRecords) {
  const platform::Context ctx;
  CommandResult ok =
      runCommandProbe(ctx, Probe({"--stdout", "hello\r\n", "--stderr", "warn"}, 5 * kSecond));
  EXPECT_EQ(ok.Status, kCommandOK);
  EXPECT_EQ(ok.Stdout, "hello\r\n");
  EXPECT_EQ(ok.Stderr, "warn");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Duration, platform::Sub(ok.FinishedAt, ok.StartedAt));
  EXPECT_EQ(ok.Args, (std::vector<std::string>{"--stdout", "hello\r\n", "--stderr", "warn"}));

  for (int code : {1, 255}) {
    CommandResult failed = runCommandProbe(
        ctx, Probe({"--stdout", "out", "--exit", std::to_string(code)}, kSecond * 5));
    EXPECT_EQ(failed.Status, kCommandError);
    EXPECT_EQ(failed.ExitCode, code);
    EXPECT_EQ(failed.Error, "команда завершилась с кодом " + std::to_string(code));
    EXPECT_EQ(failed.Stdout, "out");
  }

  // With PATH set to the test tool's directory, this program is expected not to be found. No
  // process runs, so ExitCode and Stdout stay at their defaults.
  CommandProbe missing = Probe({}, 5 * kSecond);
  missing.Command = "tracert.exe";
  CommandResult not_found = runCommandProbe(ctx, missing);
  EXPECT_EQ(not_found.Status, kCommandNotFound);
  EXPECT_EQ(not_found.Error, "команда не найдена: tracert.exe");
  EXPECT_EQ(not_found.ExitCode, 0);
  EXPECT_EQ(not_found.Stdout, "");
}

TEST_F(ProbeRun, OutputLimit) {
  const platform::Context ctx;
  // The limit again, now with the output of a child process: 131072 bytes stay whole and one more
  // brings the marker. The check of the first three bytes shows that the beginning is what is
  // kept.
  CommandResult exact = runCommandProbe(ctx, Probe({"--stdout-bytes", "131072"}, 10 * kSecond));
  EXPECT_EQ(exact.Stdout.size(), 131072u);
  CommandResult over = runCommandProbe(ctx, Probe({"--stdout-bytes", "131073"}, 10 * kSecond));
  ASSERT_EQ(over.Stdout.size(), 131093u);
  EXPECT_EQ(over.Stdout.substr(131072), "\n\n[output truncated]\n");
  EXPECT_EQ(over.Stdout.substr(0, 3), "abc");
}

TEST_F(ProbeRun, TimeoutKeepsThePartialOutput) {
  const platform::Context ctx;
  // The limit leaves a slow start (wine takes a while to start a program) time to print.
  CommandResult r = runCommandProbe(
      ctx, Probe({"--stdout", "partial line\r\n", "--sleep-ms", "20000"}, 2500 * kMillisecond));
  EXPECT_EQ(r.Status, kCommandTimeout);
  EXPECT_EQ(r.Error, "команда превысила лимит времени 2.5s; частичный вывод сохранен");
  EXPECT_EQ(r.Stdout, "partial line\r\n");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_LT(r.Duration, 10 * kSecond);
}

TEST_F(ProbeRun, CancellationIsAnErrorNotATimeout) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context());
  // The thread has its own copy of cancel and calls it after 300 ms, when the tool should be in
  // its 20 s sleep. The probe's limit of 30 s lies beyond that sleep, so an end within 10 s comes
  // neither from the tool nor from the limit.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  CommandResult r = runCommandProbe(ctx, Probe({"--sleep-ms", "20000"}, 30 * kSecond));
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the checks.
  canceller.join();
  EXPECT_EQ(r.Status, kCommandError);
  EXPECT_NE(r.Error.find("команда"), std::string::npos) << r.Error;
  EXPECT_LT(r.Duration, 10 * kSecond);
}

TEST_F(ProbeRun, StepAppendsTheResultAndWarns) {
  Report report;
  collectStep step = commandStep(Probe({"--exit", "1"}, 5 * kSecond));
  step.Step.ID = "windows-ping-x";  // the step's own identity is the probe's
  auto warning = step.Run(platform::Context(), report);
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(platform::Is(*warning, kStepWarning));
  ASSERT_TRUE(report.Commands.has_value());
  ASSERT_EQ(report.Commands->size(), 1u);
  EXPECT_EQ(report.Commands->front().ID, "test-probe");
  // No ICMP hint here although Step.ID now starts with "windows-ping-": the text is made from the
  // ID in the result, which came from the probe.
  EXPECT_EQ(warning->Message(), "команда завершилась с кодом 1");
  EXPECT_EQ(report.Commands->front().Error, "команда завершилась с кодом 1");

  // Exit code 0 gives no warning, yet the result is still appended to the same list, behind the
  // first one.
  auto none = commandStep(Probe({}, 5 * kSecond)).Run(platform::Context(), report);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(report.Commands->size(), 2u);
}

}  // namespace
}  // namespace vek::diagnostics
