/*
 * Brings stored dictionaries into the codec and collects one look-up's reports: Take decides by
 * count and bytes whether a row goes out, and Add decodes a row, calling Load first if its
 * dictionary is unknown.
 */
#include "internal/ingest/store/report_rows.h"

#include <string>
#include <utility>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

platform::MaybeError DictionaryLoader::Load(const DictionarySource& source, bool add_builtin) {
  std::lock_guard lock(mu_);
  if (add_builtin) {
    const std::string content = BuiltinReportDictionary();
    auto id = source.add_builtin(DictionaryDigest(content), content);
    if (!id) return std::move(id.error());
    if (!codec_.HasDictionary(*id)) {
      if (auto err = codec_.AddDictionary(*id, content, true)) return err;
    }
  }
  return source.each([this](int64_t id, std::string_view content) -> platform::MaybeError {
    if (codec_.HasDictionary(id)) return std::nullopt;
    return codec_.AddDictionary(id, content, false);
  });
}

bool ReportRows::Take(int64_t size) {
  // With a budget of 100, a row of 60 goes out and a following row of 50 does not, as 110 is over.
  if (taken_ == limit_ || (taken_ > 0 && bytes_ + static_cast<size_t>(size) > budget_)) {
    more_ = true;
    return false;
  }
  bytes_ += static_cast<size_t>(size);
  ++taken_;
  return true;
}

platform::MaybeError ReportRows::Add(const StoredRow& row) {
  StoredReport r;
  r.id = row.id;
  r.diagnostic_id = std::string(row.diagnostic_id);
  if (auto t = platform::text::ParseRFC3339(row.received_at)) r.received_at = *t;
  r.sender = std::string(row.sender);
  if (row.dictionary != 0 && !codec_.HasDictionary(row.dictionary) && !reloaded_) {
    // Set before the load, so a dictionary that stays missing does not cause a reload for each
    // row.
    reloaded_ = true;
    if (auto err = loader_.Load(source_, false)) return err;
  }
  DecodeRow(codec_, r, row.codec, row.dictionary, row.body, row.size, row.digest);
  reports_.push_back(std::move(r));
  return std::nullopt;
}

}  // namespace vek::ingest
