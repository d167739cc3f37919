/*
 * Turns stored reports into rows of the search index and gets them into the console store, as
 * uploads arrive or by a walk over the stored ones. A body is stripped of its command outputs,
 * parsed, and its names and findings become one IndexEntry. Stored builds that row on the caller's
 * thread and queues it; the thread in Run takes the whole queue as one batch, writes it and has it
 * weighed for incidents. Queue, counters, stopping flag and pending failure are shared under mu_,
 * which Run releases while the store works. IndexMissing bypasses the queue and writes straight to
 * the store.
 */
#include "internal/ingest/console/index.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "internal/app/findings/findings.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto d = platform::text::DecodeRune(text, i);
    char32_t r = d.rune;
    if (r >= U'A' && r <= U'Z') {
      r += 32;
    } else if (r >= U'А' && r <= U'Я') {
      r += 32;
    } else if (r == U'Ё' || r == U'ё') {
      // Both lie outside А to Я (Ё is U+0401, А is U+0410), so the shift by 32 would not bring
      // them to one letter.
      r = U'е';
    }
    platform::text::AppendRune(out, r);
    // Moves at least one byte, so a decode of size 0 cannot hold the loop in place.
    i += d.size == 0 ? 1 : d.size;
  }
  return out;
}

IndexEntry EntryOf(int64_t report_id, const platform::Time& received_at,
                   const diagnostics::Report& report) {
  IndexEntry e;
  e.report_id = report_id;
  e.diagnostic_id = report.DiagnosticID;
  e.code_key = CodeKey(report.DiagnosticID);
  e.received_at = received_at;
  e.computer = report.Host.Hostname;
  e.user = report.User.Username;
  // Stays empty when both parts are missing; with one missing the slash remains, as in "linux/".
  if (!report.Runtime.GOOS.empty() || !report.Runtime.GOARCH.empty()) {
    e.platform = report.Runtime.GOOS + "/" + report.Runtime.GOARCH;
  }
  for (const findings::Finding& f : findings::Analyze(report)) {
    e.findings.push_back({std::string(f.id), static_cast<int>(f.severity)});
  }
  return e;
}

namespace {

// The index of the quote that ends the JSON string opened at `open`; npos when it never ends.
size_t EndOfString(std::string_view json, size_t open) {
  size_t at = open + 1;
  for (;;) {
    const void* q = std::memchr(json.data() + at, '"', json.size() - at);
    if (q == nullptr) return std::string_view::npos;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - json.data());
    // A quote after an odd run of backslashes is escaped, after an even run it ends the string. In
    // "a\"b\\" the quote after a has one backslash and is passed over, the last has two and ends
    // it. The count stops at the string's first character.
    size_t backslashes = 0;
    while (quote - backslashes > open + 1 && json[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
}

// True for exactly one colon with JSON whitespace around it, which tells a member's value from the
// next array item or member, where a comma stands between.
bool OnlySpaceAndColon(std::string_view between) {
  bool colon = false;
  for (char c : between) {
    if (c == ':' && !colon) {
      colon = true;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return colon;
}

}  // namespace

std::string WithoutCommandOutput(std::string_view json) {
  std::string out;
  size_t copied = 0;  // json[0, copied) is in out
  size_t at = 0;
  std::string_view previous;  // the string before this one, as written
  size_t previous_end = std::string_view::npos;
  for (;;) {
    // Between strings every quote opens one.
    const void* q = std::memchr(json.data() + at, '"', json.size() - at);
    if (q == nullptr) break;
    const size_t open = static_cast<size_t>(static_cast<const char*>(q) - json.data());
    const size_t close = EndOfString(json, open);
    if (close == std::string_view::npos) break;
    if ((previous == "stdout" || previous == "stderr") && previous_end != std::string_view::npos &&
        OnlySpaceAndColon(json.substr(previous_end + 1, open - previous_end - 1))) {
      // Copies up to and including the opening quote, then resumes from the closing one:
      // {"stdout":"abc"} becomes {"stdout":""}.
      out.append(json.substr(copied, open + 1 - copied));
      copied = close;
    }
    previous = json.substr(open + 1, close - open - 1);
    previous_end = close;
    at = close + 1;
  }
  out.append(json.substr(copied));
  return out;
}

IndexEntry EntryOf(int64_t report_id, std::string_view diagnostic_id,
                   const platform::Time& received_at, std::string_view body) {
  // The outputs are most of a report's bytes and nothing here reads them.
  auto report = ParseReport(WithoutCommandOutput(body));
  if (report) return EntryOf(report_id, received_at, *report);
  IndexEntry e;
  e.report_id = report_id;
  e.diagnostic_id = std::string(diagnostic_id);
  e.code_key = CodeKey(diagnostic_id);
  e.received_at = received_at;
  e.readable = false;
  return e;
}

// The writer thread starts in the constructor, so writer_ must stay the last member declared: Run
// uses the others at once. A limit of 0 is raised to 1, as no upload would ever find room under 0.
ConsoleIndex::ConsoleIndex(ConsoleStore& store, size_t max_queued, IncidentWatch* watch,
                           std::function<platform::Time()> now)
    : store_(store),
      max_queued_(std::max<size_t>(1, max_queued)),
      watch_(watch),
      now_(std::move(now)),
      writer_([this] { Run(); }) {}

ConsoleIndex::~ConsoleIndex() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  work_cv_.notify_all();
  writer_.join();
}

platform::MaybeError ConsoleIndex::Stored(int64_t id, std::string_view diagnostic_id,
                                          const platform::Time& received_at,
                                          std::string_view body) {
  IndexEntry entry = EntryOf(id, diagnostic_id, received_at, body);
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return queue_.size() < max_queued_ || stopping_; });
  queue_.push_back(std::move(entry));
  ++queued_;
  std::optional<platform::Error> failure = std::move(failure_);
  // A moved-from optional still holds a value; without the reset each later upload would report
  // the same failure again.
  failure_.reset();
  lock.unlock();
  work_cv_.notify_one();
  return failure;
}

void ConsoleIndex::Flush() {
  std::unique_lock lock(mu_);
  // Rows queued after this point do not lengthen the wait: with 10 queued and 7 handled it ends
  // once written_ reaches 10.
  const uint64_t target = queued_;
  room_cv_.wait(lock, [&] { return written_ >= target; });
}

void ConsoleIndex::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool woken = work_cv_.wait_for(lock, std::chrono::minutes(1),
                                         [&] { return !queue_.empty() || stopping_; });
    // A minute passed with nothing queued and no stop asked for.
    if (!woken) {
      if (watch_ == nullptr) continue;
      lock.unlock();
      auto swept = watch_->Sweep(now_());
      lock.lock();
      if (swept) failure_ = std::move(*swept);
      continue;
    }
    if (queue_.empty()) return;  // stopping, and everything is written
    std::vector<IndexEntry> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.end()));
    queue_.clear();
    lock.unlock();
    auto done = store_.IndexReports(batch);
    platform::MaybeError weighed;
    // Only a batch that was written is weighed, since the watch works from the same store.
    if (done && watch_ != nullptr) weighed = watch_->Indexed(batch);
    lock.lock();
    if (!done) failure_ = done.error();
    if (weighed) failure_ = std::move(*weighed);
    // A failed batch counts as handled too, or Flush would wait for it forever.
    written_ += batch.size();
    room_cv_.notify_all();
  }
}

std::expected<int64_t, platform::Error> IndexMissing(Store& reports, ConsoleStore& console,
                                                     const std::function<bool()>& stop) {
  int64_t added = 0, after = 0;
  for (;;) {
    auto ids = reports.IDsAfter(after, 1000);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return added;
    for (int64_t id : *ids) {
      if (stop && stop()) return added;
      // Moves on before any check, so a skipped report is not fetched again with the next
      // thousand.
      after = id;
      auto indexed = console.IsIndexed(id);
      if (!indexed) return std::unexpected(indexed.error());
      if (*indexed) continue;
      auto stored = reports.FindByID(id);
      // A damaged report stays out of the index; the walk goes on with the others.
      if (!stored && platform::Is(stored.error(), kDamagedReport)) continue;
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) continue;  // removed meanwhile
      const StoredReport& r = **stored;
      auto done = console.IndexReport(EntryOf(r.id, r.diagnostic_id, r.received_at, r.body));
      if (!done) return std::unexpected(done.error());
      added += *done ? 1 : 0;
    }
  }
}

}  // namespace vek::ingest::console
