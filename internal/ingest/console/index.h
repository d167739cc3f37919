// The search index of the stored reports: what a report gives the search (its code, names,
// platform and findings), and the filling of rows that lack it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/common/report_code.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/incidents.h"
#include "internal/ingest/store/store.h"

namespace vek::ingest::console {

// Lower case for ASCII and Cyrillic, with Ё and ё as е (people type either), for substring
// search without regard to case; other characters stay as they are, invalid UTF-8 bytes
// become U+FFFD.
std::string FoldCase(std::string_view text);

// A report's JSON with the text of its commands' outputs ("stdout", "stderr") left empty, all
// else as it is: what the index reads of a report, at a fraction of the parse. Text that only
// looks like such a member (an escaped name, a string that is not a member name) stays.
std::string WithoutCommandOutput(std::string_view json);

// The index row of a stored report read from its body; a body that does not read as a report
// gives a row with its code alone, marked unreadable.
IndexEntry EntryOf(int64_t report_id, std::string_view diagnostic_id,
                   const platform::Time& received_at, std::string_view body);
IndexEntry EntryOf(int64_t report_id, const platform::Time& received_at,
                   const diagnostics::Report& report);

// Indexes every stored report that has no row yet, oldest first, until done or until `stop`
// says so. Returns how many were added.
std::expected<int64_t, platform::Error> IndexMissing(Store& reports, ConsoleStore& console,
                                                     const std::function<bool()>& stop);

// Indexes each report as the upload path stores it, as the report store's commit hook
// (Store::SetCommitHook): the report is read and its findings computed on the upload's thread,
// once; the rows are written by a thread of the index's own, many reports to a transaction, so
// an upload never waits on the index's writes (nor on the report store's lock they share). At
// most `max_queued` rows wait; beyond that an upload waits for room. With a watch, each batch
// written is weighed for incidents, and once a minute without uploads open ones are swept at
// the clock's time `now`.
class ConsoleIndex : public StoredReportIndex {
 public:
  explicit ConsoleIndex(ConsoleStore& store, size_t max_queued = 4096,
                        IncidentWatch* watch = nullptr,
                        std::function<platform::Time()> now = platform::Now);
  // Writes every row still queued.
  ~ConsoleIndex() override;
  ConsoleIndex(const ConsoleIndex&) = delete;
  ConsoleIndex& operator=(const ConsoleIndex&) = delete;

  // Queues the report's row. The error is that of an earlier write that failed (the row is
  // indexed again by the next walk over the stored reports).
  platform::MaybeError Stored(int64_t id, std::string_view diagnostic_id,
                              const platform::Time& received_at, std::string_view body) override;
  // Returns once every row queued before the call is written.
  void Flush();

 private:
  void Run();

  ConsoleStore& store_;
  size_t max_queued_;
  IncidentWatch* watch_;
  std::function<platform::Time()> now_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // rows queued, or stopping
  std::condition_variable room_cv_;  // rows written
  std::deque<IndexEntry> queue_;
  uint64_t queued_ = 0, written_ = 0;  // rows ever queued and ever handled
  bool stopping_ = false;
  std::optional<platform::Error> failure_;
  std::thread writer_;
};

}  // namespace vek::ingest::console
