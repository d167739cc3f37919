// The search: the form, the count of the matches, the active filters, the results (a page at a
// time, newest first) and the link to the next page. The list of the newest reports is the
// search with no criteria.
//
// A search is posted, then redirected to (POST-redirect-GET), so Back and reload show its
// results again. Report text (a code, a computer's or a user's name) never goes into a URL,
// where the request log and the browser's history would keep it: a search with text is saved
// under a random id of its account's (/support/search/<id>); one without is a URL of its
// filters (/support/?finding=...). The keyset cursor of a next page is no secret and rides in
// the URL either way.
#include <algorithm>
#include <charconv>

#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/code_match.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

using platform::Time;

namespace {

// Three places have to agree on this prefix: SearchPost and NextPage build links with it, and
// SavedSearchPage cuts its length off the path to get the id.
constexpr std::string_view kSavedPrefix = "/support/search/";

// A criterion of the form: its field and how its filter reads above the results.
struct Field {
  const char* name;
  std::string Criteria::*member;
};
// The names serve as form field names, URL parameters and keys of a saved search, and the order
// here is the order of the filters on the page and of the parameters in ListURL and
// EncodeCriteria. A new row also needs a branch in FilterText, which treats an unknown name as
// hours, and a place in the exclusion list of ListURL if it holds report text.
constexpr Field kFields[] = {
    {"code", &Criteria::code},   {"computer", &Criteria::computer},
    {"user", &Criteria::user},   {"from", &Criteria::from},
    {"to", &Criteria::to},       {"finding", &Criteria::finding},
    {"hours", &Criteria::hours},
};

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so a Cyrillic name is
// not charged twice: «Код» is six bytes and counts as 3.
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The finding filter's options, each with its reports in the period.
void FindingSelect(HtmlWriter& w, const SearchView& view) {
  const Criteria& c = view.criteria;
  w.Open("label");
  // The label has to match the window that BuildSearchView counted: the chosen period, or the
  // shared weekly counts when the query has no bounds.
  w.Text(view.period_chosen ? "Находка (в скобках — отчётов за период поиска)"
                            : "Находка (в скобках — отчётов за 7 дней)");
  w.Open("select", {{"name", "finding"}, {"id", "finding"}});
  if (c.finding.empty()) {
    w.Element("option", "любая", {{"value", ""}, {"selected", "selected"}});
  } else {
    w.Element("option", "любая", {{"value", ""}});
  }
  // The options come from the catalogue, not from the counts, so a finding with no reports in the
  // period is still offered, with 0.
  for (const findings::Rule& r : findings::Catalogue()) {
    int64_t reports = 0;
    for (const FindingCount& f : view.finding_counts) {
      if (f.finding == r.id) reports = f.reports;
    }
    std::string text = std::string(r.id) + " — " + std::string(r.title);
    // With a problem in the criteria nothing was counted, and a 0 here would read as a real
    // result, so the number is left out.
    if (view.problem.empty()) text += " (" + std::to_string(reports) + ")";
    if (r.id == c.finding) {
      w.Element("option", text, {{"value", r.id}, {"selected", "selected"}});
    } else {
      w.Element("option", text, {{"value", r.id}});
    }
  }
  w.Close("select");
  w.Close("label");
}

void SearchForm(HtmlWriter& w, const SearchView& view, std::string_view csrf) {
  const Criteria& c = view.criteria;
  w.Open("form", {{"class", "search card"},
                  {"method", "post"},
                  {"action", "/support/search"},
                  {"role", "search"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
  struct Box {
    const char* label;
    const char* name;
    // A reference into view.criteria, which outlives the loop. A Box must not be built from a
    // temporary string.
    const std::string& value;
    const char* type;
    const char* hint;
  };
  // The browser's limit is only a convenience. BuildQuery checks the length again, because a
  // request need not come from this form.
  const std::string limit = std::to_string(kTermLimit);
  for (const Box& b : {Box{"Код диагностики", "code", c.code, "text", "VEK-20251103-09AF3C7E"},
                       Box{"Компьютер (часть имени)", "computer", c.computer, "text", ""},
                       Box{"Пользователь (часть имени)", "user", c.user, "text", ""},
                       Box{"Получен с", "from", c.from, "date", ""},
                       Box{"по (включительно)", "to", c.to, "date", ""}}) {
    w.Open("label");
    w.Text(b.label);
    const std::string_view name = b.name;
    if (std::string_view(b.type) == "date") {
      w.Void("input", {{"type", "date"}, {"name", name}, {"id", name}, {"value", b.value}});
    } else if (name == "code") {
      w.Void("input", {{"type", "text"},
                       {"name", "code"},
                       {"id", "code"},
                       {"value", b.value},
                       {"placeholder", b.hint},
                       {"maxlength", limit},
                       {"autocomplete", "off"},
                       {"spellcheck", "false"},
                       {"autofocus", "autofocus"}});
    } else {
      w.Void("input", {{"type", "text"},
                       {"name", name},
                       {"id", name},
                       {"value", b.value},
                       {"maxlength", limit},
                       {"autocomplete", "off"}});
    }
    w.Close("label");
  }
  FindingSelect(w, view);
  // The period in hours has no box of its own. Carrying it as a hidden field keeps it when the
  // user changes another criterion and searches again; the reset link drops it.
  if (!c.hours.empty())
    w.Void("input", {{"type", "hidden"}, {"name", "hours"}, {"value", c.hours}});
  w.Open("div", {{"class", "actions"}});
  w.Element("button", "Найти", {{"type", "submit"}, {"id", "search"}});
  w.Element("a", "Сбросить", {{"href", "/support/"}, {"class", "button"}});
  w.Close("div");
  w.Close("form");
}

// How an active filter reads: its name (for its removal button) and its text.
std::pair<std::string, std::string> FilterText(std::string_view name, const std::string& value) {
  if (name == "code") return {"код", "Код: " + value};
  if (name == "computer") return {"компьютер", "Компьютер содержит «" + value + "»"};
  if (name == "user") return {"пользователь", "Пользователь содержит «" + value + "»"};
  if (name == "from") return {"дата «с»", "Получен с " + value};
  if (name == "to") return {"дата «по»", "Получен по " + value + " включительно"};
  if (name == "finding") {
    const std::string_view title = TitleOf(value);
    return {"находка", "Находка: " + value + (title.empty() ? "" : " — " + std::string(title))};
  }
  // Any name not matched above is taken as hours. The number only picks the word forms, while the
  // text shows the value as it was given: "007" is read as 7 and displayed as 007. BuildQuery has
  // already refused values that do not parse, since RenderSearchPage stops at a problem before it
  // draws the filters.
  int h = 0;
  std::from_chars(value.data(), value.data() + value.size(), h);
  return {"период", std::string(Plural(h, "За последний ", "За последние ", "За последние ")) +
                        value + " " + std::string(Plural(h, "час", "часа", "часов"))};
}

// Every active filter, each with a button that runs the search again without it.
void Filters(HtmlWriter& w, const Criteria& c, std::string_view csrf) {
  bool any = false;
  // Checked ahead of the loop so that a search without criteria gets no empty labelled list.
  for (const Field& f : kFields) any = any || !(c.*f.member).empty();
  if (!any) return;
  w.Open("ul", {{"class", "filters"}, {"id", "filters"}, {"aria-label", "Фильтры поиска"}});
  for (const Field& f : kFields) {
    const std::string& value = c.*f.member;
    if (value.empty()) continue;
    const auto [name, text] = FilterText(f.name, value);
    w.Open("li", {{"class", "filter"}, {"id", std::string("filter-") + f.name}});
    w.Element("span", text);
    // Removal is a posted form rather than a link, because the remaining criteria may hold report
    // text that must stay out of URLs. It goes through SearchPost like a typed search, so it is
    // validated and saved the same way.
    w.Open("form", {{"method", "post"}, {"action", "/support/search"}});
    w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
    for (const Field& other : kFields) {
      const std::string& kept = c.*other.member;
      // This compares pointers, not text. It works because both loops walk the same kFields array,
      // so a row's name has one address. With code and from set, the button on from posts only
      // code.
      if (other.name == f.name || kept.empty()) continue;
      w.Void("input", {{"type", "hidden"}, {"name", other.name}, {"value", kept}});
    }
    w.Element("button", "✕",
              {{"type", "submit"},
               {"class", "remove"},
               {"title", "Убрать: " + name},
               {"aria-label", "Убрать фильтр: " + name}});
    w.Close("form");
    w.Close("li");
  }
  w.Close("ul");
}

// The list's URL for criteria without text: its filters and the cursor, when there is one.
std::string ListURL(const Criteria& c, std::string_view before) {
  std::string href = kRoot;
  // The first parameter added gets '?', and add switches to '&' after it. Empty values return
  // before the switch, so a skipped parameter leaves no stray separator.
  char sep = '?';
  auto add = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    href += sep;
    href += name;
    href += '=';
    href += URLEncode(value);
    sep = '&';
  };
  add("before", before);
  for (const Field& f : kFields) {
    // Text criteria are dropped here whatever the caller passes. A search that has them must be
    // linked by its saved id, or the next page would show a wider search than the one on screen.
    if (std::string_view(f.name) != "code" && std::string_view(f.name) != "computer" &&
        std::string_view(f.name) != "user") {
      add(f.name, c.*f.member);
    }
  }
  return href;
}

void NextPage(HtmlWriter& w, const SearchView& view) {
  const SearchPage& page = view.page;
  // The cursor is taken from the last row shown, so there must be one: back() on an empty vector
  // is undefined.
  if (!page.more || page.rows.empty()) return;
  const std::string cursor = CursorOf(page.rows.back());
  // A saved search continues under its own id, with only the cursor in the URL; its criteria are
  // read from the store again for the next page. Other searches repeat their filters through
  // ListURL.
  const std::string href = view.saved.empty()
                               ? ListURL(view.criteria, cursor)
                               : std::string(kSavedPrefix) + view.saved + "?before=" + cursor;
  w.Open("div", {{"class", "pager"}});
  w.Element("a", "Следующая страница", {{"href", href}, {"class", "button"}, {"id", "next"}});
  w.Close("div");
}

// Nothing has the typed code: the codes near it, for the caller to confirm by computer, user and
// time, or a word on what to do.
void CodeMissed(HtmlWriter& w, const std::vector<IndexEntry>& near, const Zone& zone) {
  // An empty list covers two cases: Suggest found no similar code, or the typed code had no tail
  // to compare, as with a date alone.
  if (near.empty()) {
    w.Element("p",
              "Отчёта с таким кодом нет, и похожих кодов за последние " +
                  std::to_string(kNearCodeDays) +
                  " дней тоже нет. Попросите пользователя прочитать код ещё раз по буквам.",
              {{"class", "message note"}, {"id", "no-results"}});
    return;
  }
  w.Element("p", "Отчёта с точно таким кодом нет.",
            {{"class", "message note"}, {"id", "no-results"}});
  w.Open("section", {{"class", "near-codes"}, {"id", "near-codes"}});
  w.Element("h2", "Возможно, вы имели в виду");
  w.Element("p",
            "Похожие коды за последние " + std::to_string(kNearCodeDays) +
                " дней. Сверьте с пользователем компьютер, имя и время отправки.",
            {{"class", "muted"}});
  w.Open("ul", {{"class", "near-list"}});
  for (const IndexEntry& e : near) {
    w.Open("li");
    w.Open("a", {{"href", ReportPath(e.report_id)}, {"class", "near"}});
    w.Element("span", e.diagnostic_id, {{"class", "code"}});
    w.Element("span", e.computer, {{"class", "near-computer"}});
    w.Element("span", e.user, {{"class", "near-user"}});
    w.Element("span", ShowTime(e.received_at, zone), {{"class", "time"}});
    w.Close("a");
    w.Close("li");
  }
  w.Close("ul");
  w.Close("section");
}

}  // namespace

// Returns the message for the user, or an empty string when the criteria are good. On a message
// the query may be half filled and must not be run. SearchPost calls this only to validate and
// drops the query; BuildSearchView keeps it.
std::string BuildQuery(const Criteria& c, const Time& now, SearchQuery* q, const Zone& zone) {
  if (Characters(c.code) > kTermLimit) return "Код диагностики слишком длинный.";
  if (Characters(c.computer) > kTermLimit) {
    return "Часть имени компьютера слишком длинная: не больше " + std::to_string(kTermLimit) +
           " знаков.";
  }
  if (Characters(c.user) > kTermLimit) {
    return "Часть имени пользователя слишком длинная: не больше " + std::to_string(kTermLimit) +
           " знаков.";
  }
  if (!c.code.empty()) {
    const std::vector<SpokenCode> readings = ReadSpokenCode(c.code);
    if (readings.empty()) return "Код диагностики не распознан.";
    // The whole code when there is one, else the hex digits: BuildSearchView settles which
    // reading finds reports.
    q->code_key = readings.front().Key();
    // At most one of code_key and code_hex is set. A code read as a date alone sets neither, and
    // SettleCode later turns it into time bounds.
    if (q->code_key.empty() && !readings.front().tail.empty()) q->code_hex = readings.front().tail;
  }
  // Only the query gets the folded form. The criteria keep the text as typed, for the form and the
  // filter captions.
  q->computer = FoldCase(c.computer);
  q->user = FoldCase(c.user);
  if (!c.from.empty()) {
    q->from = ParseDate(c.from, zone);
    if (!q->from) return "Дата «с» не распознана: нужна дата вида 2025-11-03.";
  }
  if (!c.to.empty()) {
    auto to = ParseDate(c.to, zone);
    if (!to) return "Дата «по» не распознана: нужна дата вида 2025-11-03.";
    // The day named in «по» is included, so the bound is moved to the end of it: 2025-11-03 gives
    // the moment 24 hours after that day's midnight in the zone.
    q->to = platform::Add(*to, 24 * platform::kHour);
  }
  if (!c.hours.empty()) {
    int h = 0;
    auto [end, ec] = std::from_chars(c.hours.data(), c.hours.data() + c.hours.size(), h);
    // The number has to take up the whole value: "5h" stops at the h and is refused, as are 0,
    // negative numbers and anything above kChartHours. The upper limit also keeps the
    // multiplication below small.
    if (ec != std::errc() || end != c.hours.data() + c.hours.size() || h < 1 || h > kChartHours) {
      return "Период в часах не распознан.";
    }
    const Time since = platform::Add(now, -h * platform::kHour);
    // When both a start date and hours are given, the later start wins, so the two filters narrow
    // each other. With a date two days back and hours of 5, the search starts five hours ago.
    if (!q->from || *q->from < since) q->from = since;
  }
  if (!c.finding.empty()) {
    // An id outside the catalogue is reported as an error instead of running a search that would
    // look like an honest empty result.
    if (RuleOf(c.finding) == nullptr) return "Такой находки нет в каталоге.";
    q->finding = c.finding;
  }
  return "";
}

// Used for three sources of the same format: a posted form, a URL's query and the string
// EncodeCriteria saved. Nothing is validated here; that is left to BuildQuery.
Criteria CriteriaOf(const Form& f) {
  Criteria c;
  for (const Field& field : kFields) c.*field.member = f.Trimmed(field.name);
  return c;
}

namespace {

bool IsCodeTail(std::string_view tail) {
  const bool digits = tail.size() == 6 && std::all_of(tail.begin(), tail.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  // The tail is put behind a dummy date so that the validator for whole codes can judge it. A tail
  // of exactly six decimal digits is accepted beforehand, without that check.
  return digits || ValidDiagnosticID("VEK-00000000-" + std::string(tail));
}

// Whether the query, on its first page, finds anything.
std::expected<bool, platform::Error> Finds(ConsoleStore& store, SearchQuery q) {
  // The query is a copy, so the caller's cursor and limit survive. The cursor has to go: with it,
  // a reading could find nothing past the last page's end, and page two would settle on a
  // different reading than page one did.
  q.before.reset();
  q.limit = 1;
  auto page = store.Search(q);
  if (!page) return std::unexpected(std::move(page.error()));
  return !page->rows.empty();
}

// The first reading of the typed code that finds reports, tried as a whole code, then by its
// hex digits alone, then as a date alone; false when none finds any (the query stays as
// BuildQuery made it).
std::expected<bool, platform::Error> SettleCode(ConsoleStore& store,
                                                const std::vector<SpokenCode>& readings,
                                                SearchView& view, const Zone& zone) {
  SearchQuery& q = view.query;
  // The probe keeps the other criteria, such as computer and period, so a reading counts as found
  // only if it matches together with them. The view's own query changes only once a reading is
  // chosen.
  SearchQuery probe = q;
  probe.code_key.clear();
  probe.code_hex.clear();
  // Whole codes go first, over all the readings, before any reading is tried by its tail. An exact
  // match of a later reading therefore beats a looser match of an earlier one.
  for (const SpokenCode& r : readings) {
    if (r.Key().empty()) continue;
    probe.code_key = r.Key();
    auto found = Finds(store, probe);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      q.code_key = probe.code_key;
      q.code_hex.clear();
      return true;
    }
  }
  // The last whole code tried must be cleared, or the tail probes below would still be limited by
  // it.
  probe.code_key.clear();
  for (const SpokenCode& r : readings) {
    // Tails of whole codes are tried here as well, which catches a code with the right tail and a
    // wrong date.
    if (!IsCodeTail(r.tail)) continue;
    probe.code_hex = r.tail;
    auto found = Finds(store, probe);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      q.code_key.clear();
      q.code_hex = r.tail;
      // The reading had a date and its whole code found nothing, so the match is by tail only and
      // the user is told to check it. SearchPost also looks at this note, and does not open a
      // single match directly when it is set.
      if (!r.date.empty()) {
        view.code_note =
            "Кода с этой датой нет. Показаны отчёты с теми же знаками после даты — "
            "сверьте дату, компьютер и пользователя.";
      }
      return true;
    }
  }
  for (const SpokenCode& r : readings) {
    // Only readings that are a date and nothing else get this far; one with a tail has had its
    // chance above.
    if (r.date.empty() || !r.tail.empty()) continue;
    // Splits the digits into the form ParseDate takes: 20251103 becomes 2025-11-03.
    const std::string day =
        r.date.substr(0, 4) + "-" + r.date.substr(4, 2) + "-" + r.date.substr(6);
    const std::optional<Time> from = ParseDate(day, zone);
    // A date that does not exist, such as one with month 13, is passed over, and the next reading
    // gets its turn.
    if (!from) continue;
    const Time to = platform::Add(*from, 24 * platform::kHour);
    q.code_key.clear();
    q.code_hex.clear();
    // The day is intersected with the period already chosen, never widening it: the later start
    // and the earlier end are kept.
    if (!q.from || *q.from < *from) q.from = from;
    if (!q.to || to < *q.to) q.to = to;
    view.code_note = "Показаны отчёты, полученные " + r.date.substr(6) + "." + r.date.substr(4, 2) +
                     "." + r.date.substr(0, 4) + ".";
    // A date is accepted without a probe, so the search that follows may still come back empty;
    // BuildSearchView then treats the code as missed.
    return true;
  }
  return false;
}

// The reports of the last kNearCodeDays whose codes are within kNearEdits of a reading's.
platform::MaybeError Suggest(ConsoleStore& store, const std::vector<SpokenCode>& readings,
                             const Time& now, SearchView& view) {
  std::vector<std::string> tails;
  std::vector<CodeProbe> probes;
  for (const SpokenCode& r : readings) {
    // Readings that differ only in their date share a tail, and probing it once is enough.
    // Readings without a tail have nothing to compare.
    if (r.tail.empty() || std::find(tails.begin(), tails.end(), r.tail) != tails.end()) continue;
    tails.push_back(r.tail);
    for (CodeProbe& p : ProbesFor(r.tail)) probes.push_back(std::move(p));
  }
  // No reading had a tail to probe, so there is nothing to suggest. This is not a failure: the
  // page then shows its advice for an empty list.
  if (probes.empty()) return std::nullopt;
  // Only the probes and the time limit go to the store. The computer, user and period criteria are
  // not applied, so a suggestion may lie outside them. The probes gather candidates, and Nearest
  // then picks among them by the tails.
  auto candidates =
      store.CodeCandidates(probes, platform::Add(now, -kNearCodeDays * 24 * platform::kHour));
  if (!candidates) return std::move(candidates.error());
  for (const NearCode& near : Nearest(tails, *candidates, kNearCodes)) {
    auto entry = store.Indexed(near.report_id);
    if (!entry) return std::move(entry.error());
    // A candidate whose index entry is not found is skipped, so the list can be shorter than what
    // Nearest returned.
    if (*entry) view.suggestions.push_back(std::move(**entry));
  }
  return std::nullopt;
}

}  // namespace

// Writes the criteria as a query string that Form::Parse and CriteriaOf read back in
// SavedSearchPage. Unlike ListURL it includes the text criteria, so the result belongs in the
// store and not in a link. A computer of PC1 with hours of 5 gives computer=PC1&hours=5.
std::string EncodeCriteria(const Criteria& c) {
  std::string out;
  for (const Field& f : kFields) {
    const std::string& value = c.*f.member;
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += f.name;
    out += '=';
    out += URLEncode(value);
  }
  return out;
}

std::expected<std::vector<FindingCount>, platform::Error> WeekFindingCounts::Get(
    ConsoleStore& store, const Time& now) {
  constexpr int64_t kHourMicros = 3'600'000'000;
  // Integer division cuts the time to the full hour before going back kChartHours: at 14:37 and at
  // 14:05 the start is counted from 14:00. The start thus stays the same for up to an hour, which
  // lets the comparison below recognise a cached result.
  const int64_t since = (ToMicros(now) / kHourMicros - kChartHours) * kHourMicros;
  // The lock is held through the store call, so of several requests that find the counts stale one
  // counts and the others wait, then reuse its result.
  std::lock_guard lock(mu_);
  // The counts are reused for under a minute and only for the same starting hour. A clock set back
  // makes the age negative, which would pass the minute test, so that case is refused separately.
  if (since_ == since && platform::Sub(now, counted_at_) < platform::kMinute &&
      !(now < counted_at_)) {
    return counts_;
  }
  auto counts = store.FindingCounts(FromMicros(since), std::nullopt);
  // A failure is returned without touching the cached fields, so the next call tries again.
  if (!counts) return counts;
  since_ = since;
  counted_at_ = now;
  counts_ = *counts;
  return counts;
}

std::expected<SearchView, platform::Error> BuildSearchView(ConsoleStore& store, size_t page_size,
                                                           const Time& now, Criteria c,
                                                           std::string_view before,
                                                           WeekFindingCounts& week,
                                                           const Zone& zone) {
  SearchView view;
  view.criteria = std::move(c);
  view.query.limit = page_size;
  // The problem is set before any call to the store. Later steps rely on the query being complete,
  // so their order matters: settle the code, search, look for near codes, then count.
  view.problem = BuildQuery(view.criteria, now, &view.query, zone);
  if (!before.empty()) {
    view.query.before = ParseCursor(before);
    // An unreadable cursor is an error, not a return to page one, and its message replaces one
    // from BuildQuery.
    if (!view.query.before) view.problem = "Страница не распознана.";
  }
  // Wrong input is not an error of the expected: the view comes back with the message and the
  // criteria, without rows or counts, so the page can show the form again.
  if (!view.problem.empty()) return view;
  const std::vector<SpokenCode> readings =
      view.criteria.code.empty() ? std::vector<SpokenCode>{} : ReadSpokenCode(view.criteria.code);
  // May rewrite the code part and the time bounds of view.query, so it has to run before the
  // search, the total and period_chosen, which all read them.
  auto settled = SettleCode(store, readings, view, zone);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // A code read as an impossible date alone has nothing to search by, and finds nothing.
  if (readings.empty() || *settled || !view.query.code_key.empty() ||
      !view.query.code_hex.empty()) {
    auto page = store.Search(view.query);
    if (!page) return std::unexpected(std::move(page.error()));
    view.page = std::move(*page);
  }
  view.tickets = TicketsOf(store, view.page.rows);
  view.first_page = !view.query.before;
  // Only an empty first page means the code was missed. An empty later page just means that the
  // results have ended.
  if (!readings.empty() && view.page.rows.empty() && view.first_page) {
    view.code_missed = true;
    if (auto err = Suggest(store, readings, now, view)) return std::unexpected(std::move(*err));
  }
  // When the first page holds everything, its row count is the total and the counting query is
  // saved. Otherwise the store counts, given kCountCap as the limit, and RenderSearchPage writes
  // «больше» for a total above it.
  if (view.first_page && !view.page.more) {
    view.total = static_cast<int64_t>(view.page.rows.size());  // all there is, on this page
  } else {
    auto total = store.CountMatches(view.query, kCountCap);
    if (!total) return std::unexpected(std::move(total.error()));
    view.total = *total;
  }
  // Looks at the query rather than the typed dates, because hours and a code read as a date also
  // set bounds.
  view.period_chosen = view.query.from || view.query.to;
  // Only the default week goes through the shared cache; a chosen period is counted anew for each
  // request.
  auto counts = view.period_chosen ? store.FindingCounts(view.query.from, view.query.to)
                                   : week.Get(store, now);
  if (!counts) return std::unexpected(std::move(counts.error()));
  view.finding_counts = std::move(*counts);
  return view;
}

std::string RenderSearchPage(const SearchView& view, const Frame& frame) {
  const Criteria& c = view.criteria;
  HtmlWriter w;
  w.Reserve(64 * 1024);
  Begin(w, "Поиск", frame);
  w.Element("h1", "Поиск отчётов");
  SearchForm(w, view, frame.csrf);
  // The page ends after the form and the message. The filters below assume values that BuildQuery
  // accepted, and there are no results to show.
  if (!view.problem.empty()) {
    Message(w, view.problem, true);
    return End(w);
  }
  bool filtered = false;
  for (const Field& f : kFields) filtered = filtered || !(c.*f.member).empty();
  // The heading for the newest reports is true only of the first page without criteria; later
  // pages of the same list get the general one.
  w.Element("h2", view.first_page && !filtered ? "Последние отчёты" : "Найденные отчёты");
  if (!view.code_note.empty()) {
    w.Element("p", view.code_note, {{"class", "message note"}, {"id", "code-note"}});
  }
  const std::string count =
      view.total > kCountCap ? "больше " + ReportCount(kCountCap) : ReportCount(view.total);
  w.Element("p", (filtered ? "Найдено: " : "Всего: ") + count,
            {{"class", "count"}, {"id", "count"}, {"role", "status"}});
  Filters(w, c, frame.csrf);
  // Comes after the filters, so a user whose code was missed can still remove one of them. The
  // near codes then stand in place of the table and the pager.
  if (view.code_missed) {
    CodeMissed(w, view.suggestions, frame.zone);
    return End(w);
  }
  ResultsTable(w, view.page.rows, frame.zone, view.tickets);
  NextPage(w, view);
  return End(w);
}

namespace {

// The view of a search, or the error page of a failed one.
std::expected<SearchView, Answer> RunSearch(ConsoleStore& store, size_t page_size, const Time& now,
                                            const Frame& frame, Criteria c, std::string_view before,
                                            WeekFindingCounts& week) {
  auto view = BuildSearchView(store, page_size, now, std::move(c), before, week, frame.zone);
  // Only a failing store lands here. Its details go to the log and the user sees a general
  // message, while bad input travels in view.problem and the callers answer it with 400.
  if (!view) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Поиск не удался. Повторите позже.");
    a.log_error = "console search: " + view.error().Message();
    return std::unexpected(std::move(a));
  }
  return std::move(*view);
}

}  // namespace

Answer Console::ListPage(const Request& request, const Session& session, int64_t) {
  const Form query = Form::Parse(QueryOf(request.target));
  Criteria c = CriteriaOf(query);
  // Only criteria that are not report text come in a URL.
  c.code.clear();
  c.computer.clear();
  c.user.clear();
  const Frame frame = FrameOf(session, kRoot);
  auto view = RunSearch(store_, options_.page_size, now_(), frame, std::move(c),
                        query.Trimmed("before"), week_findings_);
  if (!view) return std::move(view.error());
  return Html(view->problem.empty() ? 200 : 400, RenderSearchPage(*view, frame));
}

Answer Console::SearchPost(const Request& request, const Session& session, int64_t) {
  const Form form = Form::Parse(request.body);
  const Frame frame = FrameOf(session, kRoot);
  const Time now = now_();
  Criteria c = CriteriaOf(form);
  SearchQuery q;
  // The query itself is thrown away; this call is here to refuse bad criteria before they are
  // saved.
  const std::string problem = BuildQuery(c, now, &q);
  if (!problem.empty()) {
    // The form comes back with what is wrong; nothing is saved or searched.
    SearchView view;
    view.criteria = std::move(c);
    view.problem = problem;
    return Html(400, RenderSearchPage(view, frame));
  }
  if (!c.code.empty()) {
    // A code that names one report opens it: the whole code, or its hex digits alone.
    auto view = RunSearch(store_, options_.page_size, now, frame, c, "", week_findings_);
    if (!view) return std::move(view.error());
    const SearchView& v = *view;
    // The code settled as a whole code, or as a tail with no conflicting date. A date alone leaves
    // both fields empty, so even a single report of that day is shown in the list instead of being
    // opened.
    const bool exact =
        !v.query.code_key.empty() || (!v.query.code_hex.empty() && v.code_note.empty());
    // One row is not enough by itself: with a page size of 1 there could be more behind it, hence
    // the test of more.
    if (v.problem.empty() && exact && v.page.rows.size() == 1 && !v.page.more) {
      return Redirect(ReportPath(v.page.rows.front().report_id));
    }
  }
  // Without text the criteria fit in a URL and nothing needs saving.
  if (!c.HasText()) return Redirect(ListURL(c, ""));
  const std::string id = NewToken();
  // The criteria are saved, not the results, so opening the link runs the search again and can
  // show reports that arrived since.
  if (auto err = store_.SaveSearch(id, session.account, EncodeCriteria(c), now)) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Поиск не сохранён. Повторите позже.");
    a.log_error = "console search: " + err->Message();
    return a;
  }
  return Redirect(std::string(kSavedPrefix) + id);
}

Answer Console::SavedSearchPage(const Request& request, const Session& session, int64_t) {
  const Frame frame{session.account, session.csrf, kRoot};
  // Relies on the path starting with kSavedPrefix; substr throws if the path is shorter. The id is
  // a view into the request, which is why it is copied when stored in the view below.
  const std::string_view id = std::string_view(request.path).substr(kSavedPrefix.size());
  auto saved = store_.SavedSearch(id, session.account);
  if (!saved) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Поиск не прочитан. Повторите позже.");
    a.log_error = "console search: " + saved.error().Message();
    return a;
  }
  // The outer level of the result is a store failure, the inner one an id with no search for this
  // account. An expired id and another account's id get the same answer.
  if (!*saved) {
    return ErrorPage(404, frame, "Поиск не найден",
                     "Этого поиска нет: он устарел или его запускала другая учётная запись. "
                     "Запустите поиск заново.",
                     kRoot, "Перейти к поиску");
  }
  const Form query = Form::Parse(QueryOf(request.target));
  // The criteria come from the store, text included, and the URL supplies only the cursor.
  // BuildQuery checks them again, now against the current time, so a filter in hours moves with
  // the clock.
  auto view = RunSearch(store_, options_.page_size, now_(), frame, CriteriaOf(Form::Parse(**saved)),
                        query.Trimmed("before"), week_findings_);
  if (!view) return std::move(view.error());
  // Must be set before rendering: without it NextPage would link through ListURL, which loses the
  // text criteria.
  view->saved = std::string(id);
  return Html(view->problem.empty() ? 200 : 400, RenderSearchPage(*view, frame));
}

}  // namespace vek::ingest::console
