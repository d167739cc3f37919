// The ingestion service's store: one SQLite file in WAL mode holding every received report.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

struct sqlite3;

namespace vek::ingest {

// The layout version kept in PRAGMA user_version; a file with a newer one is refused.
inline constexpr int kSchemaVersion = 1;

struct StoredReport {
  int64_t id = 0;
  std::string diagnostic_id;
  platform::Time received_at;
  std::string sender;  // "address:port" as the connection came in
  std::string body;    // the report as received
};

class Store {
 public:
  // Opens the file and brings its schema up to date; with `create` a missing file is made,
  // readable by its owner only (the WAL and shared-memory files follow its mode). Serving
  // opens check that the file takes a write, so a read-only file or folder is refused at
  // start rather than at the first upload.
  static std::expected<std::unique_ptr<Store>, platform::Error> Open(const std::string& path,
                                                                     bool create = true);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one report and returns its id once the transaction holding it is committed.
  // Concurrent callers share one commit (group commit): the first one in commits everything
  // queued at that moment, so 16 clients cost one fsync between them, not 16.
  std::expected<int64_t, platform::Error> Insert(std::string_view diagnostic_id,
                                                 const platform::Time& received_at,
                                                 std::string_view sender, std::string_view body);

  // Every report of a diagnostic code, newest first.
  std::expected<std::vector<StoredReport>, platform::Error> FindByDiagnosticID(
      std::string_view diagnostic_id);

  // The newest reports of a code, newest first: at most `limit`, and no more once their
  // bodies add up to `byte_budget` (the first one always comes). `more` tells that older
  // ones were left out.
  struct Newest {
    std::vector<StoredReport> reports;
    bool more = false;
  };
  std::expected<Newest, platform::Error> FindNewest(std::string_view diagnostic_id, size_t limit,
                                                    size_t byte_budget = SIZE_MAX);

  // One report by its id; nothing when there is none.
  std::expected<std::optional<StoredReport>, platform::Error> FindByID(int64_t id);

  // The ids of the reports after `after`, in order, at most `limit`.
  std::expected<std::vector<int64_t>, platform::Error> IDsAfter(int64_t after, size_t limit);

  // Whether the store answers: a read goes through and the last commit did not fail.
  platform::MaybeError Check();

  // Bytes of the database file and its WAL and shared-memory files.
  int64_t FileBytes() const;

  std::expected<int, platform::Error> SchemaVersion();
  std::expected<int64_t, platform::Error> Count();

 private:
  struct Pending;

  Store(std::string path, sqlite3* writer, sqlite3* reader);
  void CommitBatch(const std::vector<Pending*>& batch);

  std::string path_;
  sqlite3* writer_;
  sqlite3* reader_;
  std::mutex reader_mu_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<Pending*> queue_;
  bool committing_ = false;
  std::optional<platform::Error> last_commit_error_;  // under queue_mu_
};

}  // namespace vek::ingest
