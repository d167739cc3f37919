/*
 * Runs the collection against fixed inventory sources and checks the report and the progress
 * events together. FakeSources gives answers that succeed, and single tests replace one source
 * with a failing one. Recorder keeps the events in the order they arrive, so their positions show
 * which steps ran and where a run stopped. Cancelling in the middle of a run is done from inside
 * the progress callback, which makes its moment exact without a second thread. The last test uses
 * the real system and checks mainly the shape of the result.
 */
#include "internal/app/diagnostics/collect.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/app/diagnostics/collect_internal.h"

namespace vek::diagnostics {
namespace {

namespace sysinfo = platform::sysinfo;

InventorySources FakeSources() {
  InventorySources s;
  s.hostname = [] { return std::expected<std::string, Error>("WS-01"); };
  s.account = [] {
    return std::expected<sysinfo::Account, Error>(sysinfo::Account{"CORP\\ivan", "1000", "100"});
  };
  s.interfaces = [] {
    sysinfo::Interface lo;
    lo.name = "lo";
    lo.index = 1;
    lo.mtu = 65536;
    lo.flags = sysinfo::kFlagUp | sysinfo::kFlagLoopback | sysinfo::kFlagRunning;
    sysinfo::Address v4;
    v4.bytes = {127, 0, 0, 1};
    v4.prefix_len = 8;
    lo.addresses = {v4};
    // The copy keeps lo's address, yet the first test expects no addresses for it, which shows
    // that addresses_failed wins over a filled list.
    sysinfo::Interface broken = lo;
    broken.name = "broken";
    broken.index = 2;
    broken.flags = 0;
    broken.addresses_failed = true;
    return std::expected<std::vector<sysinfo::Interface>, Error>(
        std::vector<sysinfo::Interface>{lo, broken});
  };
  s.random = [](std::span<uint8_t> out) -> MaybeError {
    // Four bytes, so a caller may ask for at most four; they become the suffix 09AF3C7E.
    const uint8_t bytes[] = {0x09, 0xAF, 0x3C, 0x7E};
    std::copy(bytes, bytes + out.size(), out.begin());
    return std::nullopt;
  };
  return s;
}

struct Recorder {
  std::vector<ProgressEvent> events;
  ProgressFunc Func() {
    // The callback holds a pointer to this recorder, which must stay in place until the run has
    // ended.
    return [this](const ProgressEvent& e) { events.push_back(e); };
  }
};

// No targets and no optional checks, which leaves just the five inventory steps.
const CollectOptions kQuick{{}, false, false};

TEST(Collect, InventoryStepsFillTheReportInOrder) {
  Recorder rec;
  auto [report, err] = collectWithProgress(platform::Context::Background(),
                                           {{"a", "b"}, false, false}, rec.Func(), FakeSources());
  ASSERT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(report.SchemaVersion, "diagnostics.report.v1");
  EXPECT_TRUE(std::regex_match(report.DiagnosticID, std::regex("VEK-[0-9]{8}-09AF3C7E")))
      << report.DiagnosticID;
  EXPECT_FALSE(report.GeneratedAt.IsZero());
  EXPECT_EQ(report.Host.Hostname, "WS-01");
  EXPECT_EQ(report.User.Username, "CORP\\ivan");
  EXPECT_EQ(report.User.UID, "1000");
  EXPECT_EQ(report.User.GID, "100");
  ASSERT_TRUE(report.Network.Interfaces.has_value());
  ASSERT_EQ(report.Network.Interfaces->size(), 2u);
  EXPECT_EQ((*report.Network.Interfaces)[0].Flags, "up|loopback|running");
  EXPECT_EQ((*report.Network.Interfaces)[0].Addresses, std::vector<std::string>{"127.0.0.1/8"});
  EXPECT_EQ((*report.Network.Interfaces)[1].Flags, "0");
  EXPECT_TRUE((*report.Network.Interfaces)[1].Addresses.empty());
  ASSERT_TRUE(report.Targets.has_value());
  ASSERT_EQ(report.Targets->size(), 2u);
  EXPECT_EQ((*report.Targets)[1].Host, "b");
  // A command list that was never gathered stays unset, which differs from an empty one.
  EXPECT_FALSE(report.Commands.has_value());
  EXPECT_TRUE(report.EndpointChecks.empty());
  EXPECT_FALSE(report.Runtime.GOOS.empty());
  EXPECT_GT(report.Runtime.NumCPU, 0);
  EXPECT_GT(report.Runtime.PID, 0);

  // Two events per step, with matching Index and Total.
  const std::vector<std::string> ids = {"runtime", "host", "user", "network", "targets"};
  ASSERT_EQ(rec.events.size(), 10u);
  for (size_t i = 0; i < rec.events.size(); ++i) {
    const ProgressEvent& e = rec.events[i];
    // Halving the event's position gives the step's: events 2 and 3 belong to host, whose Index is
    // 2.
    EXPECT_EQ(e.Step.ID, ids[i / 2]);
    EXPECT_EQ(e.Index, static_cast<int>(i / 2 + 1));
    EXPECT_EQ(e.Total, 5);
    EXPECT_TRUE(e.Error.empty());
    if (i % 2 == 0) {
      EXPECT_EQ(e.Status, kProgressStarted);
      EXPECT_EQ(e.Duration.count(), 0);
    } else {
      EXPECT_EQ(e.Status, kProgressDone);
      // Zero is allowed, since a quick step can end within one tick of the clock.
      EXPECT_GE(e.Duration.count(), 0);
    }
  }
  std::vector<ProgressStep> planned = PlannedSteps({{"a", "b"}, false, false});
  ASSERT_EQ(planned.size(), 5u);
  EXPECT_EQ(planned[1], (ProgressStep{"host", "Определение компьютера",
                                      "Имя устройства, на котором запущена диагностика"}));
  EXPECT_EQ(rec.events[3].Step, planned[1]);
}

TEST(Collect, CancelledBeforeTheCallSendsNothing) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  Recorder rec;
  auto [report, err] = collectWithProgress(ctx, kQuick, rec.Func(), FakeSources());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_TRUE(rec.events.empty());
  // The report is still blank because the check comes before the ID and schema are set.
  EXPECT_TRUE(report.DiagnosticID.empty());
  EXPECT_TRUE(report.SchemaVersion.empty());
}

TEST(Collect, CancelDuringAStepStopsBeforeTheNextWithoutAPrefix) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  Recorder rec;
  auto [report, err] = collectWithProgress(
      ctx, kQuick,
      [&](const ProgressEvent& e) {
        rec.events.push_back(e);
        // The cancel falls before user's body runs; that body ignores ctx, so user still finishes
        // and the next check stops the run before network.
        if (e.Step.ID == "user" && e.Status == kProgressStarted) cancel();
      },
      FakeSources());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context canceled");
  ASSERT_EQ(rec.events.size(), 6u);  // runtime, host, user: started and done each
  EXPECT_EQ(rec.events.back().Status, kProgressDone);
  EXPECT_EQ(report.User.Username, "CORP\\ivan");
  EXPECT_FALSE(report.Network.Interfaces.has_value());
  EXPECT_FALSE(report.DiagnosticID.empty());
}

TEST(Collect, CancelDuringTheLastStepStillCompletes) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto [report, err] = collectWithProgress(
      ctx, kQuick,
      [&](const ProgressEvent& e) {
        // No check follows the last step, so this cancel goes unnoticed and the result has no
        // error.
        if (e.Step.ID == "targets" && e.Status == kProgressStarted) cancel();
      },
      FakeSources());
  EXPECT_FALSE(err.has_value());
  EXPECT_TRUE(report.Targets.has_value());
}

TEST(Collect, FailingHostOrNetworkStopsTheCollection) {
  struct Case {
    const char* step;
    const char* want;
  } cases[] = {
      {"host", "host: collect host info: gethostname: boom"},
      {"network", "network: collect network info: getifaddrs: boom"},
  };
  for (const auto& c : cases) {
    InventorySources s = FakeSources();
    if (std::string(c.step) == "host") {
      s.hostname = [] {
        return std::expected<std::string, Error>(std::unexpect, "gethostname: boom");
      };
    } else {
      s.interfaces = [] {
        return std::expected<std::vector<sysinfo::Interface>, Error>(std::unexpect,
                                                                     "getifaddrs: boom");
      };
    }
    Recorder rec;
    auto [report, err] =
        collectWithProgress(platform::Context::Background(), kQuick, rec.Func(), s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.want);
    ASSERT_FALSE(rec.events.empty());
    const ProgressEvent& last = rec.events.back();
    EXPECT_EQ(last.Step.ID, c.step);
    EXPECT_EQ(last.Status, kProgressFailed);
    // The event's text lacks the step prefix: for host, 4 + 2 characters are cut, leaving "collect
    // host info: gethostname: boom".
    EXPECT_EQ(last.Error, std::string(c.want).substr(std::string(c.step).size() + 2));
    // Targets is the last step here, so it is unset whichever of the two fails.
    EXPECT_FALSE(report.Targets.has_value());
  }
}

TEST(Collect, FailedAccountLookupLeavesTheUserEmpty) {
  InventorySources s = FakeSources();
  // Unlike a failed host name, a failed account lookup is neither an error nor a warning; the step
  // ends done.
  s.account = [] { return std::expected<sysinfo::Account, Error>(std::unexpect, "no such user"); };
  Recorder rec;
  auto [report, err] = collectWithProgress(platform::Context::Background(), kQuick, rec.Func(), s);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(report.User.Username, "");
  // Two events per step put user, the third, at positions 4 and 5.
  EXPECT_EQ(rec.events[5].Step.ID, "user");
  EXPECT_EQ(rec.events[5].Status, kProgressDone);
  // With no account data the user part is written as an empty object, not left out.
  EXPECT_NE(MarshalReport(report, false).find(R"("user":{})"), std::string::npos);
}

TEST(Collect, DiagnosticIDFallsBackToTheTimeWithoutRandomness) {
  InventorySources s = FakeSources();
  s.random = [](std::span<uint8_t>) -> MaybeError { return Error("no entropy"); };
  // Eight digits of date and six of time; the random form would have eight characters after the
  // second dash.
  EXPECT_TRUE(std::regex_match(newDiagnosticID(s), std::regex("VEK-[0-9]{8}-[0-9]{6}")));
}

TEST(Collect, RealSystemInventory) {
  auto [report, err] = Collect(platform::Context::Background(), {{}, false, false});
  ASSERT_FALSE(err.has_value()) << err->Message();
  // Requires the system's random source to work: the fallback's six digits would not match.
  EXPECT_TRUE(std::regex_match(report.DiagnosticID, std::regex("VEK-[0-9]{8}-[0-9A-F]{8}")));
  EXPECT_FALSE(report.Host.Hostname.empty());
  ASSERT_TRUE(report.Network.Interfaces.has_value());
  ASSERT_TRUE(report.Targets.has_value());
  // The step ran with no targets, so the list is set but empty.
  EXPECT_TRUE(report.Targets->empty());
}

}  // namespace
}  // namespace vek::diagnostics
