/*
 * Runs the account, token, audit and reindex commands in process and checks their exit status,
 * their output and what they leave in the database. The fixtures call the command functions with
 * captured outputs, and the tests then open the same database through a store of their own, so a
 * command's effect is checked apart from what it printed. Passwords come from a queue that a test
 * must fill before the command that reads it. The token fixture runs each of its tests on a SQLite
 * file and on PostgreSQL. Audit entries and token uses get fixed times, so those lines can be
 * compared exactly.
 */
#include "internal/ingest/console/cli.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <regex>

#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/tokens.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/text/timefmt.h"
#include "testutil/postgres.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::console::StringOutput;

// Passwords as a terminal or standard input would give them, one per Read.
class ScriptedPasswords : public PasswordSource {
 public:
  // Ignores the confirm flag, so one queued line is enough even where a terminal would ask twice.
  std::optional<std::string> Read(bool, std::string* error) override {
    // An empty queue stands for input that has ended. RefusesWhatItCannotTake expects this text
    // behind the command's own "read password: ".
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

// GoogleTest builds a new fixture for every test, so each one starts with an empty directory and
// no scripted passwords.
class UserCommandTest : public ::testing::Test {
 protected:
  // Gives the same path on every call, which is how separate commands and the test's own store
  // meet in one database.
  std::string Db() const { return (dir_.path() / "reports.db").string(); }
  // Replaces the caller's strings rather than appending to them, so one `out` can serve several
  // commands in a row.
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
  // The flag stands before the name here and after it above: both orders must parse.
  ASSERT_EQ(User({"add", "-db", Db(), "petrov"}), 0);
  ASSERT_EQ(User({"list", "-db", Db()}, &out), 0);
  // The command takes no clock, so the time it prints is not known here and the comparison stops
  // just before it.
  EXPECT_TRUE(out.starts_with("i.ivanova\tadded ")) << out;
  EXPECT_NE(out.find("\npetrov\tadded "), std::string::npos) << out;

  auto store = Open();
  auto creds = store->FindAccount("i.ivanova");
  // Two layers are checked: the outer one is empty when the query failed, the inner one when there
  // is no such account.
  ASSERT_TRUE(creds && *creds);
  EXPECT_TRUE(VerifyPassword((*creds)->password_hash, "first password"));
  // Plants a session so that the password change below has one to end. The call returns an error
  // that is unset on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store->AddSession("h", (*creds)->id, platform::Now()));

  passwords_.lines = {"second password"};
  ASSERT_EQ(User({"passwd", "i.ivanova", "-db", Db()}, &out), 0);
  EXPECT_EQ(out, "changed the password of i.ivanova and ended its sessions\n");
  // Fetched again because the earlier result was read before the change and holds the old hash.
  creds = store->FindAccount("i.ivanova");
  EXPECT_TRUE(VerifyPassword((*creds)->password_hash, "second password"));
  EXPECT_FALSE(VerifyPassword((*creds)->password_hash, "first password"));
  // The dereference takes the query's success for granted; what must be empty is the session
  // inside.
  EXPECT_FALSE(*store->FindSession("h"));

  ASSERT_EQ(User({"remove", "i.ivanova", "-db", Db()}, &out), 0);
  EXPECT_FALSE(*store->FindAccount("i.ivanova"));
  EXPECT_TRUE(*store->FindAccount("petrov"));
}

TEST_F(UserCommandTest, RefusesWhatItCannotTake) {
  passwords_.lines = {"good password"};
  ASSERT_EQ(User({"add", "ivanov", "-db", Db()}), 0);
  // The cases run in order on one database in which only ivanov exists. Status 1 is a command that
  // was understood but refused, 2 a command line that does not parse.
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
    // Replaces the whole queue, so a password left unread by a case that was refused early cannot
    // reach the next one.
    passwords_.lines = c.passwords;
    std::string err;
    EXPECT_EQ(User(c.args, nullptr, &err), c.status) << c.args[0] << " " << c.args[1];
    // An empty text in the table means that only the status is compared, as for the list of a file
    // that does not exist.
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.args[0] << " " << c.args[1];
    }
  }
  // Checked once for the whole table: none of the refused adds of petrov may have left an account
  // behind.
  EXPECT_FALSE(*Open()->FindAccount("petrov"));
}

TEST_F(UserCommandTest, AuditPrintsTheRecordOldestFirst) {
  passwords_.lines = {"good password"};
  ASSERT_EQ(User({"add", "ivanov", "-db", Db()}), 0);
  auto store = Open();
  // The entries are one second apart and differ in account, so the order and the filter can both
  // be seen. The empty last field is printed as "-".
  ASSERT_FALSE(
      store->Audit({platform::Time{1762153509, 0}, "ivanov", "203.0.113.5", "view", 7, ""}));
  ASSERT_FALSE(store->Audit(
      {platform::Time{1762153510, 0}, "petrov", "203.0.113.6", "download-json", 8, ""}));
  StringOutput out, err;
  ASSERT_EQ(RunAudit("vek-ingest", {"-db", Db()}, out, err), 0) << err.data();
  // The whole output is compared, which also shows that the `user add` above left no entry of its
  // own in the record.
  EXPECT_EQ(out.data(),
            "2025-11-03T07:05:09Z ivanov 203.0.113.5 view report 7 -\n"
            "2025-11-03T07:05:10Z petrov 203.0.113.6 download-json report 8 -\n");
  StringOutput mine, err2;
  // With -account only that account's lines remain, so ivanov's older entry must be missing.
  ASSERT_EQ(RunAudit("vek-ingest", {"-account", "petrov", "-db", Db()}, mine, err2), 0);
  EXPECT_EQ(mine.data(), "2025-11-03T07:05:10Z petrov 203.0.113.6 download-json report 8 -\n");
}

TEST_F(UserCommandTest, TheCommandsWorkOnAPostgreSQLDatabase) {
  // A database that cannot be had fails the test instead of skipping it.
  auto url = testutil::FreshPostgresDatabase();
  ASSERT_TRUE(url.has_value()) << url.error();
  std::string out, err;
  passwords_.lines = {"first password"};
  // The URL goes where the file path went: the value of -db alone selects the backend.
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
  // Inserted through the report store and not through the console's, so it is the one report that
  // the reindex below has to count.
  ASSERT_TRUE((*reports)->Insert("VEK-20251103-0A0B0C0D", platform::Time{1762153509, 0}, "s",
                                 R"({"diagnostic_id":"VEK-20251103-0A0B0C0D"})"));
  StringOutput reindexed, reindex_err;
  ASSERT_EQ(RunReindex("vek-ingest", {"-db", *url}, reindexed, reindex_err), 0)
      << reindex_err.data();
  EXPECT_EQ(reindexed.data(), "indexed 1 reports\n");
}

// The token commands on each backend: the SQLite file (made by the first add) and PostgreSQL.
class TokenCommandTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so no test goes on with an
  // empty db_.
  void SetUp() override {
    if (GetParam() == "postgres") {
      auto url = testutil::FreshPostgresDatabase();
      ASSERT_TRUE(url.has_value()) << url.error();
      db_ = *url;
    } else {
      db_ = (dir_.path() / "reports.db").string();
    }
  }
  // Unlike User it needs no password source: the token is made by the command, not given to it.
  int Token(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    StringOutput o, e;
    const int status = RunToken("vek-ingest", std::move(args), o, e);
    if (out != nullptr) *out = o.data();
    if (err != nullptr) *err = e.data();
    return status;
  }
  // A new token of `name`, as `token add` printed it.
  std::string Add(const std::string& name) {
    std::string out, err;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a string.
    EXPECT_EQ(Token({"add", name, "-db", db_}, &out, &err), 0) << err;
    // regex_match must cover the whole output, so anything besides the token and its newline on
    // `out` fails. The warning that it cannot be shown again belongs on `err`.
    EXPECT_TRUE(std::regex_match(out, std::regex("vekt_[A-Za-z0-9_-]{43}\n"))) << out;
    EXPECT_NE(err.find("cannot be shown again"), std::string::npos) << err;
    // Drops the newline: of 49 characters printed, the 5 of the prefix and the 43 after it remain.
    return out.empty() ? out : out.substr(0, out.size() - 1);
  }
  // Gives null after a failed open, so callers must assert the pointer before they use it.
  std::unique_ptr<ConsoleStore> Open() {
    auto store = OpenConsoleStore(db_, 1);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  testutil::TempDir dir_;
  // A file path or a PostgreSQL URL, handed to the commands as -db.
  std::string db_;
};

// Names each run after its backend instead of a number. GoogleTest takes only letters, digits and
// underscores in such a name.
INSTANTIATE_TEST_SUITE_P(Backends, TokenCommandTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST_P(TokenCommandTest, AddShowsEachTokenOnceListNeverAndRemoveEndsIt) {
  const std::string alice = Add("alice");
  const std::string bob = Add("b.petrov@corp");
  EXPECT_NE(alice, bob);
  std::string out;
  ASSERT_EQ(Token({"list", "-db", db_}, &out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("alice\tadded [-0-9T:]+Z\tnever used\n"
                                               "b\\.petrov@corp\tadded [-0-9T:]+Z\tnever used\n")))
      << out;

  auto store = Open();
  ASSERT_TRUE(store);
  // The clock is fixed, so the time of use that the second list prints is known: 1762153509 is
  // 2025-11-03T07:05:09Z.
  TokenReaders readers(*store, [] { return platform::Time{1762153509, 0}; });
  const struct {
    std::string presented;
    std::optional<std::string> reader;
  } cases[] = {
      {alice, "alice"},
      {bob, "b.petrov@corp"},
      {alice.substr(std::string(kTokenPrefix).size()), std::nullopt},  // without its prefix
      {alice.substr(0, alice.size() - 1), std::nullopt},
      {alice + "x", std::nullopt},
      {TokenHash(alice), std::nullopt},  // what is stored is no token
      {"vekt_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reader = readers.Identify(c.presented);
    // An unknown token is an empty answer and not an error, so this must hold for the refused
    // cases too.
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ(*reader, c.reader) << c.presented;
  }

  ASSERT_EQ(Token({"list", "-db", db_}, &out), 0);
  // The times of adding come from the real clock and are therefore read back from the store.
  // Indexes 0 and 1 rely on ListTokens giving alice before b.petrov@corp.
  EXPECT_EQ(out, "alice\tadded " +
                     platform::text::FormatRFC3339(store->ListTokens()->at(0).created_at) +
                     "\tlast used 2025-11-03T07:05:09Z\n"
                     "b.petrov@corp\tadded " +
                     platform::text::FormatRFC3339(store->ListTokens()->at(1).created_at) +
                     "\tlast used 2025-11-03T07:05:09Z\n");
  for (const std::string& secret : {alice, bob, TokenHash(alice), TokenHash(bob)}) {
    // Looks for 20 characters from behind the 5 of the prefix, so a token or hash printed only in
    // part is found as well.
    EXPECT_EQ(out.find(secret.substr(5, 20)), std::string::npos) << out;
  }

  ASSERT_EQ(Token({"remove", "alice", "-db", db_}, &out), 0);
  EXPECT_EQ(out, "removed the token of alice\n");
  // The same reader object is asked as before the removal, so a token it has already accepted must
  // stop working at once.
  EXPECT_EQ(*readers.Identify(alice), std::nullopt);
  EXPECT_EQ(*readers.Identify(bob), "b.petrov@corp");
  ASSERT_EQ(Token({"list", "-db", db_}, &out), 0);
  EXPECT_TRUE(out.starts_with("b.petrov@corp\tadded ")) << out;
  EXPECT_EQ(out.find("alice"), std::string::npos) << out;
}

TEST_P(TokenCommandTest, ALookUpIsInTheAuditUnderTheTokensName) {
  Add("alice");
  auto store = Open();
  ASSERT_TRUE(store);
  TokenReaders readers(*store);
  // The time is passed in, so this reader needs no fixed clock. The code given here is printed
  // where other entries show "-".
  ASSERT_FALSE(readers.Record("alice", "VEK-20251103-0A0B0C0D", 0, "203.0.113.5",
                              platform::Time{1762153509, 0}));
  StringOutput audit, err;
  ASSERT_EQ(RunAudit("vek-ingest", {"-account", "alice", "-db", db_}, audit, err), 0) << err.data();
  EXPECT_EQ(audit.data(),
            "2025-11-03T07:05:09Z alice 203.0.113.5 lookup report 0 VEK-20251103-0A0B0C0D\n");
}

TEST_P(TokenCommandTest, RefusesWhatItCannotTake) {
  const std::string alice = Add("alice");
  const std::string usage = "usage: vek-ingest token add|remove|list NAME -db DB\n";
  // Names are tried just past their limits, such as 65 characters where 64 are allowed. A token
  // given by the caller and a name after `list` are usage errors, not ignored.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"add", "alice", "-db", db_}, 1, "vek-ingest: token alice exists already\n"},
      {{"add", "петров", "-db", db_},
       1,
       "vek-ingest: the name may hold only ASCII letters, digits and . _ - @\n"},
      {{"add", std::string(65, 'a'), "-db", db_},
       1,
       "vek-ingest: the name must have 1 to 64 characters\n"},
      {{"add", "a b", "-db", db_},
       1,
       "vek-ingest: the name may hold only ASCII letters, digits and . _ - @\n"},
      {{"add", "read-key", "-db", db_},
       1,
       "vek-ingest: the name read-key is the shared read key's in the audit record\n"},
      {{"remove", "nobody", "-db", db_}, 1, "vek-ingest: no token nobody\n"},
      {{"-db", db_}, 2, usage},
      {{"add", "-db", db_}, 2, usage},
      {{"add", "petrov", "vekt_chosen", "-db", db_}, 2, usage},
      {{"list", "alice", "-db", db_}, 2, usage},
      {{"rotate", "alice", "-db", db_}, 2, usage},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(Token(c.args, &out, &err), c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(out, "") << testing::PrintToString(c.args);  // no token for a refusal
  }
  // The refused second add left alice's token as it was, and added nobody.
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(*TokenReaders(*store).Identify(alice), "alice");
  EXPECT_EQ(store->ListTokens()->size(), 1u);
}

// Only a file can be missing in this way, so the test stands outside the two backends. Listing
// must not create the database, although `add` does.
TEST(TokenCommand, ListOfAFileThatIsNotThereFails) {
  testutil::TempDir dir;
  StringOutput out, err;
  EXPECT_EQ(RunToken("vek-ingest", {"list", "-db", (dir.path() / "none.db").string()}, out, err),
            1);
  EXPECT_EQ(out.data(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db"));
}

}  // namespace
}  // namespace vek::ingest::console
