// The console's part of retention: the index rows of reports that retention deleted go with
// them, and the audit record is kept for a time of its own. Accounts stay until removed;
// sessions end by themselves (-console-idle, -console-lifetime).
#pragma once

#include "internal/ingest/console/console_store.h"
#include "internal/ingest/store/retention.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest::console {

// Rows per transaction, as for the reports.
inline constexpr size_t kRetentionBatch = 200;

// Makes every sweep of `retention` trim the index after the reports (when reports are not kept
// forever) and the audit entries older than `audit_retain` (zero: kept forever).
void FollowRetention(Retention& retention, ConsoleStore& store, bool reports_expire,
                     platform::Duration audit_retain);

}  // namespace vek::ingest::console
