// The overview: reports per hour over a week by their worst finding, and the frequent findings
// of the last day, each a link to its search.
#include "internal/ingest/console/chart.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"

namespace vek::ingest::console {

std::expected<OverviewView, platform::Error> BuildOverviewView(ConsoleStore& store,
                                                               const platform::Time& now) {
  const int64_t this_hour =
      now.unix_seconds >= 0 ? now.unix_seconds / 3600 : (now.unix_seconds - 3599) / 3600;
  OverviewView v;
  v.first_hour = this_hour - kChartHours + 1;
  auto hours = store.Hours(v.first_hour, this_hour + 1);
  auto top = store.TopFindings(platform::Add(now, -24 * platform::kHour), 12);
  if (!hours) return std::unexpected(std::move(hours.error()));
  if (!top) return std::unexpected(std::move(top.error()));
  v.hours = std::move(*hours);
  v.top = std::move(*top);
  return v;
}

std::string RenderOverviewPage(const OverviewView& v, const Frame& frame) {
  HtmlWriter w;
  Begin(w, "Обзор", frame);
  w.Element("h1", "Обзор");
  w.Element("h2", "Отчёты по часам за 7 дней (UTC)");
  w.Element("p",
            "Столбец — час, цвет — самая серьёзная находка отчёта. Всплеск одной находки на "
            "многих компьютерах указывает на сбой на стороне CRM или у провайдера.",
            {{"class", "muted"}});
  w.Open("figure", {{"id", "chart"}});
  // The chart keeps a width at which its labels read; a narrower window scrolls it in its box.
  w.Open("div", {{"class", "chart-box"}});
  WriteHourlyChart(w, v.hours, v.first_hour, kChartHours);
  w.Close("div");
  w.Open("figcaption", {{"class", "legend"}});
  for (int s = 0; s <= 3; ++s) {
    w.Open("span");
    w.Element("span", "■", {{"class", BadgeClass(s)}});
    w.Text(" ");
    w.Text(s == 0   ? "проблемы"
           : s == 1 ? "предупреждения"
           : s == 2 ? "только сведения"
                    : "без находок");
    w.Close("span");
  }
  w.Close("figcaption");
  w.Close("figure");

  w.Element("h2", "Частые находки за 24 часа");
  if (v.top.empty()) {
    w.Element("p", "За последние 24 часа находок нет.", {{"class", "muted"}});
    return End(w);
  }
  w.Open("table", {{"id", "top-findings"}});
  TableHead(w, {"Находка", "Важность", "Отчётов", "Что значит"});
  w.Open("tbody");
  for (const FindingCount& f : v.top) {
    w.Open("tr");
    w.Open("td", {{"class", "mono"}, {"data-label", "Находка"}});
    w.ElementBreakable("a", f.finding,
                       {{"href", "/support/?finding=" + URLEncode(f.finding) + "&hours=24"}});
    w.Close("td");
    w.Element("td", SeverityWord(f.severity), {{"data-label", "Важность"}});
    w.Element("td", std::to_string(f.reports), {{"data-label", "Отчётов"}});
    w.Element("td", TitleOf(f.finding), {{"data-label", "Что значит"}});
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
  return End(w);
}

Answer Console::OverviewPage(const Request&, const Session& session, int64_t) {
  const Frame frame{session.account, session.csrf, "/support/overview"};
  auto view = BuildOverviewView(store_, now_());
  if (!view) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Обзор не составлен. Повторите позже.");
    a.log_error = "console overview: " + view.error().Message();
    return a;
  }
  return Html(200, RenderOverviewPage(*view, frame));
}

}  // namespace vek::ingest::console
