/*
 * Exercises the console's page code at three levels: comparison and wording functions by tables of
 * cases, view builders over a temporary database, and rendered HTML by searching it for expected
 * text. The fixture opens one database file both as the report store and as the console store, so
 * a report inserted through the first is found through the second. The insert comes before the
 * indexing, because the index row carries the id the insert returns. Builders are checked to leave
 * the store as it was, and the writes a page causes are checked by sending whole requests through
 * Console.
 */
#include "internal/ingest/console/pages.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/common/report_code.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/site.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

// A tag, both kinds of quote and a ready-made entity in one string, for use as a name, a typed
// criterion or an address.
constexpr char kHostile[] = "<b>x</b>\"'&amp;";
// The escaped form of the tag part alone. How a page writes the quotes and the ampersand is left
// open, so a change there does not fail these tests.
constexpr char kEscaped[] = "&lt;b&gt;x&lt;/b&gt;";

// Each mark gets severity 1, so tests built on this tell findings apart by id alone.
std::vector<FindingMark> Marks(std::initializer_list<const char*> ids) {
  std::vector<FindingMark> out;
  for (const char* id : ids) out.push_back({id, 1});
  return out;
}

// Keeps the order of the marks, so comparing the result checks order as well as membership.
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
  // In "mixed", b and e are in the current report alone and come out as added in its order, c and
  // d are gone in the previous report's order, and a is kept. "unchanged" swaps the two ids to
  // show that the kept list follows the current report: b, a.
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
  // Severity goes from 2 to 0 here, yet the finding counts as kept: findings are matched by id,
  // and a new severity makes one neither added nor gone.
  EXPECT_EQ(got.kept, (std::vector<FindingMark>{{"a", 0}}));
  EXPECT_EQ(got.added, (std::vector<FindingMark>{{"b", 1}}));
}

TEST(CountWordTest, ChoosesTheRussianFormOfTheNumber) {
  // The last digit chooses the form, except that 11 to 14 take the plural of 5. So 21 reads like 1
  // but 11 does not, and 111 and 112 show that the exception looks at the last two digits of a
  // longer number.
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 отчётов"},     {1, "1 отчёт"},       {2, "2 отчёта"},        {4, "4 отчёта"},
      {5, "5 отчётов"},     {11, "11 отчётов"},   {12, "12 отчётов"},     {14, "14 отчётов"},
      {21, "21 отчёт"},     {22, "22 отчёта"},    {25, "25 отчётов"},     {101, "101 отчёт"},
      {111, "111 отчётов"}, {112, "112 отчётов"}, {1000, "1000 отчётов"}, {1022, "1022 отчёта"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportCount(c.n), c.text) << c.n;
}

TEST(CompareAddressesTest, TellsAddressesByInterfaceAndNoneForReportsWithoutInterfaces) {
  using Interfaces = std::vector<diagnostics::NetworkInterface>;
  // Passing nullopt leaves the report with no interface list at all, which is a different state
  // from an empty list; the cases use both.
  auto with = [](std::optional<Interfaces> interfaces) {
    diagnostics::Report r;
    r.Network.Interfaces = std::move(interfaces);
    return r;
  };
  struct Case {
    const char* what;
    std::optional<Interfaces> older, newer;
    std::vector<std::string> added, gone;
  };
  const Case cases[] = {
      {"no interfaces either side", std::nullopt, Interfaces{}, {}, {}},
      {"the same",
       Interfaces{{"Ethernet", 3, 1500, "up", {"10.0.0.5/24"}}},
       Interfaces{{"Ethernet", 3, 1500, "up", {"10.0.0.5/24"}}},
       {},
       {}},
      {"DHCP lost its lease",
       Interfaces{{"Ethernet", 3, 1500, "up", {"10.0.0.5/24", "fe80::1/64"}}},
       Interfaces{{"Ethernet", 3, 1500, "up", {"fe80::1/64", "169.254.3.4/16"}}},
       {"Ethernet: 169.254.3.4/16"},
       {"Ethernet: 10.0.0.5/24"}},
      {"an address moved to another interface",
       Interfaces{{"Ethernet", 3, 1500, "up", {"10.0.0.5/24"}}},
       Interfaces{{"Wi-Fi", 7, 1500, "up", {"10.0.0.5/24"}}, {"Ethernet", 3, 1500, "up", {}}},
       {"Wi-Fi: 10.0.0.5/24"},
       {"Ethernet: 10.0.0.5/24"}},
      {"interfaces no longer reported",
       Interfaces{{"VPN", 9, 1400, "up", {"172.16.0.2/32"}}},
       std::nullopt,
       {},
       {"VPN: 172.16.0.2/32"}},
  };
  for (const Case& c : cases) {
    const AddressChanges got = CompareAddresses(with(c.older), with(c.newer));
    EXPECT_EQ(got.added, c.added) << c.what;
    EXPECT_EQ(got.gone, c.gone) << c.what;
  }
}

// Gives each test its own database file, with both stores open on it.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "reports.db").string();
    reports_ = std::move(*Store::Open(path_));
    store_ = std::move(*OpenSQLiteConsoleStore(path_));
  }

  // A report that reads back from its stored body. The user name carries the hostile text, so a
  // page that shows the user is tested for escaping without further setup.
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
    // The row is filled by hand rather than derived from the body, so a test can choose findings
    // without composing a report that would yield them. With null the report stays out of the
    // index, the state in which a page has to make the row itself.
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

  // Declared before the stores, so it is destroyed after them and they are closed while their
  // directory object still exists.
  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
};

// The report under test says "ws-7" while its neighbours say "WS-7": they must count as one
// computer despite the case. The WS-8 report lies between them in time and must be neither the
// previous report nor among the others.
TEST_F(PagesTest, ReportViewComparesWithTheComputersPreviousReportAndListsItsOthers) {
  const auto first = Marks({"dns-failed", "proxy-auth"});
  const auto second = Marks({"proxy-auth", "https-timeout"});
  const int64_t old_id = Add("VEK-20251103-00000001", "WS-7", 1762150000, &first);
  const int64_t other = Add("VEK-20251103-00000002", "WS-8", 1762150500, &first);
  const int64_t id = Add("VEK-20251103-00000003", "ws-7", 1762151000, &second);
  const int64_t later = Add("VEK-20251103-00000004", "WS-7", 1762152000, &first);

  auto view = BuildReportView(*reports_, *store_, id);
  // Two levels are checked: the outer result is empty on a failed read, the inner one when there
  // is no such report.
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
  // With no earlier report there is nothing to compare, so the changes stay empty instead of
  // listing both of its findings as new.
  EXPECT_FALSE((*oldest)->previous);
  EXPECT_TRUE((*oldest)->changes.added.empty());

  auto missing = BuildReportView(*reports_, *store_, later + 100);
  // An unknown id is a successful answer holding nothing, not an error.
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
  // Still not indexed after the view was built: the derived row lives in the view until the caller
  // writes it.
  EXPECT_FALSE(*store_->IsIndexed(id));

  // A body that is not valid JSON still gives a view, with the reason in place of the report and a
  // derived row marked unreadable, so the page can be shown.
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

  // These views are filled by hand, without a search being run, since a renderer needs nothing but
  // its view and the frame.
  SearchView search;
  search.criteria.computer = kHostile;
  search.page.rows.push_back((*report)->entry);
  SearchView near;
  near.criteria.code = kHostile;
  near.code_missed = true;
  near.suggestions.push_back((*report)->entry);

  OverviewView overview;
  // Places the chart so that its last hour is the one holding 1762150000. That is hour 489486;
  // with a week of 168 hours the first is 489486 - 168 + 1 = 489319, and 168 hours from there end
  // at 489486.
  overview.first_hour = 1762150000 / 3600 - kChartHours + 1;
  overview.findings = {{"dns-failed", 0, 3, std::vector<int64_t>(kChartHours, 0), {}}};

  HistoryView history;
  // The hostile text stands where the client's address goes, and the action "view" is what the
  // label "просмотр" below comes from.
  history.entries.push_back({Time{1762150000, 0}, "ivanov", kHostile, "view", id, ""});

  const Frame frame{"ivanov", "csrf-token", ""};
  struct Case {
    const char* page;
    std::string html;
    const char* label;
  };
  const Case cases[] = {
      {"sign-in", RenderSignInPage({"Неверное имя или пароль.", true, kHostile, "t", kHostile}),
       "Вход в консоль поддержки"},
      {"search", RenderSearchPage(search, frame), "Найденные отчёты"},
      {"near codes", RenderSearchPage(near, frame), "Возможно, вы имели в виду"},
      {"report", RenderReportPage(**report, frame), "Изменения с предыдущего отчёта"},
      {"overview", RenderOverviewPage(overview, frame), "Находки за 24 часа"},
      {"history", RenderHistoryPage(history, frame), "просмотр"},
  };
  for (const Case& c : cases) {
    // The label shows that the intended part of the page was rendered, so the escaping checks
    // below do not pass on an empty or different page.
    EXPECT_NE(c.html.find(c.label), std::string::npos) << c.page;
    if (std::string_view(c.page) == "overview") continue;  // shows no free text
    // Looks for any bare b tag, so a renderer that used one in its own markup would fail here too.
    EXPECT_EQ(c.html.find("<b>"), std::string::npos) << c.page;
    // Breakable values carry <wbr> after their separators; escaped text cannot make one.
    const std::string text = std::regex_replace(c.html, std::regex("<wbr>"), "");
    // The text must be there in escaped form; a page that merely dropped it would pass the check
    // above.
    EXPECT_NE(text.find(kEscaped), std::string::npos) << c.page;
  }
}

// A code as support may get it on the phone: the report it names, the reports of its hex
// digits or of its date, or the codes near it of the last two weeks, nearest, then newest first.
TEST_F(PagesTest, SearchReadsACodeAsDictatedAndSuggestsNearCodes) {
  // An empty list, not null: the reports have no findings but are indexed, and so can be searched.
  const auto none = Marks({});
  const int64_t a = Add("VEK-20251103-ED2ED8AE", "WS-A", 1762160000, &none);
  const int64_t b = Add("VEK-20251104-ED2ED8A0", "WS-B", 1762250000, &none);
  const int64_t c = Add("VEK-20251104-12345678", "WS-C", 1762260000, &none);
  // Its hex digits are one away from ED2ED8AE, just as those of the second report are, yet no case
  // expects it among the suggestions.
  Add("VEK-20251015-ED2ED8AA", "WS-OLD", 1762300000 - 20 * 86400, &none);  // beyond the window
  const Time now{1762300000, 0};
  // The second code uses Cyrillic look-alikes, the third was typed in the Russian keyboard layout,
  // and the fourth has a letter O for a zero. Nearness goes by the hex digits: ED2ED8A is one
  // digit short of both ED2ED8AE and ED2ED8A0, so the newer report comes first, while ED2ED8AEE is
  // one edit from the first and two from the second. An impossible date such as 2025-02-31 finds
  // nothing but is not reported as a problem.
  const struct {
    const char* typed;
    std::vector<int64_t> rows;
    bool note;                       // the code was taken otherwise than whole
    std::vector<int64_t> suggested;  // nothing found: the near codes
  } cases[] = {
      {"VEK-20251103-ED2ED8AE", {a}, false, {}},
      {"ВЕК 20251103 ЕD2ЕD8АЕ", {a}, false, {}},
      {"МУЛ-20251103-УВ2УВ8ФУ", {a}, false, {}},
      {"VEK-2O251103-ED2ED8AE", {a}, false, {}},
      {"ed2e d8ae", {a}, false, {}},
      {"VEK-20251109-ED2ED8AE", {a}, true, {}},
      {"2025-11-04", {c, b}, true, {}},
      {"04.11.2025", {c, b}, true, {}},
      {"20251104", {c, b}, true, {}},
      {"VEK-20251103-ED2ED8A", {}, false, {b, a}},
      {"VEK-20251103-ED2ED8AEE", {}, false, {a, b}},
      {"VEK-20251103-DE2ED8AE", {}, false, {a, b}},
      {"VEK-20251103-99999999", {}, false, {}},
      {"2025-02-31", {}, false, {}},
  };
  for (const auto& t : cases) {
    Criteria criteria;
    criteria.code = t.typed;
    // A new one for each case, so no finding counts are carried over from the case before.
    WeekFindingCounts week;
    auto view = BuildSearchView(*store_, 50, now, criteria, "", week);
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->problem, "") << t.typed;
    std::vector<int64_t> rows, suggested;
    for (const IndexEntry& e : view->page.rows) rows.push_back(e.report_id);
    for (const IndexEntry& e : view->suggestions) suggested.push_back(e.report_id);
    EXPECT_EQ(rows, t.rows) << t.typed;
    EXPECT_EQ(!view->code_note.empty(), t.note) << t.typed;
    EXPECT_EQ(suggested, t.suggested) << t.typed;
    // A miss is flagged whenever no rows are found, even if there is nothing near to suggest.
    EXPECT_EQ(view->code_missed, t.rows.empty()) << t.typed;
  }
  Criteria junk;
  // A dash alone has nothing that could be read as a code or a date. That is a problem told in the
  // view, and the call itself still succeeds.
  junk.code = "—";
  WeekFindingCounts week;
  auto view = BuildSearchView(*store_, 50, now, junk, "", week);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->problem, "Код диагностики не распознан.");
}

// The audit record and the index row a report page writes are on the side: when the store
// takes no writes the page is shown all the same, and the log says what was not written.
TEST_F(PagesTest, AReportPageWhoseWritesFailIsShownAndLogged) {
  // Not indexed, so that showing the report gives the console an index row to write as well as an
  // audit entry.
  const int64_t id = Add("VEK-20251103-00000001", "WS-1", 1762150000, nullptr);
  ASSERT_TRUE(store_->AddAccount("ivanov", "$argon2id$unused", Time{1762150000, 0}));
  const std::string token = NewToken();
  // The store gets the token's hash, while the cookie below carries the token itself. The call
  // returns an error if there is one, so false means success. No password is checked on this path,
  // which is why the account's hash can be a dummy.
  ASSERT_FALSE(store_->AddSession(TokenHash(token), 1, Time{1762150000, 0}));
  // A second connection to the same file: it sees the same account, session and report, but its
  // writes fail.
  auto read_only = OpenSQLiteConsoleStore(path_, true);
  ASSERT_TRUE(read_only);

  Request r;
  r.method = "GET";
  r.target = r.path = "/support/reports/" + std::to_string(id);
  r.fields = {{"Cookie", std::string(kSessionCookie) + "=" + token}};
  r.client = "203.0.113.9";
  // Both consoles get the same fixed clock, so their pages can be compared byte for byte.
  Console writable(*reports_, *store_, {}, [] { return Time{1762150001, 0}; });
  Console unwritable(*reports_, **read_only, {}, [] { return Time{1762150001, 0}; });

  // The console that cannot write has to go first. After a successful request the row would be
  // indexed and the view already recorded within kViewQuiet, leaving no write to fail.
  const Answer failed = unwritable.Handle(r);
  EXPECT_EQ(failed.status, 200);
  // Both failures are expected in one log text, so the first failed write must not keep the second
  // from being tried or reported.
  EXPECT_NE(failed.log_error.find("console report: audit not recorded: "), std::string::npos)
      << failed.log_error;
  EXPECT_NE(failed.log_error.find("console report: index row not written: "), std::string::npos)
      << failed.log_error;
  EXPECT_TRUE((*store_->AuditLog("", 10)).empty());

  const Answer shown = writable.Handle(r);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.log_error, "");
  // The reader sees no trace of the failed writes, and a row made on the spot gives the same page
  // in both cases.
  EXPECT_EQ(shown.body, failed.body);
  EXPECT_EQ((*store_->AuditLog("", 10)).size(), 1u);
  EXPECT_TRUE(*store_->IsIndexed(id));
}

// A long list of commands comes a page at a time; a page past the end shows the last one.
// A look-up through the API under the account's name: the one that found reports links its
// newest, the one that found none shows its code alone.
TEST(HistoryPageTest, ShowsLookUpsWithTheirCodes) {
  HistoryView history;
  // Report id 0 means that the look-up found none, so the entry has nothing to link to.
  history.entries.push_back(
      {Time{1762150000, 0}, "alice", "203.0.113.5", "lookup", 0, "VEK-20251103-0000FFFF"});
  history.entries.push_back(
      {Time{1762149000, 0}, "alice", "203.0.113.5", "lookup", 42, "VEK-20251103-00000042"});
  const std::string html = RenderHistoryPage(history, Frame{"alice", "csrf-token", ""});
  const std::string text = std::regex_replace(html, std::regex("<wbr>"), "");
  const std::string tag = "<td data-label=\"Действие\">запрос отчётов по коду</td>";
  size_t lookups = 0;
  // Counts the cells by searching again one character past each match.
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++lookups;
  EXPECT_EQ(lookups, 2u) << html;
  EXPECT_NE(text.find("VEK-20251103-0000FFFF"), std::string::npos) << html;
  EXPECT_NE(text.find("href=\"/support/reports/42\""), std::string::npos) << html;
  // A link made from the id 0 would lead to a report that does not exist.
  EXPECT_EQ(text.find("href=\"/support/reports/0\""), std::string::npos) << html;
}

TEST(ReportPageTest, ShowsAPageOfALongListWithLinksOnEitherSide) {
  struct Case {
    size_t total, page;
    std::string first, last;
    bool prev, next;
  };
  // A page holds 100 commands: 250 make three pages, the last one with cmd-200 to cmd-249. Page 99
  // is past the end and gives the same result as page 3.
  const Case cases[] = {
      {3, 1, "cmd-0", "cmd-2", false, false},       {250, 1, "cmd-0", "cmd-99", false, true},
      {250, 2, "cmd-100", "cmd-199", true, true},   {250, 3, "cmd-200", "cmd-249", true, false},
      {250, 99, "cmd-200", "cmd-249", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " page " + std::to_string(c.page));
    ReportView v;
    v.stored.id = 7;
    v.stored.diagnostic_id = "VEK-20251103-00000007";
    // The report and its command list are both optional and have to be created before commands can
    // be added.
    v.report.emplace();
    v.report->Commands.emplace();
    for (size_t i = 0; i < c.total; ++i) {
      diagnostics::CommandResult cmd;
      cmd.ID = "cmd-" + std::to_string(i);
      v.report->Commands->push_back(cmd);
    }
    v.commands_page = c.page;
    v.checks_page = 2;  // kept in the commands' links
    const std::string page = RenderReportPage(v, Frame{"ivanov", "csrf", ""});
    const size_t first = page.find("data-command=\"");
    ASSERT_NE(first, std::string::npos);
    // 14 is the length of the searched text, so the comparison starts at the id. The closing quote
    // is compared as well, or cmd-2 would also match cmd-20.
    EXPECT_EQ(page.compare(first + 14, c.first.size() + 1, c.first + "\""), 0);
    const size_t last = page.rfind("data-command=\"");
    EXPECT_EQ(page.compare(last + 14, c.last.size() + 1, c.last + "\""), 0);
    // The number of pages is rounded up and caps the requested page: (250 + 99) / 100 = 3, so 99
    // becomes 3.
    const size_t shown_page = std::min<size_t>(c.page, (c.total + 99) / 100);
    size_t count = 0;
    for (size_t at = page.find("data-command="); at != std::string::npos;
         at = page.find("data-command=", at + 1)) {
      ++count;
    }
    // Commands up to the end of this page less those before it: page 3 of 250 gives min(250, 300)
    // - 200 = 50.
    EXPECT_EQ(count, std::min(c.total, shown_page * 100) - (shown_page - 1) * 100);
    const bool paged = c.total > 100;
    EXPECT_EQ(page.find("id=\"commands-pager\"") != std::string::npos, paged);
    // The link back to page 1 leaves the commands parameter out, hence the second form when page 2
    // is shown. The ampersand is searched for as it is escaped in an attribute. On page 1 the text
    // looked for would name page 0, which must not occur.
    EXPECT_EQ(page.find("?checks=2&amp;commands=" + std::to_string(shown_page - 1) + "#commands") !=
                      std::string::npos ||
                  (shown_page == 2 && page.find("?checks=2#commands") != std::string::npos),
              c.prev);
    // On the last page this looks for the page after it, page 4 of 3 for instance, and expects no
    // such link.
    EXPECT_EQ(page.find("?checks=2&amp;commands=" + std::to_string(shown_page + 1) + "#commands") !=
                  std::string::npos,
              c.next);
  }
}

}  // namespace
}  // namespace vek::ingest::console
