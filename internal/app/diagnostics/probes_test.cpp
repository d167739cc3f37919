#include "internal/app/diagnostics/probes.h"

#include <gtest/gtest.h>

#include <thread>

#include "testutil/testutil.h"

namespace vek::diagnostics {
namespace {

using platform::kMillisecond;
using platform::kSecond;

TEST(Probes, TableForTwoTargets) {
  const auto probes = platformCommandProbes({"a.example", "b.example"});
  struct Want {
    const char* id;
    const char* title;
    const char* command;
    std::vector<std::string> args;
    int64_t timeout_s;
  } want[] = {
      {"windows-ipconfig", "Windows: ipconfig /all", "ipconfig.exe", {"/all"}, 10},
      {"windows-route-print", "Windows: route print", "route.exe", {"print"}, 10},
      {"windows-nslookup-a.example", "DNS: nslookup a.example", "nslookup.exe", {"a.example"}, 10},
      {"windows-ping-a.example", "ICMP: ping a.example", "ping.exe",
       {"-n", "4", "-w", "1500", "a.example"}, 12},
      {"windows-tracert-a.example", "Маршрут: tracert a.example", "tracert.exe",
       {"-d", "-h", "30", "-w", "1500", "a.example"}, 30},
      {"windows-nslookup-b.example", "DNS: nslookup b.example", "nslookup.exe", {"b.example"}, 10},
      {"windows-ping-b.example", "ICMP: ping b.example", "ping.exe",
       {"-n", "4", "-w", "1500", "b.example"}, 12},
      {"windows-tracert-b.example", "Маршрут: tracert b.example", "tracert.exe",
       {"-d", "-h", "30", "-w", "1500", "b.example"}, 30},
  };
  ASSERT_EQ(probes.size(), std::size(want));
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].ID, want[i].id);
    EXPECT_EQ(probes[i].Title, want[i].title);
    EXPECT_EQ(probes[i].Command, want[i].command);
    EXPECT_EQ(probes[i].Args, want[i].args);
    EXPECT_EQ(probes[i].Timeout, want[i].timeout_s * kSecond);
    EXPECT_EQ(probes[i].Target, i < 2 ? "" : (i < 5 ? "a.example" : "b.example"));
  }
  EXPECT_EQ(probes[0].Detail, "Сетевые адаптеры, DNS-серверы и шлюзы");
  EXPECT_EQ(probes[3].Detail,
            "Проверка ICMP-доступности; корпоративный firewall может блокировать ICMP");
  EXPECT_EQ(probes[4].Detail, "Трассировка маршрута без обратного DNS, лимит 30 секунд");
  EXPECT_EQ(platformCommandProbes({}).size(), 2u);
}

TEST(Probes, TruncateKeepsTheLimitWholeAndMarksLongerOutput) {
  const std::string exact(kCommandOutputLimit, 'x');
  EXPECT_EQ(truncateBytes(exact), exact);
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
    return {"test-probe", "Test: probe", "detail", "", testutil::ExeName("vek-fake-tool"),
            std::move(args), timeout};
  }

  testutil::ScopedEnv path_;
};

TEST_F(ProbeRun, OutcomesAndTheirRecords) {
  const platform::Context ctx;
  CommandResult ok = runCommandProbe(ctx, Probe({"--stdout", "hello\r\n", "--stderr", "warn"},
                                                5 * kSecond));
  EXPECT_EQ(ok.Status, kCommandOK);
  EXPECT_EQ(ok.Stdout, "hello\r\n");
  EXPECT_EQ(ok.Stderr, "warn");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Duration, platform::Sub(ok.FinishedAt, ok.StartedAt));
  EXPECT_EQ(ok.Args, (std::vector<std::string>{"--stdout", "hello\r\n", "--stderr", "warn"}));

  for (int code : {1, 255}) {
    CommandResult failed =
        runCommandProbe(ctx, Probe({"--stdout", "out", "--exit", std::to_string(code)}, kSecond * 5));
    EXPECT_EQ(failed.Status, kCommandError);
    EXPECT_EQ(failed.ExitCode, code);
    EXPECT_EQ(failed.Error, "команда завершилась с кодом " + std::to_string(code));
    EXPECT_EQ(failed.Stdout, "out");
  }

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
  CommandResult exact =
      runCommandProbe(ctx, Probe({"--stdout-bytes", "131072"}, 10 * kSecond));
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
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  CommandResult r = runCommandProbe(ctx, Probe({"--sleep-ms", "20000"}, 30 * kSecond));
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
  EXPECT_EQ(warning->Message(), "команда завершилась с кодом 1");
  EXPECT_EQ(report.Commands->front().Error, "команда завершилась с кодом 1");

  auto none = commandStep(Probe({}, 5 * kSecond)).Run(platform::Context(), report);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(report.Commands->size(), 2u);
}

}  // namespace
}  // namespace vek::diagnostics
