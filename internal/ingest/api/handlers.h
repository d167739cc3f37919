// The ingestion service's requests, apart from HTTP: checks, storage and answers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/api/upload_keys.h"
#include "internal/ingest/common/report_code.h"
#include "internal/ingest/common/site.h"
#include "internal/ingest/store/retention.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest {

inline constexpr char kReportsPath[] = "/api/v1/diagnostics/reports";

// Compares a presented key with the configured one in time that does not depend on where
// they differ or on their lengths (both are hashed first). An empty configured key matches
// nothing.
bool KeysEqual(std::string_view presented, std::string_view configured);

// True for "application/json" with or without parameters, in any case.
bool IsJSONContentType(std::string_view content_type);

// A look-up answers at most this many reports of a code, the newest, and at most this many
// bytes of them (the newest always comes), saying when there are more.
inline constexpr size_t kLookupMaxReports = 20;
inline constexpr size_t kLookupMaxBytes = 64 * 1024 * 1024;

// The Retry-After of an upload or look-up answered 503 while the store is out of reach.
inline constexpr int kStoreRetryAfterSeconds = 10;

// The diagnostic code of a body that is a JSON object with the current schema_version and a
// diagnostic_id in the agent's form, or the short reason it is not.
struct BodyCheck {
  std::string diagnostic_id;
  std::string refusal;  // empty when the body is acceptable
};
BodyCheck CheckReportBody(std::string_view body);

struct Upload {
  std::optional<std::string_view> key;  // X-Diagnostics-Key, absent when not sent
  std::string_view content_type;
  std::string_view body;
  std::string_view sender;
  platform::Time received_at;
};

class Handlers {
 public:
  // retention may be null; it tells when the store is full. The search index is the store's
  // commit hook (Store::SetCommitHook); its failure is logged with the upload's answer.
  // upload_key is the single key, labelled "default" (none when empty); SetUploadKeys
  // replaces the keys.
  Handlers(Store& store, std::string upload_key, std::string read_key, size_t body_limit,
           Retention* retention = nullptr);

  // The upload keys from now on (LoadUploadKeys): an upload being checked meanwhile is checked
  // against either the old keys or the new ones, never a mix.
  void SetUploadKeys(std::vector<UploadKey> keys);

  // The label of the upload key equal to `presented`, compared with every key in time that
  // does not depend on which one matches; nothing when none does.
  std::optional<std::string> UploadKeyLabel(std::optional<std::string_view> presented) const;

  // The checks of an upload that need no body (key, type, room in the store: 507 when it is
  // full), so a refusal is sent before any of the body is read; nothing when the upload may
  // go on. key_label, when given, gets the label of the key presented once the key is
  // accepted, whatever comes after.
  std::optional<Answer> ScreenUpload(std::optional<std::string_view> key,
                                     std::string_view content_type,
                                     std::string* key_label = nullptr) const;

  // POST /api/v1/diagnostics/reports: 201 with {"id","diagnostic_id","received_at"} once the
  // report is committed; 401, 415, 507, 413 or 400 with a short text otherwise, 503 with
  // Retry-After while the store is out of reach, 500 when it failed otherwise.
  Answer HandleUpload(const Upload& upload) const;

  // GET /healthz: 200 while storage answers, 503 otherwise.
  Answer HandleHealth() const;

  // GET /api/v1/diagnostics/reports/{code} with X-Diagnostics-Read-Key: the newest reports
  // of the code (see kLookupMaxReports), each with the report as received, and "more" when
  // older ones were left out.
  Answer HandleLookup(std::optional<std::string_view> read_key,
                      std::string_view diagnostic_id) const;

 private:
  using UploadKeys = std::shared_ptr<const std::vector<UploadKey>>;
  UploadKeys CurrentUploadKeys() const;

  Store& store_;
  mutable std::mutex upload_keys_mu_;  // the pointer; the keys themselves never change
  UploadKeys upload_keys_;
  std::string read_key_;
  size_t body_limit_;
  Retention* retention_;
};

}  // namespace vek::ingest
