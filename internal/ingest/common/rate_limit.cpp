/*
 * Keeps a token balance for each sender and brings it up to date only when Take looks at it, so no
 * timer is needed; one mutex covers the lookup, the eviction and the spending.
 */
#include "internal/ingest/common/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace vek::ingest {

RateLimiter::RateLimiter(double per_minute, double burst, size_t max_tracked)
    : per_second_(per_minute / 60.0), burst_(std::max(1.0, burst)), max_tracked_(max_tracked) {}

void RateLimiter::Refill(Bucket& b, platform::MonoTime now) const {
  const double elapsed = std::chrono::duration<double>(now - b.updated).count();
  // Callers read the clock before the lock is taken, so now may lie behind the last update; the
  // bucket is then left as it is.
  if (elapsed > 0) {
    b.tokens = std::min(burst_, b.tokens + elapsed * per_second_);
    b.updated = now;
  }
}

int64_t RateLimiter::Take(std::string_view sender, platform::MonoTime now) {
  if (per_second_ <= 0) return 0;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(sender));
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_tracked_) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        Refill(b->second, now);
        b = b->second.tokens >= burst_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= max_tracked_) buckets_.clear();
    }
    it = buckets_.emplace(std::string(sender), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  Refill(b, now);
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return 0;
  }
  // At 30 a minute, 0.25 tokens leave 0.75 / 0.5 = 1.5 seconds, rounded up to 2.
  const double wait = (1.0 - b.tokens) / per_second_;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
}

}  // namespace vek::ingest
