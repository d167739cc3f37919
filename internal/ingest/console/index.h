// The search index of the stored reports: what a report gives the search (its code, names,
// platform and findings), and the filling of rows that lack it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/console/store.h"
#include "internal/ingest/handlers.h"
#include "internal/ingest/storage.h"

namespace vek::ingest::console {

// A diagnostic code as support types it, reduced to what identifies it: ASCII letters and
// digits only, upper case, with the "VEK" prefix added when it was left out. Spaces, dashes
// and other separators a user adds or drops while dictating do not count.
// "vek 20251103 09af-3c7e" and "VEK-20251103-09AF3C7E" give "VEK2025110309AF3C7E".
std::string CodeKey(std::string_view typed);

// Lower case for ASCII and Cyrillic (Ё included), for substring search without regard to
// case; other characters stay as they are, invalid UTF-8 bytes become U+FFFD.
std::string FoldCase(std::string_view text);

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

// Indexes each report as the upload path stores it: the findings are computed here, once.
class ConsoleIndex : public StoredReportIndex {
 public:
  explicit ConsoleIndex(ConsoleStore& store) : store_(store) {}
  platform::MaybeError Stored(int64_t id, std::string_view diagnostic_id,
                              const platform::Time& received_at, std::string_view body) override;

 private:
  ConsoleStore& store_;
};

}  // namespace vek::ingest::console
