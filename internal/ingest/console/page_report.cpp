// A report: its facts, findings, the change since the computer's previous report, checks,
// interfaces, commands and the computer's other reports; and its downloads (JSON as stored,
// the text report).
#include <algorithm>
#include <set>

#include "internal/app/reports/text_report.h"
#include "internal/ingest/api/handlers.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

namespace {

// How many checks or commands a page of the report shows, how many items of a finding's
// evidence, interfaces and targets it names, and how much of a command's output it shows.
constexpr size_t kListPage = 100;
constexpr size_t kEvidenceShown = 10;
constexpr size_t kOutputShown = 4000;

// A mono value is a code, an address or a command line: it wraps at its separators only.
void Fact(HtmlWriter& w, std::string_view term, std::string_view value, bool mono = false) {
  // Writes the value whole, so a report field of unknown length has to go through Cut first or be
  // written by ReportFact instead.
  w.Element("dt", term);
  if (mono) {
    w.ElementBreakable("dd", value, {{"class", "mono"}});
  } else {
    w.Element("dd", value);
  }
}

// The whole of a long field folded behind a click: a closed <details> is not laid out until it
// is opened.
void Whole(HtmlWriter& w, std::string_view text) {
  w.Open("details", {{"class", "whole-field"}});
  // The size is in bytes, not letters: 300 Cyrillic letters in UTF-8 are counted as 600.
  w.Element("summary", "Показать полностью (" +
                           Counted(static_cast<int64_t>(text.size()), "байт", "байта", "байт") +
                           ")");
  w.ElementBreakable("div", text, {{"class", "whole"}});
  w.Close("details");
}

// The start of a field of the report, the whole of it folded behind a click when it is long.
void Bounded(HtmlWriter& w, std::string_view text) {
  // A short field is written once. A long one is written twice, its start in view and the whole
  // inside the fold, so it adds its full length to the page.
  if (!Longer(text)) {
    w.TextBreakable(text);
    return;
  }
  w.ElementBreakable("span", Cut(text), {{"class", "cut"}});
  Whole(w, text);
}

// A fact whose value comes from the report, bounded; `id` names its <dd> when not empty.
void ReportFact(HtmlWriter& w, std::string_view term, std::string_view value,
                std::string_view id = {}) {
  w.Element("dt", term);
  if (id.empty()) {
    w.Open("dd");
  } else {
    w.Open("dd", {{"id", id}});
  }
  Bounded(w, value);
  w.Close("dd");
}

// The word and the style come from StatusOf, while data-status keeps the value just as the report
// has it.
void Status(HtmlWriter& w, std::string_view value) {
  const StatusLook look = StatusOf(value);
  w.Element("span", look.word, {{"class", look.css}, {"data-status", value}});
}

// Which part of a long list a page shows: [first, end) of `total`, page numbers from 1.
struct Slice {
  // The defaults describe an empty list: one page with nothing on it.
  size_t page = 1, pages = 1, first = 0, end = 0;
};

// Rounds the page count up and pulls the asked page into range, so callers may pass a number
// straight from the query. For 250 items and page 9: pages = 349 / 100 = 3, page = 3, first = 200,
// end = 250.
Slice SliceOf(size_t total, size_t page) {
  Slice s;
  // An empty list still has one page: std::clamp needs its upper bound to be no less than its
  // lower one, and `first` is worked out from a page of at least 1.
  s.pages = total == 0 ? 1 : (total + kListPage - 1) / kListPage;
  s.page = std::clamp<size_t>(page, 1, s.pages);
  s.first = (s.page - 1) * kListPage;
  s.end = std::min(total, s.first + kListPage);
  return s;
}

// The report's address with a page of its checks and of its commands.
std::string PagePath(const ReportView& v, size_t checks, size_t commands, std::string_view to) {
  // Carries the page numbers of both lists, so that turning the pages of one does not send the
  // other back to its start. Page 1 is left out as the default: checks 2 and commands 3 give
  // "?checks=2&commands=3", checks 1 and commands 1 give no query at all.
  std::string out = ReportPath(v.stored.id);
  std::string query;
  if (checks > 1) query += "checks=" + std::to_string(checks);
  if (commands > 1) {
    if (!query.empty()) query += "&";
    query += "commands=" + std::to_string(commands);
  }
  if (!query.empty()) out += "?" + query;
  return out + "#" + std::string(to);
}

// "Команды 101–200 из 75 000" and links to the pages before and after; nothing for one page.
// The one at the foot of a list has no id.
void Pager(HtmlWriter& w, const ReportView& v, const Slice& s, size_t total, bool checks,
           bool foot = false) {
  if (s.pages <= 1) return;
  // Also the id of the section's heading, used as the link's fragment so that the browser returns
  // to the list and not to the top of the page.
  const char* section = checks ? "checks" : "commands";
  const char* label = checks ? "Страницы проверок" : "Страницы команд";
  // An id may occur once in a document, and the commands have a pager both above and below.
  if (foot) {
    w.Open("nav", {{"class", "pager report-pager"}, {"aria-label", label}});
  } else {
    w.Open("nav", {{"class", "pager report-pager"},
                   {"id", checks ? "checks-pager" : "commands-pager"},
                   {"aria-label", label}});
  }
  // `first` counts from 0 and `end` is one past the last item, so only `first` needs the + 1 to
  // read as an inclusive range.
  w.Element("span", std::string(checks ? "Проверки " : "Команды ") + Grouped(s.first + 1) + "–" +
                        Grouped(s.end) + " из " + Grouped(total));
  // Changes the page of its own list and passes on the other's number as the view holds it. That
  // one may be out of range; SliceOf corrects it when the list is drawn.
  const auto link = [&](size_t page, const char* text, const char* cls) {
    const std::string href = checks ? PagePath(v, page, v.commands_page, section)
                                    : PagePath(v, v.checks_page, page, section);
    w.Text(" ");
    w.Element("a", text, {{"href", href}, {"class", cls}});
  };
  if (s.page > 1) link(s.page - 1, "← предыдущие", "prev");
  if (s.page < s.pages) link(s.page + 1, "следующие →", "next");
  w.Close("nav");
}

// A command's output: its start when it is long, the whole in the text report.
void Output(HtmlWriter& w, const ReportView& v, std::string_view text, const char* cls) {
  // Unlike Bounded, does not put the whole text into the page: a long output is left to the text
  // report, which keeps a page of up to 100 commands from growing with all they printed.
  if (!Longer(text, kOutputShown)) {
    w.Element("pre", text, {{"class", cls}});
    return;
  }
  w.Element("pre", Cut(text, kOutputShown), {{"class", cls}});
  w.Open("p", {{"class", "cut-note muted"}});
  // The part shown is given in characters and the whole in bytes, since text.size() counts bytes;
  // the two numbers are not in one unit.
  w.Text("Показаны первые " + Counted(kOutputShown, "символ", "символа", "символов") +
         " вывода (всего " + Counted(static_cast<int64_t>(text.size()), "байт", "байта", "байт") +
         "). Весь вывод — в ");
  w.Element("a", "текстовом отчёте", {{"href", ReportPath(v.stored.id) + "/report.txt"}});
  w.Text(".");
  w.Close("p");
}

void FindingsSection(HtmlWriter& w, const std::vector<findings::Finding>& found) {
  w.Element("h2", "Находки", {{"id", "findings"}});
  if (found.empty()) {
    w.Element("p", "Находок нет: правила каталога к этому отчёту не применились.",
              {{"class", "message note"}});
    return;
  }
  for (const findings::Finding& f : found) {
    // The number of the severity picks both the class and the word, on the same scale as the
    // overview, where 0 is a problem.
    const int sev = static_cast<int>(f.severity);
    w.Open("section", {{"class", FindingClass(sev)}, {"data-finding", f.id}});
    w.Open("h3");
    w.Element("span", SeverityWord(sev), {{"class", BadgeClass(sev)}});
    w.Text(" ");
    w.Text(f.title);
    w.Close("h3");
    w.Open("ul", {{"class", "evidence"}});
    // With 13 items the first 10 are listed and the line below says 3 more; with exactly 10 that
    // line is not written.
    const size_t shown = std::min(f.items.size(), kEvidenceShown);
    for (size_t i = 0; i < shown; ++i) w.ElementBreakable("li", Sentence(f.items[i]));
    if (f.items.size() > shown) {
      const int64_t rest = static_cast<int64_t>(f.items.size() - shown);
      w.Element("li",
                "…и ещё " + Grouped(rest) + " " +
                    std::string(Plural(rest, "такая", "такие", "таких")) +
                    ": все — в таблицах ниже и в текстовом отчёте",
                {{"class", "more"}});
    }
    w.Close("ul");
    w.Close("section");
  }
}

// Needs a parsed report: it reads v.report without a check, and RenderReportPage calls it only
// after the unreadable case has returned.
void ChangesSection(HtmlWriter& w, const ReportView& v, const Zone& zone) {
  w.Element("h2", "Изменения с предыдущего отчёта этого компьютера", {{"id", "changes"}});
  // Tested before `previous`: without a name BuildReportView does not look for an earlier report,
  // so calling this one the computer's first would be wrong.
  if (v.report->Host.Hostname.empty()) {
    w.Element("p", "Имя компьютера в отчёте пустое: сравнить не с чем.", {{"class", "muted"}});
    return;
  }
  if (!v.previous) {
    w.Element("p", "Это первый отчёт этого компьютера.", {{"class", "muted"}});
    return;
  }
  const IndexEntry& p = *v.previous;
  w.Open("p");
  w.Text("Предыдущий отчёт: ");
  w.ElementBreakable("a", p.diagnostic_id, {{"href", ReportPath(p.report_id)}, {"id", "previous"}});
  w.Text(", получен " + ShowTime(p.received_at, zone) + ".");
  w.Close("p");
  w.Open("ul", {{"class", "changes"}});
  // Shows what came and what went. Findings present in both reports are in changes.kept, which is
  // not written here.
  w.Open("li", {{"id", "added"}});
  w.Text("Появились: ");
  if (v.changes.added.empty()) w.Text("нет");
  Badges(w, v.changes.added);
  w.Close("li");
  w.Open("li", {{"id", "gone"}});
  w.Text("Исчезли: ");
  if (v.changes.gone.empty()) w.Text("нет");
  Badges(w, v.changes.gone);
  w.Close("li");
  w.Close("ul");
}

// "Показаны первые 100 из 75 000: все — в текстовом отчёте" under a list cut at kListPage.
void FirstOnly(HtmlWriter& w, size_t total) {
  // A list of exactly kListPage items is shown whole and gets no note.
  if (total <= kListPage) return;
  w.Element("p",
            "Показаны первые " + Grouped(kListPage) + " из " + Grouped(total) +
                ": все — в текстовом отчёте.",
            {{"class", "muted"}});
}

void TargetsList(HtmlWriter& w, const diagnostics::Report& r) {
  w.Element("h2", "Цели проверки");
  // A missing list and an empty one read the same here, unlike the interfaces below.
  if (!r.Targets || r.Targets->empty()) {
    w.Element("p", "Целей нет.", {{"class", "muted"}});
    return;
  }
  w.Open("ul", {{"id", "targets"}});
  // Targets have no pager: those past the limit are left to the text report, as FirstOnly then
  // says.
  const size_t shown = std::min(r.Targets->size(), kListPage);
  for (size_t i = 0; i < shown; ++i) {
    w.ElementBreakable("li", Cut((*r.Targets)[i].Host), {{"class", "mono"}});
  }
  w.Close("ul");
  FirstOnly(w, r.Targets->size());
}

void ChecksTable(HtmlWriter& w, const ReportView& v, const Zone& zone) {
  const diagnostics::Report& r = *v.report;
  w.Element("h2", "HTTPS-проверки", {{"id", "checks"}});
  if (r.EndpointChecks.empty()) {
    w.Element("p", "Проверок в отчёте нет.", {{"class", "muted"}});
    return;
  }
  // checks_page comes unchecked from the query; SliceOf brings it into range, so the loop below
  // stays within the list.
  const Slice s = SliceOf(r.EndpointChecks.size(), v.checks_page);
  Pager(w, v, s, r.EndpointChecks.size(), true);
  w.Open("table", {{"id", "checks-table"}});
  TableHead(w, {"Цель", "URL", "Итог", "Код HTTP", "Ошибка", "Длительность", "Начало"});
  w.Open("tbody");
  for (size_t i = s.first; i < s.end; ++i) {
    const diagnostics::EndpointCheck& c = r.EndpointChecks[i];
    w.Open("tr");
    // data-label repeats the heading of the cell's column, so a change to TableHead above has to
    // be made on the cells as well.
    w.ElementBreakable("td", Cut(c.Target), {{"data-label", "Цель"}});
    w.ElementBreakable("td", Cut(c.URL), {{"class", "mono"}, {"data-label", "URL"}});
    w.Open("td", {{"data-label", "Итог"}});
    Status(w, c.Status.value);
    w.Close("td");
    // A status code of 0 means no HTTP code to show, and the cell is left empty.
    w.Element("td", c.StatusCode != 0 ? std::to_string(c.StatusCode) : std::string(),
              {{"data-label", "Код HTTP"}});
    w.ElementBreakable("td", Cut(c.Error), {{"data-label", "Ошибка"}});
    w.Element("td", ShowDuration(c.Duration),
              {{"class", "duration"}, {"data-label", "Длительность"}});
    w.Element("td", ShowTime(c.StartedAt, zone), {{"data-label", "Начало"}});
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
}

void InterfacesTable(HtmlWriter& w, const diagnostics::Report& r) {
  w.Element("h2", "Сетевые интерфейсы", {{"id", "interfaces"}});
  if (!r.Network.Interfaces || r.Network.Interfaces->empty()) {
    // A missing list means the report has no word on interfaces; an empty one means that it names
    // none. The two get different texts.
    w.Element("p", r.Network.Interfaces ? "Интерфейсов нет." : "Сведений об интерфейсах нет.",
              {{"class", "muted"}});
    return;
  }
  const auto& list = *r.Network.Interfaces;
  w.Open("table", {{"id", "interfaces-table"}});
  TableHead(w, {"Имя", "Индекс", "MTU", "Флаги", "Адреса"});
  w.Open("tbody");
  for (size_t n = 0; n < std::min(list.size(), kListPage); ++n) {
    const diagnostics::NetworkInterface& i = list[n];
    w.Open("tr");
    w.ElementBreakable("td", Cut(i.Name), {{"data-label", "Имя"}});
    w.Element("td", std::to_string(i.Index), {{"data-label", "Индекс"}});
    w.Element("td", std::to_string(i.MTU), {{"data-label", "MTU"}});
    w.ElementBreakable("td", Cut(i.Flags), {{"class", "mono"}, {"data-label", "Флаги"}});
    w.Open("td", {{"class", "mono"}, {"data-label", "Адреса"}});
    // Each address takes its own line and the limit is per interface: of 12 addresses 10 are
    // shown, followed by a line for the other 2.
    for (size_t k = 0; k < std::min(i.Addresses.size(), kEvidenceShown); ++k) {
      if (k > 0) w.Void("br");
      w.TextBreakable(Cut(i.Addresses[k]));
    }
    if (i.Addresses.size() > kEvidenceShown) {
      w.Void("br");
      w.Text("…и ещё " + Grouped(static_cast<int64_t>(i.Addresses.size() - kEvidenceShown)));
    }
    w.Close("td");
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
  FirstOnly(w, list.size());
}

void CommandsSection(HtmlWriter& w, const ReportView& v) {
  const diagnostics::Report& r = *v.report;
  w.Element("h2", "Команды ОС", {{"id", "commands"}});
  if (!r.Commands) {
    w.Element("p", "Команды не запускались.", {{"class", "muted"}});
    return;
  }
  const auto& list = *r.Commands;
  const Slice s = SliceOf(list.size(), v.commands_page);
  Pager(w, v, s, list.size(), false);
  for (size_t i = s.first; i < s.end; ++i) {
    const diagnostics::CommandResult& c = list[i];
    // Each command is a closed fold with its title and status in the summary, so a page can be
    // scanned without opening any.
    w.Open("details", {{"class", "command"}, {"data-command", c.ID}});
    w.Open("summary");
    w.Text(Cut(c.Title));
    w.Text(" · ");
    Status(w, c.Status.value);
    w.Close("summary");
    w.Open("div", {{"class", "body"}});
    w.Open("dl", {{"class", "facts"}});
    std::string line = c.Command;
    for (const std::string& a : c.Args) {
      // Only the start of the line is shown, so joining stops once it is longer than that. A
      // command with thousands of arguments is not built in full just to be cut.
      if (Longer(line)) break;
      line += " " + a;
    }
    Fact(w, "Команда", Cut(line), true);
    if (!c.Target.empty()) Fact(w, "Цель", Cut(c.Target));
    Fact(w, "Идентификатор", Cut(c.ID), true);
    w.Element("dt", "Итог");
    w.Open("dd");
    Status(w, c.Status.value);
    w.Close("dd");
    // A zero exit code, an empty target, an empty error and an empty error stream are left out
    // rather than shown blank.
    if (c.ExitCode != 0) Fact(w, "Код выхода", std::to_string(c.ExitCode));
    // The error is bounded, not just cut: its whole text can be opened in place, as the command's
    // other facts cannot.
    if (!c.Error.empty()) ReportFact(w, "Ошибка", c.Error);
    Fact(w, "Длительность", ShowDuration(c.Duration));
    w.Close("dl");
    w.Element("h4", "Стандартный вывод");
    Output(w, v, c.Stdout, "stdout");
    if (!c.Stderr.empty()) {
      w.Element("h4", "Поток ошибок");
      Output(w, v, c.Stderr, "stderr");
    }
    w.Close("div");
    w.Close("details");
  }
  // The same slice again at the foot, with `foot` set so that the pager's id is not repeated.
  Pager(w, v, s, list.size(), false, true);
}

void OthersSection(HtmlWriter& w, const ReportView& v, const Zone& zone) {
  w.Element("h2", "Другие отчёты этого компьютера", {{"id", "others"}});
  if (v.others.empty()) {
    w.Element("p", "Других отчётов нет.", {{"class", "muted"}});
  } else {
    ResultsTable(w, v.others, zone, v.others_tickets);
  }
}

// A page number of the query, 1 when it is missing or not one.
size_t PageNumber(std::optional<std::string_view> text) {
  // Sets no upper limit, since the length of the list is not known here; SliceOf does that later.
  if (!text) return 1;
  const auto n = ParseID(*text);
  return n ? static_cast<size_t>(*n) : 1;
}

// Used for unreadable reports as well, so it takes nothing from v.report. The form posts to
// NotePost, which redirects back to "#notes", the id of this heading, once the note is kept.
void NotesSection(HtmlWriter& w, const ReportView& v, std::string_view csrf, const Zone& zone) {
  w.Element("h2", "Заметки поддержки", {{"id", "notes"}});
  if (v.notes.empty()) {
    w.Element("p", "Заметок пока нет.", {{"class", "muted"}});
  } else {
    w.Open("ul", {{"class", "notes"}, {"id", "notes-list"}});
    for (const Note& n : v.notes) {
      w.Open("li", {{"class", "note"}});
      w.Open("p", {{"class", "note-head"}});
      // CheckNote lets a note have a ticket without text or text without a ticket, so each part is
      // written only when it is there.
      if (!n.ticket.empty()) {
        w.Element("span", n.ticket, {{"class", "ticket"}, {"title", "Заявка"}});
        w.Text(" ");
      }
      w.Element("span", n.account + ", " + ShowTime(n.at, zone), {{"class", "muted"}});
      w.Close("p");
      if (!n.text.empty()) w.Element("p", n.text, {{"class", "note-text"}});
      w.Close("li");
    }
    w.Close("ul");
  }
  // Filled by NotePost when it refuses a note, together with v.typed, so the reason appears above
  // a form that still holds what was typed. BuildReportView leaves both unset, so on a plain view
  // the form is blank.
  if (!v.note_problem.empty()) Message(w, v.note_problem, true);
  w.Open("form", {{"method", "post"},
                  {"action", ReportPath(v.stored.id) + "/notes"},
                  {"class", "note-form"},
                  {"id", "note-form"}});
  // Sends the session's token back with the form, so that the post can be matched to the session.
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
  w.Open("label");
  w.Text("Номер заявки (необязательно)");
  // The names "ticket" and "note" are the ones NoteInputOf reads. The maxlength limits only help
  // in the browser; CheckNote applies the same limits again to what arrives.
  w.Void("input", {{"type", "text"},
                   {"name", "ticket"},
                   {"id", "note-ticket"},
                   {"maxlength", std::to_string(kTicketMax)},
                   {"value", v.typed.ticket},
                   {"placeholder", "SD-12345"}});
  w.Close("label");
  w.Open("label");
  w.Text("Заметка (до " + std::to_string(kNoteMax) + " знаков)");
  w.Element("textarea", v.typed.text,
            {{"name", "note"},
             {"id", "note-text"},
             {"rows", "3"},
             {"maxlength", std::to_string(kNoteMax)}});
  w.Close("label");
  w.Element("button", "Добавить заметку", {{"type", "submit"}, {"id", "note-add"}});
  w.Close("form");
}

}  // namespace

// The name goes unescaped into the quoted filename of Content-Disposition, so a diagnostic id that
// fails ValidDiagnosticID is not used. Report 42 is then offered as "report-42.json".
std::string DownloadName(const StoredReport& r, const char* ext) {
  const std::string stem =
      ValidDiagnosticID(r.diagnostic_id) ? r.diagnostic_id : "report-" + std::to_string(r.id);
  return stem + ext;
}

// Compares by id alone, so a change of severity does not count as a change. Previous {A, B} and
// current {B, C} give added C, kept B, gone A. Marks in `added` and `kept` come from the current
// report, those in `gone` from the previous one, each in the order of its list.
FindingChanges CompareFindings(const std::vector<FindingMark>& previous,
                               const std::vector<FindingMark>& current) {
  std::set<std::string> before, now;
  for (const FindingMark& m : previous) before.insert(m.id);
  for (const FindingMark& m : current) now.insert(m.id);
  FindingChanges out;
  for (const FindingMark& m : current) {
    (before.contains(m.id) ? out.kept : out.added).push_back(m);
  }
  for (const FindingMark& m : previous) {
    if (!now.contains(m.id)) out.gone.push_back(m);
  }
  return out;
}

// Has three outcomes: an error when the report cannot be read from the store, nullopt when there
// is none with this id, and a view otherwise. Later failures do not fail the call; they leave
// their part of the view empty or derived. ReportPage and NotePost both build their page from it.
std::expected<std::optional<ReportView>, platform::Error> BuildReportView(Store& reports,
                                                                          ConsoleStore& store,
                                                                          int64_t id) {
  auto stored = reports.FindByID(id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  ReportView v;
  v.stored = std::move(**stored);
  // Bound after the move, so it refers to the report now held by the view.
  const StoredReport& sr = v.stored;
  auto report = ParseReport(sr.body);
  // A body that cannot be parsed is not an error of the call: the view keeps the parser's message,
  // and the page still offers the stored JSON and the notes.
  if (report) {
    v.report = std::move(*report);
  } else {
    v.unreadable = report.error().Message();
  }
  // A failed read of the index is taken as a missing row: the page makes it from the body.
  auto indexed = store.Indexed(id);
  if (indexed && *indexed) {
    v.entry = std::move(**indexed);
  } else {
    // The parsed report is used when there is one; otherwise the entry is made from the stored id
    // and the raw body, so v.entry is filled in either case.
    v.entry = v.report ? EntryOf(id, sr.received_at, *v.report)
                       : EntryOf(id, sr.diagnostic_id, sr.received_at, sr.body);
    // Tells ReportPage to write this row to the index.
    v.entry_derived = true;
  }
  // A failed read of the notes shows as none.
  if (auto notes = store.Notes(id, kNotesShown)) v.notes = std::move(*notes);
  // Findings and comparisons need the parsed report. The notes are read above this return so that
  // an unreadable report shows them too.
  if (!v.report) return v;
  const diagnostics::Report& r = *v.report;
  v.findings = findings::Analyze(r);
  // Without this return all computers with an empty name would share one key and appear as a
  // single computer.
  if (r.Host.Hostname.empty()) return v;
  // The computer's other reports: a failed read shows as none.
  const std::string computer_key = FoldCase(r.Host.Hostname);
  // The search starts from v.entry, so the entry has to be settled, read or derived, before this
  // point.
  if (auto prev = store.PreviousOfComputer(computer_key, v.entry); prev && *prev) {
    v.previous = std::move(**prev);
    // Both sides are the marks kept in index entries, not the v.findings just worked out from the
    // report.
    v.changes = CompareFindings(v.previous->findings, v.entry.findings);
  }
  // Asks for one more than is shown, since this report may be among them. If the limit were 10, 11
  // are read: with this report removed 10 remain, and if it was not there the resize drops the
  // eleventh.
  if (auto same = store.SameComputer(computer_key, kOtherReports + 1)) {
    v.others = std::move(*same);
    std::erase_if(v.others, [&](const IndexEntry& e) { return e.report_id == id; });
    if (v.others.size() > kOtherReports) v.others.resize(kOtherReports);
    // Comes after the trimming, so tickets are looked up just for the rows that will be shown.
    v.others_tickets = TicketsOf(store, v.others);
  }
  return v;
}

// Builds the page from the view alone, with no reads of its own, so ReportPage and NotePost can
// both use it. Whatever comes from the stored record is shown in any case; whatever comes from the
// parsed report is behind a check of v.report.
std::string RenderReportPage(const ReportView& v, const Frame& frame) {
  const StoredReport& sr = v.stored;
  HtmlWriter w;
  w.Reserve(256 * 1024);
  Begin(w, "Отчёт " + sr.diagnostic_id, frame);
  w.Open("h1");
  w.Text("Отчёт ");
  w.ElementBreakable("span", sr.diagnostic_id, {{"class", "mono"}, {"id", "code"}});
  w.Close("h1");

  if (v.report) {
    w.Element("p", Summary(v.findings), {{"class", "summary"}, {"id", "summary"}});
    const std::string clock = ClockNote(v.report->GeneratedAt, sr.received_at);
    // An empty note means there is nothing to say about the computer's clock, and the warning is
    // left out.
    if (!clock.empty()) {
      w.Open("p", {{"class", "message warn"}, {"id", "clock"}, {"role", "note"}});
      w.Element("strong", clock);
      w.Text(": по ним отчёт создан " + ShowTime(v.report->GeneratedAt, frame.zone) + ", получен " +
             ShowTime(sr.received_at, frame.zone) + ".");
      w.Close("p");
    }
  }

  // What support asks about on the phone stays in view; the rest is folded below it.
  w.Open("dl", {{"class", "facts card"}, {"id", "header"}});
  Fact(w, "Код диагностики", sr.diagnostic_id, true);
  if (v.report) {
    const std::string& host = v.report->Host.Hostname;
    w.Element("dt", "Компьютер");
    w.Open("dd", {{"id", "computer"}});
    if (!host.empty()) {
      // Only the cut name is the link. The whole name is folded beside it, outside the link, so
      // that opening the fold does not follow it.
      if (Longer(host)) {
        w.Element("a", Cut(host),
                  {{"href", ComputerPath(sr.id)}, {"id", "computer-link"}, {"class", "cut"}});
        Whole(w, host);
      } else {
        w.Element("a", host, {{"href", ComputerPath(sr.id)}, {"id", "computer-link"}});
      }
    }
    w.Close("dd");
    ReportFact(w, "Пользователь", v.report->User.Username, "user");
  }
  Fact(w, "Получен", ShowTime(sr.received_at, frame.zone));
  w.Close("dl");
  w.Open("details", {{"class", "tech"}, {"id", "tech"}});
  w.Element("summary", "Технические сведения");
  w.Open("dl", {{"class", "facts body"}});
  // Comes from the stored record, not from the body, so it is there for an unreadable report too.
  ReportFact(w, "Отправитель", sr.sender);
  if (v.report) {
    const diagnostics::Report& r = *v.report;
    Fact(w, "Создан на компьютере", ShowTime(r.GeneratedAt, frame.zone));
    ReportFact(w, "SID пользователя", r.User.UID);
    ReportFact(w, "Основная группа", r.User.GID);
    ReportFact(w, "Платформа", r.Runtime.GOOS + "/" + r.Runtime.GOARCH);
    ReportFact(w, "Сборка агента", r.Runtime.GoVersion);
    Fact(w, "Процессоров", std::to_string(r.Runtime.NumCPU));
    Fact(w, "PID агента", std::to_string(r.Runtime.PID));
    ReportFact(w, "Адрес приёма", r.ReportEndpoint);
    ReportFact(w, "Версия схемы", r.SchemaVersion);
  }
  w.Close("dl");
  w.Close("details");
  w.Open("div", {{"class", "downloads"}});
  w.Element("a", "Скачать JSON",
            {{"href", ReportPath(sr.id) + "/report.json"},
             {"class", "button"},
             {"id", "download-json"},
             {"download", DownloadName(sr, ".json")}});
  w.Element("a", "Скачать текстовый отчёт",
            {{"href", ReportPath(sr.id) + "/report.txt"},
             {"class", "button"},
             {"id", "download-text"},
             {"download", DownloadName(sr, ".txt")}});
  w.Close("div");

  // Has to return here: the sections below read v.report without checking it. Notes remain
  // available, so support can still write about a report that cannot be parsed.
  if (!v.report) {
    Message(w,
            "Отчёт не читается: " + Cut(v.unreadable) +
                ". Скачайте JSON, чтобы "
                "посмотреть его как есть.",
            true);
    NotesSection(w, v, frame.csrf, frame.zone);
    return End(w);
  }
  const diagnostics::Report& r = *v.report;
  FindingsSection(w, v.findings);
  ChangesSection(w, v, frame.zone);
  NotesSection(w, v, frame.csrf, frame.zone);
  TargetsList(w, r);
  ChecksTable(w, v, frame.zone);
  InterfacesTable(w, r);
  CommandsSection(w, v);
  // Without a name no other reports were looked up, and the section would claim that there are
  // none.
  if (!r.Host.Hostname.empty()) OthersSection(w, v, frame.zone);
  return End(w);
}

// Builds the view, sets its page numbers, records the visit and the index row, then renders. The
// writes come after the 404 check, so a report that does not exist leaves no trace in the audit
// record.
Answer Console::ReportPage(const Request& request, const Session& session, int64_t id) {
  const Frame frame = FrameOf(session, "");
  auto view = BuildReportView(reports_, store_, id);
  if (!view) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Отчёт не прочитан. Повторите позже.");
    a.log_error = "console report: " + view.error().Message();
    return a;
  }
  if (!*view) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
  ReportView& v = **view;
  const Form query = Form::Parse(QueryOf(request.target));
  // Set after the view is built, since the view holds the whole lists and only the rendering cuts
  // them into pages.
  v.checks_page = PageNumber(query.Get("checks"));
  v.commands_page = PageNumber(query.Get("commands"));
  // The page is shown whether or not these writes succeed; their failures go to the log.
  std::string failures;
  // A view is recorded once per kViewQuiet: a reload is no new view. A failed read of the
  // record counts as no view, so a view is never lost to it.
  auto seen = store_.ViewedSince(session.account, id, platform::Add(now_(), -kViewQuiet));
  if (!seen || !*seen) {
    NoteFailure(failures, "console report: audit not recorded",
                Record(request, session, "view", id));
  }
  // A derived entry is stored, so that a later view can read it and the report appears in what is
  // looked up through the index.
  if (v.entry_derived) {
    auto indexed = store_.IndexReport(v.entry);
    // NoteFailure takes a MaybeError, in which an empty value is success, so the result is turned
    // into one first.
    NoteFailure(failures, "console report: index row not written",
                indexed ? platform::MaybeError() : platform::MaybeError(indexed.error()));
  }
  Answer a = Html(200, RenderReportPage(v, frame));
  // The answer stays a 200: log_error here carries failures of the side writes, not of the page.
  a.log_error = std::move(failures);
  return a;
}

// Serves both downloads. The JSON is the stored body, sent without parsing, so it works for a
// report the console cannot read; the text is made from the parsed report and needs a body that
// parses.
Answer Console::Download(const Request& request, const Session& session, int64_t id, bool json) {
  const Frame frame = FrameOf(session, "");
  auto stored = reports_.FindByID(id);
  if (!stored) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Отчёт не прочитан. Повторите позже.");
    a.log_error = "console download: " + stored.error().Message();
    return a;
  }
  if (!*stored) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
  StoredReport& sr = **stored;
  Answer a;
  a.status = 200;
  if (json) {
    a.content_type = "application/json";
    // The body may be large and is moved, not copied. sr.body must not be read after this;
    // DownloadName below uses only the two ids.
    a.body = std::move(sr.body);
  } else {
    auto report = ParseReport(sr.body);
    // The stored report conflicts with the request, hence 409 and not a server error. The return
    // comes before the audit call, so a download that was not given is not recorded.
    if (!report) {
      return ErrorPage(409, frame, "Текстовый отчёт недоступен",
                       "Отчёт не читается, текстовый отчёт из него не составить. Скачайте JSON.");
    }
    a.content_type = "text/plain; charset=utf-8";
    a.body = reports::formatTextReport(*report);
  }
  // A failed audit write is logged and does not hold back the file. The action names the format,
  // so the record tells the two downloads apart.
  NoteFailure(a.log_error, "console download: audit not recorded",
              Record(request, session, json ? "download-json" : "download-text", id));
  a.fields.push_back({"Content-Disposition", "attachment; filename=\"" +
                                                 DownloadName(sr, json ? ".json" : ".txt") + "\""});
  Secure(a);
  return a;
}

Answer Console::DownloadJSON(const Request& request, const Session& session, int64_t id) {
  return Download(request, session, id, true);
}

Answer Console::DownloadText(const Request& request, const Session& session, int64_t id) {
  return Download(request, session, id, false);
}

// Shared by views, downloads and notes, which differ in `action`. Returns the failure instead of
// logging it, so that the caller can add its own words through NoteFailure and still answer the
// request.
platform::MaybeError Console::Record(const Request& request, const Session& session,
                                     std::string_view action, int64_t report_id) {
  AuditEntry e;
  e.at = now_();
  e.account = session.account;
  e.address = request.client;
  e.action = std::string(action);
  e.report_id = report_id;
  return store_.Audit(e);
}

}  // namespace vek::ingest::console
