#include "internal/ingest/console/incidents.h"

#include <gtest/gtest.h>

#include "internal/ingest/console/index.h"
#include "internal/ingest/store/store.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

const Time kT0{1762153200, 0};  // 2025-11-03T07:00:00Z
Time At(int64_t seconds) { return Time{kT0.unix_seconds + seconds, 0}; }
const Time kOpenOnly{253402300799, 0};

TEST(IncidentRuleTest, ManyComputersWellAboveTheUsualRate) {
  const IncidentRule rule;  // 5 computers, 3 times the usual hourly rate over a week
  struct Case {
    const char* what;
    FindingActivity a;
    bool abnormal;
  };
  const Case cases[] = {
      {"below N computers", {4, 40, 0, {}}, false},
      {"N computers, never seen before", {5, 5, 0, {}}, true},
      {"N computers at exactly 3x the usual", {5, 3, 168, {}}, true},
      {"N computers under 3x the usual", {5, 5, 281, {}}, false},
      {"a spike over a busy usual", {31, 120, 168 * 10, {}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Abnormal(rule, c.a), c.abnormal) << c.what;
}

TEST(IncidentRuleTest, BannersCountComputersInRussian) {
  const std::pair<int64_t, const char*> cases[] = {
      {1, "компьютере"},  {5, "компьютерах"},   {11, "компьютерах"}, {21, "компьютере"},
      {31, "компьютере"}, {111, "компьютерах"}, {101, "компьютере"},
  };
  for (auto [n, word] : cases) EXPECT_STREQ(ComputersWord(n), word) << n;
}

class IncidentWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (dir_.path() / "reports.db").string();
    auto reports = Store::Open(path);
    ASSERT_TRUE(reports) << reports.error().Message();
    reports_ = std::move(*reports);
    auto store = OpenConsoleStore(path);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    watch_ = std::make_unique<IncidentWatch>(*store_, IncidentRule{});
  }
  // Indexes one report of `finding` from `computer` and weighs it, as the upload path does.
  void Report(Time at, const std::string& computer, const std::string& finding = "server-error",
              int severity = 1) {
    IndexEntry e;
    e.report_id = ++id_;
    e.diagnostic_id = "VEK-20251103-" + std::to_string(10000000 + id_);
    e.received_at = at;
    e.computer = computer;
    e.findings = {{finding, severity}};
    ASSERT_TRUE(store_->IndexReport(e));
    ASSERT_FALSE(watch_->Indexed(std::span<const IndexEntry>(&e, 1)));
  }
  std::vector<Incident> Open() { return *store_->Incidents(kOpenOnly, 10); }

  testutil::TempDir dir_;
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
  std::unique_ptr<IncidentWatch> watch_;
  int64_t id_ = 0;
};

TEST_F(IncidentWatchTest, OpensAtTheNthDistinctComputerWithinTheHour) {
  // One computer reporting again and again is no outage.
  for (int i = 0; i < 6; ++i) Report(At(i * 60), "WS-1");
  // Nor are four computers, nor one whose reports are spread over more than an hour.
  Report(At(-7200), "WS-OLD");
  for (int i = 2; i <= 4; ++i) Report(At(600 + i * 60), "WS-" + std::to_string(i));
  EXPECT_TRUE(Open().empty());
  // Information is never an outage, however many computers have it.
  for (int i = 0; i < 8; ++i) Report(At(900 + i), "PC-" + std::to_string(i), "all-reachable", 2);
  EXPECT_TRUE(Open().empty());
  Report(At(1200), "WS-5");
  auto open = Open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].finding, "server-error");
  EXPECT_EQ(open[0].severity, 1);
  EXPECT_EQ(open[0].computers, 5);
  EXPECT_EQ(open[0].reports, 10);
  EXPECT_EQ(open[0].started_at, At(0));
  EXPECT_EQ(open[0].last_at, At(1200));
  // More computers: the same incident, followed.
  for (int i = 6; i <= 9; ++i) Report(At(1300 + i), "WS-" + std::to_string(i));
  open = Open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].computers, 9);
  EXPECT_EQ(open[0].last_at, At(1309));
}

TEST_F(IncidentWatchTest, AFindingThatIsAlwaysAroundNeedsThreeTimesItsUsualRate) {
  // A week of two reports an hour: 6 an hour is three times the usual.
  std::vector<IndexEntry> week;
  for (int h = 1; h <= 168; ++h) {
    for (int k = 0; k < 2; ++k) {
      IndexEntry e;
      e.report_id = ++id_;
      e.diagnostic_id = "VEK-20251103-" + std::to_string(10000000 + id_);
      e.received_at = At(-3600 - h * 3600 + k);
      e.computer = "BG-" + std::to_string(k);
      e.findings = {{"server-error", 1}};
      week.push_back(e);
    }
  }
  ASSERT_EQ(*store_->IndexReports(week), 336);
  for (int i = 1; i <= 5; ++i) Report(At(i * 60), "WS-" + std::to_string(i));
  EXPECT_TRUE(Open().empty());
  Report(At(400), "WS-6");
  EXPECT_EQ(Open().size(), 1u);
}

TEST_F(IncidentWatchTest, ClosesAnHourAfterItsFindingStopsComing) {
  for (int i = 1; i <= 5; ++i) Report(At(i * 60), "WS-" + std::to_string(i));
  ASSERT_EQ(Open().size(), 1u);
  // Half an hour of quiet: still open.
  ASSERT_FALSE(watch_->Sweep(At(300 + 1800)));
  ASSERT_EQ(Open().size(), 1u);
  // An hour of quiet: closed at the sweep, and kept for the overview.
  ASSERT_FALSE(watch_->Sweep(At(300 + 3601)));
  EXPECT_TRUE(Open().empty());
  auto week = *store_->Incidents(kT0, 10);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].closed_at, At(300 + 3601));
  // A single report later neither reopens it nor opens another.
  Report(At(3 * 3600), "WS-1");
  EXPECT_TRUE(Open().empty());
  // A new burst is a new incident.
  for (int i = 2; i <= 5; ++i) Report(At(3 * 3600 + i), "WS-" + std::to_string(i));
  auto again = Open();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].id, week[0].id);
}

// What Prometheus reads: the open incidents and each finding's reports of the last hour.
TEST_F(IncidentWatchTest, MetricsCountOpenIncidentsAndTheLastHoursFindings) {
  Report(At(-7200), "WS-OLD", "slow-https");
  for (int i = 1; i <= 5; ++i) Report(At(i * 60), "WS-" + std::to_string(i));
  Report(At(400), "WS-1", "dns-failure", 0);
  auto text = ConsoleMetrics(*store_, At(600));
  ASSERT_TRUE(text) << text.error().Message();
  for (const char* line : {
           "# TYPE vek_ingest_console_incidents_open gauge\nvek_ingest_console_incidents_open 1\n",
           "\nvek_ingest_console_incident_computers{finding=\"server-error\"} 5\n",
           "\nvek_ingest_console_finding_reports_last_hour{finding=\"server-error\",severity="
           "\"warning\"} 5\n",
           "\nvek_ingest_console_finding_reports_last_hour{finding=\"dns-failure\",severity="
           "\"problem\"} 1\n",
       }) {
    EXPECT_NE(text->find(line), std::string::npos) << line << "\nin\n" << *text;
  }
  EXPECT_EQ(text->find("slow-https"), std::string::npos);  // two hours ago
}

}  // namespace
}  // namespace vek::ingest::console
