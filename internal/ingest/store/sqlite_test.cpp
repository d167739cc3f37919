#include "internal/ingest/store/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/ingest/store/store.h"
#include "testutil/testutil.h"

namespace vek::ingest::sqlite {
namespace {

using platform::Error;
using platform::MaybeError;

class SqliteLayerTest : public ::testing::Test {
 protected:
  // ASSERT can't be used in a function that returns a value, so a failed open is recorded and an
  // empty connection handed back.
  Connection Open() {
    auto db = Connection::Open(path_, true);
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : Connection();
  }
  int64_t Count(Connection& db, const char* table) {
    auto n = db.QueryInt((std::string("SELECT count(*) FROM ") + table).c_str());
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    // No count is negative, so -1 can't be mistaken for a real result.
    return n.value_or(-1);
  }

  testutil::TempDir dir_;
  // Declared after dir_, because members are initialized in order and this one reads the folder's
  // path.
  std::string path_ = (dir_.path() / "t.db").string();
};

// A layout recorded in PRAGMA user_version, as the reports' is.
std::expected<int, Error> ReadVersion(Connection& db) {
  auto v = db.QueryInt("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);
}
MaybeError WriteVersion(Connection& db, int version) {
  return db.Exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}
std::string Newer(int found, int known) {
  return "version " + std::to_string(found) + " is newer than " + std::to_string(known);
}

constexpr Migration kGood[] = {
    {.version = 1, .sql = "CREATE TABLE a (x INTEGER)"},
    {.version = 2, .sql = "CREATE TABLE b (y INTEGER)"},
};
// Step 3 makes a table, then fails: nothing of it may stay.
constexpr Migration kFailing[] = {
    {.version = 1, .sql = "CREATE TABLE a (x INTEGER)"},
    {.version = 2, .sql = "CREATE TABLE b (y INTEGER)"},
    {.version = 3, .sql = "CREATE TABLE c (z INTEGER); INSERT INTO missing VALUES (1)"},
};
// Step 2's rows are brought over by the store afterwards.
constexpr Migration kRowsFollow[] = {
    {.version = 1, .sql = "CREATE TABLE a (x INTEGER)"},
    {.version = 2, .sql = "CREATE TABLE b (y INTEGER)", .rows_follow = true},
};

// The layout's span only points at the steps; the tables above last for the whole program, so it
// can be returned freely.
Layout LayoutOf(std::span<const Migration> steps) {
  return {.read = ReadVersion, .write = WriteVersion, .newer = Newer, .steps = steps};
}

TEST_F(SqliteLayerTest, MigrationAppliesTheStepsAboveTheRecordedVersionAndRecordsIt) {
  struct Case {
    const char* name;
    // This also picks the steps for the first Migrate: a start of 1 applies step 1 alone, which
    // leaves table a and version 1 in the file.
    int start;  // steps of kGood applied before, 0 for an empty file
    std::span<const Migration> steps;
    int found, recorded;
  };
  const Case cases[] = {
      {"empty file", 0, kGood, 0, 2},
      {"one step behind", 1, kGood, 1, 2},
      {"up to date", 2, kGood, 2, 2},
      {"rows to bring over: the old version stays", 1, kRowsFollow, 1, 1},
      {"rows to bring over in an empty file: none", 0, kRowsFollow, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file. The connection of the case before is closed by then, as it
    // lives inside the loop body.
    std::filesystem::remove(path_);
    Connection db = Open();
    if (c.start > 0) {
      ASSERT_TRUE(Migrate(db, LayoutOf(std::span(kGood).first(c.start)), true).has_value());
    }
    auto migrated = Migrate(db, LayoutOf(c.steps), true);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    EXPECT_EQ(migrated->found, c.found);
    EXPECT_EQ(migrated->recorded, c.recorded);
    EXPECT_EQ(ReadVersion(db).value_or(-1), c.recorded);
    // The count fails if the table is absent, so 0 shows that step 2 ran, also where the recorded
    // version stayed at 1.
    EXPECT_EQ(Count(db, "b"), 0);  // every step ran
  }
}

TEST_F(SqliteLayerTest, AFailedStepLeavesTheVersionAndTheFileAsTheyWere) {
  Connection db = Open();
  // Version 1 with one row in table a is the state that the failed migration has to leave behind.
  ASSERT_TRUE(Migrate(db, LayoutOf(std::span(kGood).first(1)), true).has_value());
  ASSERT_FALSE(db.Exec("INSERT INTO a VALUES (7)").has_value());

  bool newer = false;
  auto failed = Migrate(db, LayoutOf(kFailing), true, &newer);
  ASSERT_FALSE(failed.has_value());
  // The flag is for a file that is too new; a failing step must not set it.
  EXPECT_FALSE(newer);
  // The third step's own error has to come through, and it names the table that isn't there.
  EXPECT_NE(failed.error().Message().find("missing"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(ReadVersion(db).value_or(-1), 1);
  EXPECT_FALSE(db.QueryInt("SELECT count(*) FROM b").has_value());  // step 2 undone too
  EXPECT_FALSE(db.QueryInt("SELECT count(*) FROM c").has_value());
  // No transaction is left open: the file takes writes, and a good migration goes through.
  EXPECT_FALSE(db.Exec("INSERT INTO a VALUES (8)").has_value());
  // The row from before the failure and the one just added, so the rollback took nothing that was
  // already committed.
  EXPECT_EQ(Count(db, "a"), 2);
  auto again = Migrate(db, LayoutOf(kGood), true);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->recorded, 2);
}

TEST_F(SqliteLayerTest, ANewerRecordedVersionIsRefusedAndKept) {
  Connection db = Open();
  // Five is above the last step of kGood, which is 2, so Migrate must stop before applying any
  // step.
  ASSERT_FALSE(WriteVersion(db, 5).has_value());
  bool newer = false;
  auto refused = Migrate(db, LayoutOf(kGood), true, &newer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(newer);
  // The whole text is compared, which also shows that Migrate puts nothing in front of the
  // layout's message.
  EXPECT_EQ(refused.error().Message(), "version 5 is newer than 2");
  EXPECT_EQ(ReadVersion(db).value_or(-1), 5);
}

TEST_F(SqliteLayerTest, ATransactionWhoseBodyFailsIsRolledBack) {
  Connection db = Open();
  ASSERT_FALSE(db.Exec("CREATE TABLE t (x INTEGER UNIQUE)").has_value());
  // Each body inserts a row, then fails in its own way; the last one commits.
  MaybeError maybe = InTransaction(db, "maybe", [&]() -> MaybeError {
    if (auto err = db.Exec("INSERT INTO t VALUES (1)")) return err;
    return Error("body failed");
  });
  ASSERT_TRUE(maybe.has_value());
  // The name given to the transaction is missing here on purpose: it goes in front of BEGIN's and
  // COMMIT's errors, not the body's.
  EXPECT_EQ(maybe->Message(), "body failed");

  auto expected = InTransaction(db, "expected", [&]() -> std::expected<int, Error> {
    Statement st(db, "INSERT INTO t VALUES (?1)");
    st.BindInt(1, 2);
    if (auto err = st.Run("insert")) return std::unexpected(*err);
    Statement dup(db, "INSERT INTO t VALUES (?1)");
    dup.BindInt(1, 2);
    // Next is used rather than Run, so that the constraint can be told from other failures. Fail
    // comes straight after it, while the connection still holds that error.
    if (dup.Next() == Statement::Step::kFailed && dup.ConstraintFailed()) {
      return std::unexpected(dup.Fail("insert again"));
    }
    return 0;
  });
  ASSERT_FALSE(expected.has_value());
  EXPECT_NE(expected.error().Message().find("insert again: "), std::string::npos);
  // Neither the 1 of the first body nor the 2 of the second is left, though both inserts had
  // succeeded.
  EXPECT_EQ(Count(db, "t"), 0);

  auto committed = InTransaction(db, "commit", [&]() -> std::expected<int64_t, Error> {
    if (auto err = db.Exec("INSERT INTO t VALUES (3)")) return std::unexpected(*err);
    // The row id is read inside the body, before another insert on the connection can replace it.
    return db.LastInsertRowID();
  });
  ASSERT_TRUE(committed.has_value()) << committed.error().Message();
  EXPECT_EQ(Count(db, "t"), 1);
}

TEST_F(SqliteLayerTest, AFileThatIsNoDatabaseFailsCleanly) {
  {
    std::ofstream junk(path_, std::ios::binary);
    // Long enough to hold a full 100-byte SQLite header, so the content is what gets refused and
    // not the size.
    junk << std::string(4096, 'x');
  }
  // SQLite reads the header at the first statement; the failure names the file's state, and
  // the connection, closed with its object, can be opened again.
  for (int i = 0; i < 2; ++i) {
    auto rw = Connection::Open(path_, false);
    ASSERT_TRUE(rw.has_value()) << rw.error().Message();
    auto v = rw->QueryInt("PRAGMA user_version");
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().Message().find("not a database"), std::string::npos) << v.error().Message();
    // No -shm lies beside the junk file, so this takes the immutable way in.
    auto ro = Connection::OpenReadOnly(path_);
    ASSERT_TRUE(ro.has_value()) << ro.error().Message();
    EXPECT_FALSE(ro->QueryInt("SELECT count(*) FROM sqlite_schema").has_value());
  }
  // Creating makes a missing file but not a missing folder, so the open fails even with create
  // set.
  auto missing = Connection::Open((dir_.path() / "no" / "such.db").string(), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open " + (dir_.path() / "no").string()))
      << missing.error().Message();
}

TEST_F(SqliteLayerTest, AFileHeldByAnotherWriterIsUnavailableForTheMoment) {
  Connection a = Open();
  Connection b = Open();
  // Turns off the ten seconds of waiting set by Open, so the second writer fails at once.
  ASSERT_FALSE(a.Exec("PRAGMA busy_timeout = 0").has_value());
  ASSERT_FALSE(b.Exec("PRAGMA busy_timeout = 0").has_value());
  ASSERT_FALSE(a.Exec("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_FALSE(a.Exec("BEGIN IMMEDIATE").has_value());
  // The lock is already refused at BEGIN IMMEDIATE, so the insert isn't reached, and the error
  // carries the transaction's name in front.
  MaybeError err = InTransaction(b, "write", [&] { return b.Exec("INSERT INTO t VALUES (1)"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(platform::Is(*err, kStoreUnavailable)) << err->Message();
  EXPECT_TRUE(err->Message().starts_with("write: ")) << err->Message();
  // The connection that held the lock is untouched by the other's failure and can still commit.
  ASSERT_FALSE(a.Exec("COMMIT").has_value());
}

}  // namespace
}  // namespace vek::ingest::sqlite
