#include "internal/ingest/console/pages.h"

#include <gtest/gtest.h>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/common/report_code.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/site.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

constexpr char kHostile[] = "<b>x</b>\"'&amp;";
constexpr char kEscaped[] = "&lt;b&gt;x&lt;/b&gt;";

std::vector<FindingMark> Marks(std::initializer_list<const char*> ids) {
  std::vector<FindingMark> out;
  for (const char* id : ids) out.push_back({id, 1});
  return out;
}

std::vector<std::string> IDs(const std::vector<FindingMark>& marks) {
  std::vector<std::string> out;
  for (const FindingMark& m : marks) out.push_back(m.id);
  return out;
}

TEST(CompareFindingsTest, SplitsNewGoneAndUnchangedInTheirReportsOrder) {
  struct Case {
    const char* what;
    std::vector<FindingMark> previous, current;
    std::vector<std::string> added, gone, kept;
  };
  const Case cases[] = {
      {"both empty", {}, {}, {}, {}, {}},
      {"first findings", {}, Marks({"a", "b"}), {"a", "b"}, {}, {}},
      {"all gone", Marks({"a", "b"}), {}, {}, {"a", "b"}, {}},
      {"unchanged", Marks({"a", "b"}), Marks({"b", "a"}), {}, {}, {"b", "a"}},
      {"mixed", Marks({"c", "a", "d"}), Marks({"b", "a", "e"}), {"b", "e"}, {"c", "d"}, {"a"}},
  };
  for (const Case& c : cases) {
    const FindingChanges got = CompareFindings(c.previous, c.current);
    EXPECT_EQ(IDs(got.added), c.added) << c.what;
    EXPECT_EQ(IDs(got.gone), c.gone) << c.what;
    EXPECT_EQ(IDs(got.kept), c.kept) << c.what;
  }
  // A mark keeps the severity this report gives it.
  const FindingChanges got = CompareFindings({{"a", 2}}, {{"a", 0}, {"b", 1}});
  EXPECT_EQ(got.kept, (std::vector<FindingMark>{{"a", 0}}));
  EXPECT_EQ(got.added, (std::vector<FindingMark>{{"b", 1}}));
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "reports.db").string();
    reports_ = std::move(*Store::Open(path_));
    store_ = std::move(*OpenSQLiteConsoleStore(path_));
  }

  static diagnostics::Report Sample(const std::string& code, const std::string& host) {
    diagnostics::Report r;
    r.SchemaVersion = diagnostics::kSchemaVersion;
    r.DiagnosticID = code;
    r.GeneratedAt = Time{1762153509, 0};
    r.Host.Hostname = host;
    r.User.Username = "CORP\\" + std::string(kHostile);
    r.Runtime = {"windows", "amd64", "g++", 4, 77};
    return r;
  }

  // A stored report; indexed with these findings unless `findings` is null.
  int64_t Add(const std::string& code, const std::string& host, int64_t at,
              const std::vector<FindingMark>* findings) {
    const std::string body = diagnostics::MarshalReport(Sample(code, host), false);
    auto id = reports_->Insert(code, Time{at, 0}, "198.51.100.7:5000", body);
    EXPECT_TRUE(id);
    if (findings != nullptr) {
      IndexEntry e;
      e.report_id = *id;
      e.diagnostic_id = code;
      e.code_key = CodeKey(code);
      e.received_at = Time{at, 0};
      e.computer = host;
      e.findings = *findings;
      EXPECT_TRUE(store_->IndexReport(e));
    }
    return *id;
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
};

TEST_F(PagesTest, ReportViewComparesWithTheComputersPreviousReportAndListsItsOthers) {
  const auto first = Marks({"dns-failed", "proxy-auth"});
  const auto second = Marks({"proxy-auth", "https-timeout"});
  const int64_t old_id = Add("VEK-20251103-00000001", "WS-7", 1762150000, &first);
  const int64_t other = Add("VEK-20251103-00000002", "WS-8", 1762150500, &first);
  const int64_t id = Add("VEK-20251103-00000003", "ws-7", 1762151000, &second);
  const int64_t later = Add("VEK-20251103-00000004", "WS-7", 1762152000, &first);

  auto view = BuildReportView(*reports_, *store_, id);
  ASSERT_TRUE(view && *view);
  const ReportView& v = **view;
  EXPECT_EQ(v.stored.diagnostic_id, "VEK-20251103-00000003");
  ASSERT_TRUE(v.report);
  EXPECT_FALSE(v.entry_derived);
  EXPECT_EQ(IDs(v.entry.findings), (std::vector<std::string>{"proxy-auth", "https-timeout"}));
  ASSERT_TRUE(v.previous);
  EXPECT_EQ(v.previous->report_id, old_id);  // the one before, not the later one
  EXPECT_EQ(IDs(v.changes.added), std::vector<std::string>{"https-timeout"});
  EXPECT_EQ(IDs(v.changes.gone), std::vector<std::string>{"dns-failed"});
  EXPECT_EQ(IDs(v.changes.kept), std::vector<std::string>{"proxy-auth"});
  std::vector<int64_t> others;
  for (const IndexEntry& e : v.others) others.push_back(e.report_id);
  EXPECT_EQ(others, (std::vector<int64_t>{later, old_id}));  // newest first, not itself
  (void)other;

  auto oldest = BuildReportView(*reports_, *store_, old_id);
  ASSERT_TRUE(oldest && *oldest);
  EXPECT_FALSE((*oldest)->previous);
  EXPECT_TRUE((*oldest)->changes.added.empty());

  auto missing = BuildReportView(*reports_, *store_, later + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(PagesTest, ReportViewMakesAMissingIndexRowWithoutWritingIt) {
  const int64_t id = Add("VEK-20251103-0000000A", "WS-9", 1762150000, nullptr);
  auto unreadable = reports_->Insert("VEK-20251103-0000000B", Time{1762150100, 0}, "x", "{oops");
  ASSERT_TRUE(unreadable);

  auto view = BuildReportView(*reports_, *store_, id);
  ASSERT_TRUE(view && *view);
  EXPECT_TRUE((*view)->entry_derived);
  EXPECT_EQ((*view)->entry.computer, "WS-9");
  EXPECT_FALSE(*store_->IsIndexed(id));

  auto broken = BuildReportView(*reports_, *store_, *unreadable);
  ASSERT_TRUE(broken && *broken);
  EXPECT_FALSE((*broken)->report);
  EXPECT_FALSE((*broken)->unreadable.empty());
  EXPECT_FALSE((*broken)->entry.readable);
  EXPECT_TRUE((*broken)->entry_derived);
}

// Each page shows report text, names and typed criteria as text, and speaks Russian.
TEST_F(PagesTest, RenderersEscapeHostileTextAndShowTheirLabels) {
  const auto marks = Marks({"dns-failed"});
  const int64_t id = Add("VEK-20251103-00000001", kHostile, 1762150000, &marks);
  auto report = BuildReportView(*reports_, *store_, id);
  ASSERT_TRUE(report && *report);

  SearchView search;
  search.criteria.computer = kHostile;
  search.page.rows.push_back((*report)->entry);

  OverviewView overview;
  overview.first_hour = 1762150000 / 3600 - kChartHours + 1;
  overview.findings = {{"dns-failed", 0, 3, std::vector<int64_t>(kChartHours, 0), {}}};

  HistoryView history;
  history.entries.push_back({Time{1762150000, 0}, "ivanov", kHostile, "view", id, ""});

  const Frame frame{"ivanov", "csrf-token", ""};
  struct Case {
    const char* page;
    std::string html;
    const char* label;
  };
  const Case cases[] = {
      {"sign-in", RenderSignInPage({"Неверное имя или пароль.", true, kHostile, "t"}),
       "Вход в консоль поддержки"},
      {"search", RenderSearchPage(search, frame), "Найденные отчёты"},
      {"report", RenderReportPage(**report, frame), "Изменения с предыдущего отчёта"},
      {"overview", RenderOverviewPage(overview, frame), "Находки за 24 часа"},
      {"history", RenderHistoryPage(history, frame), "просмотр"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.html.find(c.label), std::string::npos) << c.page;
    if (std::string_view(c.page) == "overview") continue;  // shows no free text
    EXPECT_EQ(c.html.find("<b>"), std::string::npos) << c.page;
    EXPECT_NE(c.html.find(kEscaped), std::string::npos) << c.page;
  }
}

// The audit record and the index row a report page writes are on the side: when the store
// takes no writes the page is shown all the same, and the log says what was not written.
TEST_F(PagesTest, AReportPageWhoseWritesFailIsShownAndLogged) {
  const int64_t id = Add("VEK-20251103-00000001", "WS-1", 1762150000, nullptr);
  ASSERT_TRUE(store_->AddAccount("ivanov", "$argon2id$unused", Time{1762150000, 0}));
  const std::string token = NewToken();
  ASSERT_FALSE(store_->AddSession(TokenHash(token), 1, Time{1762150000, 0}));
  auto read_only = OpenSQLiteConsoleStore(path_, true);
  ASSERT_TRUE(read_only);

  Request r;
  r.method = "GET";
  r.target = r.path = "/support/reports/" + std::to_string(id);
  r.fields = {{"Cookie", std::string(kSessionCookie) + "=" + token}};
  r.client = "203.0.113.9";
  Console writable(*reports_, *store_, {}, [] { return Time{1762150001, 0}; });
  Console unwritable(*reports_, **read_only, {}, [] { return Time{1762150001, 0}; });

  const Answer failed = unwritable.Handle(r);
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.log_error.find("console report: audit not recorded: "), std::string::npos)
      << failed.log_error;
  EXPECT_NE(failed.log_error.find("console report: index row not written: "), std::string::npos)
      << failed.log_error;
  EXPECT_TRUE((*store_->AuditLog("", 10)).empty());

  const Answer shown = writable.Handle(r);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.log_error, "");
  EXPECT_EQ(shown.body, failed.body);
  EXPECT_EQ((*store_->AuditLog("", 10)).size(), 1u);
  EXPECT_TRUE(*store_->IsIndexed(id));
}

}  // namespace
}  // namespace vek::ingest::console
