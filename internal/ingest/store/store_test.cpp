#include "internal/ingest/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/store_postgres.h"
#include "internal/ingest/store/store_sqlite.h"
#include "internal/platform/text/timefmt.h"
#include "testutil/postgres.h"
#include "testutil/stored_reports.h"
#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::Time;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string CorpusReport(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/tests/corpus/reports/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One SQL statement's first value, as text, on a SQLite file.
std::string SqliteValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

bool SqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The guarantees every store gives, run against SQLite and against a real PostgreSQL server.

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      db_ = (dir_.path() / "reports.db").string();
    } else {
      auto url = testutil::FreshPostgresDatabase();
      ASSERT_TRUE(url.has_value()) << url.error();
      db_ = *url;
    }
  }
  std::unique_ptr<Store> OpenStore(bool serve = true) {
    StoreOptions options;
    options.serve = serve;
    auto store = Store::Open(db_, options);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  // Runs SQL of the same text on either store, as an operator would by hand.
  void Sql(const std::string& sql) {
    if (GetParam() == "sqlite") {
      ASSERT_TRUE(SqliteExec(db_, sql)) << sql;
    } else {
      auto done = testutil::PostgresExec(db_, "SET search_path TO vek; " + sql);
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }
  std::string SqlValue(const std::string& sql) {
    if (GetParam() == "sqlite") return SqliteValue(db_, sql);
    auto v = testutil::PostgresQuery(db_, "SELECT (" + sql + ")::text FROM (SELECT 1) one");
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or("");
  }
  std::string SqlFrom(const std::string& select) {
    if (GetParam() == "sqlite") return SqliteValue(db_, select);
    auto v = testutil::PostgresQuery(db_, "SET search_path TO vek; " + select);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or("");
  }
  std::string BodyLength() const { return GetParam() == "sqlite" ? "length" : "octet_length"; }

  testutil::TempDir dir_;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST_P(StoreContract, LooksUpEveryReportOfACodeNewestFirst) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  const Time t1{1762153509, 5}, t2{1762153510, 0}, t3{1762153511, 120'000'000};
  const std::string with_nul("{\"n\":3,\"z\":\"\0\"}", 16);
  auto a = store->Insert("VEK-A", t1, "127.0.0.1:5000", R"({"n":1})");
  auto b = store->Insert("VEK-B", t2, "[::1]:5001", R"({"n":2})");
  auto c = store->Insert("VEK-A", t3, "127.0.0.1:5002", with_nul);
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);

  auto found = testutil::FindByDiagnosticID(*store, "VEK-A");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, *c);
  EXPECT_EQ((*found)[0].received_at, t3);
  EXPECT_EQ((*found)[0].sender, "127.0.0.1:5002");
  EXPECT_EQ((*found)[0].body, with_nul);  // bytes as received
  EXPECT_EQ((*found)[1].id, *a);
  EXPECT_EQ((*found)[1].received_at, t1);  // to the nanosecond
  EXPECT_EQ((*found)[1].diagnostic_id, "VEK-A");

  auto none = testutil::FindByDiagnosticID(*store, "VEK-C");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store->Check().has_value());
}

TEST_P(StoreContract, ReopeningKeepsReportsAndNeverReusesIds) {
  int64_t last = 0;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto id = store->Insert("VEK-R", Time{1, 0}, "s", "{}");
      ASSERT_TRUE(id.has_value());
      last = *id;
    }
  }
  // A row removed by hand must not free its id for the next report.
  Sql("DELETE FROM reports WHERE id = (SELECT max(id) FROM reports)");
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Count().value_or(-1), 2);
  EXPECT_EQ(store->SchemaVersion().value_or(-1), kSchemaVersion);
  auto next = store->Insert("VEK-R", Time{2, 0}, "s", "{}");
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, last);
  EXPECT_EQ(testutil::FindByDiagnosticID(*store, "VEK-R")->size(), 3u);
}

TEST_P(StoreContract, NewestStopsAtTheLimitAndTheByteBudget) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Bodies that compress: the budget counts them as received, not as stored.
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
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->reports.size(), c.want) << c.limit << " " << c.budget;
    EXPECT_EQ(got->more, c.more) << c.limit << " " << c.budget;
    ASSERT_FALSE(got->reports.empty());
    EXPECT_EQ(got->reports.front().body, std::string(104, 'x'));
    for (size_t i = 1; i < got->reports.size(); ++i) {
      EXPECT_GT(got->reports[i - 1].id, got->reports[i].id);
      EXPECT_EQ(got->reports[i].body.size(), 104u - i);
    }
  }
  auto none = store->FindNewest("VEK-20251103-000000", 20);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->reports.empty());
  EXPECT_FALSE(none->more);
}

TEST_P(StoreContract, ConcurrentInsertsAllCommitWithDistinctIds) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 12, kEach = 40;
  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string body = RandomBytes(4096 + t, t);
        for (int i = 0; i < kEach; ++i) {
          auto id = store->Insert("VEK-T" + std::to_string(t), Time{t, i}, "s", body);
          ids[t].push_back(id.value_or(0));
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0), 0u);
  // A second store (as after a restart, or another instance) sees them all, each with its own
  // body.
  auto again = OpenStore();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Count().value_or(-1), kThreads * kEach);
  auto found = testutil::FindByDiagnosticID(*again, "VEK-T5");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), static_cast<size_t>(kEach));
  EXPECT_EQ((*found)[0].body, RandomBytes(4096 + 5, 5));
  EXPECT_EQ((*found)[0].id, ids[5].back());
}

TEST_P(StoreContract, BodiesAreStoredCompressedAndComeBackAsReceived) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::string report = CorpusReport("case-no-route-out.json");
  ASSERT_GT(report.size(), 10000u);
  const std::string noise = RandomBytes(3000, 7);  // nothing to gain: kept as it is
  auto a = store->Insert("VEK-20251103-0000000A", Time{1762153509, 0}, "s", report);
  auto b = store->Insert("VEK-20251103-0000000B", Time{1762153509, 0}, "s", noise);
  ASSERT_TRUE(a && b);
  const std::string where = " FROM reports WHERE id = ";
  const auto stored_a =
      std::stoll(SqlFrom("SELECT " + BodyLength() + "(body)" + where + std::to_string(*a)));
  EXPECT_LT(stored_a * 5, static_cast<int64_t>(report.size()));
  EXPECT_EQ(SqlFrom("SELECT codec" + where + std::to_string(*a)), "1");
  EXPECT_EQ(SqlFrom("SELECT body_size" + where + std::to_string(*a)),
            std::to_string(report.size()));
  EXPECT_EQ(SqlFrom("SELECT codec" + where + std::to_string(*b)), "0");
  EXPECT_EQ(testutil::FindByDiagnosticID(*store, "VEK-20251103-0000000A")->at(0).body, report);
  EXPECT_EQ(store->FindNewest("VEK-20251103-0000000B", 1)->reports.at(0).body, noise);

  // A damaged row is an error, never a cut or garbled report.
  Sql("UPDATE reports SET body_size = body_size + 1 WHERE id = " + std::to_string(*a));
  auto damaged = store->FindByID(*a);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(platform::Is(damaged.error(), kDamagedReport));
  EXPECT_NE(damaged.error().Message().find("read report " + std::to_string(*a)), std::string::npos)
      << damaged.error().Message();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char ch : bytes) {
    hex += kHex[ch >> 4];
    hex += kHex[ch & 15];
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST_P(StoreContract, NoFlippedBitOfAStoredBodyReadsBackAsAnotherReport) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // A small report, compressed, and a row kept as received.
  const std::string report = std::string(R"({"schema_version":"diagnostics.report.v1",)") +
                             R"("diagnostic_id":"VEK-20251103-0000000A","network":{"addrs":)" +
                             R"(["169.254.63.88/16","10.0.0.7/24"],"gateway":"10.0.0.1"}})";
  const std::string noise = RandomBytes(200, 3);
  for (const std::string& body : {report, noise}) {
    auto id = store->Insert("VEK-20251103-0000000A", Time{1762153509, 0}, "s", body);
    ASSERT_TRUE(id.has_value());
    const std::string where = " WHERE id = " + std::to_string(*id);
    const std::string hex_column = GetParam() == "sqlite" ? "hex(body)" : "encode(body, 'hex')";
    const std::string stored = Unhex(SqlFrom("SELECT " + hex_column + " FROM reports" + where));
    ASSERT_FALSE(stored.empty());
    // One bit of every byte, a different one from byte to byte.
    int caught = 0, flips = 0;
    for (size_t bit = 0; bit < stored.size() * 8; bit += 9) {
      std::string flipped = stored;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      const std::string blob =
          GetParam() == "sqlite" ? "X'" + Hex(flipped) + "'" : "'\\x" + Hex(flipped) + "'";
      Sql("UPDATE reports SET body = " + blob + where);
      ++flips;
      auto read = store->FindByID(*id);
      if (read.has_value()) {
        ASSERT_TRUE(read->has_value());
        ASSERT_EQ((*read)->body, body) << "bit " << bit;
      } else {
        ASSERT_TRUE(platform::Is(read.error(), kDamagedReport)) << read.error().Message();
        ++caught;
      }
    }
    // A few bits of a frame's header change nothing that is read back; every other flip is
    // caught.
    EXPECT_GT(caught, flips * 9 / 10);
    Sql("DELETE FROM reports" + where);
  }
}

TEST_P(StoreContract, ALookUpGivesEveryIntactReportBesideADamagedOne) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = store->Insert("VEK-20251103-0000000A", Time{1762153509 + i, 0}, "s",
                            CorpusReport("case-no-route-out.json") + std::string(i, ' '));
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  // The middle one's body altered where it still decodes: only its checksum tells.
  const std::string hex_column = GetParam() == "sqlite" ? "hex(body)" : "encode(body, 'hex')";
  const std::string where = " WHERE id = " + std::to_string(ids[1]);
  std::string stored = Unhex(SqlFrom("SELECT " + hex_column + " FROM reports" + where));
  ASSERT_GT(stored.size(), 400u);
  stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x10);
  Sql("UPDATE reports SET body = " +
      (GetParam() == "sqlite" ? "X'" + Hex(stored) + "'" : "'\\x" + Hex(stored) + "'") + where);

  auto newest = store->FindNewest("VEK-20251103-0000000A", 10);
  auto all = testutil::FindByDiagnosticID(*store, "VEK-20251103-0000000A");
  ASSERT_TRUE(newest.has_value()) << newest.error().Message();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  for (const auto& found : {newest->reports, *all}) {
    ASSERT_EQ(found.size(), 3u);
    EXPECT_FALSE(found[0].damage.has_value());
    EXPECT_FALSE(found[2].damage.has_value());
    EXPECT_EQ(found[0].body, CorpusReport("case-no-route-out.json") + "  ");
    EXPECT_EQ(found[2].body, CorpusReport("case-no-route-out.json"));
    ASSERT_TRUE(found[1].damage.has_value());
    EXPECT_TRUE(platform::Is(*found[1].damage, kDamagedReport));
    EXPECT_EQ(found[1].damage->Message(), "read report " + std::to_string(ids[1]) +
                                              ": stored report does not match its checksum");
    EXPECT_TRUE(found[1].body.empty());
  }
}

TEST_P(StoreContract, RowsStoredBeforeChecksumsGetThemWhenServed) {
  std::vector<int64_t> ids;
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto id = store->Insert(
          "VEK-20251103-0000000A", Time{1762153509 + i, 0}, "s",
          R"({"schema_version":"diagnostics.report.v1","n":)" + std::to_string(i) + "}");
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
    }
  }
  // The layout before checksums, one of its rows already damaged.
  Sql("ALTER TABLE reports DROP COLUMN body_hash");
  Sql(GetParam() == "sqlite"
          ? "PRAGMA user_version = 2"
          : "UPDATE schema_versions SET version = 2 WHERE component = 'reports'");
  Sql("UPDATE reports SET body_size = body_size + 1 WHERE id = " + std::to_string(ids[2]));
  {
    // Only read: the old layout still reads, without checksums.
    auto reader = OpenStore(/*serve=*/false);
    ASSERT_NE(reader, nullptr);
    auto found = testutil::FindByDiagnosticID(*reader, "VEK-20251103-0000000A");
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(found->at(1).body, R"({"schema_version":"diagnostics.report.v1","n":1})");
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->SchemaVersion().value_or(0), kSchemaVersion);
  const std::string hex_column =
      GetParam() == "sqlite" ? "lower(hex(body_hash))" : "encode(body_hash, 'hex')";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        SqlFrom("SELECT " + hex_column + " FROM reports WHERE id = " + std::to_string(ids[i])),
        Hex(BodyDigest(R"({"schema_version":"diagnostics.report.v1","n":)" + std::to_string(i) +
                       "}")));
  }
  EXPECT_EQ(SqlFrom("SELECT count(*) FROM reports WHERE body_hash IS NULL"), "1");
  auto damaged = store->FindByID(ids[2]);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(platform::Is(damaged.error(), kDamagedReport));
  // The converted rows' checksums hold: an altered body that still decodes is caught.
  Sql("UPDATE reports SET body_hash = body WHERE id = " + std::to_string(ids[0]));
  EXPECT_FALSE(store->FindByID(ids[0]).has_value());
  EXPECT_EQ(store->FindByID(ids[1]).value_or(std::nullopt).value_or(StoredReport{}).body,
            R"({"schema_version":"diagnostics.report.v1","n":1})");
}

TEST_P(StoreContract, RowsOfAnotherDictionaryStillRead) {
  // A later program may write with a dictionary of its own; every row names the one it was
  // written with, and a store that does not know it yet reads it from the database.
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::string other = std::string(R"({"schema_version":"diagnostics.report.v1",)") +
                            R"("note":"a dictionary of a later program"})";
  Sql("INSERT INTO report_dictionaries (digest, content) VALUES ('" + DictionaryDigest(other) +
      "', " + (GetParam() == "sqlite" ? "CAST('" + other + "' AS BLOB)" : "'" + other + "'") + ")");
  const int64_t dict_id = std::stoll(SqlFrom("SELECT id FROM report_dictionaries WHERE digest = '" +
                                             DictionaryDigest(other) + "'"));
  ReportCodec later;
  ASSERT_FALSE(later.AddDictionary(dict_id, other, true).has_value());
  const std::string body = R"({"schema_version":"diagnostics.report.v1","note":"hello"})";
  auto encoded = later.Encode(body);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->codec, Codec::kZstd);
  ASSERT_EQ(encoded->dictionary, dict_id);
  const std::string hex = Hex(encoded->bytes);
  const std::string blob = GetParam() == "sqlite" ? "X'" + hex + "'" : "'\\x" + hex + "'";
  Sql(std::string("INSERT INTO reports (diagnostic_id, received_at, sender, body, received_unix,"
                  " body_size, codec, dictionary, stored_size) VALUES ('VEK-20251103-0000000D',"
                  " '2025-11-03T07:05:09Z', 's', ") +
      blob + ", 1762153509, " + std::to_string(body.size()) + ", 1, " + std::to_string(dict_id) +
      ", 100)");
  auto found = testutil::FindByDiagnosticID(*store, "VEK-20251103-0000000D");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).body, body);
}

TEST_P(StoreContract, StoredBytesFollowInsertsAndDeletions) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->StoredBytes(), 0);
  const Time old{1700000000, 0}, cutoff{1750000000, 0}, recent{1762153509, 0};
  int64_t kept_bytes = 0;
  for (int i = 0; i < 7; ++i) {
    const bool is_old = i % 2 == 0;
    const Time t = is_old ? Time{old.unix_seconds + i, 0} : recent;
    const std::string body = RandomBytes(1000 + i, i);
    ASSERT_TRUE(store->Insert(is_old ? "VEK-OLD" : "VEK-NEW", t, "127.0.0.1:1", body));
    if (!is_old) {
      kept_bytes +=
          StoredSize(body.size(), "VEK-NEW", platform::text::FormatRFC3339Nano(t), "127.0.0.1:1");
    }
  }
  const int64_t all = store->StoredBytes();
  EXPECT_GT(all, kept_bytes);
  // In batches of at most two, oldest first, and only what came before the cut-off.
  std::vector<int64_t> batches;
  for (;;) {
    auto n = store->DeleteReceivedBefore(cutoff, 2);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    batches.push_back(*n);
    if (*n == 0) break;
  }
  EXPECT_EQ(batches, (std::vector<int64_t>{2, 2, 0}));
  EXPECT_EQ(testutil::FindByDiagnosticID(*store, "VEK-OLD")->size(), 0u);
  EXPECT_EQ(testutil::FindByDiagnosticID(*store, "VEK-NEW")->size(), 3u);
  EXPECT_EQ(store->StoredBytes(), kept_bytes);
  // The count is kept in the database, so a restart (or another instance) reads the same.
  ASSERT_FALSE(store->RefreshStoredBytes().has_value());
  EXPECT_EQ(store->StoredBytes(), kept_bytes);
  auto again = OpenStore();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->StoredBytes(), kept_bytes);
  EXPECT_EQ(again->DeleteReceivedBefore(cutoff, 100).value_or(-1), 0);
}

TEST_P(StoreContract, AStoreOpenedToReadOnlyReadsAndNeverWrites) {
  {
    // Nothing there yet: nothing is made.
    StoreOptions read;
    read.serve = false;
    auto missing = Store::Open(db_, read);
    ASSERT_FALSE(missing.has_value());
    if (GetParam() == "sqlite") {
      EXPECT_FALSE(std::filesystem::exists(db_));
    } else {
      EXPECT_EQ(SqlValue("to_regnamespace('vek') IS NULL"), "true");
    }
  }
  auto writer = OpenStore();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{\"a\":1}"));
  auto reader = OpenStore(/*serve=*/false);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->FindNewest("VEK-20251103-070509", 1)->reports.at(0).body, "{\"a\":1}");
  EXPECT_FALSE(reader->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{}").has_value());
  EXPECT_FALSE(reader->DeleteReceivedBefore(Time{100, 0}, 10).has_value());
  EXPECT_EQ(writer->Count().value_or(-1), 1);
}

TEST_P(StoreContract, AStoreOfANewerProgramIsRefused) {
  ASSERT_NE(OpenStore(), nullptr);
  if (GetParam() == "sqlite") {
    Sql("PRAGMA user_version = 99");
  } else {
    Sql("UPDATE schema_versions SET version = 99 WHERE component = 'reports'");
  }
  // A layout it does not know is left alone rather than written.
  for (bool serve : {true, false}) {
    StoreOptions options;
    options.serve = serve;
    auto refused = Store::Open(db_, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find("version 99 "), std::string::npos)
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("is newer"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// SQLite's own: the file, its modes, the first layout and the space given back.

class SqliteStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.path() / "reports.db").string(); }
  std::unique_ptr<Store> OpenStore() {
    auto store = Store::Open(Path());
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  testutil::TempDir dir_;
};

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

int64_t Size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(SqliteStoreTest, SchemaIsVersionedInWALModeWithIncrementalVacuum) {
  ASSERT_NE(OpenStore(), nullptr);
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA page_size"), "4096");
}

TEST_F(SqliteStoreTest, FilesAreTheOwnersOnly) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{}").has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(Mode(Path() + suffix), 0600) << suffix;
  }
  EXPECT_GT(store->FileBytes(), 0);
  EXPECT_FALSE(store->Check().has_value());
  store.reset();
  // A file left readable by everyone by an earlier version is closed up at the next start.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Mode(Path()), 0600);
}

// A file as the first version of the service left it: 64 KiB pages, no auto-vacuum, bodies as
// received.
void MakeVersion1File(const std::string& path, int rows, const std::string& body) {
  ASSERT_TRUE(SqliteExec(path,
                         "PRAGMA page_size=65536; PRAGMA journal_mode=WAL;"
                         "CREATE TABLE reports ("
                         " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " diagnostic_id TEXT NOT NULL,"
                         " received_at TEXT NOT NULL,"
                         " sender TEXT NOT NULL,"
                         " body BLOB NOT NULL);"
                         "CREATE INDEX reports_by_diagnostic_id ON reports (diagnostic_id, id);"
                         "PRAGMA user_version = 1;"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO reports (diagnostic_id, received_at, sender, body)"
                     " VALUES (?1, ?2, '127.0.0.1:5000', ?3)",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string code = "VEK-20251103-" + std::to_string(100000 + i);
    const std::string at = platform::text::FormatRFC3339Nano(Time{1762153509 + i, 1000 * i});
    sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST_F(SqliteStoreTest, AVersion1FileIsReadAsItIsAndConvertedWhenServed) {
  const std::string report = CorpusReport("case-proxy-auth.json");
  constexpr int kRows = 300;  // more than one conversion batch
  MakeVersion1File(Path(), kRows, report);
  const int64_t before = Size(Path());

  // `show` reads the old layout without touching it.
  StoreOptions read;
  read.serve = false;
  {
    auto reader = Store::Open(Path(), read);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    auto found = (*reader)->FindNewest("VEK-20251103-100007", 1);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(found->reports.at(0).body, report);
    EXPECT_EQ(SqliteValue(Path(), "PRAGMA user_version"), "1");
  }

  // Half-way through a conversion cut short: the columns are there, no row is converted.
  ASSERT_TRUE(SqliteExec(Path(),
                         "ALTER TABLE reports ADD COLUMN received_unix INTEGER;"
                         "ALTER TABLE reports ADD COLUMN body_size INTEGER;"));
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(SqliteValue(Path(), "SELECT count(*) FROM reports WHERE codec = 1"),
            std::to_string(kRows));
  auto found = testutil::FindByDiagnosticID(*store, "VEK-20251103-100299");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).id, kRows);
  EXPECT_EQ(found->at(0).body, report);
  EXPECT_EQ(found->at(0).received_at, (Time{1762153509 + 299, 299000}));
  EXPECT_EQ(SqliteValue(Path(), "SELECT received_unix FROM reports WHERE id = 300"),
            std::to_string(1762153509 + 299));
  // The counted bytes are the rows' as converted, and the vacuum gave the rest back.
  EXPECT_EQ(std::to_string(store->StoredBytes()),
            SqliteValue(Path(), "SELECT sum(stored_size) FROM reports"));
  EXPECT_LT(store->StoredBytes() * 5, static_cast<int64_t>(report.size()) * kRows);
  EXPECT_LT(Size(Path()) * 2, before) << Size(Path()) << " of " << before;
  auto next = store->Insert("VEK-20251103-000001", Time{1, 0}, "s", "{}");
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, kRows);
}

TEST_F(SqliteStoreTest, AVersion1RowKeepsItsReceivedTimeInEveryFormTheLayoutHeld) {
  MakeVersion1File(Path(), 0, "");
  constexpr int64_t k181205 = 1797444725;  // 2026-12-16T18:12:05Z
  const struct {
    const char* text;
    int64_t unix_seconds;  // 0: does not read
    int32_t nanos;
  } kCases[] = {
      {"2026-12-16T18:12:05.000000007Z", k181205, 7},
      {"2026-12-16 18:12:05", k181205, 0},
      {"2026-12-16t18:12:05z", k181205, 0},
      {"2026-12-16 18:12:05.250", k181205, 250'000'000},
      {"2026-12-16T21:12:05+03:00", k181205, 0},
      {"2026-12-16T21:12:05+0300", k181205, 0},
      {"2026-12-16T21:12:05+03", k181205, 0},
      {"2026-12-16 18:12:05 UTC", k181205, 0},
      {" 2026-12-16 18:12:05\t", k181205, 0},
      {"2026-12-16 18:12", k181205 - 5, 0},
      {"2026-12-16", k181205 - 18 * 3600 - 12 * 60 - 5, 0},
      {"1797444725", k181205, 0},
      {"", 0, 0},
      {"yesterday", 0, 0},
      {"2461026.5", 0, 0},  // a Julian day: not taken for seconds since 1970
      {"2026-13-16 18:12:05", 0, 0},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(SqliteExec(Path(), std::string("INSERT INTO reports (diagnostic_id, received_at,"
                                               " sender, body) VALUES ('VEK-20261216-000001', '") +
                                       c.text + "', 's', '{}')"));
  }
  std::vector<std::string> told;
  StoreOptions options;
  options.log = [&told](const std::string& message) { told.push_back(message); };
  const Time start = platform::Now();
  auto store = Store::Open(Path(), options);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  const Time end = platform::Now();
  std::vector<std::string> unread;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const std::string id = std::to_string(i + 1);
    auto found = (*store)->FindByID(static_cast<int64_t>(i + 1));
    ASSERT_TRUE(found.has_value() && found->has_value());
    const int64_t received =
        std::stoll(SqliteValue(Path(), "SELECT received_unix FROM reports WHERE id = " + id));
    if (c.unix_seconds != 0) {
      EXPECT_EQ(received, c.unix_seconds) << c.text;
      EXPECT_EQ((*found)->received_at, (Time{c.unix_seconds, c.nanos})) << c.text;
    } else {
      // Kept as received at the conversion, and said so.
      EXPECT_GE(received, start.unix_seconds) << c.text;
      EXPECT_LE(received, end.unix_seconds) << c.text;
      EXPECT_EQ((*found)->received_at.unix_seconds, received) << c.text;
      unread.push_back("report " + id + ": received time \"" + c.text + "\" does not read");
    }
  }
  ASSERT_EQ(told.size(), unread.size());
  for (size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(told[i].starts_with(unread[i])) << told[i];
  // Retention takes none of them for old.
  EXPECT_EQ((*store)->DeleteReceivedBefore(Time{k181205 - 86400, 0}, 100).value_or(-1), 0);
}

TEST_F(SqliteStoreTest, DeletedReportsGiveTheirSpaceBackToTheFileSystem) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Noise does not compress, so the file grows by what is stored.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        store->Insert("VEK-20251103-070509", Time{1000 + i, 0}, "s", RandomBytes(40000, i)));
  }
  ASSERT_TRUE(store->Insert("VEK-20251103-070510", Time{1762153509, 0}, "s", "{}"));
  ASSERT_EQ(store->ReleaseSpace(1 << 20).value_or(-1), 0);  // nothing free yet
  const int64_t full = Size(Path()) + Size(Path() + "-wal");
  for (;;) {
    auto n = store->DeleteReceivedBefore(Time{2000, 0}, 50);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
  int64_t released = 0;
  for (;;) {
    auto n = store->ReleaseSpace(1 << 20);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    released += *n;
    if (*n == 0) break;
  }
  EXPECT_GT(released, 200 * 40000 * 9 / 10);
  EXPECT_EQ(SqliteValue(Path(), "PRAGMA freelist_count"), "0");
  // The file itself is cut once the checkpoint has copied the moved pages back, and the WAL
  // that the deletions and the vacuum grew is emptied.
  EXPECT_LT(Size(Path()) * 10, full) << Size(Path()) << " of " << full;
  EXPECT_EQ(Size(Path() + "-wal"), 0);
  EXPECT_EQ(store->FindNewest("VEK-20251103-070510", 1)->reports.size(), 1u);
}

TEST_F(SqliteStoreTest, OpeningWithoutServingRefusesAMissingFile) {
  StoreOptions read;
  read.serve = false;
  auto store = Store::Open(Path(), read);
  EXPECT_FALSE(store.has_value());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL's own: the URL, several instances on one database, a lost connection.

TEST(PostgresURL, RefusesPasswordsAndUnverifiedRemoteHosts) {
  testutil::ScopedEnv no_host("PGHOST", "");
  testutil::ScopedEnv no_mode("PGSSLMODE", "");
  const struct {
    const char* url;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"postgresql:///vek", nullptr},
      {"postgresql://vek@/vek?host=/run/postgresql", nullptr},
      {"postgres://vek@localhost:5432/vek", nullptr},
      {"postgresql://vek@127.0.0.2/vek", nullptr},
      {"postgresql://vek@[::1]/vek", nullptr},
      {"postgresql://vek@db.example/vek?sslmode=verify-full", nullptr},
      {"postgresql://vek@10.0.0.5/vek?sslmode=verify-ca&sslrootcert=/etc/ca.pem", nullptr},
      {"postgresql://vek:s3cret@localhost/vek", "holds a password"},
      {"postgresql://vek@localhost/vek?password=s3cret", "holds a password"},
      {"postgresql://vek@db.example/vek", "verified TLS"},
      {"postgresql://vek@db.example/vek?sslmode=require", "verified TLS"},
      {"postgresql://vek@localhost,db.example/vek", "verified TLS"},
      {"postgresql://vek@localhost/vek?hostaddr=10.0.0.5", "verified TLS"},
      {"postgresql://vek@127.0.0.1.example/vek", "verified TLS"},
      {"postgresql:///vek?service=prod", "verified TLS"},
      {"postgresql://vek@localhost/vek?nonsense=1", "does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto err = pg::CheckURL(c.url);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->Message().find(c.refusal), std::string::npos) << err->Message();
      EXPECT_EQ(err->Message().find("s3cret"), std::string::npos);
    }
  }
  // What libpq fills from the environment counts as if the URL said it.
  const std::pair<const char*, const char*> variables[] = {
      {"PGHOST", "db.example"}, {"PGHOSTADDR", "10.77.0.1"}, {"PGSERVICE", "prod"}};
  for (const auto& [name, value] : variables) {
    SCOPED_TRACE(name);
    testutil::ScopedEnv remote(name, value);
    EXPECT_TRUE(pg::CheckURL("postgresql:///vek").has_value());
    EXPECT_TRUE(pg::CheckURL("postgresql://vek@localhost/vek").has_value() ==
                (std::string_view(name) != "PGHOST"));
  }
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testutil::FreshPostgresDatabase();
    ASSERT_TRUE(url.has_value()) << url.error();
    url_ = *url;
  }
  std::unique_ptr<Store> OpenStore(size_t connections = 4) {
    StoreOptions options;
    options.connections = connections;
    auto store = Store::Open(url_, options);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  std::string url_;
};

TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnceAndShareEveryReport) {
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Store>> stores(kInstances);
  {
    std::vector<std::jthread> starting;
    for (int i = 0; i < kInstances; ++i) {
      starting.emplace_back([&, i] { stores[i] = OpenStore(); });
    }
  }
  for (const auto& s : stores) ASSERT_NE(s, nullptr);
  EXPECT_EQ(testutil::PostgresQuery(url_, "SELECT count(*) FROM vek.report_dictionaries"),
            std::string("1"));
  std::vector<int64_t> ids;
  for (int i = 0; i < kInstances; ++i) {
    auto id = stores[i]->Insert("VEK-20251103-0000000F", Time{1762153509, i}, "s",
                                "{\"from\":" + std::to_string(i) + "}");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ids.push_back(*id);
  }
  for (int i = 0; i < kInstances; ++i) {
    auto found =
        testutil::FindByDiagnosticID(*stores[(i + 1) % kInstances], "VEK-20251103-0000000F");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), static_cast<size_t>(kInstances));
    EXPECT_EQ(found->at(kInstances - 1 - i).body, "{\"from\":" + std::to_string(i) + "}");
    EXPECT_EQ(found->at(kInstances - 1 - i).id, ids[i]);
  }
  // Each instance counts its own uploads at once, and the others' once it reads the counter.
  ASSERT_FALSE(stores[0]->RefreshStoredBytes().has_value());
  EXPECT_EQ(stores[0]->StoredBytes(),
            std::stoll(testutil::PostgresQuery(url_, "SELECT sum(stored_size) FROM vek.reports")
                           .value_or("-1")));
}

TEST_F(PostgresStoreTest, TheRateLimitHoldsAcrossInstances) {
  auto a = OpenStore();
  auto b = OpenStore();
  ASSERT_TRUE(a && b);
  auto limit_a = a->SharedLimiter(6, 3);  // a token every 10 s, 3 at once
  auto limit_b = b->SharedLimiter(6, 3);
  ASSERT_TRUE(limit_a && limit_b);
  const auto now = platform::MonoClock::now();
  EXPECT_EQ(limit_a->Take("198.51.100.7", now), 0);
  EXPECT_EQ(limit_b->Take("198.51.100.7", now), 0);
  EXPECT_EQ(limit_a->Take("198.51.100.7", now), 0);
  const int64_t wait = limit_b->Take("198.51.100.7", now);
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 10);
  EXPECT_GE(limit_a->Take("198.51.100.7", now), 1);
  EXPECT_EQ(limit_b->Take("203.0.113.9", now), 0);  // another sender has its own bucket
  // No limit at all when it is off.
  auto off = a->SharedLimiter(0, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(off->Take("198.51.100.7", now), 0);
}

TEST_F(PostgresStoreTest, AReadOnlyServerIsRefusedAtStartAndStillRead) {
  {
    auto store = OpenStore();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{\"a\":1}"));
  }
  const std::string db = url_.substr(url_.find("@/") + 2, url_.find('?') - url_.find("@/") - 2);
  ASSERT_TRUE(testutil::PostgresExec(
      url_, "ALTER DATABASE " + db + " SET default_transaction_read_only = on"));
  auto refused = Store::Open(url_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("read-only"), std::string::npos)
      << refused.error().Message();
  StoreOptions read;
  read.serve = false;
  auto reader = Store::Open(url_, read);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_EQ((*reader)->FindNewest("VEK-20251103-070509", 1)->reports.at(0).body, "{\"a\":1}");
}

TEST_F(PostgresStoreTest, AConnectionCutByTheServerIsReplaced) {
  auto store = OpenStore(/*connections=*/1);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Insert("VEK-20251103-070509", Time{1, 0}, "s", "{}"));
  ASSERT_TRUE(testutil::PostgresExec(url_,
                                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                     " WHERE application_name = 'vek-ingest'"
                                     " AND datname = current_database()"));
  // pg_terminate_backend only signals the backend: wait until it has gone, so the next
  // statement meets the cut connection and not one still being torn down.
  for (int i = 0; i < 3000; ++i) {
    auto left = testutil::PostgresQuery(url_,
                                        "SELECT count(*) FROM pg_stat_activity"
                                        " WHERE application_name = 'vek-ingest'"
                                        " AND datname = current_database()");
    ASSERT_TRUE(left.has_value()) << left.error();
    if (*left == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The statement on the cut connection fails; the next one gets a new connection.
  auto first = store->Insert("VEK-20251103-070509", Time{2, 0}, "s", "{}");
  if (!first) {
    EXPECT_TRUE(store->Check().has_value());
  }
  auto second = store->Insert("VEK-20251103-070509", Time{3, 0}, "s", "{}");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(store->Check().has_value());
  EXPECT_EQ(store->Count().value_or(-1), first ? 3 : 2);
}

}  // namespace
}  // namespace vek::ingest
