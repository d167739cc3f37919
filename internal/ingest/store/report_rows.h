// The reading of stored reports that both backends share: the dictionaries loaded from where
// the backend keeps them, a look-up's choice of rows (a count and a byte budget), and each row's
// body decoded, with one reload of the dictionaries when a row names one not known yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/store.h"

namespace vek::ingest {

// How a backend reaches its table of dictionaries on the connection in use.
struct DictionarySource {
  // Stores the built-in dictionary (its digest and content) unless it is there, and gives its
  // id.
  std::function<std::expected<int64_t, platform::Error>(std::string_view digest,
                                                        std::string_view content)>
      add_builtin;
  // Calls `each` with every stored dictionary, stopping at its first error.
  std::function<platform::MaybeError(
      const std::function<platform::MaybeError(int64_t id, std::string_view content)>& each)>
      each;
};

// Adds to `codec` the stored dictionaries it lacks, the built-in one first (stored when
// missing, and used for writing) with `add_builtin`. One load at a time.
class DictionaryLoader {
 public:
  explicit DictionaryLoader(ReportCodec& codec) : codec_(codec) {}
  platform::MaybeError Load(const DictionarySource& source, bool add_builtin);

 private:
  ReportCodec& codec_;
  std::mutex mu_;
};

// A stored row's columns as a backend reads them.
struct StoredRow {
  int64_t id = 0;
  std::string_view diagnostic_id;
  std::string_view received_at;  // RFC 3339
  std::string_view sender;
  Codec codec = Codec::kIdentity;
  int64_t dictionary = 0;
  std::string_view body;  // as stored
  int64_t size = 0;       // as received
  std::string_view digest;
};

// The reports of one look-up, newest first as the rows come.
class ReportRows {
 public:
  ReportRows(DictionaryLoader& loader, const ReportCodec& codec, const DictionarySource& source,
             size_t limit = SIZE_MAX, size_t byte_budget = SIZE_MAX)
      : loader_(loader), codec_(codec), source_(source), limit_(limit), budget_(byte_budget) {}

  // Whether a row of `size` bytes (as received) still goes out: at most `limit` rows, and no
  // more once their bytes add up to `byte_budget` (the first always goes). A row that does not
  // sets more(): it and the older ones are left out.
  bool Take(int64_t size);
  // Decodes the row into a report (a damaged one marked so); a dictionary not known yet was
  // written by a newer program since this one started, and the dictionaries are read again,
  // once per look-up.
  platform::MaybeError Add(const StoredRow& row);

  bool more() const { return more_; }
  std::vector<StoredReport>& reports() { return reports_; }

 private:
  DictionaryLoader& loader_;
  const ReportCodec& codec_;
  const DictionarySource& source_;
  size_t limit_, budget_;
  size_t taken_ = 0, bytes_ = 0;
  bool more_ = false, reloaded_ = false;
  std::vector<StoredReport> reports_;
};

}  // namespace vek::ingest
