#include "internal/ingest/console/cli.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/store/store.h"
#include "testutil/postgres.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::console::StringOutput;

// Passwords as a terminal or standard input would give them, one per Read.
class ScriptedPasswords : public PasswordSource {
 public:
  std::optional<std::string> Read(bool, std::string* error) override {
    if (lines.empty()) {
      *error = "no password on standard input";
      return std::nullopt;
    }
    std::string p = lines.front();
    lines.pop_front();
    return p;
  }
  std::deque<std::string> lines;
};

class UserCommandTest : public ::testing::Test {
 protected:
  std::string Db() const { return (dir_.path() / "reports.db").string(); }
  int User(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    StringOutput o, e;
    const int status = RunUser("vek-ingest", std::move(args), passwords_, o, e);
    if (out != nullptr) *out = o.data();
    if (err != nullptr) *err = e.data();
    return status;
  }
  std::unique_ptr<ConsoleStore> Open() { return std::move(*OpenSQLiteConsoleStore(Db())); }
  testutil::TempDir dir_;
  ScriptedPasswords passwords_;
};

TEST_F(UserCommandTest, AddsListsChangesAndRemovesAccounts) {
  std::string out, err;
  passwords_.lines = {"first password"};
  // The first account may come before the service ever made the database.
  ASSERT_EQ(User({"add", "i.ivanova", "-db", Db()}, &out, &err), 0) << err;
  EXPECT_EQ(out, "added account i.ivanova\n");
  passwords_.lines = {"other password"};
  ASSERT_EQ(User({"add", "-db", Db(), "petrov"}), 0);
  ASSERT_EQ(User({"list", "-db", Db()}, &out), 0);
  EXPECT_TRUE(out.starts_with("i.ivanova\tadded ")) << out;
  EXPECT_NE(out.find("\npetrov\tadded "), std::string::npos) << out;

  auto store = Open();
  auto creds = store->FindAccount("i.ivanova");
  ASSERT_TRUE(creds && *creds);
  EXPECT_TRUE(VerifyPassword((*creds)->password_hash, "first password"));
  ASSERT_FALSE(store->AddSession("h", (*creds)->id, platform::Now()));

  passwords_.lines = {"second password"};
  ASSERT_EQ(User({"passwd", "i.ivanova", "-db", Db()}, &out), 0);
  EXPECT_EQ(out, "changed the password of i.ivanova and ended its sessions\n");
  creds = store->FindAccount("i.ivanova");
  EXPECT_TRUE(VerifyPassword((*creds)->password_hash, "second password"));
  EXPECT_FALSE(VerifyPassword((*creds)->password_hash, "first password"));
  EXPECT_FALSE(*store->FindSession("h"));

  ASSERT_EQ(User({"remove", "i.ivanova", "-db", Db()}, &out), 0);
  EXPECT_FALSE(*store->FindAccount("i.ivanova"));
  EXPECT_TRUE(*store->FindAccount("petrov"));
}

TEST_F(UserCommandTest, RefusesWhatItCannotTake) {
  passwords_.lines = {"good password"};
  ASSERT_EQ(User({"add", "ivanov", "-db", Db()}), 0);
  const struct {
    std::vector<std::string> args;
    std::deque<std::string> passwords;
    int status;
    std::string err;
  } cases[] = {
      {{"add", "ivanov", "-db", Db()},
       {"another password"},
       1,
       "vek-ingest: account ivanov exists already\n"},
      {{"add", "петров", "-db", Db()},
       {"good password"},
       1,
       "vek-ingest: the name may hold only ASCII letters, digits and . _ - @\n"},
      {{"add", "petrov", "-db", Db()},
       {"short"},
       1,
       "vek-ingest: the password must have at least 10 characters\n"},
      {{"add", "petrov", "-db", Db()},
       {},
       1,
       "vek-ingest: read password: no password on standard input\n"},
      {{"passwd", "nobody", "-db", Db()}, {"good password"}, 1, "vek-ingest: no account nobody\n"},
      {{"remove", "nobody", "-db", Db()}, {}, 1, "vek-ingest: no account nobody\n"},
      // A password is never taken from the command line.
      {{"add", "petrov", "good password", "-db", Db()},
       {},
       2,
       "usage: vek-ingest user add|remove|list|passwd NAME -db DB\n"},
      {{"rename", "petrov", "-db", Db()},
       {},
       2,
       "usage: vek-ingest user add|remove|list|passwd NAME -db DB\n"},
      {{"list", "-db", (dir_.path() / "none.db").string()}, {}, 1, ""},
  };
  for (const auto& c : cases) {
    passwords_.lines = c.passwords;
    std::string err;
    EXPECT_EQ(User(c.args, nullptr, &err), c.status) << c.args[0] << " " << c.args[1];
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.args[0] << " " << c.args[1];
    }
  }
  EXPECT_FALSE(*Open()->FindAccount("petrov"));
}

TEST_F(UserCommandTest, AuditPrintsTheRecordOldestFirst) {
  passwords_.lines = {"good password"};
  ASSERT_EQ(User({"add", "ivanov", "-db", Db()}), 0);
  auto store = Open();
  ASSERT_FALSE(
      store->Audit({platform::Time{1762153509, 0}, "ivanov", "203.0.113.5", "view", 7, ""}));
  ASSERT_FALSE(store->Audit(
      {platform::Time{1762153510, 0}, "petrov", "203.0.113.6", "download-json", 8, ""}));
  StringOutput out, err;
  ASSERT_EQ(RunAudit("vek-ingest", {"-db", Db()}, out, err), 0) << err.data();
  EXPECT_EQ(out.data(),
            "2025-11-03T07:05:09Z ivanov 203.0.113.5 view report 7 -\n"
            "2025-11-03T07:05:10Z petrov 203.0.113.6 download-json report 8 -\n");
  StringOutput mine, err2;
  ASSERT_EQ(RunAudit("vek-ingest", {"-account", "petrov", "-db", Db()}, mine, err2), 0);
  EXPECT_EQ(mine.data(), "2025-11-03T07:05:10Z petrov 203.0.113.6 download-json report 8 -\n");
}

TEST_F(UserCommandTest, TheCommandsWorkOnAPostgreSQLDatabase) {
  auto url = testutil::FreshPostgresDatabase();
  ASSERT_TRUE(url.has_value()) << url.error();
  std::string out, err;
  passwords_.lines = {"first password"};
  ASSERT_EQ(User({"add", "ivanov", "-db", *url}, &out, &err), 0) << err;
  ASSERT_EQ(User({"list", "-db", *url}, &out, &err), 0) << err;
  EXPECT_TRUE(out.starts_with("ivanov\tadded ")) << out;

  auto store = OpenConsoleStore(*url, 1);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_FALSE(
      (*store)->Audit({platform::Time{1762153509, 0}, "ivanov", "203.0.113.5", "view", 7, ""}));
  StringOutput audit, audit_err;
  ASSERT_EQ(RunAudit("vek-ingest", {"-db", *url}, audit, audit_err), 0) << audit_err.data();
  EXPECT_EQ(audit.data(), "2025-11-03T07:05:09Z ivanov 203.0.113.5 view report 7 -\n");

  auto reports = Store::Open(*url);
  ASSERT_TRUE(reports) << reports.error().Message();
  ASSERT_TRUE((*reports)->Insert("VEK-20251103-0A0B0C0D", platform::Time{1762153509, 0}, "s",
                                 R"({"diagnostic_id":"VEK-20251103-0A0B0C0D"})"));
  StringOutput reindexed, reindex_err;
  ASSERT_EQ(RunReindex("vek-ingest", {"-db", *url}, reindexed, reindex_err), 0)
      << reindex_err.data();
  EXPECT_EQ(reindexed.data(), "indexed 1 reports\n");
}

}  // namespace
}  // namespace vek::ingest::console
