// How long reports are kept and how much of them: reports older than -retain are deleted in
// small batches on a thread of its own, the space is given back to the file system, and once
// the stored reports reach -max-store-size uploads are refused (507) until there is room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ingest/store/store.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest {

inline constexpr platform::Duration kDefaultRetain = 90 * 24 * platform::kHour;

struct RetentionOptions {
  platform::Duration retain = kDefaultRetain;  // zero: reports are kept forever
  int64_t max_store_bytes = 0;                 // 0: no cap
  // Reports deleted per transaction: an upload waits for one batch at most.
  size_t batch = 200;
  platform::Duration sweep_interval = platform::kMinute;
  // How often the stored bytes are read again (other instances' uploads, in PostgreSQL).
  platform::Duration refresh_interval = 5 * platform::kSecond;
  // Bytes given back to the file system per step.
  int64_t release_step = 16 * 1024 * 1024;
};

class Retention {
 public:
  using Log = std::function<void(const std::string&)>;
  Retention(Store& store, RetentionOptions options, Log log);
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // One sweep: every report received before now - retain is deleted, a batch per transaction,
  // the freed space is given back step by step, and the stored bytes are read again. Returns
  // how many reports went.
  std::expected<int64_t, platform::Error> Sweep(const platform::Time& now);

  // What else a sweep trims after the reports, given the reports' cutoff and the sweep's time
  // (the console's index rows of the deleted reports and its audit record): the rows it
  // deleted, for the log line. Added before Start.
  using Follower = std::function<std::expected<int64_t, platform::Error>(
      const platform::Time& cutoff, const platform::Time& now)>;
  void Follow(std::string what, Follower follower);

  // Sweeps at once and then every sweep_interval on a thread of its own, until Stop.
  void Start();
  void Stop();

  // Whether the stored reports have reached max_store_bytes, so uploads must be refused. The
  // moment it turns on, and off again, is logged.
  bool Full();

 private:
  void Run(std::stop_token stop);

  Store& store_;
  const RetentionOptions options_;
  const Log log_;
  std::vector<std::pair<std::string, Follower>> followers_;
  std::atomic<int> full_{-1};  // -1: not yet judged
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// "90d", "36h", "0" (keep forever): days or a duration.
std::expected<platform::Duration, platform::Error> ParseRetain(std::string_view text);

}  // namespace vek::ingest
