// A computer's page, reached by any of its reports: its newest report and worst finding, a
// strip of its reports' severities (oldest to newest), the change between any two of its
// reports and its newest reports in a table. The computer is the index's computer_key of the
// report's name; the page reads at most kComputerReports of its reports.
#include <algorithm>
#include <set>
#include <tuple>

#include "internal/ingest/api/report_reader.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"

namespace vek::ingest::console {

namespace {

// Orders by time in microseconds, then by report id, so two reports received in the same
// microsecond still have a fixed order.
bool Older(const IndexEntry& a, const IndexEntry& b) {
  return std::tuple(ToMicros(a.received_at), a.report_id) <
         std::tuple(ToMicros(b.received_at), b.report_id);
}

std::string Label(const IndexEntry& e, const Zone& zone) {
  return e.diagnostic_id + " · " + ShowTime(e.received_at, zone);
}

// A report of the computer by its id: among those read, else from the index when it is the
// same computer's.
std::expected<std::optional<IndexEntry>, platform::Error> Member(ConsoleStore& store,
                                                                 const ComputerView& v,
                                                                 int64_t id) {
  for (const IndexEntry& e : v.reports) {
    if (e.report_id == id) return e;
  }
  auto row = store.Indexed(id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Names are compared folded, as the lookup of the computer's reports is, so "WS-1" and "ws-1"
  // are one computer. Another computer's report gives nothing rather than an error, and
  // BuildComputerView turns that into a message on the page.
  if (!*row || FoldCase((*row)->computer) != FoldCase(v.anchor.computer)) return std::nullopt;
  return std::move(**row);
}

// Unreadable is tested first: such a row has no findings either, and would otherwise be shown as a
// report where nothing was found.
void LatestWorst(HtmlWriter& w, const IndexEntry& e) {
  if (!e.readable) {
    w.Element("span", "Отчёт не читается", {{"class", "badge sev-3"}});
    return;
  }
  if (e.findings.empty()) {
    w.Element("span", "Находок нет", {{"class", "muted"}});
    return;
  }
  // Takes the first finding as the worst, so this depends on the order in which the row's findings
  // are kept.
  WorstFinding(w, e.findings.front());
}

void Strip(HtmlWriter& w, const ComputerView& v, const Zone& zone) {
  w.Element("h2", "Лента отчётов", {{"id", "timeline"}});
  w.Element("p",
            v.more ? "Последние " + std::to_string(v.reports.size()) +
                         " отчётов, от старых слева к новым справа. Клетка — отчёт, цвет — его "
                         "худшая находка."
                   : "Все отчёты компьютера, от старых слева к новым справа. Клетка — отчёт, "
                     "цвет — его худшая находка.",
            {{"class", "muted"}});
  w.Open("div", {{"class", "strip"}, {"id", "strip"}});
  // The reports are held newest first, so they are walked backwards to put the oldest at the left.
  for (auto it = v.reports.rbegin(); it != v.reports.rend(); ++it) {
    const IndexEntry& e = *it;
    // Marks the two reports being compared, so the pair can be found in the strip; nothing is
    // marked when there is no valid pair.
    const bool chosen = (v.older && v.older->report_id == e.report_id) ||
                        (v.newer && v.newer->report_id == e.report_id);
    const std::string label = Label(e, zone) + " — " + SeverityWord(e.Worst());
    // The number in the class is the worst severity: 0 gives "cell sev-0", or "cell sev-0 chosen"
    // for a compared report.
    const std::string look =
        std::string("cell sev-") + std::to_string(e.Worst()) + (chosen ? " chosen" : "");
    // The link has no text of its own, so the title and aria-label carry the report's code, time
    // and severity.
    w.Element("a", "",
              {{"href", ReportPath(e.report_id)},
               {"class", look},
               {"title", label},
               {"aria-label", label}});
  }
  w.Close("div");
  w.Open("p", {{"class", "legend wrap"}});
  // The bound is inclusive, so the legend also explains the cell of a report with no findings.
  for (int sev = 0; sev <= kNoFindings; ++sev) {
    w.Open("span");
    w.Element("span", SeverityWord(sev), {{"class", BadgeClass(sev)}});
    w.Close("span");
  }
  w.Close("p");
}

// One drop-down of the comparison form. Each option's value is a report id, sent under `name` and
// read back by BuildComputerView as "a" or "b", so these names must match there.
void Select(HtmlWriter& w, const ComputerView& v, const char* text, const char* name,
            const char* id, const std::optional<IndexEntry>& chosen, const Zone& zone) {
  w.Open("label");
  w.Text(text);
  w.Open("select", {{"name", name}, {"id", id}});
  for (const IndexEntry& e : v.reports) {
    const std::string value = std::to_string(e.report_id);
    if (chosen && chosen->report_id == e.report_id) {
      w.Element("option", Label(e, zone), {{"value", value}, {"selected", "selected"}});
    } else {
      w.Element("option", Label(e, zone), {{"value", value}});
    }
  }
  w.Close("select");
  w.Close("label");
}

void ChangeLine(HtmlWriter& w, const char* id, const char* text,
                const std::vector<FindingMark>& marks) {
  w.Open("li", {{"id", id}});
  w.Text(text);
  // An empty list still gets its line, with the word for none, so the reader sees that the group
  // was compared and nothing fell into it.
  if (marks.empty()) {
    w.Text("нет");
  } else {
    w.Open("ul");
    for (const FindingMark& m : marks) {
      w.Open("li");
      w.Element("span", m.id, {{"class", BadgeClass(m.severity)}});
      w.Text(" ");
      w.Text(TitleOf(m.id));
      w.Close("li");
    }
    w.Close("ul");
  }
  w.Close("li");
}

// Goes from the form to the result and stops early where there is nothing to show: a single
// report, a bad choice, or no pair. The form comes before the problem message, so after a bad
// choice the reader can pick again on the same page.
void Compare(HtmlWriter& w, const ComputerView& v, const Zone& zone) {
  w.Element("h2", "Что изменилось между отчётами", {{"id", "compare"}});
  if (v.reports.size() < 2) {
    w.Element("p", "У компьютера один отчёт: сравнивать не с чем.", {{"class", "muted"}});
    return;
  }
  // Sent with GET, so the chosen pair is in the page's address and the comparison can be reloaded
  // or linked to.
  w.Open("form", {{"method", "get"},
                  {"action", ComputerPath(v.anchor.report_id)},
                  {"class", "compare-form"},
                  {"id", "compare-form"}});
  Select(w, v, "Было", "a", "compare-a", v.older, zone);
  Select(w, v, "Стало", "b", "compare-b", v.newer, zone);
  w.Element("button", "Сравнить", {{"type", "submit"}, {"id", "compare-go"}});
  w.Close("form");
  if (!v.problem.empty()) {
    Message(w, v.problem, true);
    return;
  }
  if (!v.older || !v.newer) return;
  w.Open("p", {{"id", "compared"}});
  w.Text("Было: ");
  w.Element("a", Label(*v.older, zone),
            {{"href", ReportPath(v.older->report_id)}, {"class", "mono"}});
  w.Text(". Стало: ");
  w.Element("a", Label(*v.newer, zone),
            {{"href", ReportPath(v.newer->report_id)}, {"class", "mono"}});
  w.Text(".");
  w.Close("p");
  w.Open("ul", {{"class", "changes"}});
  ChangeLine(w, "added", "Появились: ", v.changes.added);
  ChangeLine(w, "gone", "Исчезли: ", v.changes.gone);
  ChangeLine(w, "kept", "Остались: ", v.changes.kept);
  w.Close("ul");
  // No value means that one of the two bodies could not be read, and the section is left out. A
  // value with empty lists means that both were read and nothing changed, which is shown as none.
  if (!v.addresses) return;
  w.Element("h3", "Адреса сетевых интерфейсов");
  w.Open("ul", {{"class", "changes"}, {"id", "addresses"}});
  for (const auto& [id, text, list] :
       {std::tuple("addresses-added", "Появились: ", &v.addresses->added),
        std::tuple("addresses-gone", "Исчезли: ", &v.addresses->gone)}) {
    w.Open("li", {{"id", id}});
    w.Text(text);
    if (list->empty()) w.Text("нет");
    for (size_t k = 0; k < list->size(); ++k) {
      if (k > 0) w.Text(", ");
      w.Element("span", (*list)[k], {{"class", "mono"}});
    }
    w.Close("li");
  }
  w.Close("ul");
}

// The report with this id as its page reads it, without its commands' outputs; nothing when it
// cannot be read.
std::optional<diagnostics::Report> ReadFacts(Store& reports, int64_t id) {
  // A store error, a removed report and a body that does not parse all end the same way here: the
  // addresses are an extra, and their lack must not fail the page.
  auto stored = reports.FindByID(id);
  if (!stored || !*stored) return std::nullopt;
  auto parsed = ParseReport(WithoutCommandOutput((*stored)->body));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

AddressChanges CompareAddresses(const diagnostics::Report& older,
                                const diagnostics::Report& newer) {
  auto list = [](const diagnostics::Report& r) {
    std::vector<std::string> out;
    // A report without an interface list counts as having no addresses, so all of the other
    // report's addresses come out as added or gone.
    if (!r.Network.Interfaces) return out;
    for (const diagnostics::NetworkInterface& i : *r.Network.Interfaces) {
      for (const std::string& a : i.Addresses) out.push_back(i.Name + ": " + a);
    }
    return out;
  };
  const std::vector<std::string> before = list(older), after = list(newer);
  const std::set<std::string> had(before.begin(), before.end()), has(after.begin(), after.end());
  AddressChanges out;
  for (const std::string& a : after) {
    if (!had.contains(a)) out.added.push_back(a);
  }
  for (const std::string& a : before) {
    if (!has.contains(a)) out.gone.push_back(a);
  }
  return out;
}

// The newest reports, as many as the table shows. The minimum keeps the end iterator in range when
// the computer has fewer.
std::vector<IndexEntry> TableRows(const ComputerView& v) {
  return {v.reports.begin(), v.reports.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     v.reports.size(), kComputerTableRows))};
}

std::string ComputerPath(int64_t report_id) { return ReportPath(report_id) + "/computer"; }

// Gathers what the page shows. An error is returned only when the store fails; a bad choice of
// reports goes into `problem`, with the rest of the view filled, so the page can still be drawn.
// `older` and `newer` are set together or not at all, and callers rely on that to know whether
// there is a pair.
std::expected<ComputerView, platform::Error> BuildComputerView(ConsoleStore& store,
                                                               IndexEntry anchor,
                                                               std::string_view query) {
  ComputerView v;
  v.anchor = std::move(anchor);
  // An empty name identifies no computer: looking it up would gather unrelated reports that merely
  // lack a name, so the report stands alone.
  if (v.anchor.computer.empty()) {
    v.reports.push_back(v.anchor);
    v.tickets = TicketsOf(store, v.reports);
    return v;
  }
  // Asks for one report more than is shown; if it comes, there are older ones, and it is dropped
  // again below.
  auto same = store.SameComputer(FoldCase(v.anchor.computer), kComputerReports + 1);
  if (!same) return std::unexpected(std::move(same.error()));
  v.reports = std::move(*same);
  if (v.reports.size() > kComputerReports) {
    v.more = true;
    v.reports.resize(kComputerReports);
  }
  // Keeps `reports` from ever being empty, which RenderComputerPage needs, as it takes the first
  // one without a check.
  if (v.reports.empty()) v.reports.push_back(v.anchor);  // not indexed yet: itself alone
  // Tickets are fetched just for the rows that the table will show, not for the whole strip.
  v.tickets = TicketsOf(store, TableRows(v));
  if (v.reports.size() < 2) return v;

  const Form q = Form::Parse(query);
  const std::string a = q.Trimmed("a"), b = q.Trimmed("b");
  // With no choice in the query the two newest reports are compared: index 0 is the newest, index
  // 1 the one before it. A query with only one of the two takes the other branch.
  if (a.empty() && b.empty()) {
    v.older = v.reports[1];
    v.newer = v.reports[0];
  } else {
    const auto ida = ParseID(a), idb = ParseID(b);
    if (!ida || !idb) {
      v.problem = "Выберите оба отчёта для сравнения.";
      return v;
    }
    if (*ida == *idb) {
      v.problem = "Выбран один и тот же отчёт: выберите два разных.";
      return v;
    }
    // Looked up through Member because the ids come from the query and may name a report of
    // another computer, or one beyond those read here.
    auto ea = Member(store, v, *ida);
    if (!ea) return std::unexpected(std::move(ea.error()));
    auto eb = Member(store, v, *idb);
    if (!eb) return std::unexpected(std::move(eb.error()));
    if (!*ea || !*eb) {
      v.problem = "Такого отчёта у этого компьютера нет.";
      return v;
    }
    v.older = std::move(**ea);
    v.newer = std::move(**eb);
    // The reader may pick the two in either order. Without the swap, findings that appeared would
    // be listed as gone.
    if (Older(*v.newer, *v.older)) std::swap(v.older, v.newer);
  }
  v.changes = CompareFindings(v.older->findings, v.newer->findings);
  return v;
}

std::string RenderComputerPage(const ComputerView& v, const Frame& frame) {
  HtmlWriter w;
  w.Reserve(64 * 1024);
  const std::string name = v.anchor.computer.empty() ? "без имени" : v.anchor.computer;
  Begin(w, "Компьютер " + name, frame);
  w.Open("h1");
  w.Text("Компьютер ");
  w.Element("span", name, {{"id", "computer-name"}});
  w.Close("h1");
  if (v.anchor.computer.empty()) {
    Message(w, "В отчёте нет имени компьютера: другие его отчёты не найти.", false);
  }
  // The first report is the computer's newest, which need not be the one whose link led here.
  const IndexEntry& latest = v.reports.front();
  w.Element("h2", "Последний отчёт", {{"id", "latest"}});
  w.Open("dl", {{"class", "facts card"}, {"id", "latest-facts"}});
  w.Element("dt", "Код диагностики");
  w.Open("dd");
  w.Element("a", latest.diagnostic_id,
            {{"href", ReportPath(latest.report_id)}, {"class", "mono"}, {"id", "latest-code"}});
  w.Close("dd");
  w.Element("dt", "Получен");
  w.Element("dd", ShowTime(latest.received_at, frame.zone));
  w.Element("dt", "Пользователь");
  w.Element("dd", latest.user);
  w.Element("dt", "Платформа");
  w.Element("dd", latest.platform);
  w.Element("dt", "Худшая находка");
  w.Open("dd", {{"id", "latest-worst"}});
  LatestWorst(w, latest);
  w.Close("dd");
  w.Close("dl");

  Strip(w, v, frame.zone);
  Compare(w, v, frame.zone);

  w.Element("h2", "Последние отчёты компьютера", {{"id", "reports"}});
  w.Open("div", {{"class", "table-scroll"}});
  ResultsTable(w, TableRows(v), frame.zone, v.tickets);
  w.Close("div");
  return End(w);
}

// Any report of the computer serves as the way in: its row gives the name by which the others are
// found. The view is built from the index first, and stored bodies are read only for the compared
// pair or for a report not indexed yet.
Answer Console::ComputerPage(const Request& request, const Session& session, int64_t id) {
  const Frame frame{session.account, session.csrf, ""};
  // The reader gets a general message; the cause is passed to ServerError separately.
  auto fail = [&](const std::string& why) {
    return ServerError(frame, "Компьютер не прочитан. Повторите позже.",
                       "console computer: " + why);
  };
  auto row = store_.Indexed(id);
  if (!row) return fail(row.error().Message());
  IndexEntry anchor;
  if (*row) {
    anchor = std::move(**row);
  } else {
    // Not indexed yet: the row is made from the stored report, as the report's page does.
    auto stored = reports_.FindByID(id);
    if (!stored) return fail(stored.error().Message());
    if (!*stored) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
    anchor = EntryOf(id, (*stored)->diagnostic_id, (*stored)->received_at, (*stored)->body);
  }
  auto view = BuildComputerView(store_, std::move(anchor), QueryOf(request.target));
  if (!view) return fail(view.error().Message());
  // The compared pair's addresses, from their bodies; a report that cannot be read leaves them
  // out.
  if (view->older && view->newer) {
    auto older = ReadFacts(reports_, view->older->report_id);
    // The second body is not read when the first has failed, as both are needed for a comparison.
    auto newer = older ? ReadFacts(reports_, view->newer->report_id) : std::nullopt;
    if (older && newer) view->addresses = CompareAddresses(*older, *newer);
  }
  // A bad choice of reports answers 400, yet with the full page, so the message appears beside the
  // form that corrects it.
  return Html(view->problem.empty() ? 200 : 400, RenderComputerPage(*view, frame));
}

}  // namespace vek::ingest::console
