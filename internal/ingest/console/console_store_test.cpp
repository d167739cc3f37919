/*
 * Runs one set of console-store tests against an SQLite file and a PostgreSQL server, so that
 * search, counting, sessions, audit, notes, incidents, retention and migrations must behave the
 * same on both. A fixture opens the report store and the console store on one fresh database; most
 * tests load the same six reports through Fill() and compare the ids a query returns. Older
 * layouts are made by closing the store, undoing the newer tables with plain SQL and opening it
 * again, which runs the migration. A few tests open SQLite files directly, and a second fixture
 * opens two stores on one PostgreSQL database to check that they share state and do not count a
 * report twice. Times are offsets in seconds from one fixed hour, so hour and day boundaries can
 * be worked out by hand.
 */
#include "internal/ingest/console/console_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <thread>
#include <tuple>

#include "internal/ingest/console/index.h"
#include "internal/ingest/store/store.h"
#include "testutil/postgres.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

// In seconds, like the argument of At(). A day here runs from 07:00 to 07:00 UTC, since it is
// counted from kT0 and not from midnight.
constexpr int64_t kDay = 86400;
const Time kT0{1762153200, 0};  // 2025-11-03T07:00:00Z, on an hour

// Offsets may be negative, for times before the first report. Since kT0 is on an hour, At(3599) is
// still in its hour and At(3600) is the first second of the next.
Time At(int64_t seconds) { return Time{kT0.unix_seconds + seconds, 0}; }

// Lets a query be built inside one expression, which the case tables need: the callback changes
// the few fields a case is about and the others keep their defaults.
SearchQuery Q(const std::function<void(SearchQuery&)>& fill) {
  SearchQuery q;
  fill(q);
  return q;
}

// Builds an index row without a report body. The code is stored as written and also as its
// CodeKey, the form that searches compare, so the two cannot disagree in a test. The platform is
// the same for all rows, and no folded computer or user key is set here.
IndexEntry Entry(int64_t id, std::string code, Time at, std::string computer, std::string user,
                 std::vector<FindingMark> findings) {
  IndexEntry e;
  e.report_id = id;
  e.diagnostic_id = code;
  e.code_key = CodeKey(code);
  e.received_at = at;
  e.computer = std::move(computer);
  e.user = std::move(user);
  e.platform = "windows/amd64";
  e.findings = std::move(findings);
  return e;
}

// Every test runs against the SQLite file and against a real PostgreSQL server.
// SQL that takes the console's tables back to layout version 1, as a program of that version
// left them: every later layout's tables, columns and indexes undone (`t` is the tables'
// schema prefix, "vek." in PostgreSQL).
std::string BackToVersionOne(bool postgres) {
  // PostgreSQL keeps the tables in the schema vek, while the SQLite names have no prefix. The
  // statements are otherwise shared, apart from the version record at the end.
  const std::string t = postgres ? "vek." : "";
  std::string sql;
  // The indexes go before the column they cover: SQLite refuses to drop a column that an index
  // still uses.
  for (const char* index : {"console_reports_by_hex", "console_reports_by_hex_1",
                            "console_reports_by_hex_2", "console_reports_by_hex_3"}) {
    sql += "DROP INDEX " + t + index + ";";
  }
  sql += "ALTER TABLE " + t + "console_reports DROP COLUMN code_hex;";
  sql += "DROP TABLE " + t + "console_searches;";
  // The audit table itself existed in version 1 and stays with its rows; what goes is its later
  // index and, further down, its code column.
  sql += "DROP TABLE " + t + "console_notes; DROP INDEX " + t + "console_audit_by_view;";
  sql += "DROP TABLE " + t + "console_incidents;";
  sql += "ALTER TABLE " + t + "console_accounts DROP COLUMN timezone;";
  sql += "DROP TABLE " + t + "console_tokens;";
  sql += "ALTER TABLE " + t + "console_audit DROP COLUMN code;";
  // PostgreSQL has one row for each component, so it is updated. The SQLite table can hold several
  // rows, so they are all removed before the 1 goes in, and no higher number is left beside it.
  // This comes last, after the tables match the version being claimed.
  sql += postgres ? "UPDATE vek.schema_versions SET version = 1 WHERE component = 'console';"
                  : "DELETE FROM console_schema; INSERT INTO console_schema (version) VALUES (1);";
  return sql;
}

// Gives each test an empty database of the backend named by the parameter, with both stores open
// on it. Helpers that use ASSERT return from themselves only, so a test that depends on one wraps
// the call in ASSERT_NO_FATAL_FAILURE.
class ConsoleStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The report store and the console store get the same file or URL, as their tables live side by
  // side. That is what lets the IndexMissing tests read from one and write to the other.
  void SetUp() override {
    if (Postgres()) {
      auto url = testutil::FreshPostgresDatabase();
      ASSERT_TRUE(url.has_value()) << url.error();
      db_ = *url;
    } else {
      db_ = (dir_.path() / "reports.db").string();
    }
    auto reports = Store::Open(db_);
    ASSERT_TRUE(reports) << reports.error().Message();
    reports_ = std::move(*reports);
    auto store = OpenConsoleStore(db_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  bool Postgres() const { return GetParam() == "postgres"; }
  // Runs SQL on the database behind the store, by a connection of its own: `postgres` there,
  // `sqlite` in the file.
  // Runs SQL on the store's database (the text for its backend), as a program of another
  // version would.
  void ExecBehind(const std::string& postgres, const std::string& sqlite) {
    // The caller passes both texts and just the one for the running backend is used, so a
    // statement that differs between them must be given in both forms.
    if (Postgres()) {
      auto done = testutil::PostgresExec(db_, postgres);
      ASSERT_TRUE(done.has_value()) << done.error();
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sqlite.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it. The connection is closed before the
    // result is asserted, because a failing ASSERT returns at once and would leave the handle open
    // on the file.
    const std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sqlite << ": " << message;
  }
  // Closes the store, runs `first` and takes the tables back to layout version 1, then opens the
  // store again, which brings them up to date.
  void ReopenFromVersionOne(const std::string& first = "") {
    // The store lets go of the database before its tables are altered, so that no connection or
    // prepared statement of the current layout is in use while columns disappear.
    store_.reset();
    // The caller's SQL runs while the newer columns are still there, and is joined to the rest as
    // plain text, so it must end in a semicolon. The result already suits the backend, which is
    // why the same string is passed for both below.
    const std::string back = first + BackToVersionOne(Postgres());
    ASSERT_NO_FATAL_FAILURE(ExecBehind(back, back));
    auto reopened = OpenConsoleStore(db_);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    store_ = std::move(*reopened);
  }
  // A failed search is reported without stopping the test and gives an empty list, so a loop over
  // cases goes on to the next one. The order of the rows is kept, since newest first is part of
  // what the callers check.
  std::vector<int64_t> Ids(const SearchQuery& q) {
    auto page = store_->Search(q);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<int64_t> ids;
    if (page) {
      for (const IndexEntry& e : page->rows) ids.push_back(e.report_id);
    }
    return ids;
  }
  // Six reports over three days: two computers, findings of each severity.
  void Fill() {
    // Reports 1 and 2 fall in the first hour, 3 and 4 a day later, 5 and 6 two days later. Reports
    // 1 and 3 name one computer in different case, 5 and 6 share a code, and 5 has no findings and
    // a name with the LIKE characters % and _. Severity 0 is the worst, 2 the mildest. Many
    // expected lists below depend on these rows.
    const std::vector<IndexEntry> entries = {
        Entry(1, "VEK-20251103-00000001", At(0), "БУХ-01", "CORP\\Иванов",
              {{"dns-failure", 0}, {"icmp-blocked", 2}}),
        Entry(2, "VEK-20251103-00000002", At(60), "WS-042", "CORP\\petrov", {{"all-reachable", 2}}),
        Entry(3, "VEK-20251104-00000003", At(kDay), "бух-01", "corp\\ivanov",
              {{"tls-interception", 0}}),
        Entry(4, "VEK-20251104-00000004", At(kDay + 3600), "WS-042", "CORP\\petrov",
              {{"slow-https", 1}}),
        Entry(5, "VEK-20251105-00000005", At(2 * kDay), "100%_host", "u_1", {}),
        Entry(6, "VEK-20251105-00000005", At(2 * kDay + 1), "WS-042", "CORP\\petrov",
              {{"dns-failure", 0}}),
    };
    // True means that the row is new, so Fill() needs an index without these reports; a test that
    // fills twice calls ClearIndex() in between.
    for (const IndexEntry& e : entries) {
      auto added = store_->IndexReport(e);
      ASSERT_TRUE(added) << added.error().Message();
      EXPECT_TRUE(*added);
    }
  }
  // Declared first so that it is destroyed last: members go in reverse order, and both stores must
  // have closed the file before its directory is removed.
  testutil::TempDir dir_;
  std::string db_;  // the file name or the URL
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
};

// The backend's name becomes the suffix of each test's name, so a failure shows at once which
// database it happened on.
INSTANTIATE_TEST_SUITE_P(Backends, ConsoleStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST_P(ConsoleStoreTest, KeepsItsOwnVersionAndLeavesTheReportStoresAlone) {
  auto version = store_->SchemaVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kConsoleSchemaVersion);
  auto user_version = reports_->SchemaVersion();
  ASSERT_TRUE(user_version);
  // The two stores number their layouts separately. Opening the console store on the same database
  // must not have moved the report store's number.
  EXPECT_EQ(*user_version, kSchemaVersion);
  // Opening again keeps the tables and their rows.
  ASSERT_TRUE(store_->AddAccount("ivanov", "hash", kT0));
  store_.reset();
  auto again = OpenConsoleStore(db_);
  ASSERT_TRUE(again) << again.error().Message();
  auto found = (*again)->FindAccount("ivanov");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->password_hash, "hash");

  // Tables from a newer program are refused, not written over.
  const std::string newer_version = std::to_string(kConsoleSchemaVersion + 1);
  // In SQLite the newer number is added as a second row beside the current one, so the store has
  // to notice the higher of them. In PostgreSQL the component's single row is changed.
  ExecBehind(
      "UPDATE vek.schema_versions SET version = " + newer_version + " WHERE component = 'console'",
      "INSERT INTO console_schema (version) VALUES (" + newer_version + ")");
  auto newer = OpenConsoleStore(db_);
  ASSERT_FALSE(newer);
  // The refusal is worded differently on each backend. Both texts are matched with the version
  // number in them, so that some other failure to open does not pass for this one.
  const std::string refusal = Postgres() ? "version " + newer_version +
                                               " of console is newer than this program's " +
                                               std::to_string(kConsoleSchemaVersion)
                                         : "console tables version " + newer_version + " are newer";
  EXPECT_NE(newer.error().Message().find(refusal), std::string::npos) << newer.error().Message();
}

// Tables of version 1 (no code_hex) with rows in them take the column, filled from the codes
// already there, and its indexes.
TEST_P(ConsoleStoreTest, MigratesVersionOneTablesFillingTheCodesHexDigits) {
  // One code ends in eight hex digits and one in six. The migration has to take the digits out of
  // both, since neither length may be left without a value to search by.
  ASSERT_TRUE(store_->IndexReport(Entry(1, "VEK-20251103-ED2ED8AE", At(0), "WS-1", "u", {})));
  ASSERT_TRUE(store_->IndexReport(Entry(2, "VEK-20251104-070509", At(60), "WS-2", "u", {})));
  ASSERT_NO_FATAL_FAILURE(ReopenFromVersionOne());
  auto version = store_->SchemaVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kConsoleSchemaVersion);
  EXPECT_EQ(Ids(Q([](SearchQuery& q) { q.code_hex = "ED2ED8AE"; })), std::vector<int64_t>{1});
  EXPECT_EQ(Ids(Q([](SearchQuery& q) { q.code_hex = "070509"; })), std::vector<int64_t>{2});
  // Piece 1 is the middle one: ED2ED8AE is cut into ED2, ED8 and AE. A hit shows that the filled
  // column serves the look-up by pieces too and not just the comparison of whole values.
  const CodeProbe probe{1, "ED8"};
  auto near = store_->CodeCandidates(std::span<const CodeProbe>(&probe, 1), At(-kDay));
  ASSERT_TRUE(near) << near.error().Message();
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ(near->front().code_hex, "ED2ED8AE");
}

// The look-up of codes near a typed one: rows holding a probe at its piece's place, received
// since the given time (a row holding probes of two pieces may come twice).
TEST_P(ConsoleStoreTest, FindsCandidateCodesByTheirPiecesSinceATime) {
  // The codes are chosen so that pieces meet at some places and not at others. 000ED800 is 000,
  // ED8, 00 and shares just the middle piece with ED2ED8AE; 0000D8AE is 000, 0D8, AE and shares
  // just the last; 12345678 shares none.
  const std::vector<IndexEntry> entries = {
      Entry(1, "VEK-20251103-ED2ED8AE", At(0), "WS-1", "u", {}),
      Entry(2, "VEK-20251104-ED2FFFFF", At(kDay), "WS-2", "u", {}),
      Entry(3, "VEK-20251105-000ED800", At(2 * kDay), "WS-3", "u", {}),
      Entry(4, "VEK-20251105-0000D8AE", At(2 * kDay + 1), "WS-4", "u", {}),
      Entry(5, "VEK-20251105-ED2ED8AE", At(2 * kDay + 2), "WS-5", "u", {}),
      Entry(6, "VEK-20251105-12345678", At(2 * kDay + 3), "WS-6", "u", {}),
  };
  auto added = store_->IndexReports(entries);
  ASSERT_TRUE(added) << added.error().Message();
  auto ids = [&](const std::vector<CodeProbe>& probes, Time since) {
    auto rows = store_->CodeCandidates(probes, since);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<int64_t> out;
    if (!rows) return out;
    for (const CodeCandidate& c : *rows) {
      out.push_back(c.report_id);
      // Ids run from 1 in the order of the table, so id minus 1 is the position of the row that
      // was put in.
      const IndexEntry& e = entries[static_cast<size_t>(c.report_id - 1)];
      // The hex digits start at position 13, after the three letters, a hyphen, eight date digits
      // and another hyphen.
      EXPECT_EQ(c.code_hex, e.diagnostic_id.substr(13));
      EXPECT_EQ(c.received_micros, ToMicros(e.received_at));
    }
    // Sorted and made unique because a row may come once for each probe it holds: report 1 matches
    // all three pieces in the case of several probes. The cases are about which reports are found,
    // not their order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  // The time bound is inclusive: with since at kDay, report 2, received at that very second,
  // stays, while report 1 drops out though its pieces match. An empty list of probes finds nothing
  // rather than everything.
  const struct {
    const char* what;
    std::vector<CodeProbe> probes;
    Time since;
    std::vector<int64_t> ids;
  } cases[] = {
      {"first piece", {{0, "ED2"}}, At(0), {1, 2, 5}},
      {"middle piece, not elsewhere", {{1, "ED8"}}, At(0), {1, 3, 5}},
      {"last piece", {{2, "AE"}}, At(0), {1, 4, 5}},
      {"several probes", {{0, "ED2"}, {1, "ED8"}, {2, "AE"}}, At(0), {1, 2, 3, 4, 5}},
      {"since a time", {{0, "ED2"}, {2, "AE"}}, At(kDay), {2, 4, 5}},
      {"a probe of nothing", {{1, "ABC"}}, At(0), {}},
      {"no probes", {}, At(0), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.probes, c.since), c.ids) << c.what;
}

// A file that is no database is refused by either open, each time (nothing of a failed open
// stays behind to hold the file), and nothing is written into it.
TEST(SQLiteConsoleStoreOpen, AFileThatIsNoDatabaseIsRefused) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "junk.db").string();
  // The file must have content, because SQLite takes an empty file for a new, empty database and
  // would open it.
  const std::string junk(4096, 'x');
  {
    // The inner block closes the stream, so the bytes are on disk before the store tries to read
    // them.
    std::ofstream out(path, std::ios::binary);
    out << junk;
  }
  // The third round repeats the writable open after two failures, which would show a handle or
  // lock left behind by either of them.
  for (bool read_only : {false, true, false}) {
    auto store = OpenSQLiteConsoleStore(path, read_only);
    ASSERT_FALSE(store) << "read_only=" << read_only;
    EXPECT_NE(store.error().Message().find("not a database"), std::string::npos)
        << store.error().Message();
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// AddAccount gives an error for a name already taken. SetPassword and RemoveAccount report an
// unknown name as a plain false, so each result is checked twice: once for failure and once for
// whether there was such an account.
TEST_P(ConsoleStoreTest, AccountsAreUniqueAndANewPasswordOrRemovalEndsTheirSessions) {
  auto id = store_->AddAccount("ivanov", "h1", kT0);
  ASSERT_TRUE(id) << id.error().Message();
  auto twice = store_->AddAccount("ivanov", "h2", kT0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "account ivanov exists already");
  ASSERT_TRUE(store_->AddAccount("petrov", "h3", At(5)));
  auto all = store_->ListAccounts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "ivanov");
  EXPECT_EQ((*all)[1].created_at, At(5));

  // Calls that return nothing but a possible error are true when they failed, so ASSERT_FALSE here
  // means that the session was stored.
  ASSERT_FALSE(store_->AddSession("s1", *id, kT0));
  ASSERT_FALSE(store_->AddSession("s2", *id, kT0));
  auto s = store_->FindSession("s1");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->account, "ivanov");
  EXPECT_EQ((*s)->last_seen, kT0);
  ASSERT_FALSE(store_->TouchSession("s1", At(30)));
  EXPECT_EQ((*store_->FindSession("s1"))->last_seen, At(30));

  auto changed = store_->SetPassword("ivanov", "h4");
  ASSERT_TRUE(changed && *changed);
  // Both sessions must be gone, not just the one that was used last: a new password ends what was
  // opened with the old one.
  EXPECT_FALSE(*store_->FindSession("s1"));
  EXPECT_FALSE(*store_->FindSession("s2"));
  EXPECT_EQ((*store_->FindAccount("ivanov"))->password_hash, "h4");
  EXPECT_FALSE(*store_->SetPassword("nobody", "h"));

  // The account's id still holds after the change of password, so a new session can be opened on
  // it. It is there to show that removing the account takes its sessions along.
  ASSERT_FALSE(store_->AddSession("s3", *id, kT0));
  auto removed = store_->RemoveAccount("ivanov");
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE(*store_->FindSession("s3"));
  EXPECT_FALSE(*store_->FindAccount("ivanov"));
  EXPECT_FALSE(*store_->RemoveAccount("ivanov"));
}

TEST_P(ConsoleStoreTest, ExpiredSessionsAreDeletedByIdleTimeOrAge) {
  auto id = store_->AddAccount("a", "h", kT0);
  ASSERT_TRUE(id);
  ASSERT_FALSE(store_->AddSession("old", *id, At(0)));  // created long ago, still used
  ASSERT_FALSE(store_->TouchSession("old", At(100)));
  ASSERT_FALSE(store_->AddSession("idle", *id, At(50)));  // not used since 50
  ASSERT_FALSE(store_->AddSession("fresh", *id, At(90)));
  // Either limit is enough to end a session. "old" was used at 100 but created at 0, before 10;
  // "idle" was created at 50, after 10, but last used at 50, before 60; "fresh" passes both with
  // 90.
  ASSERT_FALSE(store_->DeleteExpiredSessions(/*idle_before=*/At(60), /*created_before=*/At(10)));
  EXPECT_FALSE(*store_->FindSession("old"));
  EXPECT_FALSE(*store_->FindSession("idle"));
  EXPECT_TRUE(*store_->FindSession("fresh"));
}

// A saved search is its account's alone, and goes with the sessions' lifetime or the account.
TEST_P(ConsoleStoreTest, SavedSearchesBelongToTheirAccountAndExpire) {
  ASSERT_TRUE(store_->AddAccount("ivanov", "h", kT0));
  ASSERT_TRUE(store_->AddAccount("petrov", "h", kT0));
  // The query text is opaque to the store: it must come back exactly as saved, percent signs
  // included.
  ASSERT_FALSE(store_->SaveSearch("old", "ivanov", "computer=%D0%B1%D1%83%D1%85", At(0)));
  ASSERT_FALSE(store_->SaveSearch("new", "ivanov", "user=corp", At(100)));
  ASSERT_FALSE(store_->SaveSearch("his", "petrov", "user=x", At(100)));
  // An id is made once: a second save of it fails rather than replace another's search.
  EXPECT_TRUE(store_->SaveSearch("his", "ivanov", "user=y", At(100)));
  auto mine = store_->SavedSearch("old", "ivanov");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(*mine, "computer=%D0%B1%D1%83%D1%85");
  // Someone else's id gives the same empty answer as an id that does not exist, so the result does
  // not tell one from the other.
  EXPECT_EQ(*store_->SavedSearch("old", "petrov"), std::nullopt);
  // The failed second save must not have handed the search to ivanov or changed its owner.
  EXPECT_EQ(*store_->SavedSearch("his", "ivanov"), std::nullopt);
  EXPECT_EQ(*store_->SavedSearch("none", "ivanov"), std::nullopt);

  // Saved searches follow the limit on creation. With it at 50, the one saved at 0 goes and the
  // one saved at 100 stays; the idle limit of 0 is set low so as to play no part.
  ASSERT_FALSE(store_->DeleteExpiredSessions(/*idle_before=*/At(0), /*created_before=*/At(50)));
  EXPECT_EQ(*store_->SavedSearch("old", "ivanov"), std::nullopt);
  EXPECT_EQ(*store_->SavedSearch("new", "ivanov"), "user=corp");
  // Removing petrov takes his search; ivanov's, saved at the same second, must stay.
  ASSERT_TRUE(*store_->RemoveAccount("petrov"));
  EXPECT_EQ(*store_->SavedSearch("his", "petrov"), std::nullopt);
  EXPECT_EQ(*store_->SavedSearch("new", "ivanov"), "user=corp");
}

// Counts of a search's matches (capped) and of each finding's reports in a period.
TEST_P(ConsoleStoreTest, CountsMatchesUpToACapAndFindingsInAPeriod) {
  Fill();
  // A result above the cap comes back as the cap plus one: six matches with a cap of 4 give 5,
  // which says "more than 4" without counting further. A count equal to the cap would mean exactly
  // that many.
  const struct {
    const char* name;
    SearchQuery query;
    int64_t cap;
    int64_t count;
  } cases[] = {
      {"all", {}, 100, 6},
      {"all over a cap of 4", {}, 4, 5},
      {"computer", Q([](SearchQuery& q) { q.computer = FoldCase("ws"); }), 100, 3},
      {"finding and time", Q([](SearchQuery& q) {
         q.finding = "dns-failure";
         q.from = At(1);
       }),
       100, 1},
      {"a cursor counts nothing less", Q([](SearchQuery& q) {
         // As a page cursor this would leave just report 1, received at 0. The count must ignore
         // it and give all 6, since a total has to stay the same from page to page.
         q.before = {ToMicros(At(1)), 1};
       }),
       100, 6},
      {"none", Q([](SearchQuery& q) { q.code_key = CodeKey("VEK-20991231-00000000"); }), 100, 0},
  };
  for (const auto& c : cases) {
    auto n = store_->CountMatches(c.query, c.cap);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(*n, c.count) << c.name;
  }
  // Goes through a map so that the comparison does not depend on the order of the rows. A finding
  // with no reports in the period is simply absent.
  auto counted = [&](std::optional<Time> from, std::optional<Time> to) {
    auto counts = store_->FindingCounts(from, to);
    EXPECT_TRUE(counts) << counts.error().Message();
    std::map<std::string, int64_t> out;
    if (counts) {
      for (const FindingCount& f : *counts) out[f.finding] = f.reports;
    }
    return out;
  };
  EXPECT_EQ(counted(std::nullopt, std::nullopt),
            (std::map<std::string, int64_t>{{"all-reachable", 1},
                                            {"dns-failure", 2},
                                            {"icmp-blocked", 1},
                                            {"slow-https", 1},
                                            {"tls-interception", 1}}));
  // The start is inclusive: report 3, received exactly at kDay, is counted. Report 5 has no
  // findings and adds nothing; report 6 came after the end.
  EXPECT_EQ(counted(At(kDay), At(2 * kDay)),
            (std::map<std::string, int64_t>{{"slow-https", 1}, {"tls-interception", 1}}));
  // One second later report 3 falls out, and tls-interception with it. Without an end the period
  // reaches report 6 and its dns-failure.
  EXPECT_EQ(counted(At(kDay + 1), std::nullopt),
            (std::map<std::string, int64_t>{{"dns-failure", 1}, {"slow-https", 1}}));
}

// Ё and ё are е in the names' keys: a search for either spelling finds both.
TEST_P(ConsoleStoreTest, YoAndYeAreOneLetterInNames) {
  ASSERT_TRUE(store_->IndexReport(
      Entry(1, "VEK-20251103-00000001", At(0), "СКЛАД-Ёлки", "CORP\\Семёнов", {})));
  ASSERT_TRUE(
      store_->IndexReport(Entry(2, "VEK-20251103-00000002", At(1), "склад-елки", "Семенов", {})));
  // Each term is folded with the same function as the stored names, so either spelling, in either
  // case, turns into one key. The last term spans the hyphen, to show that the match is on part of
  // the whole name.
  for (const char* term : {"елки", "ЁЛКИ", "ёлки", "Склад-Е"}) {
    EXPECT_EQ(Ids(Q([&](SearchQuery& q) { q.computer = FoldCase(term); })),
              (std::vector<int64_t>{2, 1}))
        << term;
  }
  EXPECT_EQ(Ids(Q([&](SearchQuery& q) { q.user = FoldCase("СЕМЁН"); })),
            (std::vector<int64_t>{2, 1}));
  // The look-up by computer takes a folded key as well, so the two spellings count as one machine
  // there too.
  auto same = store_->SameComputer(FoldCase("склад-ёлки"), 10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
}

// Tables of version 1 (keys folded with ё kept, no saved searches) are brought to the current
// layout at the next open: the keys lose their ё and searches can be saved.
TEST_P(ConsoleStoreTest, AVersionOneLayoutIsBroughtUpToDate) {
  ASSERT_TRUE(store_->AddAccount("ivanov", "h", kT0));
  ASSERT_TRUE(store_->IndexReport(
      Entry(1, "VEK-20251103-00000001", At(0), "СКЛАД-Ёлки", "CORP\\Семёнов", {})));
  // Back to version 1: the searches' table gone, the keys as version 1 folded them.
  const std::string t = Postgres() ? "vek." : "";
  // Rewriting the keys by hand matters: this program already stored them without ё, so undoing the
  // tables alone would leave nothing for the migration to convert.
  ASSERT_NO_FATAL_FAILURE(ReopenFromVersionOne(
      "UPDATE " + t +
      "console_reports SET computer_key = 'склад-ёлки', user_key = 'corp\\семёнов';"));
  EXPECT_EQ(*store_->SchemaVersion(), kConsoleSchemaVersion);
  // The term folds to a key with е. It would not match the ё put in above, so a hit proves that
  // the stored key was rewritten, not just the query.
  EXPECT_EQ(Ids(Q([&](SearchQuery& q) { q.computer = FoldCase("ЕЛКИ"); })),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(Ids(Q([&](SearchQuery& q) { q.user = FoldCase("семен"); })), (std::vector<int64_t>{1}));
  // Needs the table of searches, which was dropped on the way back to version 1; saving works
  // because the migration made it again.
  ASSERT_FALSE(store_->SaveSearch("id", "ivanov", "user=x", At(0)));
  EXPECT_EQ(*store_->SavedSearch("id", "ivanov"), "user=x");
}

TEST_P(ConsoleStoreTest, SearchesEachWayNewestFirst) {
  Fill();
  // Conditions in one query must all hold, and results come newest first. CodeKey removes case,
  // spaces, hyphens and a missing prefix as differences, so a code may be typed in several ways. A
  // code shared by two reports gives both. "0%_" must match just "100%_host": read as a LIKE
  // pattern it would also match ws-042 and бух-01, which have a 0 followed by another character.
  const struct {
    const char* what;
    SearchQuery query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"everything", SearchQuery{}, {6, 5, 4, 3, 2, 1}},
      {"code, every report of it",
       Q([&](SearchQuery& q) { q.code_key = CodeKey("vek 20251105 0000 0005"); }),
       {6, 5}},
      {"code without its prefix",
       Q([&](SearchQuery& q) { q.code_key = CodeKey("20251104-00000003"); }),
       {3}},
      {"code of nothing",
       Q([&](SearchQuery& q) { q.code_key = CodeKey("VEK-20251105-00000009"); }),
       {}},
      {"the code's hex digits, whatever the date",
       Q([&](SearchQuery& q) { q.code_hex = "00000005"; }),
       {6, 5}},
      {"hex digits and computer",
       Q([&](SearchQuery& q) {
         q.code_hex = "00000005";
         q.computer = FoldCase("ws");
       }),
       {6}},
      {"computer, any case, Cyrillic",
       Q([&](SearchQuery& q) { q.computer = FoldCase("БУХ"); }),
       {3, 1}},
      {"computer substring", Q([&](SearchQuery& q) { q.computer = FoldCase("s-04"); }), {6, 4, 2}},
      {"LIKE characters are literal",
       Q([&](SearchQuery& q) { q.computer = FoldCase("0%_"); }),
       {5}},
      {"a lone percent is not a wildcard", Q([&](SearchQuery& q) { q.computer = "%"; }), {5}},
      {"user substring", Q([&](SearchQuery& q) { q.user = FoldCase("ИВАН"); }), {1}},
      {"user ASCII any case", Q([&](SearchQuery& q) { q.user = FoldCase("IVANOV"); }), {3}},
      {"from", Q([&](SearchQuery& q) { q.from = At(kDay); }), {6, 5, 4, 3}},
      {"to (before)", Q([&](SearchQuery& q) { q.to = At(kDay); }), {2, 1}},
      {"range",
       Q([&](SearchQuery& q) {
         // The range includes its start and excludes its end: report 3 at exactly kDay is in,
         // report 5 at exactly two days is out.
         q.from = At(kDay);
         q.to = At(2 * kDay);
       }),
       {4, 3}},
      {"finding", Q([&](SearchQuery& q) { q.finding = "dns-failure"; }), {6, 1}},
      {"finding and computer",
       Q([&](SearchQuery& q) {
         q.computer = FoldCase("ws");
         q.finding = "dns-failure";
       }),
       {6}},
      {"finding in range",
       Q([&](SearchQuery& q) {
         // Report 1 has the finding too but came before the start, so the time limit has to apply
         // to the search by finding as well.
         q.from = At(kDay);
         q.finding = "dns-failure";
       }),
       {6}},
      {"finding of nothing", Q([&](SearchQuery& q) { q.finding = "redirect-loop"; }), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(c.query), c.ids) << c.what;
  }
}

TEST_P(ConsoleStoreTest, PagesFollowOnWithoutGapsOrRepeats) {
  Fill();
  // An empty finding sets no filter, so the same walk is made over all six reports and over the
  // two that have dns-failure.
  for (const std::string finding : {"", "dns-failure"}) {
    std::vector<int64_t> seen;
    SearchQuery q;
    q.finding = finding;
    // One row to a page puts a page boundary between each pair of neighbours, where a wrong
    // comparison in the cursor would skip or repeat a row.
    q.limit = 1;
    // Six pages are enough. The bound of ten ends the test with a wrong list, rather than hanging,
    // if the store kept promising more.
    for (int page = 0; page < 10; ++page) {
      auto p = store_->Search(q);
      ASSERT_TRUE(p) << p.error().Message();
      ASSERT_LE(p->rows.size(), 1u);
      for (const IndexEntry& e : p->rows) seen.push_back(e.report_id);
      if (!p->more) break;
      // The cursor is the time and id of the last row seen, and the next page starts strictly
      // after that pair. The id is needed because the time alone would not separate reports
      // received at the same moment.
      q.before = std::pair{ToMicros(p->rows.back().received_at), p->rows.back().report_id};
    }
    const std::vector<int64_t> want =
        finding.empty() ? std::vector<int64_t>{6, 5, 4, 3, 2, 1} : std::vector<int64_t>{6, 1};
    EXPECT_EQ(seen, want) << finding;
  }
}

TEST_P(ConsoleStoreTest, ReadsBackEntriesAndTheComputersOtherReports) {
  Fill();
  auto e = store_->Indexed(1);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->diagnostic_id, "VEK-20251103-00000001");
  EXPECT_EQ((*e)->computer, "БУХ-01");
  EXPECT_EQ((*e)->user, "CORP\\Иванов");
  EXPECT_EQ((*e)->received_at, At(0));
  const std::vector<FindingMark> marks = {{"dns-failure", 0}, {"icmp-blocked", 2}};
  EXPECT_EQ((*e)->findings, marks);
  // An id that is not in the index is an empty result, not an error. The first star below unwraps
  // success or failure, the second the entry itself.
  EXPECT_FALSE(*store_->Indexed(99));

  auto same = store_->SameComputer(FoldCase("бух-01"), 10);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].report_id, 3);
  // Report 6's computer also sent 2 and 4; the previous one is the nearest before it, 4. The given
  // entry supplies the point in time to look back from.
  auto prev = store_->PreviousOfComputer(FoldCase("WS-042"), **store_->Indexed(6));
  ASSERT_TRUE(prev && *prev);
  EXPECT_EQ((*prev)->report_id, 4);
  // Report 2 is the first of that computer, so there is nothing before it and the result is empty.
  auto first = store_->PreviousOfComputer(FoldCase("WS-042"), **store_->Indexed(2));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
}

TEST_P(ConsoleStoreTest, CountsHoursBySeverityAndTheFrequentFindingsOnce) {
  Fill();
  // Indexing a report again changes no count.
  auto again =
      store_->IndexReport(Entry(1, "VEK-20251103-00000001", At(0), "x", "y", {{"dns-failure", 0}}));
  ASSERT_TRUE(again);
  // The second entry is dropped whole, not merged: its other computer, user and findings change
  // neither the row nor the counts checked below.
  EXPECT_FALSE(*again);
  // Hours are numbered from the Unix epoch: 1762153200 / 3600 = 489487 with no remainder.
  const int64_t h0 = kT0.unix_seconds / 3600;
  // The end hour is excluded. Report 3 falls in h0 + 24 and must not appear, which leaves the two
  // rows of the first hour.
  auto hours = store_->Hours(h0, h0 + 24);
  ASSERT_TRUE(hours) << hours.error().Message();
  ASSERT_EQ(hours->size(), 2u);  // both first reports fall in the first hour
  EXPECT_EQ((*hours)[0].hour, h0);
  // A report is counted once, under its worst finding, and a lower number is worse: report 1 has
  // severities 0 and 2 and goes under 0. Rows of one hour are ordered by that number, so report
  // 2's row with 2 follows.
  EXPECT_EQ((*hours)[0].worst, 0);
  EXPECT_EQ((*hours)[0].reports, 1);
  EXPECT_EQ((*hours)[1].worst, 2);
  auto later = store_->Hours(h0 + 48, h0 + 49);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 2u);  // report 5 without findings, report 6 with a problem
  EXPECT_EQ((*later)[0].worst, 0);
  // Reports without findings get a row of their own, which sorts after the severities.
  EXPECT_EQ((*later)[1].worst, kNoFindings);

  auto top = store_->TopFindings(At(0), 10);
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_GE(top->size(), 2u);
  EXPECT_EQ((*top)[0].finding, "dns-failure");
  EXPECT_EQ((*top)[0].reports, 2);
  // Starting a second after report 3 leaves reports 4 and 6, each with one finding, so both
  // findings have a count of one.
  auto recent = store_->TopFindings(At(kDay + 1), 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].finding, "dns-failure");
  EXPECT_EQ((*recent)[1].finding, "slow-https");
  EXPECT_EQ((*recent)[1].severity, 1);

  ASSERT_FALSE(store_->ClearIndex());
  EXPECT_TRUE(Ids({}).empty());
  // The hour counts are kept apart from the rows, so clearing the index has to empty them too;
  // otherwise a rebuild would count each report a second time.
  EXPECT_TRUE(store_->Hours(h0, h0 + 100)->empty());
}

TEST_P(ConsoleStoreTest, AnAccountsZoneComesWithItsSession) {
  auto id = store_->AddAccount("ivanov", "hash", kT0);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(store_->AddSession("token-hash", *id, kT0));
  auto row = store_->FindSession("token-hash");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->timezone, "");  // the service's default
  auto set = store_->SetAccountZone("ivanov", "Europe/Berlin");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(*set);
  // The session was opened before the change and still shows the new zone, so a user need not sign
  // in again to see it.
  EXPECT_EQ((*store_->FindSession("token-hash"))->timezone, "Europe/Berlin");
  EXPECT_FALSE(*store_->SetAccountZone("nobody", "Europe/Berlin"));
}

TEST_P(ConsoleStoreTest, CountsAFindingsComputersReportsAndHours) {
  // The first report lies before the period, in the stretch used for comparison; the next three
  // are inside it; the last comes exactly at its end.
  const std::vector<IndexEntry> entries = {
      Entry(1, "VEK-20251103-00000001", At(-2 * 3600), "WS-1", "u", {{"server-error", 0}}),
      Entry(2, "VEK-20251103-00000002", At(60), "WS-1", "u", {{"server-error", 0}}),
      Entry(3, "VEK-20251103-00000003", At(120), "ws-1", "u", {{"server-error", 0}}),
      Entry(4, "VEK-20251103-00000004", At(180), "WS-2", "u",
            {{"server-error", 0}, {"slow-https", 1}}),
      Entry(5, "VEK-20251103-00000005", At(3600), "WS-3", "u", {{"server-error", 0}}),
  };
  // The result is the number of rows newly added, not the number passed in; here the two are equal
  // because the index was empty.
  ASSERT_EQ(*store_->IndexReports(entries), 5);
  // The period is from 0 up to but not including 3600, and the time before it, back to three hours
  // earlier, gives the usual level. Reports 2, 3 and 4 count as current, report 1 as usual, and
  // report 5 at 3600 as neither. The first is at 60, the earliest inside the period.
  auto a = store_->Activity("server-error", At(0), At(3600), At(-3 * 3600));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->computers, 2);  // names differ only in case: one computer
  EXPECT_EQ(a->reports, 3);
  EXPECT_EQ(a->usual, 1);
  EXPECT_EQ(a->first, At(60));
  auto none = store_->Activity("dns-failure", At(0), At(3600), At(-3 * 3600));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reports, 0);
  // With no reports there is no first time, and a zero time stands for that.
  EXPECT_TRUE(none->first.IsZero());

  auto hours = store_->FindingHours(At(0), At(2 * 3600));
  ASSERT_TRUE(hours) << hours.error().Message();
  const int64_t h0 = kT0.unix_seconds / 3600;
  // Rows are ordered by finding and then hour. A report with two findings is counted under both:
  // report 4 adds one to server-error and one to slow-https. Report 1 is two hours too early and
  // is left out.
  const std::vector<std::tuple<std::string, int, int64_t, int64_t>> want = {
      {"server-error", 0, h0, 3}, {"server-error", 0, h0 + 1, 1}, {"slow-https", 1, h0, 1}};
  std::vector<std::tuple<std::string, int, int64_t, int64_t>> got;
  for (const FindingHour& h : *hours) got.emplace_back(h.finding, h.severity, h.hour, h.reports);
  EXPECT_EQ(got, want);
}

TEST_P(ConsoleStoreTest, IncidentsAreOnePerFindingWhileOpenAndKeptWhenClosed) {
  Incident a;
  a.finding = "server-error";
  a.severity = 1;
  a.started_at = At(0);
  a.last_at = At(60);
  a.computers = 5;
  a.reports = 6;
  ASSERT_TRUE(*store_->OpenIncident(a));
  // A finding that already has an open incident gives false, not an error, so instances that
  // notice the same outbreak can all try and one of them succeeds.
  EXPECT_FALSE(*store_->OpenIncident(a));  // another instance found it too
  Incident b = a;
  b.finding = "dns-failure";
  b.started_at = At(30);
  ASSERT_TRUE(*store_->OpenIncident(b));

  // Incidents() lists those still open along with those closed at or after the given time. A time
  // this far ahead leaves out all the closed ones.
  const Time kOpenOnly{253402300799, 0};
  auto open = store_->Incidents(kOpenOnly, 10);
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].finding, "dns-failure");  // newest first
  // Copied from the list, so that the later updates are made on the stored incident with whatever
  // the store filled in, not on the one first passed to it.
  Incident first = (*open)[1];
  EXPECT_EQ(first.severity, 1);
  EXPECT_EQ(first.started_at, At(0));
  EXPECT_FALSE(first.closed_at);

  first.computers = 31;
  first.reports = 40;
  first.last_at = At(1800);
  ASSERT_FALSE(store_->UpdateIncident(first));
  // Setting the closing time is what closes the incident; the same update call serves for the
  // earlier growth in numbers and for this.
  first.closed_at = At(7200);
  ASSERT_FALSE(store_->UpdateIncident(first));
  auto still = store_->Incidents(kOpenOnly, 10);
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].finding, "dns-failure");
  auto week = store_->Incidents(At(3600), 10);
  ASSERT_EQ(week->size(), 2u);
  // The closed incident is kept with its last figures and compared whole. It comes second because
  // the order is by start: 30 for dns-failure, 0 for this one.
  EXPECT_EQ((*week)[1], first);
  // Closed at 7200, so asking from 7201 no longer includes it, and the open dns-failure is the one
  // left.
  EXPECT_TRUE(store_->Incidents(At(7201), 10)->size() == 1u);
  // Closed, its finding may open a new one.
  EXPECT_TRUE(*store_->OpenIncident(a));
}

// A database of the first layout gains the zones and the incidents, and keeps its rows.
TEST_P(ConsoleStoreTest, TheFirstLayoutIsMigratedKeepingItsRows) {
  ASSERT_TRUE(store_->AddAccount("ivanov", "hash", kT0));
  ASSERT_NO_FATAL_FAILURE(ReopenFromVersionOne());
  EXPECT_EQ(*store_->SchemaVersion(), kConsoleSchemaVersion);
  // True needs both halves of the migration: the timezone column must be back, and the account
  // from before must still be there to be changed.
  EXPECT_TRUE(*store_->SetAccountZone("ivanov", "Europe/Moscow"));
  EXPECT_TRUE(store_->Incidents(kT0, 10)->empty());
}

TEST_P(ConsoleStoreTest, AuditIsKeptPerAccountNewestFirst) {
  Fill();
  ASSERT_FALSE(store_->Audit({At(1), "ivanov", "203.0.113.5", "view", 1, ""}));
  ASSERT_FALSE(store_->Audit({At(2), "petrov", "203.0.113.6", "download-json", 2, ""}));
  // Report 99 was never indexed. The entry is recorded all the same, since the record of what was
  // done must not depend on the index.
  ASSERT_FALSE(store_->Audit({At(3), "ivanov", "203.0.113.5", "download-text", 99, ""}));
  auto mine = store_->AuditLog("ivanov", 10);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].action, "download-text");
  EXPECT_EQ((*mine)[0].diagnostic_id, "");  // not indexed
  // The entry was written with an empty code; this one is looked up from the index by the report's
  // id when the log is read.
  EXPECT_EQ((*mine)[1].diagnostic_id, "VEK-20251103-00000001");
  EXPECT_EQ((*mine)[1].address, "203.0.113.5");
  EXPECT_EQ((*mine)[1].at, At(1));
  // An empty account name means all accounts. With a limit of 2 the entries at 3 and 2 come back,
  // so the second is petrov's.
  auto all = store_->AuditLog("", 2);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].account, "petrov");
}

TEST_P(ConsoleStoreTest, TokensAreOnePerNameFoundByTheirHashAndNoteTheirLastUse) {
  auto added = store_->AddToken("alice", "hash-a", At(0));
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_FALSE(*store_->AddToken("alice", "hash-other", At(1)));  // the name is taken
  EXPECT_TRUE(*store_->AddToken("Zed", "hash-z", At(2)));
  EXPECT_TRUE(*store_->AddToken("bob", "hash-b", At(3)));

  // The hash is compared exactly: other letter case finds nothing, and neither does an empty
  // string, so a request without a token is never taken for a known one.
  const struct {
    std::string hash;
    std::optional<std::string> name;
  } uses[] = {
      {"hash-a", "alice"},          {"hash-b", "bob"},
      {"hash-other", std::nullopt},  // the refused second add kept nothing
      {"HASH-A", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& u : uses) {
    // Looking a token up also notes the time as its last use, which the list below shows. A hash
    // that is not known gives an empty name, not an error.
    auto name = store_->UseToken(u.hash, At(100));
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, u.name) << u.hash;
  }
  ASSERT_TRUE(store_->UseToken("hash-a", At(200)));

  // In byte order capitals come before small letters, so Zed stands before alice. Zed was never
  // used and has no last use; alice has the later of her two, 200, and bob has 100.
  auto list = store_->ListTokens();
  ASSERT_TRUE(list) << list.error().Message();
  // In byte order on both backends, whatever PostgreSQL's collation.
  EXPECT_EQ(*list,
            (std::vector<ApiToken>{
                {"Zed", At(2), std::nullopt}, {"alice", At(0), At(200)}, {"bob", At(3), At(100)}}));

  EXPECT_TRUE(*store_->RemoveToken("alice"));
  EXPECT_FALSE(*store_->RemoveToken("alice"));
  // Once removed, the hash stops working at once, while bob's token is not affected.
  EXPECT_EQ(*store_->UseToken("hash-a", At(300)), std::nullopt);
  EXPECT_EQ(*store_->UseToken("hash-b", At(300)), "bob");
  EXPECT_EQ(store_->ListTokens()->size(), 2u);
  // The name is free again, for a new token.
  EXPECT_TRUE(*store_->AddToken("alice", "hash-a2", At(400)));
}

// A look-up's entry keeps the code asked for: the report's code comes from the index while it
// is there, the kept one otherwise (a look-up that found nothing, a report gone from the index).
TEST_P(ConsoleStoreTest, TheAuditRecordKeepsTheCodeALookUpAskedFor) {
  Fill();
  ASSERT_FALSE(
      store_->Audit({At(1), "alice", "203.0.113.5", "lookup", 1, "VEK-20251103-00000001"}));
  ASSERT_FALSE(
      store_->Audit({At(2), "alice", "203.0.113.5", "lookup", 0, "VEK-20251103-0000FFFF"}));
  ASSERT_FALSE(
      store_->Audit({At(3), "alice", "203.0.113.5", "lookup", 77, "VEK-20251106-00000077"}));
  ASSERT_FALSE(store_->Audit({At(4), "ivanov", "203.0.113.6", "view", 99, ""}));
  auto log = store_->AuditLog("", 10);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 4u);
  // Newest first, so the reverse of the order written. Report id 0 is a look-up that found nothing
  // and 77 a report that is not in the index: both keep the code asked for but have no computer.
  // Report 1 is indexed, so its computer is filled in; 99 has neither a kept code nor a row.
  const struct {
    int64_t report_id;
    std::string code, computer;
  } want[] = {
      {99, "", ""},
      {77, "VEK-20251106-00000077", ""},
      {0, "VEK-20251103-0000FFFF", ""},
      {1, "VEK-20251103-00000001", "БУХ-01"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*log)[i].report_id, want[i].report_id) << i;
    EXPECT_EQ((*log)[i].diagnostic_id, want[i].code) << i;
    EXPECT_EQ((*log)[i].computer, want[i].computer) << i;
  }
}

// Tables of an older layout gain the tokens and the audit's codes at the next open, their
// entries kept.
TEST_P(ConsoleStoreTest, AnOlderLayoutGainsTheTokensAndTheAuditsCodes) {
  Fill();
  ASSERT_FALSE(store_->Audit({At(100), "ivanov", "203.0.113.5", "view", 1, ""}));
  ASSERT_NO_FATAL_FAILURE(ReopenFromVersionOne());
  EXPECT_EQ(*store_->SchemaVersion(), kConsoleSchemaVersion);
  // The list can be read, so the table is there again, and it starts out empty.
  EXPECT_TRUE(store_->ListTokens()->empty());
  ASSERT_TRUE(*store_->AddToken("alice", "hash-a", At(200)));
  EXPECT_EQ(*store_->UseToken("hash-a", At(300)), "alice");
  ASSERT_FALSE(
      store_->Audit({At(300), "alice", "203.0.113.7", "lookup", 0, "VEK-20251107-00000000"}));
  auto log = store_->AuditLog("", 10);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 2u);
  // This code names no report, so it can only have come from the audit table's own column, which
  // the migration had to add back.
  EXPECT_EQ((*log)[0].diagnostic_id, "VEK-20251107-00000000");
  EXPECT_EQ((*log)[1].diagnostic_id, "VEK-20251103-00000001");  // the index's, as before
}

// `vek-ingest audit` reads a file that an older program left, without changing it: the entries
// come without kept codes.
TEST(SQLiteConsoleStoreOpen, ReadOnlyReadsTheAuditOfTheLayoutBeforeTokens) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "reports.db").string();
  // Creates the file and the report tables, then closes at once, as the store is a temporary.
  ASSERT_TRUE(Store::Open(path));
  {
    // The block closes the writable store before the layout is changed behind it.
    auto store = OpenSQLiteConsoleStore(path);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_FALSE((*store)->Audit({At(1), "ivanov", "203.0.113.5", "view", 7, ""}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Goes back just to version 5, not to 1: the tokens and the audit's code column are undone and
  // the other tables stay as they are.
  const int rc =
      sqlite3_exec(db,
                   "DROP TABLE console_tokens;"
                   "ALTER TABLE console_audit DROP COLUMN code;"
                   "DELETE FROM console_schema; INSERT INTO console_schema (version) VALUES (5);",
                   nullptr, nullptr, nullptr);
  // Closed before the assertion, so a failure of the SQL does not leave the file held open.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
  auto store = OpenSQLiteConsoleStore(path, /*read_only=*/true);
  ASSERT_TRUE(store) << store.error().Message();
  // A writable open would have brought the tables up to date. The read-only one leaves the number
  // at 5, so the audit query has to work without the missing column.
  EXPECT_EQ(*(*store)->SchemaVersion(), 5);
  auto log = (*store)->AuditLog("", 10);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].report_id, 7);
  EXPECT_EQ((*log)[0].diagnostic_id, "");
}

TEST_P(ConsoleStoreTest, IndexMissingFillsOnlyTheRowsThatLackIt) {
  // An acceptable report with an empty list of interfaces and no commands, which is enough for two
  // findings.
  const std::string good =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-0A0B0C0D",)"
      R"("generated_at":"2025-11-03T07:05:09Z","runtime":{"goos":"windows","goarch":"amd64"},)"
      R"("host":{"hostname":"WS-7"},"user":{"username":"CORP\\a"},"network":{"interfaces":[]},)"
      R"("targets":[],"commands":null})";
  // Proper JSON, but the host name is a number where text is expected, so it stands for a report
  // that cannot be read as one.
  const std::string odd =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-0A0B0C0E",)"
      R"("host":{"hostname":5}})";
  auto a = reports_->Insert("VEK-20251103-0A0B0C0D", At(0), "127.0.0.1:1", good);
  auto b = reports_->Insert("VEK-20251103-0A0B0C0E", At(1), "127.0.0.1:2", odd);
  auto c = reports_->Insert("VEK-20251103-0A0B0C0D", At(2), "127.0.0.1:3", good);
  ASSERT_TRUE(a && b && c);
  ConsoleIndex index(*store_);
  // The third report goes in by the path an upload takes: it is queued, and a writer puts it into
  // the index. Flush() waits for that write; without it, IsIndexed() could ask before the row is
  // there.
  ASSERT_FALSE(index.Stored(*c, "VEK-20251103-0A0B0C0D", At(2), good));
  index.Flush();
  EXPECT_TRUE(*store_->IsIndexed(*c));

  auto added = IndexMissing(*reports_, *store_, nullptr);
  ASSERT_TRUE(added) << added.error().Message();
  // Two of the three stored reports lacked a row. The last argument is a function asked whether to
  // stop; null means that the walk runs to the end.
  EXPECT_EQ(*added, 2);
  auto ea = store_->Indexed(*a);
  ASSERT_TRUE(ea && *ea);
  EXPECT_EQ((*ea)->computer, "WS-7");
  EXPECT_EQ((*ea)->platform, "windows/amd64");
  EXPECT_TRUE((*ea)->readable);
  // no interfaces at all and no checks: two findings
  EXPECT_EQ((*ea)->findings.size(), 2u);
  auto eb = store_->Indexed(*b);
  ASSERT_TRUE(eb && *eb);
  // An unreadable report still gets a row, marked as such and with the key of the code it was
  // stored under. Without the row it could not be found by code, and each later run would try it
  // again.
  EXPECT_FALSE((*eb)->readable);
  EXPECT_EQ((*eb)->code_key, "VEK202511030A0B0C0E");
  EXPECT_EQ(*IndexMissing(*reports_, *store_, nullptr), 0);
  // A stop asked for ends the walk at once.
  ASSERT_FALSE(store_->ClearIndex());
  // All three rows are missing again at this point, so 0 shows that the stop is asked about before
  // anything is added.
  EXPECT_EQ(*IndexMissing(*reports_, *store_, [] { return true; }), 0);
}

TEST_P(ConsoleStoreTest, IndexMissingPassesOverADamagedReport) {
  const std::string body =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-0A0B0C0D",)"
      R"("host":{"hostname":"WS-7"},"network":{"interfaces":[]},"commands":null})";
  auto a = reports_->Insert("VEK-20251103-0A0B0C0D", At(0), "127.0.0.1:1", body);
  auto b = reports_->Insert("VEK-20251103-0A0B0C0D", At(1), "127.0.0.1:2", body);
  ASSERT_TRUE(a && b);
  // Puts the body in the place of its hash, so that the stored hash no longer matches. The second
  // report has the same code and body and stays intact, for comparison.
  const std::string damage = "UPDATE reports SET body_hash = body WHERE id = " + std::to_string(*a);
  if (Postgres()) {
    // The statement names its table without a schema, so the search path has to point at vek
    // first.
    auto done = testutil::PostgresExec(db_, "SET search_path TO vek; " + damage);
    ASSERT_TRUE(done.has_value()) << done.error();
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto added = IndexMissing(*reports_, *store_, nullptr);
  ASSERT_TRUE(added) << added.error().Message();
  // The damaged report is passed over and the walk goes on to the next. Unlike a report that
  // merely cannot be parsed, it gets no row.
  EXPECT_EQ(*added, 1);
  EXPECT_FALSE(*store_->IsIndexed(*a));
  EXPECT_TRUE(*store_->IsIndexed(*b));
}

TEST_P(ConsoleStoreTest, TheUploadPathsIndexWritesEveryQueuedRowOnce) {
  const std::string body =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-0A0B0C0D",)"
      R"("host":{"hostname":"WS-7"},"network":{"interfaces":[]},"commands":null})";
  constexpr int kThreads = 4, kEach = 50;
  {
    // A queue of two: the uploads wait for room rather than lose rows.
    ConsoleIndex index(*store_, 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread's number is captured by value, because the loop changes t while the threads are
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Gives each thread its own block of 50 ids: thread 0 has 1 to 50, thread 3 has 151 to
          // 200. Nothing repeats across threads, so the repeats are just those made below.
          const int64_t id = 1 + t * kEach + i;
          EXPECT_FALSE(index.Stored(id, "VEK-20251103-0A0B0C0D", At(id), body));
          if (i % 2 == 0) {
            EXPECT_FALSE(index.Stored(id, "VEK-20251103-0A0B0C0D", At(id), body));  // twice
          }
        }
      });
    }
    // The threads must be finished before the block ends, since they use the index that is
    // destroyed there.
    for (auto& t : threads) t.join();
  }  // the rest is written before the index goes
  SearchQuery all;
  // Above the 200 rows expected, so that they all fit on one page.
  all.limit = 1000;
  auto page = store_->Search(all);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), static_cast<size_t>(kThreads * kEach));
  auto hours = store_->Hours(0, kT0.unix_seconds / 3600 + 10);
  ASSERT_TRUE(hours);
  int64_t counted = 0;
  // The hour counts would show what the rows cannot: 300 calls were made for 200 reports, and a
  // repeated one must not be counted again.
  for (const HourCount& h : *hours) counted += h.reports;
  EXPECT_EQ(counted, kThreads * kEach);
}

TEST_P(ConsoleStoreTest, RetentionTakesTheOldestIndexRowsAWholeTimeAtATime) {
  const int64_t h0 = kT0.unix_seconds / 3600;
  // A batch is extended to the end of its last time: with a batch of 2, reports 1 and 2 are taken
  // and report 7, received in the same second as 2, goes with them, making 3. Hour counts follow
  // the cutoff and not the batch: with a batch of 1 the first hour's counts are gone although 2
  // and 7 remain. A cutoff at half past leaves hour 24 counted after report 3 has been deleted.
  const struct {
    const char* what;
    Time cutoff;
    size_t batch;
    int64_t deleted;
    std::vector<int64_t> left;   // newest first
    std::vector<int64_t> dns;    // the reports left with the finding dns-failure
    std::vector<int64_t> hours;  // the hours still counted, from the first report's
  } cases[] = {
      {"nothing older", At(0), 10, 0, {6, 5, 4, 3, 7, 2, 1}, {6, 1}, {0, 0, 0, 24, 25, 48, 48}},
      {"the oldest", At(kDay), 1, 1, {6, 5, 4, 3, 7, 2}, {6}, {24, 25, 48, 48}},
      {"reports of the batch's last time go with it",
       At(kDay),
       2,
       3,
       {6, 5, 4, 3},
       {6},
       {24, 25, 48, 48}},
      {"the cutoff's own hour keeps its counts",
       At(kDay + 1800),
       100,
       4,
       {6, 5, 4},
       {6},
       {24, 25, 48, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same rows. Fill() also expects every row to be new, which would
    // fail on what the last case left.
    ASSERT_FALSE(store_->ClearIndex());
    Fill();
    // A second report at the time of report 2.
    ASSERT_TRUE(*store_->IndexReport(Entry(7, "VEK-20251103-00000007", At(60), "WS-050", "u", {})));
    // The cutoff is exclusive: a report received exactly then stays, so At(0) deletes nothing
    // although report 1 has that time.
    auto deleted = store_->DeleteIndexedBefore(c.cutoff, c.batch);
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(*deleted, c.deleted);
    EXPECT_EQ(Ids({}), c.left);
    EXPECT_EQ(Ids(Q([](SearchQuery& q) { q.finding = "dns-failure"; })), c.dns);
    auto hours = store_->Hours(h0, h0 + 100);
    ASSERT_TRUE(hours);
    std::vector<int64_t> counted;
    // Relative to the first hour. An hour appears once for each worst severity in it: the first
    // has three rows, for report 1 with 0, report 2 with 2 and report 7 without findings.
    for (const HourCount& h : *hours) counted.push_back(h.hour - h0);
    EXPECT_EQ(counted, c.hours);
  }
}

TEST_P(ConsoleStoreTest, RetentionTakesTheOldestAuditEntriesABatchAtATime) {
  for (int64_t s = 1; s <= 4; ++s) {
    // The report's id equals the second of the entry, so the ids left tell which entries were
    // deleted.
    ASSERT_FALSE(store_->Audit({At(s), "ivanov", "203.0.113.5", "view", s, ""}));
  }
  // One after another on the same record.
  const struct {
    Time cutoff;
    size_t batch;
    int64_t deleted;
    std::vector<int64_t> left;  // the reports of the entries left, newest first
  } steps[] = {
      {At(1), 10, 0, {4, 3, 2, 1}},
      {At(4), 2, 2, {4, 3}},
      {At(4), 2, 1, {4}},
      {At(100), 10, 1, {}},
  };
  // With the cutoff at 4 and a batch of 2, the first call takes entries 1 and 2, and the next
  // finds just 3. Fewer than the batch means that nothing older is left; entry 4 is at the cutoff
  // itself and waits for the last step.
  for (const auto& step : steps) {
    auto deleted = store_->DeleteAuditBefore(step.cutoff, step.batch);
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(*deleted, step.deleted);
    auto log = store_->AuditLog("", 10);
    ASSERT_TRUE(log);
    std::vector<int64_t> left;
    for (const AuditEntry& e : *log) left.push_back(e.report_id);
    EXPECT_EQ(left, step.left);
  }
}

// Helpers of the notes' cases: a note, and the notes of a report as "ticket/text" strings.
Note NoteOf(int64_t report, Time at, std::string account, std::string ticket, std::string text) {
  return Note{report, at, std::move(account), std::move(ticket), std::move(text)};
}

TEST_P(ConsoleStoreTest, NotesAreKeptNewestFirstWithTheNewestTicketOfEachReport) {
  Fill();
  // Quotes, angle brackets, a line break and Cyrillic letters must come back unchanged: escaping
  // is not the store's business.
  const std::string text = "Перезвонить в 15:00; \"прокси\" <10.0.0.5>\nвторая строка";
  ASSERT_FALSE(store_->AddNote(NoteOf(1, At(10), "ivanov", "SD-1", "")));
  ASSERT_FALSE(store_->AddNote(NoteOf(1, At(20), "petrov", "", text)));
  ASSERT_FALSE(store_->AddNote(NoteOf(1, At(30), "ivanov", "SD-2", "ещё")));
  ASSERT_FALSE(store_->AddNote(NoteOf(2, At(40), "ivanov", "SD-9", "")));
  ASSERT_FALSE(store_->AddNote(NoteOf(3, At(50), "ivanov", "", "без заявки")));

  auto notes = store_->Notes(1, 10);
  ASSERT_TRUE(notes) << notes.error().Message();
  ASSERT_EQ(notes->size(), 3u);
  EXPECT_EQ((*notes)[0].ticket, "SD-2");
  EXPECT_EQ((*notes)[0].at, At(30));
  EXPECT_EQ((*notes)[1].account, "petrov");
  EXPECT_EQ((*notes)[1].text, text);
  EXPECT_EQ((*notes)[1].report_id, 1);
  EXPECT_EQ((*notes)[2].ticket, "SD-1");
  auto newest = store_->Notes(1, 1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().ticket, "SD-2");
  EXPECT_TRUE(store_->Notes(4, 10)->empty());

  // Reports 3, 4 and 99 must be absent from the answer, not present with an empty ticket: 3 has a
  // note without a ticket, 4 no notes, and 99 is not indexed. For report 1 the newer SD-2 wins,
  // and the note in between without a ticket does not hide anything.
  const std::vector<int64_t> ids = {1, 2, 3, 4, 99};
  auto tickets = store_->Tickets(ids);
  ASSERT_TRUE(tickets) << tickets.error().Message();
  const std::map<int64_t, std::string> expected = {{1, "SD-2"}, {2, "SD-9"}};
  EXPECT_EQ(*tickets, expected);
  EXPECT_TRUE(store_->Tickets({})->empty());

  // A rebuild of the index keeps the notes; retention takes them with their reports.
  ASSERT_FALSE(store_->ClearIndex());
  Fill();
  EXPECT_EQ(store_->Notes(1, 10)->size(), 3u);
  auto deleted = store_->DeleteIndexedBefore(At(kDay), 100);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Counts the two reports, not the four notes that go with them. Report 3's note was written at
  // 50, long before the cutoff, but stays because its report does: a note's own time does not
  // matter here.
  EXPECT_EQ(*deleted, 2);
  EXPECT_TRUE(store_->Notes(1, 10)->empty());
  EXPECT_TRUE(store_->Notes(2, 10)->empty());
  EXPECT_EQ(store_->Notes(3, 10)->size(), 1u);
}

TEST_P(ConsoleStoreTest, HistoryTellsEachEntrysReportAndWhetherAViewIsRecent) {
  Fill();
  ASSERT_FALSE(store_->Audit({At(100), "ivanov", "203.0.113.5", "view", 1, ""}));
  ASSERT_FALSE(store_->Audit({At(200), "ivanov", "203.0.113.5", "download-json", 2, ""}));
  ASSERT_FALSE(store_->Audit({At(300), "ivanov", "203.0.113.5", "note", 5, ""}));
  ASSERT_FALSE(store_->Audit({At(400), "ivanov", "203.0.113.5", "view", 99, ""}));

  const struct {
    const char* account;
    int64_t report;
    Time since;
    bool viewed;
  } cases[] = {
      {"ivanov", 1, At(100), true},   // at the very time
      {"ivanov", 1, At(50), true},    // within
      {"ivanov", 1, At(101), false},  // the view is older
      {"petrov", 1, At(0), false},    // another account's
      {"ivanov", 2, At(0), false},    // a download is no view
      {"ivanov", 3, At(0), false},    // never opened
  };
  for (const auto& c : cases) {
    // Asks whether this account has a "view" entry for this report at or after the time, so that
    // opening the page again soon need not be recorded again.
    auto viewed = store_->ViewedSince(c.account, c.report, c.since);
    ASSERT_TRUE(viewed) << viewed.error().Message();
    EXPECT_EQ(*viewed, c.viewed) << c.account << " " << c.report;
  }

  auto log = store_->AuditLog("ivanov", 10);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 4u);
  // Not indexed: nothing but the id.
  EXPECT_EQ((*log)[0].report_id, 99);
  EXPECT_EQ((*log)[0].computer, "");
  // Empty worst findings have two causes, a report that is not indexed and one that has no
  // findings; the computer's name tells them apart.
  EXPECT_FALSE((*log)[0].worst);
  // Indexed without findings.
  EXPECT_EQ((*log)[1].action, "note");
  EXPECT_EQ((*log)[1].computer, "100%_host");
  EXPECT_EQ((*log)[1].user, "u_1");
  EXPECT_FALSE((*log)[1].worst);
  EXPECT_EQ((*log)[2].worst, (FindingMark{"all-reachable", 2}));
  EXPECT_EQ((*log)[3].computer, "БУХ-01");
  EXPECT_EQ((*log)[3].user, "CORP\\Иванов");
  // Report 1 has two findings. The one shown is the most severe, dns-failure with 0, not
  // icmp-blocked with 2.
  EXPECT_EQ((*log)[3].worst, (FindingMark{"dns-failure", 0}));
}

// A database whose console tables are at version 1 (made by the previous program) is brought
// to the current layout on open, its rows kept.
TEST_P(ConsoleStoreTest, TablesOfVersionOneAreMigrated) {
  Fill();
  ASSERT_FALSE(store_->Audit({At(100), "ivanov", "203.0.113.5", "view", 1, ""}));
  ASSERT_NO_FATAL_FAILURE(ReopenFromVersionOne());
  auto version = store_->SchemaVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kConsoleSchemaVersion);
  EXPECT_EQ(Ids(Q([](SearchQuery& q) { q.computer = "бух"; })), (std::vector<int64_t>{3, 1}));
  // The view was recorded before the migration, so this checks the kept entry together with the
  // look-up whose index was dropped.
  EXPECT_TRUE(*store_->ViewedSince("ivanov", 1, At(0)));
  ASSERT_FALSE(store_->AddNote(NoteOf(1, At(200), "ivanov", "SD-7", "")));
  EXPECT_EQ(store_->Notes(1, 10)->size(), 1u);
}

// Instances of the service that share one PostgreSQL database.
class SharedConsoleStoreTest : public ::testing::Test {
 protected:
  // Both threads find an empty database and try to create the tables at the same moment, so this
  // also tests that two first starts do not break each other. The threads are joined when their
  // vector goes out of scope, before the URL they refer to, so both stores are set when SetUp()
  // returns.
  void SetUp() override {
    auto url = testutil::FreshPostgresDatabase();
    ASSERT_TRUE(url.has_value()) << url.error();
    // Started together, as instances behind a load balancer are.
    std::vector<std::jthread> starting;
    for (auto* store : {&a_, &b_}) {
      starting.emplace_back([store, &url] {
        // A failure inside a thread cannot end the test from there. The pointer then stays null,
        // which is why the tests first check that both stores exist.
        auto opened = OpenConsoleStore(*url, 2);
        EXPECT_TRUE(opened) << opened.error().Message();
        if (opened) *store = std::move(*opened);
      });
    }
  }
  std::unique_ptr<ConsoleStore> a_, b_;
};

TEST_F(SharedConsoleStoreTest, InstancesSeeEachOthersAccountsAndSessions) {
  ASSERT_TRUE(a_ && b_);
  auto id = a_->AddAccount("ivanov", "h1", kT0);
  ASSERT_TRUE(id) << id.error().Message();
  auto twice = b_->AddAccount("ivanov", "h2", kT0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "account ivanov exists already");

  ASSERT_FALSE(a_->AddSession("s1", *id, kT0));
  auto found = b_->FindSession("s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->account, "ivanov");
  ASSERT_FALSE(b_->TouchSession("s1", At(30)));
  // The first instance sees the time written by the second, so neither may answer from sessions
  // kept in its own memory.
  EXPECT_EQ((*a_->FindSession("s1"))->last_seen, At(30));

  ASSERT_TRUE(*b_->SetPassword("ivanov", "h3"));
  // A password changed on one instance ends sessions opened on the other at once; otherwise a user
  // could go on with the old sign-in behind a load balancer.
  EXPECT_FALSE(*a_->FindSession("s1"));
  EXPECT_EQ((*a_->FindAccount("ivanov"))->password_hash, "h3");
}

TEST_F(SharedConsoleStoreTest, InstancesIndexingTheSameReportsCountEachOnce) {
  ASSERT_TRUE(a_ && b_);
  // Every hour holds reports of each worst severity, so batches meet on the same counts.
  constexpr int kReports = 240, kBatch = 24;
  // Reports are 300 seconds apart, twelve to a full hour, and i % 4 spreads them: the remainders
  // 0, 1 and 2 become severities and 3 means no finding.
  std::vector<IndexEntry> entries;
  for (int i = 1; i <= kReports; ++i) {
    std::vector<FindingMark> marks;
    if (i % 4 != 3) marks.push_back({"dns-failure", i % 4});
    entries.push_back(Entry(i, "VEK-20251103-00000001", At(i * 300), "WS", "u", marks));
  }
  std::atomic<int64_t> added = 0;
  {
    // One instance walks from the oldest, the other from the newest, in batches.
    std::jthread forward([&] {
      for (int i = 0; i < kReports; i += kBatch) {
        // Ten batches of 24. The result is what this instance added, without the reports that the
        // other had already put in.
        auto n = a_->IndexReports(std::span(entries).subspan(i, kBatch));
        ASSERT_TRUE(n) << n.error().Message();
        added += *n;
      }
    });
    std::jthread backward([&] {
      for (int i = kReports - kBatch; i >= 0; i -= kBatch) {
        std::vector<IndexEntry> batch(entries.begin() + i, entries.begin() + i + kBatch);
        // Turned round inside the batch as well, so the two instances reach shared rows and hour
        // counts in opposite order. That is the order in which row locks can deadlock, unless the
        // store sorts its work or tries again.
        std::reverse(batch.begin(), batch.end());
        auto n = b_->IndexReports(batch);
        ASSERT_TRUE(n) << n.error().Message();
        added += *n;
      }
    });
  }
  // Both instances offered all 240 reports. The sum is 240 only if each report was claimed as new
  // by exactly one of them.
  EXPECT_EQ(added, kReports);
  auto hours = a_->Hours(0, kT0.unix_seconds / 3600 + 100);
  ASSERT_TRUE(hours);
  int64_t counted = 0;
  for (const HourCount& h : *hours) counted += h.reports;
  EXPECT_EQ(counted, kReports);
  auto top = b_->TopFindings(At(0), 1);
  ASSERT_TRUE(top && top->size() == 1);
  // Every fourth report has no finding, so 240 - 60 = 180 have dns-failure, each counted once
  // though it was sent twice.
  EXPECT_EQ(top->front().reports, kReports - kReports / 4);
}

}  // namespace
}  // namespace vek::ingest::console
