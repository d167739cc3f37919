/*
 * Tests the store through its public calls on a real SQLite file in a temporary folder. Some tests
 * also open the file with sqlite3 directly, to inspect or alter what the store left on disk
 * between two openings. Together they cover order and exact bytes on lookup, ids across restarts,
 * schema version, file modes, limits on a lookup, and inserts from many threads. A store is closed
 * by destroying its pointer, so inner scopes and reset() decide when the file is released.
 */
#include "internal/ingest/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::Time;

class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.path() / "reports.db").string(); }
  // Returns null after recording the failure, so a test must check the pointer before using it.
  std::unique_ptr<Store> OpenStore() {
    auto store = Store::Open(Path());
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  testutil::TempDir dir_;
};

TEST_F(StoreTest, LooksUpEveryReportOfACodeNewestFirst) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  const Time t1{1762153509, 5}, t2{1762153510, 0}, t3{1762153511, 120'000'000};
  auto a = store->Insert("VEK-A", t1, "127.0.0.1:5000", R"({"n":1})");
  auto b = store->Insert("VEK-B", t2, "[::1]:5001", R"({"n":2})");
  // The length is given because a string built from the literal alone would end at the zero byte
  // inside it, after 12 bytes.
  auto c = store->Insert("VEK-A", t3, "127.0.0.1:5002", std::string("{\"n\":3,\"z\":\"\0\"}", 16));
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);

  auto found = store->FindByDiagnosticID("VEK-A");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, *c);
  EXPECT_EQ((*found)[0].received_at, t3);
  EXPECT_EQ((*found)[0].sender, "127.0.0.1:5002");
  EXPECT_EQ((*found)[0].body, std::string("{\"n\":3,\"z\":\"\0\"}", 16));  // bytes as received
  EXPECT_EQ((*found)[1].id, *a);
  EXPECT_EQ((*found)[1].received_at, t1);
  EXPECT_EQ((*found)[1].diagnostic_id, "VEK-A");

  auto none = store->FindByDiagnosticID("VEK-C");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, ReopeningKeepsReportsAndNeverReusesIds) {
  int64_t last = 0;
  {
    // The inner scope closes the store before the plain connection below changes the file.
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto id = store->Insert("VEK-R", Time{1, 0}, "s", "{}");
      ASSERT_TRUE(id.has_value());
      last = *id;
    }
  }
  {
    // A row removed by hand must not free its id for the next report.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM reports WHERE id = (SELECT max(id) FROM reports)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Count().value_or(-1), 2);
  EXPECT_EQ(store->SchemaVersion().value_or(-1), kSchemaVersion);
  auto next = store->Insert("VEK-R", Time{2, 0}, "s", "{}");
  ASSERT_TRUE(next.has_value());
  // An ordinary SQLite rowid is the largest one present plus one. With ids 1, 2 and 3 and the last
  // deleted, that would give 3 again, and a client holding the old id would be shown a different
  // report.
  EXPECT_GT(*next, last);
  EXPECT_EQ(store->FindByDiagnosticID("VEK-R")->size(), 3u);
}

TEST_F(StoreTest, SchemaIsVersionedAndInWALMode) {
  // The temporary store is closed at the end of this statement. The version and the WAL mode are
  // kept in the file, so the separate connection below can still read them.
  ASSERT_NE(OpenStore(), nullptr);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row, or an empty string when the statement fails or
  // gives no row. The text is copied before finalize, which invalidates SQLite's pointer.
  auto single = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(single("PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(single("PRAGMA journal_mode"), "wal");
  // A file from a newer program is left alone rather than written in a layout it does not know.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = Store::Open(Path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("schema version 99 is newer"), std::string::npos)
      << refused.error().Message();
}

// Gives the permission bits, or -1 when the file cannot be examined, so a missing file fails the
// comparison with 0600.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(StoreTest, FilesAreTheOwnersOnly) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{}").has_value());
  // The -wal and -shm files are checked while the store is open, because SQLite normally removes
  // them when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(Path() + suffix), 0600) << suffix;
  }
  EXPECT_GT(store->FileBytes(), 0);
  // Check returns an optional error, so having no value means the store is healthy.
  EXPECT_FALSE(store->Check().has_value());
  store.reset();
  // A file left readable by everyone by an earlier version is closed up at the next start.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Mode(Path()), 0600);
}

// Bodies are 100 to 104 bytes long, growing with age reversed: the newest has 104. A budget of 210
// admits 104 + 103 = 207, and a third body would make 309, so two come back. A budget of 1 still
// gives the newest. A limit of 5 equals the number stored, so nothing was left out and more stays
// false.
TEST_F(StoreTest, NewestStopsAtTheLimitAndTheByteBudget) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->Insert("VEK-20251103-070509", Time{i, 0}, "s", std::string(100 + i, 'x'))
                    .has_value());
  }
  struct Case {
    size_t limit, budget, want;
    bool more;
  };
  for (const Case& c : {Case{10, SIZE_MAX, 5, false}, Case{5, SIZE_MAX, 5, false},
                        Case{3, SIZE_MAX, 3, true}, Case{10, 210, 2, true}, Case{10, 1, 1, true}}) {
    auto got = store->FindNewest("VEK-20251103-070509", c.limit, c.budget);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->reports.size(), c.want) << c.limit << " " << c.budget;
    EXPECT_EQ(got->more, c.more) << c.limit << " " << c.budget;
    EXPECT_EQ(got->reports.front().body.size(), 104u);
  }
  EXPECT_TRUE(store->FindNewest("VEK-20251103-000000", 20)->reports.empty());
}

// SQLite by default creates a file that is missing, so the second check makes sure a refused
// opening leaves none behind.
TEST_F(StoreTest, OpeningWithoutCreateRefusesAMissingFile) {
  auto store = Store::Open(Path(), /*create=*/false);
  EXPECT_FALSE(store.has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// Twelve threads insert 40 reports each, 480 in total, so that many calls overlap and share
// commits. Each caller must still get the id of its own report.
TEST_F(StoreTest, ConcurrentInsertsAllCommitWithDistinctIds) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 12, kEach = 40;
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    // Leaving this scope joins the threads, so ids is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string body(4096 + t, 'x');
        for (int i = 0; i < kEach; ++i) {
          auto id = store->Insert("VEK-T" + std::to_string(t), Time{t, i}, "s", body);
          // A failed insert is recorded as 0, which the count(0) check below looks for.
          ids[t].push_back(id.value_or(0));
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so any id given to two callers would make it smaller than 480.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
  // A second connection (as after a restart) sees them all, each with its own body.
  auto again = Store::Open(Path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Count().value_or(-1), kThreads * kEach);
  auto found = (*again)->FindByDiagnosticID("VEK-T5");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), static_cast<size_t>(kEach));
  // Body length depends on the thread, 4101 bytes for thread 5, so a body stored under another
  // thread's code would show.
  EXPECT_EQ((*found)[0].body.size(), 4096u + 5);
  // Thread 5 inserts one report after another with rising times, so its last id belongs to the
  // newest report.
  EXPECT_EQ((*found)[0].id, ids[5].back());
}

}  // namespace
}  // namespace vek::ingest
