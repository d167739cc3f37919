// The overview: reports per hour over a week by their worst finding, the incidents of the
// week, each finding's own reports per hour with its spikes named, and the findings of a chosen
// period ranked problems first, each a link to its search.
#include <algorithm>
#include <map>

#include "internal/ingest/console/chart.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/incidents.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

// Puts findings with reports in the chosen window first, then the lower severity number (0 is the
// worst), then the larger count, then the name. Series built by BuildOverviewView have distinct
// names, so the last key settles every tie and the order is the same on each load, though
// std::sort is not stable.
void RankFindings(std::vector<FindingSeries>& findings) {
  std::sort(findings.begin(), findings.end(), [](const FindingSeries& a, const FindingSeries& b) {
    const bool a_seen = a.reports > 0, b_seen = b.reports > 0;
    if (a_seen != b_seen) return a_seen;
    if (a.severity != b.severity) return a.severity < b.severity;
    if (a.reports != b.reports) return a.reports > b.reports;
    return a.finding < b.finding;
  });
}

// Makes three reads of the store, and a failure of one fails the whole view: a chart with a part
// missing would look like a quiet week. The hourly rows are then gathered into one series per
// finding, the incidents attached, and the series ranked.
std::expected<OverviewView, platform::Error> BuildOverviewView(ConsoleStore& store,
                                                               const platform::Time& now,
                                                               int window) {
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1
  // second gives (-1 - 3599) / 3600 = -1, the hour that holds it, and not 0.
  const int64_t this_hour =
      now.unix_seconds >= 0 ? now.unix_seconds / 3600 : (now.unix_seconds - 3599) / 3600;
  OverviewView v;
  // The current, unfinished hour is the last column of the chart, hence the + 1.
  v.first_hour = this_hour - kChartHours + 1;
  // A window that is not in kWindows falls back to its first entry, so the rest of the page can
  // rely on a known period.
  v.window = std::find(std::begin(kWindows), std::end(kWindows), window) != std::end(kWindows)
                 ? window
                 : kWindows[0];
  const platform::Time chart_from{v.first_hour * 3600, 0};
  // Both hourly reads get the same span, its end one hour past the current one, so that the
  // columns of the chart and of the finding rows line up.
  auto hours = store.Hours(v.first_hour, this_hour + 1);
  if (!hours) return std::unexpected(std::move(hours.error()));
  auto per_finding = store.FindingHours(chart_from, platform::Time{(this_hour + 1) * 3600, 0});
  if (!per_finding) return std::unexpected(std::move(per_finding.error()));
  auto incidents = store.Incidents(chart_from, 200);
  if (!incidents) return std::unexpected(std::move(incidents.error()));
  v.hours = std::move(*hours);
  v.incidents = std::move(*incidents);

  std::map<std::string, FindingSeries> series;
  // The window counts the current hour as well: with this_hour 1000 and a window of 24 it runs
  // from hour 977 to hour 1000.
  const int64_t window_from = this_hour - v.window + 1;
  for (const FindingHour& h : *per_finding) {
    const int64_t i = h.hour - v.first_hour;
    // Keeps the index below within s.hours, which has exactly kChartHours places.
    if (i < 0 || i >= kChartHours) continue;
    auto [it, added] = series.try_emplace(h.finding);
    FindingSeries& s = it->second;
    if (added) {
      s.finding = h.finding;
      s.severity = h.severity;
      s.hours.assign(kChartHours, 0);
    }
    // Rows of one finding may differ in severity; the lowest number, the worst, stands for the
    // whole series.
    s.severity = std::min(s.severity, h.severity);
    s.hours[static_cast<size_t>(i)] += h.reports;
    // `hours` covers the whole chart, but `reports` counts the chosen window alone. A finding last
    // seen three days ago has columns in its row and a count of 0 for 24 hours.
    if (h.hour >= window_from) s.reports += h.reports;
  }
  for (const Incident& inc : v.incidents) {
    auto it = series.find(inc.finding);
    // An incident whose finding has no reports within the chart gets no row, but stays in
    // v.incidents and so in the list at the top.
    if (it == series.end()) continue;
    it->second.incidents.push_back(inc);
    it->second.severity = 0;  // an outage is a problem whatever its finding
  }
  for (auto& [id, s] : series) v.findings.push_back(std::move(s));
  // Ranking comes after the incidents are attached, since they change the severity it sorts by.
  RankFindings(v.findings);
  return v;
}

namespace {

void IncidentList(HtmlWriter& w, const OverviewView& v, const Frame& frame) {
  w.Element("h2", "Сбои за 7 дней");
  if (v.incidents.empty()) {
    w.Element("p", "Сбоев не было.", {{"class", "muted"}, {"id", "no-incidents"}});
    return;
  }
  w.Open("ul", {{"id", "incidents"}, {"class", "incidents"}});
  for (const Incident& i : v.incidents) {
    w.Open("li");
    w.Element("a", IncidentName(i), {{"href", IncidentSearchPath(i, frame.now)}});
    std::string text = " — " + std::to_string(i.computers) + " " +
                       std::string(Plural(i.computers, "компьютер", "компьютера", "компьютеров")) +
                       ", с " + ShowTime(i.started_at, frame.zone);
    // An incident without a closing time is still going on, and the text says so in place of an
    // end.
    text += i.closed_at ? " по " + ShowTime(*i.closed_at, frame.zone) : ", продолжается";
    w.Text(text);
    w.Close("li");
  }
  w.Close("ul");
}

// Draws every series of the week, also those with no reports in the chosen window; RankFindings
// has put these last.
void FindingRows(HtmlWriter& w, const OverviewView& v, const Frame& frame) {
  w.Element("h2", "Находки по часам за 7 дней");
  if (v.findings.empty()) {
    w.Element("p", "За неделю находок нет.", {{"class", "muted"}});
    return;
  }
  w.Open("div", {{"id", "finding-rows"}, {"class", "finding-rows"}});
  for (const FindingSeries& s : v.findings) {
    w.Open("figure", {{"class", "finding-row"}});
    w.Open("figcaption");
    w.Element("span", s.finding, {{"class", BadgeClass(s.severity)}});
    w.Text(" " + std::string(TitleOf(s.finding)));
    w.Close("figcaption");
    // Each row keeps the width at which its labels read, as the chart above does.
    w.Open("div", {{"class", "chart-box"}});
    WriteFindingRow(w, s.finding, s.severity, s.hours, v.first_hour, s.incidents, frame.zone);
    w.Close("div");
    w.Close("figure");
  }
  w.Close("div");
}

// Any value but 24 reads as seven days, so a new period in kWindows needs its own words here.
std::string WindowWords(int hours) { return hours == 24 ? "24 часа" : "7 дней"; }

void FindingsTable(HtmlWriter& w, const OverviewView& v) {
  w.Element("h2", "Находки за " + WindowWords(v.window), {{"id", "top-findings-title"}});
  w.Open("p", {{"class", "windows"}});
  w.Text("Период: ");
  for (int hours : kWindows) {
    const std::string words = WindowWords(hours);
    // The period on view is plain text and the others are links, which reload the page with that
    // window.
    if (hours == v.window) {
      w.Element("strong", words, {{"aria-current", "true"}});
    } else {
      w.Element("a", words,
                {{"href", "/support/overview?window=" + std::to_string(hours) + "#top-findings"}});
    }
    w.Text(" ");
  }
  w.Close("p");
  // v.findings holds the whole week, so a list that is not empty may still have nothing in a
  // window of 24 hours. The counts decide whether there is a table to draw.
  bool any = false;
  for (const FindingSeries& f : v.findings) any = any || f.reports > 0;
  if (!any) {
    w.Element("p", "За " + WindowWords(v.window) + " находок нет.", {{"class", "muted"}});
    return;
  }
  w.Open("table", {{"id", "top-findings"}});
  TableHead(w, {"Находка", "Важность", "Отчётов", "Что значит"});
  w.Open("tbody");
  for (const FindingSeries& f : v.findings) {
    if (f.reports == 0) continue;
    w.Open("tr");
    w.Open("td", {{"class", "mono"}});
    // The search gets the same number of hours as the table, so that it covers the period the
    // count was made for.
    w.Element("a", f.finding,
              {{"href", "/support/?finding=" + URLEncode(f.finding) +
                            "&hours=" + std::to_string(v.window)}});
    w.Close("td");
    // BuildOverviewView has already set the severity of a series with incidents to 0; the added
    // word tells the reader that an incident is the reason.
    w.Element("td", f.incidents.empty() ? std::string(SeverityWord(f.severity))
                                        : std::string(SeverityWord(0)) + " (сбой)");
    w.Element("td", std::to_string(f.reports));
    w.Element("td", TitleOf(f.finding));
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
}

}  // namespace

std::string RenderOverviewPage(const OverviewView& v, const Frame& frame) {
  HtmlWriter w;
  w.Reserve(256 * 1024);
  Begin(w, "Обзор", frame);
  w.Element("h1", "Обзор");
  IncidentList(w, v, frame);
  w.Element("h2", "Отчёты по часам за 7 дней");
  w.Element("p",
            "Столбец — час, цвет — самая серьёзная находка отчёта. Всплеск одной находки на "
            "многих компьютерах указывает на сбой на стороне CRM или у провайдера.",
            {{"class", "muted"}});
  w.Open("figure", {{"id", "chart"}});
  // The chart keeps a width at which its labels read; a narrower window scrolls it in its box.
  w.Open("div", {{"class", "chart-box"}});
  WriteHourlyChart(w, v.hours, v.first_hour, kChartHours, frame.zone);
  w.Close("div");
  w.Open("figcaption", {{"class", "legend"}});
  // Severities 0 to 2 are those of the worst finding; 3 stands for reports without findings.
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
  FindingsTable(w, v);
  FindingRows(w, v, frame);
  return End(w);
}

Answer Console::OverviewPage(const Request& request, const Session& session, int64_t) {
  const Frame frame = FrameOf(session, "/support/overview");
  const Form query = Form::Parse(QueryOf(request.target));
  int window = 24;
  // Compares text, not numbers: only the exact decimal form of kChartHours picks the week. A
  // missing, unknown or malformed value leaves 24 hours, with no error shown.
  if (query.Trimmed("window") == std::to_string(kChartHours)) window = kChartHours;
  // frame.now serves both the view and the incident links, so one page has a single idea of the
  // current time.
  auto view = BuildOverviewView(store_, frame.now, window);
  if (!view) {
    // The reader gets a general message; the store's own error goes to the log through log_error.
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Обзор не составлен. Повторите позже.");
    a.log_error = "console overview: " + view.error().Message();
    return a;
  }
  return Html(200, RenderOverviewPage(*view, frame));
}

}  // namespace vek::ingest::console
