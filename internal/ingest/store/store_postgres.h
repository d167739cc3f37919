// The shared store: PostgreSQL, for several instances behind a load balancer. The reports'
// tables live in schema pg::kSchema as component "reports" (see pg.h): reports,
// report_dictionaries, report_usage and the unlogged rate_buckets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/ingest/store/pg.h"
#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/report_rows.h"
#include "internal/ingest/store/store.h"

namespace vek::ingest {

// The steps of the reports' layout in PostgreSQL. Version 2 is the first: the layout starts
// where the SQLite file's second version stands, so both keep the same columns.
std::span<const pg::Migration> PostgresReportMigrations();

class PostgresStore final : public Store {
 public:
  // Connects (the URL checked by pg::CheckURL), brings the layout up to date when serving
  // (under the migration lock, so instances starting together do it once) and checks that the
  // server takes writes; without `serve` the layout must be there already.
  static std::expected<std::unique_ptr<PostgresStore>, platform::Error> Open(
      const std::string& url, const StoreOptions& options = {});

  // Each insert is its own transaction on a pooled connection, one round trip, and returns once
  // the server has flushed its commit to the WAL; the server flushes concurrent commits
  // together, so no batching of ours is needed.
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
  std::unique_ptr<Limiter> SharedLimiter(double per_minute, double burst) override;
  std::expected<int, platform::Error> SchemaVersion() override;
  std::expected<int64_t, platform::Error> Count() override;
  std::string_view Kind() const override { return "postgres"; }

  // The connections, for the other stores of the service that live in the same database.
  pg::Pool& pool() { return *pool_; }

 private:
  explicit PostgresStore(std::unique_ptr<pg::Pool> pool);
  // Where the dictionaries are on a connection of the pool.
  static DictionarySource Dictionaries(pg::Connection& conn);
  platform::MaybeError FillBodyHashes(pg::Connection& conn,
                                      const std::function<void(const std::string&)>& log);
  std::string SelectRows() const;
  platform::MaybeError ProbeWrite();
  // Adds the rows of a SelectRows statement to `out`.
  static platform::MaybeError ReadRows(const pg::Result& rows, ReportRows& out);

  std::unique_ptr<pg::Pool> pool_;
  bool read_only_ = false;     // opened without serving: nothing is written
  bool hashed_layout_ = true;  // false: a layout before version 3, opened only to read
  ReportCodec codec_;
  DictionaryLoader dictionaries_{codec_};  // one reload at a time
  std::atomic<int64_t> stored_bytes_{0};
  // The usage counter is striped over slots, so concurrent inserts rarely wait for each other's
  // row lock; each instance starts at its own offset.
  size_t slot_offset_ = 0;
  WriteHealth health_;
};

// Token buckets per sender in the unlogged table rate_buckets, so the limit holds across every
// instance: one statement per upload's head, timed by the server's clock. While the server
// cannot be reached each instance falls back to its own buckets in memory.
class PostgresRateLimiter : public Limiter {
 public:
  PostgresRateLimiter(pg::Pool& pool, double per_minute, double burst);
  int64_t Take(std::string_view sender, platform::MonoTime now) override;

 private:
  pg::Pool& pool_;
  double per_second_;
  double burst_;
  RateLimiter fallback_;
  std::mutex mu_;
  platform::MonoTime next_sweep_{};
};

}  // namespace vek::ingest
