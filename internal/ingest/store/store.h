// The ingestion service's store of received reports, behind one interface with two
// implementations: an embedded SQLite file (the default, nothing to run beside the service) and
// PostgreSQL, which several instances share (storage_sqlite.h, storage_postgres.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/common/rate_limit.h"
#include "internal/ingest/store/report_codec.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// The layout version of the reports' tables: PRAGMA user_version in SQLite, the "reports" row
// of schema_versions in PostgreSQL. A store with a newer one is refused.
//   1  bodies as received
//   2  bodies compressed (codec, dictionary), their size before compression, the time received
//      in seconds for retention, and the stored bytes counted for -max-store-size
//   3  the SHA-256 of every body as received (body_hash), checked at every read
inline constexpr int kSchemaVersion = 3;

// The kind of error a damaged row gives: its body does not read back as it was received.
inline constexpr platform::ErrorKind kDamagedReport = static_cast<platform::ErrorKind>(
    static_cast<int>(platform::ErrorKind::kFirstApplicationKind) + 9);

// The kind of a store's error that comes of the store being out of reach for the moment: the
// database server down or restarting, no connection to be had, a SQLite file held by another
// writer beyond the busy timeout. The same request may succeed when tried again later.
// (The application's first kind is the diagnostics' step warning.)
inline constexpr platform::ErrorKind kStoreUnavailable = static_cast<platform::ErrorKind>(
    static_cast<int>(platform::ErrorKind::kFirstApplicationKind) + 1);

struct StoredReport {
  int64_t id = 0;
  std::string diagnostic_id;
  platform::Time received_at;
  std::string sender;  // "address:port" as the connection came in
  std::string body;    // the report as received
  // Set (of kind kDamagedReport, naming the report) when the body does not read back as it was
  // received; the body is then empty. One damaged row spoils no other row of a look-up.
  std::optional<platform::Error> damage;
};

struct StoreOptions {
  // A serving open makes a missing store, brings its layout up to date and checks that it takes
  // a write, so a read-only store is refused at start rather than at the first upload. Without
  // it (`show`) the store must exist and is only read, whatever its version.
  bool serve = true;
  // PostgreSQL: connections each instance keeps open at most.
  size_t connections = 8;
  // Where a serving open tells what it could not bring over as it was (a row whose body or
  // time does not read); nothing is told when unset.
  std::function<void(const std::string&)> log;
};

// Told of every report once the upload that stored it is committed (the support console's
// search index). A failure does not undo the upload: the report is stored, and the index is
// filled again later.
class StoredReportIndex {
 public:
  virtual ~StoredReportIndex() = default;
  virtual platform::MaybeError Stored(int64_t id, std::string_view diagnostic_id,
                                      const platform::Time& received_at, std::string_view body) = 0;
};

class Store {
 public:
  // `db` is a SQLite file name, or a postgres:// (postgresql://) URL.
  static std::expected<std::unique_ptr<Store>, platform::Error> Open(
      const std::string& db, const StoreOptions& options = {});
  static bool IsPostgresURL(std::string_view db);

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores one report and returns its id once the transaction holding it is durably committed;
  // nothing is acknowledged before. The body is compressed on the calling thread, before the
  // commit is waited for. Once committed, the report is given to the commit hook, if one is
  // set; its failure, which leaves the report stored, goes to `hook_failure` when given.
  std::expected<int64_t, platform::Error> Insert(std::string_view diagnostic_id,
                                                 const platform::Time& received_at,
                                                 std::string_view sender, std::string_view body,
                                                 platform::MaybeError* hook_failure = nullptr);

  // The commit hook: told of each report Insert stores, after its commit, on the uploading
  // thread (the upload's body is still at hand there, so the index need not read it back).
  // Set before the first upload; it must outlive every Insert. nullptr: none. A setter rather
  // than an argument of Open: the hook (the console's index) lives in the store's database and
  // is opened after it.
  void SetCommitHook(StoredReportIndex* hook) { commit_hook_ = hook; }

  // The newest reports of a code, newest first: at most `limit`, and no more once their
  // bodies (as received) add up to `byte_budget` (the first one always comes). `more` tells
  // that older ones were left out. Only the bodies that go out are read. The look-ups mark a
  // damaged row (`damage`) and still give the others.
  struct Newest {
    std::vector<StoredReport> reports;
    bool more = false;
  };
  virtual std::expected<Newest, platform::Error> FindNewest(std::string_view diagnostic_id,
                                                            size_t limit,
                                                            size_t byte_budget = SIZE_MAX) = 0;

  // One report by its id; nothing when there is none. A damaged row is an error of kind
  // kDamagedReport.
  virtual std::expected<std::optional<StoredReport>, platform::Error> FindByID(int64_t id) = 0;

  // The ids of the reports after `after`, in order, at most `limit`.
  virtual std::expected<std::vector<int64_t>, platform::Error> IDsAfter(int64_t after,
                                                                        size_t limit) = 0;

  // Whether the store answers: a read goes through and the last commit did not fail.
  virtual platform::MaybeError Check() = 0;

  // Bytes the store takes on disk: the SQLite file with its WAL and shared-memory files, or
  // the PostgreSQL tables of the reports with their indexes and TOAST.
  virtual int64_t FileBytes() = 0;

  // The stored reports' bytes as kept (compressed bodies and their records), the figure
  // -max-store-size holds. Cheap: no query. In PostgreSQL other instances' uploads show after
  // RefreshStoredBytes.
  virtual int64_t StoredBytes() = 0;
  virtual platform::MaybeError RefreshStoredBytes() = 0;

  // Deletes at most `batch` of the oldest reports received before `cutoff` in one short
  // transaction, and returns how many went. Uploads wait for one batch at most.
  virtual std::expected<int64_t, platform::Error> DeleteReceivedBefore(const platform::Time& cutoff,
                                                                       size_t batch) = 0;

  // Gives space freed by deletions back to the file system, about `max_bytes` at most per call,
  // and returns the bytes given back (SQLite: an incremental vacuum step). PostgreSQL gives
  // nothing back here: autovacuum makes the space reusable for new reports.
  virtual std::expected<int64_t, platform::Error> ReleaseSpace(int64_t max_bytes) = 0;

  // A rate limiter that holds across every instance sharing this store, or nullptr when the
  // store is not shared (then each instance limits in memory).
  virtual std::unique_ptr<Limiter> SharedLimiter(double per_minute, double burst) {
    (void)per_minute;
    (void)burst;
    return nullptr;
  }

  virtual std::expected<int, platform::Error> SchemaVersion() = 0;
  virtual std::expected<int64_t, platform::Error> Count() = 0;

  // "sqlite" or "postgres", for messages.
  virtual std::string_view Kind() const = 0;

 protected:
  Store() = default;

  // The backend's insert, which Insert calls; the same promise.
  virtual std::expected<int64_t, platform::Error> InsertRow(std::string_view diagnostic_id,
                                                            const platform::Time& received_at,
                                                            std::string_view sender,
                                                            std::string_view body) = 0;

 private:
  StoredReportIndex* commit_hook_ = nullptr;
};

// Whether the store's last write went through, for Store::Check: after a failed write the
// store is reported failing until a write succeeds again, an upload's or a probe's that the
// health check makes itself, at most once per kProbeInterval.
class WriteHealth {
 public:
  static constexpr platform::Duration kProbeInterval = 2 * platform::kSecond;

  void Succeeded();
  void Failed(const platform::Error& err);
  // Nothing while writes go through; otherwise the last failure, unless `probe_write` (run
  // here when the interval has passed since the last probe) shows that they go through again.
  platform::MaybeError Check(const std::function<platform::MaybeError()>& probe_write);

 private:
  std::mutex mu_;
  std::optional<platform::Error> failure_;
  uint64_t failures_ = 0;  // a probe clears only the failures older than itself
  platform::MonoTime next_probe_{};
};

// What a row costs against -max-store-size: its compressed body and its text fields.
inline int64_t StoredSize(size_t body_bytes, std::string_view diagnostic_id,
                          std::string_view received_at, std::string_view sender) {
  return static_cast<int64_t>(body_bytes + diagnostic_id.size() + received_at.size() +
                              sender.size());
}

// Reads a row's body into `r` (ReportCodec::Decode), or marks `r` damaged with the reason.
void DecodeRow(const ReportCodec& codec, StoredReport& r, Codec c, int64_t dictionary,
               std::string_view bytes, int64_t size, std::string_view digest);

// The one row of a look-up by id: nothing, the report, or the damage that names it.
std::expected<std::optional<StoredReport>, platform::Error> OneReport(
    std::vector<StoredReport> rows);

}  // namespace vek::ingest
