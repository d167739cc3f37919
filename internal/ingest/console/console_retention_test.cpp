#include "internal/ingest/console/console_retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ingest/console/index.h"
#include "internal/ingest/store/store.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::kHour;
using platform::Time;

constexpr platform::Duration kDay = 24 * kHour;

// A sweep trims the console after the reports: the index rows of the reports it deleted, and
// the audit entries older than their own time.
TEST(ConsoleRetention, TheIndexFollowsTheReportsAndTheAuditKeepsItsOwnTime) {
  const Time now{1762153509, 0};
  const struct {
    const char* name;
    platform::Duration retain, audit_retain;
    size_t reports_left, audit_left;
    std::vector<std::string> in_log;
  } cases[] = {
      {"both expire",
       90 * kDay,
       400 * kDay,
       1,
       1,
       {"deleted 3 reports", "3 index rows", "2 audit entries"}},
      {"reports forever", platform::Duration(0), 400 * kDay, 4, 1, {"2 audit entries"}},
      {"audit forever", 90 * kDay, platform::Duration(0), 1, 3, {"3 index rows"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = (dir.path() / "r.db").string();
    auto reports = Store::Open(path);
    ASSERT_TRUE(reports) << reports.error().Message();
    auto store = OpenSQLiteConsoleStore(path);
    ASSERT_TRUE(store) << store.error().Message();
    // Three reports of 91 days and more (more than one batch's worth of rows share nothing),
    // one of yesterday.
    for (int64_t age_days : {93, 92, 91, 1}) {
      const Time at = platform::Add(now, -age_days * kDay);
      const std::string code = "VEK-20251103-00000" + std::to_string(age_days);
      auto id = (*reports)->Insert(code, at, "s", "{}");
      ASSERT_TRUE(id) << id.error().Message();
      IndexEntry e;
      e.report_id = *id;
      e.diagnostic_id = code;
      e.code_key = CodeKey(code);
      e.received_at = at;
      e.computer = "ws-" + std::to_string(age_days);
      e.findings = {{"dns-failed", 0}};
      ASSERT_TRUE((*store)->IndexReport(e).value_or(false));
      // Views: two of more than 400 days ago, one recent.
    }
    for (int64_t age_days : {500, 401, 2}) {
      AuditEntry a;
      a.at = platform::Add(now, -age_days * kDay);
      a.account = "support";
      a.address = "127.0.0.1";
      a.action = "view";
      a.report_id = 1;
      ASSERT_FALSE((*store)->Audit(a));
    }

    RetentionOptions options;
    options.retain = c.retain;
    std::vector<std::string> lines;
    Retention retention(**reports, options, [&](const std::string& l) { lines.push_back(l); });
    FollowRetention(retention, **store, c.retain > platform::Duration(0), c.audit_retain);
    auto swept = retention.Sweep(now);
    ASSERT_TRUE(swept) << swept.error().Message();

    SearchQuery all;
    all.limit = 100;
    auto page = (*store)->Search(all);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->rows.size(), c.reports_left);
    EXPECT_EQ((*reports)->Count().value_or(-1), static_cast<int64_t>(c.reports_left));
    // No row is left without its report, and the chart counts only what is left.
    for (const IndexEntry& e : page->rows) {
      auto r = (*reports)->FindByID(e.report_id);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->has_value()) << e.diagnostic_id;
    }
    auto top = (*store)->TopFindings(platform::Add(now, -1000 * kDay), 10);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ((*top)[0].reports, static_cast<int64_t>(c.reports_left));
    auto audit = (*store)->AuditLog("", 100);
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->size(), c.audit_left);
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& want : c.in_log) {
      EXPECT_NE(lines[0].find(want), std::string::npos) << want << " in " << lines[0];
    }
    // A second sweep finds nothing more.
    ASSERT_TRUE(retention.Sweep(now));
    EXPECT_EQ(lines.size(), 1u);
  }
}

}  // namespace
}  // namespace vek::ingest::console
