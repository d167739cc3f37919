/*
 * Tests how long reports are kept and how large the store may grow. Retention works on a real
 * store in a temporary folder; its sweeps delete old rows, and Handlers consults it before
 * accepting an upload. Most tests pass the time in and call Sweep directly, so ages are exact, and
 * one test runs the background thread. Log lines are collected under a mutex, since that thread
 * may write them while the test reads.
 */
#include "internal/ingest/retention.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "internal/ingest/handlers.h"
#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::kHour;
using platform::Time;

// Accepts a whole number of days with the suffix d, or an ordinary duration such as 36h, where m
// means minutes. Zero is valid in either form; signs, fractions of a day, inner spaces and a
// suffix without digits are refused.
TEST(ParseRetain, DaysOrADuration) {
  const struct {
    const char* text;
    platform::Duration want;
    bool ok;
  } cases[] = {
      {"90d", 90 * 24 * kHour, true},
      {"1d", 24 * kHour, true},
      {"0", platform::Duration(0), true},
      {"0d", platform::Duration(0), true},
      {"36h", 36 * kHour, true},
      {"90m", 90 * platform::kMinute, true},
      {"", {}, false},
      {"d", {}, false},
      {"-1d", {}, false},
      {"1.5d", {}, false},
      {"-2h", {}, false},
      {"ninety", {}, false},
      {"90 d", {}, false},
  };
  for (const auto& c : cases) {
    auto got = ParseRetain(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // Both conditions are needed: a text accepted by mistake has already failed above and has no
    // meaningful expected value to compare.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

class RetentionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use store_
  // without checking it.
  void SetUp() override {
    auto opened = Store::Open((dir_.path() / "r.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store_ = std::move(*opened);
  }
  // The returned callback holds a pointer to the fixture, so the fixture must outlive the
  // Retention that uses it. It does, as each Retention is local to a test body.
  Retention::Log Logger() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Declared before store_ and so destroyed after it: the database is closed before its folder is
  // removed.
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RetentionTest, ASweepDeletesWhatIsOlderThanRetainInBatches) {
  const Time now{1762153509, 0};
  // With batches of 5, the 23 rows take four full batches and one of 3, so a sweep that stopped
  // after one batch would report 5.
  for (int i = 0; i < 23; ++i) {  // 91 days old and more
    ASSERT_TRUE(store_->Insert("VEK-20251103-000001", Time{now.unix_seconds - 91 * 86400 - i, 0},
                               "s", "{}"));
  }
  ASSERT_TRUE(
      store_->Insert("VEK-20251103-000002", Time{now.unix_seconds - 89 * 86400, 0}, "s", "{}"));
  // retain keeps its default of 90 days. Counting back from now, 2025-11-03T07:05:09Z, gives the
  // cutoff 2025-08-05T07:05:09Z expected in the log line, between the rows aged 91 and 89 days.
  RetentionOptions options;
  options.batch = 5;
  Retention retention(*store_, options, Logger());
  auto deleted = retention.Sweep(now);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(*deleted, 23);
  EXPECT_EQ(store_->Count().value_or(-1), 1);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(
      Lines()[0].starts_with("retention: deleted 23 reports received before "
                             "2025-08-05T07:05:09Z"))
      << Lines()[0];
  // Nothing more to do: no line.
  EXPECT_EQ(retention.Sweep(now).value_or(-1), 0);
  EXPECT_EQ(Lines().size(), 1u);

  // Zero keeps everything.
  RetentionOptions forever;
  forever.retain = platform::Duration(0);
  Retention keep(*store_, forever, Logger());
  // The remaining report would be 1089 days old by this clock, far past the default limit, and
  // must still stay.
  EXPECT_EQ(keep.Sweep(Time{now.unix_seconds + 1000 * 86400, 0}).value_or(-1), 0);
  EXPECT_EQ(store_->Count().value_or(-1), 1);
}

TEST_F(RetentionTest, AFullStoreRefusesUploadsWith507UntilThereIsRoomAndSaysSoOnce) {
  const Time now{1762153509, 0};
  RetentionOptions options;
  // 1200 random letters carry about 4.7 bits each, so a report cannot shrink much below 705 bytes.
  // Three of them therefore pass 2000, while the first two must stay under it for the third to be
  // accepted.
  options.max_store_bytes = 2000;
  Retention retention(*store_, options, Logger());
  Handlers handlers(*store_, "up-key", "read-key", 1 << 20, nullptr, &retention);
  auto upload = [&](int64_t at) {
    std::string body = R"({"schema_version":"diagnostics.report.v1",)"
                       R"("diagnostic_id":"VEK-20251103-070509","pad":")";
    // Random letters, so the stored size stays near the body's.
    std::mt19937 gen(static_cast<unsigned>(at));
    for (int i = 0; i < 1200; ++i) body += static_cast<char>('a' + gen() % 26);
    body += "\"}";
    return handlers.HandleUpload(
        {std::string_view("up-key"), "application/json", body, "127.0.0.1:1", Time{at, 0}});
  };
  // The cap is compared with what is already stored, so the upload that crosses it is still taken
  // and the next one is refused.
  EXPECT_EQ(upload(now.unix_seconds - 100 * 86400).status, 201);
  EXPECT_EQ(upload(now.unix_seconds - 100 * 86400 + 1).status, 201);
  EXPECT_EQ(upload(now.unix_seconds).status, 201);  // goes past the cap
  EXPECT_GE(store_->StoredBytes(), 2000);
  for (int i = 0; i < 3; ++i) {
    Answer refused = upload(now.unix_seconds);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body, "storage is full\n");
    EXPECT_EQ(refused.log_error, "the stored reports have reached -max-store-size");
  }
  // Refused before the body is read, too.
  auto screened = handlers.ScreenUpload(std::string_view("up-key"), "application/json");
  ASSERT_TRUE(screened.has_value());
  EXPECT_EQ(screened->status, 507);
  // ... but never to a client without the key.
  EXPECT_EQ(handlers.ScreenUpload(std::string_view("x"), "application/json")->status, 401);
  EXPECT_EQ(store_->Count().value_or(-1), 3);

  // Removes the two reports aged about 100 days and leaves the recent one, which brings the store
  // under the cap. Uploads must open again right after the sweep, without a restart.
  ASSERT_EQ(retention.Sweep(now).value_or(-1), 2);
  EXPECT_EQ(upload(now.unix_seconds).status, 201);
  const auto lines = Lines();
  // Four refusals and one recovery must leave one line of each kind, as the log records the change
  // of state and not every refused request.
  int full = 0, room = 0;
  for (const auto& l : lines) {
    full += l.starts_with("store full: ") ? 1 : 0;
    room += l.starts_with("store below -max-store-size again") ? 1 : 0;
  }
  EXPECT_EQ(full, 1) << testing::PrintToString(lines);
  EXPECT_EQ(room, 1) << testing::PrintToString(lines);
}

TEST_F(RetentionTest, TheThreadSweepsAtStartAndStopsPromptly) {
  ASSERT_TRUE(store_->Insert("VEK-20251103-000001", Time{1000, 0}, "s", "{}"));
  RetentionOptions options;
  // With both intervals at an hour, a deletion seen within seconds can only come from the sweep
  // made at the start.
  options.sweep_interval = platform::kHour;
  options.refresh_interval = platform::kHour;
  Retention retention(*store_, options, Logger());
  retention.Start();
  // Polls for up to about 10 seconds. A failed count reads as -1 and keeps the loop going.
  for (int i = 0; i < 2000 && store_->Count().value_or(-1) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(store_->Count().value_or(-1), 0);
  const auto start = platform::MonoClock::now();
  retention.Stop();  // not an hour
  // The thread is waiting out its hour by now, so Stop has to wake it; joining it without that
  // would hang the test.
  EXPECT_LT(platform::MonoClock::now() - start, 10 * platform::kSecond);
}

}  // namespace
}  // namespace vek::ingest
