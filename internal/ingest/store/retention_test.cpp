/*
 * Checks retention against a real store in a temporary folder. The parser is fed a table of texts;
 * the sweep is called directly with a fixed time, so ages and the logged cutoff are exact; the
 * thread is tested by watching the row count fall and timing Stop.
 */
#include "internal/ingest/store/retention.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::kHour;
using platform::Time;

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
    // The value is compared only where success was wanted, so a text wrongly accepted fails once,
    // on the line above.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Log lines gather under a mutex, because a started Retention logs from its own thread while the
// test reads them. Each test declares its Retention locally, so it is gone before the store it
// refers to.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open((dir_.path() / "r.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store_ = std::move(*opened);
  }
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
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RetentionTest, ASweepDeletesWhatIsOlderThanRetainInBatches) {
  const Time now{1762153509, 0};
  for (int i = 0; i < 23; ++i) {  // 91 days old and more
    // Each row is a second older than the one before, and all lie past the default cutoff of 90
    // days.
    ASSERT_TRUE(store_->Insert("VEK-20251103-000001", Time{now.unix_seconds - 91 * 86400 - i, 0},
                               "s", "{}"));
  }
  ASSERT_TRUE(
      store_->Insert("VEK-20251103-000002", Time{now.unix_seconds - 89 * 86400, 0}, "s", "{}"));
  RetentionOptions options;
  // Smaller than the 23 old rows, so the sweep must go round several times to delete them all.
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
  // A thousand days on, the remaining row is far past any default age, yet it stays.
  EXPECT_EQ(keep.Sweep(Time{now.unix_seconds + 1000 * 86400, 0}).value_or(-1), 0);
  EXPECT_EQ(store_->Count().value_or(-1), 1);
}

TEST_F(RetentionTest, TheThreadSweepsAtStartAndStopsPromptly) {
  ASSERT_TRUE(store_->Insert("VEK-20251103-000001", Time{1000, 0}, "s", "{}"));
  RetentionOptions options;
  options.sweep_interval = platform::kHour;
  // With both intervals at an hour, only the sweep made at start can delete the row, and a Stop
  // that waited out the interval would break the time limit below.
  options.refresh_interval = platform::kHour;
  Retention retention(*store_, options, Logger());
  retention.Start();
  // Polls for up to 2000 times 5 ms, about ten seconds, and goes on as soon as the row is gone.
  for (int i = 0; i < 2000 && store_->Count().value_or(-1) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(store_->Count().value_or(-1), 0);
  const auto start = platform::MonoClock::now();
  retention.Stop();  // not an hour
  EXPECT_LT(platform::MonoClock::now() - start, 10 * platform::kSecond);
}

}  // namespace
}  // namespace vek::ingest
