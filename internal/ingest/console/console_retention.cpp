/*
 * Attaches the console's clean-up to the retention sweep, so that index rows and audit entries are
 * deleted in batches, each by its own cutoff.
 */
#include "internal/ingest/console/console_retention.h"

#include <thread>

namespace vek::ingest::console {

namespace {

// Deletes batch after batch until one comes back short; the writers are free between them.
template <class Delete>
std::expected<int64_t, platform::Error> InBatches(Delete&& remove) {
  // If a later batch fails, the error replaces this count, though earlier batches have already
  // been deleted.
  int64_t total = 0;
  for (;;) {
    auto n = remove();
    if (!n) return n;
    total += *n;
    // 450 rows go as 200, 200 and 50. An exact multiple such as 400 takes one more call, which
    // deletes nothing.
    if (*n < static_cast<int64_t>(kRetentionBatch)) return total;
    std::this_thread::yield();
  }
}

}  // namespace

// The callbacks keep a reference to `store`, so it must outlive the sweeps of `retention`.
void FollowRetention(Retention& retention, ConsoleStore& store, bool reports_expire,
                     platform::Duration audit_retain) {
  if (reports_expire) {
    retention.Follow("index rows", [&store](const platform::Time& cutoff, const platform::Time&) {
      return InBatches([&] { return store.DeleteIndexedBefore(cutoff, kRetentionBatch); });
    });
  }
  if (audit_retain > platform::Duration::zero()) {
    retention.Follow(
        "audit entries", [&store, audit_retain](const platform::Time&, const platform::Time& now) {
          // Counted from the sweep's own time; the reports' cutoff is ignored.
          const platform::Time before = platform::Add(now, -audit_retain);
          return InBatches([&] { return store.DeleteAuditBefore(before, kRetentionBatch); });
        });
  }
}

}  // namespace vek::ingest::console
