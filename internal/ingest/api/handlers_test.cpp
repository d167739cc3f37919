/*
 * Runs the upload and look-up handlers directly against a real SQLite store in a temporary
 * directory. A typical test posts a report through HandleUpload and then reads it back through
 * HandleLookup or from the store, checking status, body and log text. The store is the state
 * shared within a test: handlers can be rebuilt over it to change a limit or add readers, and some
 * tests alter its file through a second SQLite connection to imitate damage. A fake reader
 * registry covers named tokens and the record of look-ups, including its failures. The key helpers
 * and the replacing of upload keys, also from several threads, are tested on their own.
 */
#include "internal/ingest/api/handlers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/app/reports/upload.h"
#include "testutil/stored_reports.h"
#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::Time;

// The rows cover a changed last character, a proper prefix, an extension and a change of case. The
// last pair differs only after an embedded NUL: a comparison that stopped there would see "ab"
// twice and call them equal, so the views carry an explicit length of 4.
TEST(KeysEqual, MatchesOnlyTheWholeConfiguredKey) {
  const struct {
    std::string_view presented, configured;
    bool equal;
  } cases[] = {
      {"k3y-0123", "k3y-0123", true},
      {"k3y-0124", "k3y-0123", false},
      {"k3y-012", "k3y-0123", false},
      {"k3y-01234", "k3y-0123", false},
      {"K3Y-0123", "k3y-0123", false},
      {"", "k3y-0123", false},
      {"", "", false},  // no configured key: nothing matches
      {std::string_view("ab\0c", 4), std::string_view("ab\0d", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeysEqual(c.presented, c.configured), c.equal)
        << "'" << c.presented << "' vs '" << c.configured << "'";
  }
}

TEST(IsJSONContentType, AcceptsTheMediaTypeWithParameters) {
  for (std::string_view t :
       {"application/json", "Application/JSON", "application/json; charset=utf-8",
        " application/json ;charset=UTF-8"}) {
    EXPECT_TRUE(IsJSONContentType(t)) << t;
  }
  // "application/jsonx" and "application/json-patch+json" both begin with the accepted type, so a
  // plain prefix test would let them through. The type has to end there, or be followed by blanks
  // or a semicolon.
  for (std::string_view t : {"", "text/plain", "application/jsonx", "application/x-json",
                             "application/json-patch+json", "multipart/form-data"}) {
    EXPECT_FALSE(IsJSONContentType(t)) << t;
  }
}

// The nested diagnostic_id comes after the outer one, so a reader that ignored depth and kept the
// last match would report "inner". The array is also the exact text the stored body is compared
// with.
constexpr char kGood[] =
    R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-09AF3C7E",)"
    R"("runtime":{"goos":"linux","diagnostic_id":"inner"},"commands":null})";

class HandlersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use store_ and
  // handlers_ without checking them.
  void SetUp() override {
    auto opened = Store::Open((dir_.path() / "r.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store_ = std::move(*opened);
    // The last argument is the body limit in bytes. It is small so that a body of about a kilobyte
    // passes it; tests that need larger bodies build new handlers over the same store.
    handlers_ = std::make_unique<Handlers>(*store_, "up-key", "read-key", 1024);
  }
  // ScreenUpload is not called first, so a 401 or 415 seen through Post comes from HandleUpload's
  // own checks. Sender and time are fixed to let tests compare them exactly: 1762153509 seconds
  // and 7000 nanoseconds are 2025-11-03T07:05:09.000007Z.
  Answer Post(std::optional<std::string_view> key, std::string_view type, std::string_view body) {
    return handlers_->HandleUpload({key, type, body, "127.0.0.1:4000", Time{1762153509, 7000}});
  }

  // Members are destroyed in reverse order, so the handlers go before the store they were built
  // on, and the store before the directory that holds its file. Keep this order when adding
  // members.
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Handlers> handlers_;
};

TEST_F(HandlersTest, RefusalsGetTheirStatusAndNothingIsStored) {
  // 73 bytes before the padding, 1000 of padding and 2 to close make 1075, over the limit of 1024.
  // Its code is malformed as well, so the 413 expected below also shows that size is judged before
  // the code.
  const std::string big = std::string(R"({"schema_version":"diagnostics.report.v1",)") +
                          R"("diagnostic_id":"VEK-1","pad":")" + std::string(1000, 'x') + "\"}";
  // Rows that break several rules at once pin the order of the checks. A wrong key with a wrong
  // type and a body that is not JSON gets 401, so the key comes first; the old schema with the
  // malformed code "VEK-1" is refused for its schema, so that is judged before the code.
  const struct {
    const char* name;
    std::optional<std::string_view> key;
    std::string_view type;
    // Owned, unlike the key and type views, because some rows build their body by concatenation
    // and a view of that temporary would dangle.
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"missing key", std::nullopt, "application/json", kGood, 401,
       "missing or wrong upload key\n"},
      {"wrong key", "up-kez", "application/json", kGood, 401, "missing or wrong upload key\n"},
      {"read key for upload", "read-key", "application/json", kGood, 401,
       "missing or wrong upload key\n"},
      {"key checked before type", "nope", "text/plain", "x", 401, "missing or wrong upload key\n"},
      {"wrong type", "up-key", "text/plain", kGood, 415, "Content-Type must be application/json\n"},
      {"no type", "up-key", "", kGood, 415, "Content-Type must be application/json\n"},
      {"over the limit", "up-key", "application/json", big, 413, "report too large\n"},
      {"not JSON", "up-key", "application/json", "{\"schema_version\":", 400, "body is not JSON\n"},
      {"trailing bytes", "up-key", "application/json", std::string(kGood) + "x", 400,
       "body is not JSON\n"},
      {"invalid UTF-8", "up-key", "application/json",
       R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-)"
       "\xff\"}",
       400, "body is not JSON\n"},
      {"empty body", "up-key", "application/json", "", 400, "body is not JSON\n"},
      {"array", "up-key", "application/json", std::string("[") + kGood + "]", 400,
       "body is not a JSON object\n"},
      {"string", "up-key", "application/json", "\"VEK\"", 400, "body is not a JSON object\n"},
      {"old schema", "up-key", "application/json",
       R"({"schema_version":"diagnostics.report.v0","diagnostic_id":"VEK-1"})", 400,
       "schema_version is not diagnostics.report.v1\n"},
      {"schema nested only", "up-key", "application/json",
       R"({"x":{"schema_version":"diagnostics.report.v1"},"diagnostic_id":"VEK-1"})", 400,
       "schema_version is not diagnostics.report.v1\n"},
      {"schema not a string", "up-key", "application/json",
       R"({"schema_version":["diagnostics.report.v1"],"diagnostic_id":"VEK-1"})", 400,
       "schema_version is not diagnostics.report.v1\n"},
      {"no code", "up-key", "application/json", R"({"schema_version":"diagnostics.report.v1"})",
       400, "diagnostic_id is missing\n"},
      {"empty code", "up-key", "application/json",
       R"({"schema_version":"diagnostics.report.v1","diagnostic_id":""})", 400,
       "diagnostic_id is missing\n"},
      {"numeric code", "up-key", "application/json",
       R"({"schema_version":"diagnostics.report.v1","diagnostic_id":42})", 400,
       "diagnostic_id is missing\n"},
  };
  for (const auto& c : cases) {
    const Answer a = Post(c.key, c.type, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text) << c.name;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.name;
  }
  // A failed count becomes -1, which differs from 0, so a storage error cannot pass for an empty
  // store.
  EXPECT_EQ(store_->Count().value_or(-1), 0);
}

// Several keys at once, each known by its label; replacing them takes effect at once.
TEST_F(HandlersTest, AnyUploadKeyIsAcceptedAndKnownByItsLabel) {
  const std::string old_key = "old-0123456789abcdef", new_key = "new-0123456789abcdef";
  // The single key alone, as constructed.
  EXPECT_EQ(handlers_->UploadKeyLabel("up-key"), "default");
  EXPECT_EQ(handlers_->UploadKeyLabel(old_key), std::nullopt);
  // The call replaces the whole set rather than adding to it, which is why "up-key" is listed
  // again: left out, it would stop being accepted.
  handlers_->SetUploadKeys({{"default", "up-key"}, {"old", old_key}, {"new", new_key}});
  const std::string longer = old_key + "f";  // outlives the cases, which only view it
  const struct {
    std::optional<std::string_view> key;
    // No label means the key must be refused. The refused rows include the old key cut by one
    // character, extended by one and put in upper case.
    std::optional<std::string> label;
  } cases[] = {
      {"up-key", "default"},  {old_key, "old"},
      {new_key, "new"},       {std::nullopt, std::nullopt},
      {"", std::nullopt},     {"old-0123456789abcde", std::nullopt},
      {longer, std::nullopt}, {"OLD-0123456789ABCDEF", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown(c.key.value_or("(none)"));
    EXPECT_EQ(handlers_->UploadKeyLabel(c.key), c.label) << shown;
    // A marker value shows whether ScreenUpload wrote to the label: after a refused key it must
    // still be there.
    std::string label = "untouched";
    auto refusal = handlers_->ScreenUpload(c.key, "application/json", &label);
    // No refusal counts as status 0, so accepted and refused keys share one comparison.
    EXPECT_EQ(refusal ? refusal->status : 0, c.label ? 0 : 401) << shown;
    EXPECT_EQ(label, c.label.value_or("untouched")) << shown;
  }
  // The label is told once the key passes, whatever is refused after it.
  std::string label;
  auto refusal = handlers_->ScreenUpload(new_key, "text/plain", &label);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 415);
  EXPECT_EQ(label, "new");
  EXPECT_EQ(Post(old_key, "application/json", kGood).status, 201);
  // The same body with the same diagnostic_id is posted again and still answered 201: a repeated
  // report is not refused as a duplicate.
  EXPECT_EQ(Post(new_key, "application/json", kGood).status, 201);

  // The old key retired: refused from now on, the others still taken.
  handlers_->SetUploadKeys({{"default", "up-key"}, {"new", new_key}});
  EXPECT_EQ(Post(old_key, "application/json", kGood).status, 401);
  EXPECT_EQ(Post(new_key, "application/json", kGood).status, 201);
  EXPECT_EQ(Post("up-key", "application/json", kGood).status, 201);
  // No key at all: every upload is refused.
  handlers_->SetUploadKeys({});
  EXPECT_EQ(Post("up-key", "application/json", kGood).status, 401);
}

// Uploads checked while the keys are replaced see the old keys or the new ones, whole.
TEST_F(HandlersTest, ReplacingKeysWhileUploadsAreCheckedIsSafe) {
  // "kept" is in both sets but at a different position, first here and second in the other. A
  // look-up that took the key from one set and the label from the other would answer "a" or "b"
  // instead.
  const std::vector<UploadKey> first = {{"kept", "kept-0123456789abcdef"},
                                        {"a", "a-0123456789abcdef"}};
  const std::vector<UploadKey> second = {{"b", "b-0123456789abcdef"},
                                         {"kept", "kept-0123456789abcdef"}};
  handlers_->SetUploadKeys(first);
  std::atomic<bool> stop{false};
  // The threads only count mismatches; the expectation is made once, on the main thread, after
  // they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // This key is in both sets, so there is no moment at which it may be unknown.
        if (handlers_->UploadKeyLabel("kept-0123456789abcdef") != "kept") ++wrong;
        // This key is in the first set only. Either answer is right while the sets alternate, but
        // a label, when there is one, has to be its own.
        const auto a = handlers_->UploadKeyLabel("a-0123456789abcdef");
        if (a && *a != "a") ++wrong;
      }
    });
  }
  // The last round has i = 1999, which is odd, so the first set is the one left in place. The two
  // checks after the join rely on that: "b" is unknown and "a" is known.
  for (int i = 0; i < 2000; ++i) handlers_->SetUploadKeys(i % 2 == 0 ? second : first);
  // The flag must be set before joining, as the readers loop until they see it. The join in turn
  // must come before the locals they capture by reference go out of scope.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handlers_->UploadKeyLabel("b-0123456789abcdef"), std::nullopt);
  EXPECT_EQ(handlers_->UploadKeyLabel("a-0123456789abcdef"), "a");
}

TEST_F(HandlersTest, AcceptedReportIsStoredAndAnsweredForTheAgent) {
  const Answer a = Post("up-key", "application/json; charset=utf-8", kGood);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.diagnostic_id, "VEK-20251103-09AF3C7E");
  // Decoded the way the agent decodes it.
  auto answer = reports::decodeUploadResult(a.body);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_GT(answer->ID, 0);
  EXPECT_EQ(answer->DiagnosticID, "VEK-20251103-09AF3C7E");
  // The time given to the handler comes back whole through the JSON answer, down to the 7000
  // nanoseconds.
  EXPECT_EQ(answer->ReceivedAt, (Time{1762153509, 7000}));

  auto stored = testutil::FindByDiagnosticID(*store_, "VEK-20251103-09AF3C7E");
  ASSERT_TRUE(stored.has_value());
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, answer->ID);
  // The body is kept byte for byte as it was sent, not parsed and written out again.
  EXPECT_EQ((*stored)[0].body, kGood);
  EXPECT_EQ((*stored)[0].sender, "127.0.0.1:4000");
}

TEST_F(HandlersTest, LookupNeedsTheReadKeyAndReturnsReportsNewestFirst) {
  // Inserting after the opening brace gives {"n":2,"schema_version":... with the same
  // diagnostic_id, so both reports answer to one code and can still be told apart.
  const std::string second = std::string(kGood).replace(1, 0, R"("n":2,)");
  ASSERT_EQ(Post("up-key", "application/json", kGood).status, 201);
  ASSERT_EQ(Post("up-key", "application/json", second).status, 201);

  // The upload key does not open look-ups, just as the read key does not open uploads.
  for (std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("up-key"),
        std::optional<std::string_view>("")}) {
    const Answer refused = handlers_->HandleLookup(key, "VEK-20251103-09AF3C7E");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "missing or wrong read key\n");
  }
  // A well-formed code with no reports is 404, while text that is not a code at all is 400.
  EXPECT_EQ(handlers_->HandleLookup("read-key", "VEK-20251103-00000000").status, 404);
  EXPECT_EQ(handlers_->HandleLookup("read-key", "VEK-OTHER").status, 400);

  const Answer a = handlers_->HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  const auto doc = nlohmann::json::parse(a.body);
  EXPECT_EQ(doc["diagnostic_id"], "VEK-20251103-09AF3C7E");
  // Fatal, because indexing a const JSON array past its end is undefined behaviour.
  ASSERT_EQ(doc["reports"].size(), 2u);
  const auto& newest = doc["reports"][0];
  const auto& oldest = doc["reports"][1];
  // Both posts carry the same received time, so only the id can tell which is newer.
  EXPECT_GT(newest["id"].get<int64_t>(), oldest["id"].get<int64_t>());
  EXPECT_EQ(newest["report"], nlohmann::json::parse(second));
  EXPECT_EQ(oldest["report"], nlohmann::json::parse(kGood));
  EXPECT_EQ(newest["sender"], "127.0.0.1:4000");
  EXPECT_EQ(newest["received_at"], "2025-11-03T07:05:09.000007Z");
}

TEST_F(HandlersTest, MalformedCodesAreRefusedAndNeverStored) {
  // The doubled backslashes leave JSON escapes in the body, which decode to a newline and a NUL at
  // the end of the code; a check that stopped at either would accept them. The slash sits just
  // below '0' in ASCII, so it catches a digit range that starts one too low.
  for (const std::string& code :
       {std::string("VEK-1"), std::string("VEK-20251103-070509\\n"),
        std::string("VEK-20251103-07050\\u0000"), std::string("VEK-20251103-0705/9"),
        std::string("VEK-20251103-") + std::string(10000, '7')}) {
    const std::string body =
        R"({"schema_version":"diagnostics.report.v1","diagnostic_id":")" + code + "\"}";
    // The limit of 1048576 bytes lets the code with 10000 digits reach the code check. Under the
    // fixture's 1024 it would be refused as too large, with a different status and text.
    handlers_ = std::make_unique<Handlers>(*store_, "up-key", "read-key", 1 << 20);
    const Answer a = Post("up-key", "application/json", body);
    EXPECT_EQ(a.status, 400) << code;
    EXPECT_EQ(a.body, "diagnostic_id is not a diagnostic code\n") << code;
  }
  EXPECT_EQ(store_->Count().value_or(-1), 0);
}

TEST_F(HandlersTest, ScreeningNeedsNoBodyAndHealthFollowsStorage) {
  EXPECT_EQ(handlers_->ScreenUpload(std::nullopt, "application/json")->status, 401);
  EXPECT_EQ(handlers_->ScreenUpload("nope", "application/json")->status, 401);
  EXPECT_EQ(handlers_->ScreenUpload("up-key", "text/plain")->status, 415);
  // An empty result means the upload may go on to have its body read.
  EXPECT_FALSE(handlers_->ScreenUpload("up-key", "application/json").has_value());
  const Answer health = handlers_->HandleHealth();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

TEST_F(HandlersTest, LookupMarksADamagedReportAndAnswersTheOthers) {
  const std::string second = std::string(kGood).replace(1, 0, R"("n":2,)");
  ASSERT_EQ(Post("up-key", "application/json", kGood).status, 201);
  ASSERT_EQ(Post("up-key", "application/json", second).status, 201);
  // Overwrites the stored checksum through a second connection and leaves the body alone, so the
  // two no longer agree. "min" picks the older report and "max" the newer. A failed ASSERT inside
  // returns from the lambda only, not from the test.
  auto damage = [&](const char* which) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "r.db").c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("UPDATE reports SET body_hash = zeroblob(32) WHERE id = ") +
                            "(SELECT " + which + "(id) FROM reports)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  damage("min");

  const Answer a = handlers_->HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["reports"].size(), 2u);
  EXPECT_EQ(doc["reports"][0]["report"], nlohmann::json::parse(second));
  EXPECT_FALSE(doc["reports"][0].contains("damaged"));
  // The damaged report keeps its place in the newest-first order, after the intact one. Its id and
  // code are still given, while report and findings are null, and the cause goes to log_error
  // instead of the answer.
  const auto& damaged = doc["reports"][1];
  EXPECT_EQ(damaged["id"], 1);
  EXPECT_EQ(damaged["diagnostic_id"], "VEK-20251103-09AF3C7E");
  EXPECT_EQ(damaged["damaged"], true);
  EXPECT_TRUE(damaged["report"].is_null());
  EXPECT_TRUE(damaged["findings"].is_null());
  EXPECT_EQ(a.log_error, "read report 1: stored report does not match its checksum");

  // Nothing left to answer with.
  damage("max");
  // With both reports damaged the answer turns from 200 into 500. The log then has to name report
  // 2, the newer one, as well.
  const Answer none = handlers_->HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "stored report is damaged\n");
  EXPECT_NE(none.log_error.find("read report 2: "), std::string::npos) << none.log_error;
}

TEST(HandlersVersion1, LookupStaysJSONWhateverAFirstLayoutRowHolds) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "v1.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Builds the table by hand in its first layout, which has no body_hash column, so no checksum
  // can expose the two bad bodies. kGood can be pasted between single quotes because it contains
  // none.
  const std::string sql =
      "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, diagnostic_id TEXT NOT NULL,"
      " received_at TEXT NOT NULL, sender TEXT NOT NULL, body BLOB NOT NULL);"
      "PRAGMA user_version = 1;"
      "INSERT INTO reports (diagnostic_id, received_at, sender, body) VALUES"
      " ('VEK-20251103-09AF3C7E', '2025-11-03T07:05:09Z', 's', ''),"
      " ('VEK-20251103-09AF3C7E', '2025-11-03T07:05:09Z', 's', 'not {json'),"
      " ('VEK-20251103-09AF3C7E', '2025-11-03T07:05:09Z', 's', '" +
      std::string(kGood) + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before Store::Open, so the store is the only one using the file from here on.
  sqlite3_close(db);
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Handlers handlers(**store, "up-key", "read-key", 1024);
  const Answer a = handlers.HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  ASSERT_EQ(a.status, 200);
  // A body that is not JSON, copied into the answer as it stands, would spoil the whole document.
  // accept reports that as false where parse would throw.
  ASSERT_TRUE(nlohmann::json::accept(a.body)) << a.body;
  const auto doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["reports"].size(), 3u);
  EXPECT_EQ(doc["reports"][0]["report"], nlohmann::json::parse(kGood));
  // Ids run 1 to 3 in insertion order and the answer is newest first, so index 1 is the text that
  // is not JSON and index 2 is the empty body.
  for (int i : {1, 2}) {
    EXPECT_TRUE(doc["reports"][i]["report"].is_null());
    EXPECT_TRUE(doc["reports"][i]["findings"].is_null());
  }
}

TEST_F(HandlersTest, LookupAnswersTheNewestTwentyAndSaysThereAreMore) {
  handlers_ = std::make_unique<Handlers>(*store_, "up-key", "read-key", 1 << 20);
  // Three more than one answer holds. With a limit of 20, n runs from 0 to 22: the answer starts
  // at 22 and ends at 3, leaving out 0, 1 and 2.
  for (int i = 0; i < int(kLookupMaxReports) + 3; ++i) {
    const std::string body = std::string(kGood).replace(1, 0, "\"n\":" + std::to_string(i) + ",");
    ASSERT_EQ(Post("up-key", "application/json", body).status, 201);
  }
  const Answer a = handlers_->HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  ASSERT_EQ(a.status, 200);
  const auto doc = nlohmann::json::parse(a.body);
  EXPECT_EQ(doc["more"], true);
  ASSERT_EQ(doc["reports"].size(), kLookupMaxReports);
  EXPECT_EQ(doc["reports"][0]["report"]["n"], kLookupMaxReports + 2);
  EXPECT_EQ(doc["reports"][kLookupMaxReports - 1]["report"]["n"], 3);
  const Answer one = handlers_->HandleLookup("read-key", "VEK-20251103-09AF3C7E");
  EXPECT_EQ(nlohmann::json::parse(one.body)["more"], true);
}

// Readers as the console would keep them: tokens by name, and the record of look-ups; either
// may be made to fail as a database out of reach does.
class FakeReaders : public LookupReaders {
 public:
  // The defaulted comparison goes member by member and lets whole vectors of entries be compared
  // at once.
  struct Entry {
    std::string reader, code;
    int64_t report_id;
    std::string address;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Three outcomes are kept apart: an error when the readers cannot be asked, no value for an
  // unknown token, and a name for a known one.
  std::expected<std::optional<std::string>, platform::Error> Identify(
      std::string_view presented) override {
    // Noted before the failure branch, so a call that fails still counts as asked.
    asked.emplace_back(presented);
    if (identify_fails) return std::unexpected(platform::Error("database is down"));
    if (presented == "vekt_alice") return std::string("alice");
    return std::nullopt;
  }
  platform::MaybeError Record(const std::string& reader, std::string_view code, int64_t report_id,
                              std::string_view address, const platform::Time&) override {
    // A failed record leaves nothing in recorded, so the tests can expect it to be empty. Success
    // is the empty optional.
    if (record_fails) return platform::Error("audit is full");
    recorded.push_back({reader, std::string(code), report_id, std::string(address)});
    return std::nullopt;
  }
  bool identify_fails = false, record_fails = false;
  std::vector<std::string> asked;
  std::vector<Entry> recorded;
};

TEST_F(HandlersTest, LookupsByTokenOrSharedKeyAreRecordedUnderTheirReader) {
  ASSERT_EQ(Post("up-key", "application/json", kGood).status, 201);
  const std::string second = std::string(kGood).replace(1, 0, R"("n":2,)");
  ASSERT_EQ(Post("up-key", "application/json", second).status, 201);
  constexpr char kCode[] = "VEK-20251103-09AF3C7E";
  constexpr char kNone[] = "VEK-20251103-00000000";
  using Entry = FakeReaders::Entry;
  // One entry is expected for a look-up, not one for each report: it carries the id of the newest
  // report found, here 2 of 2, or 0 when there is none. The shared key is recorded under the name
  // "read-key" without asking the readers, and so are a missing or empty key refused without
  // asking.
  const struct {
    const char* name;
    std::optional<std::string_view> key;
    std::string_view code;
    bool identify_fails, record_fails;
    int status;
    std::optional<Entry> recorded;
    bool asked;  // whether the readers were asked who it is
  } cases[] = {
      {"token, found", "vekt_alice", kCode, false, false, 200,
       Entry{"alice", kCode, 2, "203.0.113.9"}, true},
      {"token, none found", "vekt_alice", kNone, false, false, 404,
       Entry{"alice", kNone, 0, "203.0.113.9"}, true},
      {"shared key", "read-key", kCode, false, false, 200,
       Entry{"read-key", kCode, 2, "203.0.113.9"}, false},
      {"shared key, none found", "read-key", kNone, false, false, 404,
       Entry{"read-key", kNone, 0, "203.0.113.9"}, false},
      {"unknown token", "vekt_mallory", kCode, false, false, 401, std::nullopt, true},
      {"upload key", "up-key", kCode, false, false, 401, std::nullopt, true},
      {"no key", std::nullopt, kCode, false, false, 401, std::nullopt, false},
      {"empty key", "", kCode, false, false, 401, std::nullopt, false},
      {"not a code", "vekt_alice", "VEK-OTHER", false, false, 400, std::nullopt, true},
      {"readers out of reach", "vekt_alice", kCode, true, false, 503, std::nullopt, true},
      {"record fails", "vekt_alice", kCode, false, true, 503, std::nullopt, true},
      {"record fails, shared key", "read-key", kNone, false, true, 503, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Fresh readers and handlers for each case keep records from leaking into the next; only the
    // store with its two reports is shared.
    FakeReaders readers;
    readers.identify_fails = c.identify_fails;
    readers.record_fails = c.record_fails;
    Handlers handlers(*store_, "up-key", "read-key", 1024, nullptr, &readers);
    const Answer a = handlers.HandleLookup(c.key, c.code, "203.0.113.9");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Compares the whole list, so a second entry or one written for a refused look-up fails too. A
    // malformed code from a known reader leaves none, though the reader was identified first.
    EXPECT_EQ(readers.recorded, c.recorded ? std::vector<Entry>{*c.recorded} : std::vector<Entry>{})
        << c.name;
    EXPECT_EQ(!readers.asked.empty(), c.asked) << c.name;
    // A failed record also holds back a plain "none found": the last case would be 404 but is
    // answered 503.
    if (c.status == 503) {
      // Nothing of a report goes out unrecorded; the reader is told to come back.
      EXPECT_EQ(a.body.find("diagnostics.report"), std::string::npos) << c.name;
      ASSERT_EQ(a.fields.size(), 1u) << c.name;
      EXPECT_EQ(a.fields[0].name, "Retry-After") << c.name;
      EXPECT_FALSE(a.log_error.empty()) << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(a.body, "missing or wrong read key\n") << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(a.body)["reports"].size(), 2u) << c.name;
    }
  }
}

// Unlike a look-up that finds nothing, which is recorded with id 0, one that finds only unreadable
// reports leaves no entry.
TEST_F(HandlersTest, ALookUpOfOnlyDamagedReportsIsNotRecorded) {
  ASSERT_EQ(Post("up-key", "application/json", kGood).status, 201);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "r.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "UPDATE reports SET body_hash = zeroblob(32)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  FakeReaders readers;
  Handlers handlers(*store_, "up-key", "read-key", 1024, nullptr, &readers);
  EXPECT_EQ(handlers.HandleLookup("vekt_alice", "VEK-20251103-09AF3C7E").status, 500);
  EXPECT_TRUE(readers.recorded.empty());
}

TEST(HandlersNoReadKey, LookupIsRefusedWhenNoReadKeyIsConfigured) {
  testutil::TempDir dir;
  auto store = Store::Open((dir.path() / "r.db").string());
  ASSERT_TRUE(store.has_value());
  Handlers handlers(**store, "up-key", "", 1024);
  // An empty presented key must not match the empty configured one. "VEK-1" is no valid code
  // either, so 401 rather than 400 shows that the key is judged first.
  EXPECT_EQ(handlers.HandleLookup("", "VEK-1").status, 401);
  EXPECT_EQ(handlers.HandleLookup("anything", "VEK-1").status, 401);
  // Readers' tokens still read.
  FakeReaders readers;
  Handlers with_readers(**store, "up-key", "", 1024, nullptr, &readers);
  EXPECT_EQ(with_readers.HandleLookup("", "VEK-20251103-00000000").status, 401);
  // 404 is the sign that the token was accepted: the code is well formed and the store is empty.
  EXPECT_EQ(with_readers.HandleLookup("vekt_alice", "VEK-20251103-00000000").status, 404);
}

}  // namespace
}  // namespace vek::ingest
