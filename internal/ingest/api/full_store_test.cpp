// Uploads while the stored reports are at -max-store-size: the handlers ask retention.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/ingest/api/handlers.h"
#include "internal/ingest/store/retention.h"
#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

using platform::Time;

TEST(FullStore, UploadsGet507UntilRetentionMakesRoomAndTheLogSaysSoOnce) {
  testutil::TempDir dir;
  auto opened = Store::Open((dir.path() / "r.db").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::unique_ptr<Store> store_ = std::move(*opened);
  std::mutex mu;
  std::vector<std::string> lines_;
  // The callback holds references to mu and lines_, so both are declared before retention and
  // outlive it.
  auto Logger = [&] {
    return [&](const std::string& line) {
      std::lock_guard lock(mu);
      lines_.push_back(line);
    };
  };
  auto Lines = [&] {
    std::lock_guard lock(mu);
    return lines_;
  };
  const Time now{1762153509, 0};
  RetentionOptions options;
  // The third upload below must still be accepted and the fourth refused, so two stored reports
  // have to stay under this cap and three have to reach it. Changing the pad length means checking
  // that again.
  options.max_store_bytes = 2000;
  Retention retention(*store_, options, Logger());
  Handlers handlers(*store_, "up-key", "read-key", 1 << 20, &retention);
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
  // Two reports from 100 days before now, one second apart: these are the two the sweep is
  // expected to remove, while the one received at now stays.
  EXPECT_EQ(upload(now.unix_seconds - 100 * 86400).status, 201);
  EXPECT_EQ(upload(now.unix_seconds - 100 * 86400 + 1).status, 201);
  // Room is checked before the insert and the new report's own size is not weighed, so one upload
  // can carry the store over the cap.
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
  // None of the refused uploads left a row. The -1 keeps a failed count from passing as a number
  // of reports.
  EXPECT_EQ(store_->Count().value_or(-1), 3);

  ASSERT_EQ(retention.Sweep(now).value_or(-1), 2);
  EXPECT_EQ(upload(now.unix_seconds).status, 201);
  const auto lines = Lines();
  int full = 0, room = 0;
  for (const auto& l : lines) {
    full += l.starts_with("store full: ") ? 1 : 0;
    room += l.starts_with("store below -max-store-size again") ? 1 : 0;
  }
  // Three uploads were refused, yet one line is expected: the log marks the change to full, not
  // each refusal.
  EXPECT_EQ(full, 1) << testing::PrintToString(lines);
  EXPECT_EQ(room, 1) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace vek::ingest
