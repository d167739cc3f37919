/*
 * Opens, follows and closes incidents: findings that enough computers report at a rate well above
 * the usual one. Indexed runs for a batch of reports; it opens incidents for findings that
 * Abnormal accepts, then follows those that were open before. Sweep needs only a time and follows
 * the incidents that have gone quiet. The state lives in the ConsoleStore, which ConsoleMetrics
 * also reads for its metrics text.
 */
#include "internal/ingest/console/incidents.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

using platform::MaybeError;
using platform::Time;

namespace {

// One microsecond after `t`: a window's end that takes in a report received at `t`.
Time Just(const Time& t) { return platform::Add(t, std::chrono::microseconds(1)); }

// No incident closes after this: Incidents(kOpenOnly, ...) gives the open ones alone.
constexpr Time kOpenOnly{253402300799, 0};  // 9999-12-31 23:59:59

// The time of `t` less `d`.
Time Before(const Time& t, platform::Duration d) { return platform::Add(t, -d); }

}  // namespace

bool Abnormal(const IncidentRule& rule, const FindingActivity& a) {
  if (a.computers < rule.min_computers) return false;
  // reports / window >= over_usual * usual / usual_period, in whole numbers.
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(rule.window).count();
  const auto usual = std::chrono::duration_cast<std::chrono::seconds>(rule.usual).count();
  // Multiplied out so that nothing is lost to integer division. With a window of 3600 s, a usual
  // period of 604800 s, over_usual 3 and 168 usual reports, 3 reports give 1814400 on both sides,
  // and equality counts. With no usual reports the right side is 0, so min_computers alone
  // decides.
  return a.reports * usual >= rule.over_usual * a.usual * window;
}

MaybeError IncidentWatch::Indexed(std::span<const IndexEntry> entries) {
  if (entries.empty()) return std::nullopt;
  // The latest receipt time in the batch serves as the clock, so the windows below fit the data
  // even when it is handled late.
  Time now = entries.front().received_at;
  std::set<std::string> findings;
  std::map<std::string, int> severity;
  for (const IndexEntry& e : entries) {
    now = std::max(now, e.received_at);
    for (const FindingMark& m : e.findings) {
      if (m.severity > 1) continue;  // information is never an outage
      findings.insert(m.id);
      // Lower is worse, so the minimum keeps the worst mark. Without the contains check,
      // operator[] would add a 0, the worst severity, and that would always win.
      severity[m.id] = std::min(severity.contains(m.id) ? severity[m.id] : m.severity, m.severity);
    }
  }
  auto open = OpenIncidents(store_);
  if (!open) return open.error();
  for (const std::string& f : findings) {
    auto it =
        std::find_if(open->begin(), open->end(), [&](const Incident& i) { return i.finding == f; });
    if (it != open->end()) continue;  // followed below
    const Time from = Before(now, rule_.window);
    // With a window of an hour and a usual period of a day, at 12:00 the window starts at 11:00
    // and the usual period at 11:00 the day before.
    auto a = store_.Activity(f, from, Just(now), Before(from, rule_.usual));
    if (!a) return a.error();
    if (!Abnormal(rule_, *a)) continue;
    Incident i;
    i.finding = f;
    i.severity = severity[f];
    i.started_at = a->first;
    i.last_at = now;
    i.computers = a->computers;
    i.reports = a->reports;
    // Another instance may have opened it meanwhile: then it is followed by its own next batch.
    auto opened = store_.OpenIncident(i);
    if (!opened) return opened.error();
  }
  // Incidents are followed even when their finding is not in this batch, as their rate may have
  // dropped. Those opened above are not in the list, which was read before.
  for (Incident& i : *open) {
    if (auto err = Follow(std::move(i), now)) return err;
  }
  return std::nullopt;
}

MaybeError IncidentWatch::Sweep(const Time& now) {
  auto open = OpenIncidents(store_);
  if (!open) return open.error();
  for (Incident& i : *open) {
    if (platform::Sub(now, i.last_at) < rule_.window) continue;  // still arriving
    if (auto err = Follow(std::move(i), now)) return err;
  }
  return std::nullopt;
}

MaybeError IncidentWatch::Follow(Incident i, const Time& now) {
  const Time from = Before(now, rule_.window);
  auto recent = store_.Activity(i.finding, from, Just(now), Before(from, rule_.usual));
  if (!recent) return recent.error();
  // An incident stays open for at least one window from its start, even if the rate falls sooner.
  // Started at 10:00 with a window of an hour, it can close from 11:00 on.
  if (!Abnormal(rule_, *recent) && platform::Sub(now, i.started_at) >= rule_.window) {
    i.closed_at = now;
    return store_.UpdateIncident(i);
  }
  // Totals since the start, not within the window; the usual count of this answer is not used.
  auto since = store_.Activity(i.finding, i.started_at, Just(now), i.started_at);
  if (!since) return since.error();
  // Unchanged counts must leave last_at alone: Sweep passes over incidents with a recent one, so
  // moving it here would put off their closing.
  if (since->reports == i.reports && since->computers == i.computers) return std::nullopt;
  i.computers = since->computers;
  i.reports = since->reports;
  i.last_at = now;
  return store_.UpdateIncident(i);
}

std::expected<std::vector<Incident>, platform::Error> OpenIncidents(ConsoleStore& store) {
  return store.Incidents(kOpenOnly, 100);
}

const char* ComputersWord(int64_t n) {
  // The prepositional case has one form for 1, 21, ... and one for every other count.
  return Plural(n, "компьютере", "компьютерах", "компьютерах").data();
}

std::string IncidentName(const Incident& incident) {
  // The title's head: "Сервер отвечает ошибкой 5xx" of "Сервер отвечает ошибкой 5xx: ...".
  const std::string_view title = TitleOf(incident.finding);
  // Without a colon find gives npos, and the whole title is kept.
  return title.empty() ? incident.finding : std::string(title.substr(0, title.find(':')));
}

namespace {

// A label value in the exposition format: backslash, quote and newline escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    // A raw newline would end the sample's line.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

const char* SeverityLabel(int severity) {
  return severity == 0 ? "problem" : severity == 1 ? "warning" : "info";
}

}  // namespace

std::expected<std::string, platform::Error> ConsoleMetrics(ConsoleStore& store, const Time& now) {
  auto open = OpenIncidents(store);
  if (!open) return std::unexpected(std::move(open.error()));
  auto hours = store.FindingHours(Before(now, platform::kHour), Just(now));
  if (!hours) return std::unexpected(std::move(hours.error()));
  std::string out;
  out +=
      "# HELP vek_ingest_console_incidents_open Open incidents: one finding on many computers "
      "within an hour, well above its usual rate.\n";
  out += "# TYPE vek_ingest_console_incidents_open gauge\n";
  out += "vek_ingest_console_incidents_open " + std::to_string(open->size()) + "\n";
  out +=
      "# HELP vek_ingest_console_incident_computers Distinct computers of an open incident "
      "since it started.\n";
  out += "# TYPE vek_ingest_console_incident_computers gauge\n";
  for (const Incident& i : *open) {
    out += "vek_ingest_console_incident_computers{finding=\"" + LabelValue(i.finding) + "\"} " +
           std::to_string(i.computers) + "\n";
  }
  std::map<std::string, std::pair<int, int64_t>> per;
  for (const FindingHour& h : *hours) {
    // A finding's first row adds it with a count of 0, then goes through the same two steps as
    // later rows. Severity 1 with 4 reports and severity 0 with 3 become severity 0 with 7, so
    // each finding gives one sample, labelled with its worst severity.
    auto [it, added] = per.try_emplace(h.finding, h.severity, 0);
    it->second.first = std::min(it->second.first, h.severity);
    it->second.second += h.reports;
  }
  out +=
      "# HELP vek_ingest_console_finding_reports_last_hour Reports with the finding received "
      "in the last hour.\n";
  out += "# TYPE vek_ingest_console_finding_reports_last_hour gauge\n";
  for (const auto& [finding, v] : per) {
    out += "vek_ingest_console_finding_reports_last_hour{finding=\"" + LabelValue(finding) +
           "\",severity=\"" + SeverityLabel(v.first) + "\"} " + std::to_string(v.second) + "\n";
  }
  return out;
}

}  // namespace vek::ingest::console
