// The search: the form, the results (a page at a time, newest first) and the link or form to
// the next page. The list of the newest reports is the search with no criteria.
#include <algorithm>
#include <charconv>

#include "internal/ingest/console/code_match.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"

namespace vek::ingest::console {

using platform::Time;

namespace {

void SearchForm(HtmlWriter& w, const Criteria& c, std::string_view csrf) {
  w.Open("form", {{"class", "search card"},
                  {"method", "post"},
                  {"action", "/support/search"},
                  {"role", "search"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
  struct Box {
    const char* label;
    const char* name;
    const std::string& value;
    const char* type;
    const char* hint;
  };
  for (const Box& b : {Box{"Код диагностики", "code", c.code, "text", "VEK-20251103-09AF3C7E"},
                       Box{"Компьютер (часть имени)", "computer", c.computer, "text", ""},
                       Box{"Пользователь (часть имени)", "user", c.user, "text", ""},
                       Box{"Получен с (UTC)", "from", c.from, "date", ""},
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
                       {"autocomplete", "off"},
                       {"spellcheck", "false"},
                       {"autofocus", "autofocus"}});
    } else {
      w.Void("input", {{"type", "text"},
                       {"name", name},
                       {"id", name},
                       {"value", b.value},
                       {"autocomplete", "off"}});
    }
    w.Close("label");
  }
  w.Open("label");
  w.Text("Находка");
  w.Open("select", {{"name", "finding"}, {"id", "finding"}});
  if (c.finding.empty()) {
    w.Element("option", "любая", {{"value", ""}, {"selected", "selected"}});
  } else {
    w.Element("option", "любая", {{"value", ""}});
  }
  for (const findings::Rule& r : findings::Catalogue()) {
    const std::string text = std::string(r.id) + " — " + std::string(r.title);
    if (r.id == c.finding) {
      w.Element("option", text, {{"value", r.id}, {"selected", "selected"}});
    } else {
      w.Element("option", text, {{"value", r.id}});
    }
  }
  w.Close("select");
  w.Close("label");
  if (!c.hours.empty())
    w.Void("input", {{"type", "hidden"}, {"name", "hours"}, {"value", c.hours}});
  w.Open("div", {{"class", "actions"}});
  w.Element("button", "Найти", {{"type", "submit"}, {"id", "search"}});
  w.Element("a", "Сбросить", {{"href", "/support/"}, {"class", "button"}});
  w.Close("div");
  w.Close("form");
}

// The next page: a form posting the criteria again when they hold report text (which never
// goes into a URL), a link otherwise.
void NextPage(HtmlWriter& w, const SearchPage& page, const Criteria& c, std::string_view csrf) {
  if (!page.more || page.rows.empty()) return;
  const std::string cursor = CursorOf(page.rows.back());
  w.Open("div", {{"class", "pager"}});
  if (c.HasText()) {
    w.Open("form", {{"method", "post"}, {"action", "/support/search"}});
    w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
    struct Hidden {
      const char* name;
      const std::string& value;
    };
    for (const Hidden& h : {Hidden{"code", c.code}, Hidden{"computer", c.computer},
                            Hidden{"user", c.user}, Hidden{"from", c.from}, Hidden{"to", c.to},
                            Hidden{"finding", c.finding}, Hidden{"hours", c.hours}}) {
      if (!h.value.empty()) {
        w.Void("input", {{"type", "hidden"}, {"name", h.name}, {"value", h.value}});
      }
    }
    w.Void("input", {{"type", "hidden"}, {"name", "before"}, {"value", cursor}});
    w.Element("button", "Следующая страница", {{"type", "submit"}, {"id", "next"}});
    w.Close("form");
  } else {
    std::string href = "/support/?before=" + cursor;
    if (!c.finding.empty()) href += "&finding=" + URLEncode(c.finding);
    if (!c.from.empty()) href += "&from=" + URLEncode(c.from);
    if (!c.to.empty()) href += "&to=" + URLEncode(c.to);
    if (!c.hours.empty()) href += "&hours=" + URLEncode(c.hours);
    w.Element("a", "Следующая страница", {{"href", href}, {"class", "button"}, {"id", "next"}});
  }
  w.Close("div");
}

// Nothing has the typed code: the codes near it, for the caller to confirm by computer, user and
// time, or a word on what to do.
void CodeMissed(HtmlWriter& w, const std::vector<IndexEntry>& near) {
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
    w.Element("span", ShowTime(e.received_at) + " UTC", {{"class", "time"}});
    w.Close("a");
    w.Close("li");
  }
  w.Close("ul");
  w.Close("section");
}

}  // namespace

std::string BuildQuery(const Criteria& c, const Time& now, SearchQuery* q) {
  if (!c.code.empty()) {
    const std::vector<SpokenCode> readings = ReadSpokenCode(c.code);
    if (readings.empty()) return "Код диагностики не распознан.";
    // The whole code when there is one, else the hex digits: BuildSearchView settles which
    // reading finds reports.
    q->code_key = readings.front().Key();
    if (q->code_key.empty() && !readings.front().tail.empty()) q->code_hex = readings.front().tail;
  }
  q->computer = FoldCase(c.computer);
  q->user = FoldCase(c.user);
  if (!c.from.empty()) {
    q->from = ParseDate(c.from);
    if (!q->from) return "Дата «с» не распознана: нужна дата вида 2025-11-03.";
  }
  if (!c.to.empty()) {
    auto to = ParseDate(c.to);
    if (!to) return "Дата «по» не распознана: нужна дата вида 2025-11-03.";
    q->to = platform::Add(*to, 24 * platform::kHour);
  }
  if (!c.hours.empty()) {
    int h = 0;
    auto [end, ec] = std::from_chars(c.hours.data(), c.hours.data() + c.hours.size(), h);
    if (ec != std::errc() || end != c.hours.data() + c.hours.size() || h < 1 || h > kChartHours) {
      return "Период в часах не распознан.";
    }
    const Time since = platform::Add(now, -h * platform::kHour);
    if (!q->from || *q->from < since) q->from = since;
  }
  if (!c.finding.empty()) {
    if (RuleOf(c.finding) == nullptr) return "Такой находки нет в каталоге.";
    q->finding = c.finding;
  }
  return "";
}

Criteria CriteriaOf(const Form& f) {
  Criteria c;
  c.code = f.Trimmed("code");
  c.computer = f.Trimmed("computer");
  c.user = f.Trimmed("user");
  c.from = f.Trimmed("from");
  c.to = f.Trimmed("to");
  c.finding = f.Trimmed("finding");
  c.hours = f.Trimmed("hours");
  return c;
}

namespace {

bool IsCodeTail(std::string_view tail) {
  const bool digits = tail.size() == 6 && std::all_of(tail.begin(), tail.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  return digits || ValidDiagnosticID("VEK-00000000-" + std::string(tail));
}

// Whether the query, on its first page, finds anything.
std::expected<bool, platform::Error> Finds(ConsoleStore& store, SearchQuery q) {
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
                                                SearchView& view) {
  SearchQuery& q = view.query;
  SearchQuery probe = q;
  probe.code_key.clear();
  probe.code_hex.clear();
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
  probe.code_key.clear();
  for (const SpokenCode& r : readings) {
    if (!IsCodeTail(r.tail)) continue;
    probe.code_hex = r.tail;
    auto found = Finds(store, probe);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      q.code_key.clear();
      q.code_hex = r.tail;
      if (!r.date.empty()) {
        view.code_note =
            "Кода с этой датой нет. Показаны отчёты с теми же знаками после даты — "
            "сверьте дату, компьютер и пользователя.";
      }
      return true;
    }
  }
  for (const SpokenCode& r : readings) {
    if (r.date.empty() || !r.tail.empty()) continue;
    const std::string day =
        r.date.substr(0, 4) + "-" + r.date.substr(4, 2) + "-" + r.date.substr(6);
    const std::optional<Time> from = ParseDate(day);
    if (!from) continue;
    const Time to = platform::Add(*from, 24 * platform::kHour);
    q.code_key.clear();
    q.code_hex.clear();
    if (!q.from || *q.from < *from) q.from = from;
    if (!q.to || to < *q.to) q.to = to;
    view.code_note = "Показаны отчёты, полученные " + r.date.substr(6) + "." + r.date.substr(4, 2) +
                     "." + r.date.substr(0, 4) + " (UTC).";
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
    if (r.tail.empty() || std::find(tails.begin(), tails.end(), r.tail) != tails.end()) continue;
    tails.push_back(r.tail);
    for (CodeProbe& p : ProbesFor(r.tail)) probes.push_back(std::move(p));
  }
  if (probes.empty()) return std::nullopt;
  auto candidates =
      store.CodeCandidates(probes, platform::Add(now, -kNearCodeDays * 24 * platform::kHour));
  if (!candidates) return std::move(candidates.error());
  for (const NearCode& near : Nearest(tails, *candidates, kNearCodes)) {
    auto entry = store.Indexed(near.report_id);
    if (!entry) return std::move(entry.error());
    if (*entry) view.suggestions.push_back(std::move(**entry));
  }
  return std::nullopt;
}

}  // namespace

std::expected<SearchView, platform::Error> BuildSearchView(ConsoleStore& store, size_t page_size,
                                                           const Time& now, Criteria c,
                                                           std::string_view before) {
  SearchView view;
  view.criteria = std::move(c);
  view.query.limit = page_size;
  view.problem = BuildQuery(view.criteria, now, &view.query);
  if (!before.empty()) {
    view.query.before = ParseCursor(before);
    if (!view.query.before) view.problem = "Страница не распознана.";
  }
  if (!view.problem.empty()) return view;
  const std::vector<SpokenCode> readings =
      view.criteria.code.empty() ? std::vector<SpokenCode>{} : ReadSpokenCode(view.criteria.code);
  auto settled = SettleCode(store, readings, view);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // A code read as an impossible date alone has nothing to search by, and finds nothing.
  if (readings.empty() || *settled || !view.query.code_key.empty() ||
      !view.query.code_hex.empty()) {
    auto page = store.Search(view.query);
    if (!page) return std::unexpected(std::move(page.error()));
    view.page = std::move(*page);
  }
  view.first_page = !view.query.before;
  if (!readings.empty() && view.page.rows.empty() && view.first_page) {
    view.code_missed = true;
    if (auto err = Suggest(store, readings, now, view)) return std::unexpected(std::move(*err));
  }
  return view;
}

std::string RenderSearchPage(const SearchView& view, const Frame& frame) {
  const Criteria& c = view.criteria;
  HtmlWriter w;
  w.Reserve(64 * 1024);
  Begin(w, "Поиск", frame);
  w.Element("h1", "Поиск отчётов");
  SearchForm(w, c, frame.csrf);
  if (!view.problem.empty()) {
    Message(w, view.problem, true);
  } else {
    w.Element("h2", view.first_page && !c.HasText() && c.finding.empty() && c.from.empty() &&
                            c.to.empty() && c.hours.empty()
                        ? "Последние отчёты"
                        : "Найденные отчёты");
    if (!view.code_note.empty()) {
      w.Element("p", view.code_note, {{"class", "message note"}, {"id", "code-note"}});
    }
    if (view.code_missed) {
      CodeMissed(w, view.suggestions);
    } else {
      ResultsTable(w, view.page.rows);
    }
    NextPage(w, view.page, c, frame.csrf);
  }
  return End(w);
}

namespace {

// The view of a search, or the error page of a failed one.
std::expected<SearchView, Answer> RunSearch(ConsoleStore& store, size_t page_size, const Time& now,
                                            const Frame& frame, Criteria c,
                                            std::string_view before) {
  auto view = BuildSearchView(store, page_size, now, std::move(c), before);
  if (!view) {
    Answer a = ErrorPage(500, {frame.account, frame.csrf, ""}, "Ошибка сервера",
                         "Поиск не удался. Повторите позже.");
    a.log_error = "console search: " + view.error().Message();
    return std::unexpected(std::move(a));
  }
  return std::move(*view);
}

}  // namespace

Answer Console::ListPage(const Request& request, const Session& session, int64_t) {
  const Form query = Form::Parse(QueryOf(request.target));
  Criteria c;
  // Only criteria that are not report text come in a URL.
  c.finding = query.Trimmed("finding");
  c.from = query.Trimmed("from");
  c.to = query.Trimmed("to");
  c.hours = query.Trimmed("hours");
  const Frame frame{session.account, session.csrf, kRoot};
  auto view =
      RunSearch(store_, options_.page_size, now_(), frame, std::move(c), query.Trimmed("before"));
  if (!view) return std::move(view.error());
  return Html(view->problem.empty() ? 200 : 400, RenderSearchPage(*view, frame));
}

Answer Console::SearchPost(const Request& request, const Session& session, int64_t) {
  const Form form = Form::Parse(request.body);
  const Frame frame{session.account, session.csrf, kRoot};
  auto view = RunSearch(store_, options_.page_size, now_(), frame, CriteriaOf(form),
                        form.Trimmed("before"));
  if (!view) return std::move(view.error());
  // A code that names one report opens it: the whole code, or its hex digits alone.
  const SearchView& v = *view;
  const bool exact =
      !v.query.code_key.empty() || (!v.query.code_hex.empty() && v.code_note.empty());
  if (v.problem.empty() && exact && !v.query.before && v.page.rows.size() == 1 && !v.page.more) {
    return Redirect(ReportPath(v.page.rows.front().report_id));
  }
  return Html(v.problem.empty() ? 200 : 400, RenderSearchPage(v, frame));
}

}  // namespace vek::ingest::console
