// The ingestion service's requests, apart from HTTP: checks, storage and answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ingest/storage.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest {

inline constexpr char kReportsPath[] = "/api/v1/diagnostics/reports";

// Compares a presented key with the configured one in time that does not depend on where
// they differ or on their lengths (both are hashed first). An empty configured key matches
// nothing.
bool KeysEqual(std::string_view presented, std::string_view configured);

// True for "application/json" with or without parameters, in any case.
bool IsJSONContentType(std::string_view content_type);

// The diagnostic code of a body that is a JSON object with the current schema_version and a
// non-empty diagnostic_id, or the short reason it is not.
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

struct Answer {
  int status = 500;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string diagnostic_id;  // for the request log; empty when unknown
};

class Handlers {
 public:
  Handlers(Store& store, std::string upload_key, std::string read_key, size_t body_limit)
      : store_(store),
        upload_key_(std::move(upload_key)),
        read_key_(std::move(read_key)),
        body_limit_(body_limit) {}

  // POST /api/v1/diagnostics/reports: 201 with {"id","diagnostic_id","received_at"} once the
  // report is committed; 401, 415, 413 or 400 with a short text otherwise.
  Answer HandleUpload(const Upload& upload) const;

  // GET /api/v1/diagnostics/reports/{code} with X-Diagnostics-Read-Key: every report of the
  // code, newest first, each with the report as received.
  Answer HandleLookup(std::optional<std::string_view> read_key,
                      std::string_view diagnostic_id) const;

 private:
  Store& store_;
  std::string upload_key_;
  std::string read_key_;
  size_t body_limit_;
};

}  // namespace vek::ingest
