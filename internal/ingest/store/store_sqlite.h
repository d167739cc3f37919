// The embedded store: one SQLite file in WAL mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/report_rows.h"
#include "internal/ingest/store/sqlite.h"
#include "internal/ingest/store/store.h"

namespace vek::ingest {

class SqliteStore final : public Store {
 public:
  // Opens the file. A serving open makes a missing file readable by its owner only (the WAL
  // and shared-memory files follow its mode), brings the layout up to date (a version 1 file
  // has its bodies compressed in small transactions and is vacuumed once into incremental
  // auto-vacuum), and checks that the file takes a write.
  static std::expected<std::unique_ptr<SqliteStore>, platform::Error> Open(
      const std::string& path, const StoreOptions& options = {});
  ~SqliteStore() override;

  // Concurrent callers share one commit (group commit): the first one in commits everything
  // queued at that moment, so 16 clients cost one fsync between them, not 16.
  std::expected<int64_t, platform::Error> InsertRow(std::string_view diagnostic_id,
                                                    const platform::Time& received_at,
                                                    std::string_view sender,
                                                    std::string_view body) override;
  std::expected<Newest, platform::Error> FindNewest(std::string_view diagnostic_id, size_t limit,
                                                    size_t byte_budget = SIZE_MAX) override;
  std::expected<std::optional<StoredReport>, platform::Error> FindByID(int64_t id) override;
  std::expected<std::vector<int64_t>, platform::Error> IDsAfter(int64_t after,
                                                                size_t limit) override;
  platform::MaybeError Check() override;
  int64_t FileBytes() override;
  int64_t StoredBytes() override { return stored_bytes_.load(); }
  platform::MaybeError RefreshStoredBytes() override;
  std::expected<int64_t, platform::Error> DeleteReceivedBefore(const platform::Time& cutoff,
                                                               size_t batch) override;
  std::expected<int64_t, platform::Error> ReleaseSpace(int64_t max_bytes) override;
  std::expected<int, platform::Error> SchemaVersion() override;
  std::expected<int64_t, platform::Error> Count() override;
  std::string_view Kind() const override { return "sqlite"; }

 private:
  struct Pending;

  SqliteStore(std::string path, sqlite::Connection writer, sqlite::Connection reader);
  void CommitBatch(const std::vector<Pending*>& batch);
  platform::MaybeError ProbeWrite();
  // Where the dictionaries are on a connection of the store.
  static DictionarySource Dictionaries(sqlite::Connection& db);
  // The rows of a code, or the one row of an id.
  struct Key {
    std::string_view diagnostic_id;
    std::optional<int64_t> id;
  };
  std::expected<std::vector<StoredReport>, platform::Error> Select(const Key& key, size_t limit,
                                                                   size_t byte_budget, bool* more);

  std::string path_;
  sqlite::Connection writer_;  // empty when opened only to read
  sqlite::Connection reader_;
  bool compressed_layout_ = true;  // false: a version 1 file opened only to read
  bool hashed_layout_ = true;      // false: a file before version 3 opened only to read
  ReportCodec codec_;
  DictionaryLoader dictionaries_{codec_};
  std::atomic<int64_t> stored_bytes_{0};

  std::mutex reader_mu_;
  std::mutex writer_mu_;  // the writer connection: a batch's commit, a deletion, a vacuum step
  bool log_to_truncate_ = false;  // under writer_mu_: deletions grew the WAL since it was cut

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<Pending*> queue_;
  bool committing_ = false;
  WriteHealth health_;
};

}  // namespace vek::ingest
