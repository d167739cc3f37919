// The search: the form, the results (a page at a time, newest first) and the link or form to
// the next page. The list of the newest reports is the search with no criteria.
#include <charconv>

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

}  // namespace

std::string BuildQuery(const Criteria& c, const Time& now, SearchQuery* q, const Zone& zone) {
  q->code_key = CodeKey(c.code);
  if (!c.code.empty() && q->code_key.size() <= 3) return "Код диагностики не распознан.";
  q->computer = FoldCase(c.computer);
  q->user = FoldCase(c.user);
  if (!c.from.empty()) {
    q->from = ParseDate(c.from, zone);
    if (!q->from) return "Дата «с» не распознана: нужна дата вида 2025-11-03.";
  }
  if (!c.to.empty()) {
    auto to = ParseDate(c.to, zone);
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

std::expected<SearchView, platform::Error> BuildSearchView(ConsoleStore& store, size_t page_size,
                                                           const Time& now, Criteria c,
                                                           std::string_view before,
                                                           const Zone& zone) {
  SearchView view;
  view.criteria = std::move(c);
  view.query.limit = page_size;
  view.problem = BuildQuery(view.criteria, now, &view.query, zone);
  if (!before.empty()) {
    view.query.before = ParseCursor(before);
    if (!view.query.before) view.problem = "Страница не распознана.";
  }
  if (!view.problem.empty()) return view;
  auto page = store.Search(view.query);
  if (!page) return std::unexpected(std::move(page.error()));
  view.page = std::move(*page);
  view.first_page = !view.query.before;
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
    ResultsTable(w, view.page.rows, frame.zone);
    NextPage(w, view.page, c, frame.csrf);
  }
  return End(w);
}

namespace {

// The view of a search, or the error page of a failed one.
std::expected<SearchView, Answer> RunSearch(ConsoleStore& store, size_t page_size, const Time& now,
                                            const Frame& frame, Criteria c,
                                            std::string_view before) {
  auto view = BuildSearchView(store, page_size, now, std::move(c), before, frame.zone);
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
  Criteria c;
  // Only criteria that are not report text come in a URL.
  c.finding = query.Trimmed("finding");
  c.from = query.Trimmed("from");
  c.to = query.Trimmed("to");
  c.hours = query.Trimmed("hours");
  const Frame frame = FrameOf(session, kRoot);
  auto view =
      RunSearch(store_, options_.page_size, now_(), frame, std::move(c), query.Trimmed("before"));
  if (!view) return std::move(view.error());
  return Html(view->problem.empty() ? 200 : 400, RenderSearchPage(*view, frame));
}

Answer Console::SearchPost(const Request& request, const Session& session, int64_t) {
  const Form form = Form::Parse(request.body);
  const Frame frame = FrameOf(session, kRoot);
  auto view = RunSearch(store_, options_.page_size, now_(), frame, CriteriaOf(form),
                        form.Trimmed("before"));
  if (!view) return std::move(view.error());
  // A code that names one report opens it.
  const SearchView& v = *view;
  if (v.problem.empty() && !v.query.code_key.empty() && !v.query.before &&
      v.page.rows.size() == 1 && !v.page.more) {
    return Redirect(ReportPath(v.page.rows.front().report_id));
  }
  return Html(v.problem.empty() ? 200 : 400, RenderSearchPage(v, frame));
}

}  // namespace vek::ingest::console
