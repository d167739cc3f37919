#include "internal/ingest/common/rate_limit.h"

#include <gtest/gtest.h>

namespace vek::ingest {
namespace {

TEST(RateLimiter, BurstThenRefillPerSender) {
  RateLimiter limiter(30, 30);  // one token every 2 s
  const auto t0 = platform::MonoClock::now();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.Take("198.51.100.7", t0), 0) << i;
  EXPECT_EQ(limiter.Take("198.51.100.7", t0), 2);  // Retry-After: the next token's time
  EXPECT_EQ(limiter.Take("198.51.100.8", t0), 0);  // another sender has its own bucket
  EXPECT_EQ(limiter.Take("198.51.100.7", t0 + std::chrono::milliseconds(1500)), 1);
  EXPECT_EQ(limiter.Take("198.51.100.7", t0 + std::chrono::seconds(2)), 0);
  EXPECT_GT(limiter.Take("198.51.100.7", t0 + std::chrono::seconds(2)), 0);
  // A long pause refills up to the burst, not beyond.
  const auto later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(limiter.Take("198.51.100.7", later), 0) << i;
  EXPECT_GT(limiter.Take("198.51.100.7", later), 0);
}

TEST(RateLimiter, OffAndBoundedTable) {
  RateLimiter off(0, 30);
  const auto t0 = platform::MonoClock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(off.Take("a", t0), 0);

  // A full table forgets senders whose buckets are full again, never the ones it limits.
  RateLimiter small(60, 1, 2);
  EXPECT_EQ(small.Take("a", t0), 0);
  EXPECT_GT(small.Take("a", t0), 0);
  EXPECT_EQ(small.Take("b", t0), 0);
  const auto t1 = t0 + std::chrono::seconds(5);
  EXPECT_EQ(small.Take("c", t1), 0);  // a and b had refilled: dropped to make room
  EXPECT_GT(small.Take("c", t1), 0);
}

}  // namespace
}  // namespace vek::ingest
