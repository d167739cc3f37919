/*
 * Trims the report store by age and judges whether it has room for more. Run loops on a background
 * thread: when a sweep is due it calls Sweep, and between sweeps it reads the stored byte count
 * again and calls Full. Sweep works in a fixed order, reports first, then followers, then freed
 * space, then the byte count, so that Full judges what is left. The follower list is read without
 * a lock, so Follow belongs before Start.
 */
#include "internal/ingest/store/retention.h"

#include <charconv>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

using platform::Error;

namespace {

std::string Bytes(int64_t n) {
  constexpr int64_t kMiB = 1024 * 1024;
  // Whole MiB are cut, not rounded, and start at ten: 10485760 prints as 10 MiB, 10485759 as
  // 10485759 bytes.
  if (n >= 10 * kMiB) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::expected<platform::Duration, Error> ParseRetain(std::string_view text) {
  if (text.ends_with('d')) {
    int64_t days = -1;
    const std::string_view n = text.substr(0, text.size() - 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), days);
    // The end pointer must reach the last digit, which rejects 1.5d: from_chars reads 1 and stops
    // at the dot without an error.
    if (ec != std::errc() || end != n.data() + n.size() || n.empty() || days < 0 ||
        days > 100 * 366) {
      return std::unexpected(Error("bad retention " + std::string(text) +
                                   ": want days (90d, at most 36600d) or a duration (36h)"));
    }
    return days * 24 * platform::kHour;
  }
  auto d = platform::text::ParseDuration(text);
  if (!d || *d < platform::Duration::zero()) {
    return std::unexpected(Error("bad retention " + std::string(text) +
                                 ": want days (90d, at most 36600d) or a duration (36h)"));
  }
  return *d;
}

Retention::Retention(Store& store, RetentionOptions options, Log log)
    : store_(store), options_(options), log_(std::move(log)) {}

Retention::~Retention() { Stop(); }

bool Retention::Full() {
  if (options_.max_store_bytes <= 0) return false;
  const int64_t stored = store_.StoredBytes();
  const bool full = stored >= options_.max_store_bytes;
  // The exchange hands the old state to one caller only, so a change is logged once even when
  // several threads ask together. Going from -1 to not full stays silent; -1 to full, 0 to 1 and 1
  // to 0 are logged.
  const int was = full_.exchange(full ? 1 : 0);
  if (was != (full ? 1 : 0) && (was != -1 || full)) {
    log_(full ? "store full: " + Bytes(stored) + " of reports stored, -max-store-size is " +
                    Bytes(options_.max_store_bytes) +
                    "; uploads are refused with 507 until retention makes room"
              : "store below -max-store-size again (" + Bytes(stored) + " of " +
                    Bytes(options_.max_store_bytes) + "): uploads are taken");
  }
  return full;
}

std::expected<int64_t, Error> Retention::Sweep(const platform::Time& now) {
  int64_t deleted = 0;
  // With reports kept forever, followers still run (the audit record has its own time).
  const platform::Time cutoff = options_.retain > platform::Duration::zero()
                                    ? platform::Add(now, -options_.retain)
                                    : platform::Time{};
  if (options_.retain > platform::Duration::zero()) {
    for (;;) {
      auto n = store_.DeleteReceivedBefore(cutoff, options_.batch);
      if (!n) return std::unexpected(Error::Wrap("retention", std::move(n.error())));
      deleted += *n;
      // A short batch means nothing older is left. With 23 old reports and a batch of 5 the calls
      // delete 5, 5, 5, 5 and 3, then the loop ends; with 20 it takes a fifth call that deletes 0.
      if (*n < static_cast<int64_t>(options_.batch)) break;
      // The writer is free between batches: let waiting uploads commit first.
      std::this_thread::yield();
    }
  }
  std::string followed;
  for (const auto& [what, follower] : followers_) {
    auto n = follower(cutoff, now);
    // A failing follower ends the sweep before space is released; the next sweep starts again from
    // the reports.
    if (!n) return std::unexpected(Error::Wrap("retention: " + what, std::move(n.error())));
    if (*n > 0) followed += ", " + std::to_string(*n) + " " + what;
  }
  int64_t released = 0;
  for (;;) {
    auto n = store_.ReleaseSpace(options_.release_step);
    if (!n) return std::unexpected(Error::Wrap("retention: give space back", std::move(n.error())));
    released += *n;
    if (*n < options_.release_step) break;
    std::this_thread::yield();
  }
  if (auto err = store_.RefreshStoredBytes()) {
    return std::unexpected(Error::Wrap("retention", std::move(*err)));
  }
  if (deleted > 0 || released > 0 || !followed.empty()) {
    log_("retention: deleted " + std::to_string(deleted) + " reports received before " +
         platform::text::FormatRFC3339(cutoff) + followed + ", gave " + Bytes(released) +
         " back to the file system");
  }
  (void)Full();
  return deleted;
}

void Retention::Follow(std::string what, Follower follower) {
  followers_.emplace_back(std::move(what), std::move(follower));
}

void Retention::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Retention::Stop() {
  // The check lets Stop be called twice, or without Start, as the destructor calls it again after
  // an explicit Stop.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Retention::Run(std::stop_token stop) {
  platform::MonoTime next_sweep = platform::MonoClock::now();
  while (!stop.stop_requested()) {
    const platform::MonoTime now = platform::MonoClock::now();
    if (now >= next_sweep) {
      if (auto swept = Sweep(platform::Now()); !swept) log_(swept.error().Message());
      // Counted from the start of the sweep, and set after a failed one too, so an error waits a
      // full interval before the next try.
      next_sweep = now + options_.sweep_interval;
    } else if (auto err = store_.RefreshStoredBytes()) {
      log_("retention: " + err->Message());
    } else {
      (void)Full();
    }
    std::unique_lock lock(mu_);
    // The predicate stays false, so only the timeout or a stop request ends the wait. The shorter
    // time wins: with a sweep due in 3 seconds and a refresh of 5, the thread wakes after 3.
    cv_.wait_for(lock, stop, std::min(options_.refresh_interval, next_sweep - now),
                 [] { return false; });
  }
}

}  // namespace vek::ingest
