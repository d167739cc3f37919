// Incidents: an outage seen in the reports before the phones ring. An incident is one problem
// or warning finding on at least `min_computers` distinct computers within `window` (an hour),
// when that hour's reports of it are at least `over_usual` times its usual rate (its reports
// per window over the `usual` period before, a week). It is looked for as each batch of reports
// is indexed, at the time of the newest report of the batch, and kept in the store, so every
// instance and every restart sees the same ones (at most one open per finding). It stays open
// while its finding keeps coming; it closes once a window ending at the newest report (or, when
// none come, at the clock, checked each minute) is back to normal, and at least a window after
// it started. Whatever its finding's severity, an incident ranks as a problem.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/ingest/console/console_store.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest::console {

struct IncidentRule {
  int64_t min_computers = 5;
  int64_t over_usual = 3;
  platform::Duration window = platform::kHour;
  platform::Duration usual = 7 * 24 * platform::kHour;
};

// Whether a finding's window is an outage by the rule.
bool Abnormal(const IncidentRule& rule, const FindingActivity& a);

// Finds, follows and closes incidents in a console store.
class IncidentWatch {
 public:
  IncidentWatch(ConsoleStore& store, IncidentRule rule) : store_(store), rule_(rule) {}

  // After `entries` are indexed: each problem or warning finding among them is weighed at the
  // newest entry's time; open incidents are followed or closed.
  platform::MaybeError Indexed(std::span<const IndexEntry> entries);
  // Closes open incidents whose window ending `now` is back to normal (reports stopped coming).
  platform::MaybeError Sweep(const platform::Time& now);

  const IncidentRule& Rule() const { return rule_; }

 private:
  // Follows an open incident to `now`: its counts since it started, or its closing.
  platform::MaybeError Follow(Incident incident, const platform::Time& now);

  ConsoleStore& store_;
  IncidentRule rule_;
};

// The open incidents, newest first.
std::expected<std::vector<Incident>, platform::Error> OpenIncidents(ConsoleStore& store);

// ---- how incidents show ----

// "компьютере" or "компьютерах", as in "на 31 компьютере", "на 5 компьютерах".
const char* ComputersWord(int64_t n);

// The finding's words for a banner: its catalogue title up to a colon, or its id when it has
// none.
std::string IncidentName(const Incident& incident);

// The Prometheus text of the console: open incidents, and reports per finding over the hour
// before `now` (vek_ingest_console_*).
std::expected<std::string, platform::Error> ConsoleMetrics(ConsoleStore& store,
                                                           const platform::Time& now);

}  // namespace vek::ingest::console
