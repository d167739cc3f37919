// Uploads per minute from one sender address, with a burst: a token bucket per sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock/clock.h"

namespace vek::ingest {

// Where the buckets live: in this process (RateLimiter), or in a store that several instances
// share, so the limit holds across them.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Takes a token for `sender`: 0 when the request may go on, otherwise the whole seconds
  // (at least 1) until the next token, for Retry-After.
  virtual int64_t Take(std::string_view sender, platform::MonoTime now) = 0;
};

class RateLimiter : public Limiter {
 public:
  // per_minute 0 turns the limit off. At most max_tracked senders are remembered: when the
  // table is full, buckets that have filled up again are dropped first (they carry no
  // state a fresh bucket would not), and if none has, the whole table is reset rather than
  // letting it grow.
  RateLimiter(double per_minute, double burst, size_t max_tracked = 100000);

  int64_t Take(std::string_view sender, platform::MonoTime now) override;

 private:
  struct Bucket {
    double tokens;
    platform::MonoTime updated;
  };
  void Refill(Bucket& b, platform::MonoTime now) const;

  double per_second_;
  double burst_;
  size_t max_tracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vek::ingest
