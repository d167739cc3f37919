// A report: its facts, findings, the change since the computer's previous report, checks,
// interfaces, commands and the computer's other reports; and its downloads (JSON as stored,
// the text report).
#include <set>

#include "internal/app/reports/text_report.h"
#include "internal/ingest/api/handlers.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/platform/text/timefmt.h"

namespace vek::ingest::console {

namespace {

void Fact(HtmlWriter& w, std::string_view term, std::string_view value, bool mono = false) {
  w.Element("dt", term);
  if (mono) {
    w.Element("dd", value, {{"class", "mono"}});
  } else {
    w.Element("dd", value);
  }
}

void FindingsSection(HtmlWriter& w, const std::vector<findings::Finding>& found) {
  w.Element("h2", "Находки", {{"id", "findings"}});
  if (found.empty()) {
    w.Element("p", "Находок нет: правила каталога к этому отчёту не применились.",
              {{"class", "message note"}});
    return;
  }
  for (const findings::Finding& f : found) {
    const int sev = static_cast<int>(f.severity);
    w.Open("section", {{"class", FindingClass(sev)}, {"data-finding", f.id}});
    w.Open("h3");
    w.Element("span", SeverityWord(sev), {{"class", BadgeClass(sev)}});
    w.Text(" ");
    w.Text(f.title);
    w.Text(" ");
    w.Element("span", "(" + std::string(f.id) + ")", {{"class", "muted mono"}});
    w.Close("h3");
    w.Open("ul", {{"class", "evidence"}});
    for (const std::string& line : f.evidence) w.Element("li", line);
    w.Close("ul");
    w.Close("section");
  }
}

void ChangesSection(HtmlWriter& w, const ReportView& v, const Zone& zone) {
  w.Element("h2", "Изменения с предыдущего отчёта этого компьютера", {{"id", "changes"}});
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
  w.Element("a", p.diagnostic_id, {{"href", ReportPath(p.report_id)}, {"id", "previous"}});
  w.Text(", получен " + ShowTime(p.received_at, zone) + ".");
  w.Close("p");
  w.Open("ul", {{"class", "changes"}});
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

void ChecksTable(HtmlWriter& w, const diagnostics::Report& r, const Zone& zone) {
  w.Element("h2", "HTTPS-проверки", {{"id", "checks"}});
  if (r.EndpointChecks.empty()) {
    w.Element("p", "Проверок в отчёте нет.", {{"class", "muted"}});
    return;
  }
  w.Open("table", {{"id", "checks-table"}});
  TableHead(w, {"Цель", "URL", "Статус", "Код HTTP", "Ошибка", "Длительность", "Начало"});
  w.Open("tbody");
  for (const diagnostics::EndpointCheck& c : r.EndpointChecks) {
    w.Open("tr");
    w.Element("td", c.Target);
    w.Element("td", c.URL, {{"class", "mono"}});
    w.Element("td", c.Status.value);
    w.Element("td", c.StatusCode != 0 ? std::to_string(c.StatusCode) : std::string());
    w.Element("td", c.Error);
    w.Element("td", platform::text::FormatDuration(c.Duration));
    w.Element("td", ShowTime(c.StartedAt, zone));
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
}

void InterfacesTable(HtmlWriter& w, const diagnostics::Report& r) {
  w.Element("h2", "Сетевые интерфейсы", {{"id", "interfaces"}});
  if (!r.Network.Interfaces || r.Network.Interfaces->empty()) {
    w.Element("p", r.Network.Interfaces ? "Интерфейсов нет." : "Сведений об интерфейсах нет.",
              {{"class", "muted"}});
    return;
  }
  w.Open("table", {{"id", "interfaces-table"}});
  TableHead(w, {"Имя", "Индекс", "MTU", "Флаги", "Адреса"});
  w.Open("tbody");
  for (const diagnostics::NetworkInterface& i : *r.Network.Interfaces) {
    w.Open("tr");
    w.Element("td", i.Name);
    w.Element("td", std::to_string(i.Index));
    w.Element("td", std::to_string(i.MTU));
    w.Element("td", i.Flags, {{"class", "mono"}});
    w.Open("td", {{"class", "mono"}});
    for (size_t k = 0; k < i.Addresses.size(); ++k) {
      if (k > 0) w.Void("br");
      w.Text(i.Addresses[k]);
    }
    w.Close("td");
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
}

void CommandsSection(HtmlWriter& w, const diagnostics::Report& r) {
  w.Element("h2", "Команды ОС", {{"id", "commands"}});
  if (!r.Commands) {
    w.Element("p", "Команды не запускались.", {{"class", "muted"}});
    return;
  }
  for (const diagnostics::CommandResult& c : *r.Commands) {
    w.Open("details", {{"class", "command"}, {"data-command", c.ID}});
    w.Open("summary");
    w.Text(c.Title);
    w.Text(" ");
    w.Element("span", "[" + c.Status.value + "]",
              {{"class", c.Status.value == "ok"          ? "status-ok"
                         : c.Status.value == "not_found" ? "status-not_found"
                                                         : "status-error"}});
    w.Close("summary");
    w.Open("div", {{"class", "body"}});
    w.Open("dl", {{"class", "facts"}});
    std::string line = c.Command;
    for (const std::string& a : c.Args) line += " " + a;
    Fact(w, "Команда", line, true);
    if (!c.Target.empty()) Fact(w, "Цель", c.Target);
    Fact(w, "Идентификатор", c.ID, true);
    Fact(w, "Статус", c.Status.value);
    if (c.ExitCode != 0) Fact(w, "Код выхода", std::to_string(c.ExitCode));
    if (!c.Error.empty()) Fact(w, "Ошибка", c.Error);
    Fact(w, "Длительность", platform::text::FormatDuration(c.Duration));
    w.Close("dl");
    w.Element("h4", "Стандартный вывод");
    w.Element("pre", c.Stdout, {{"class", "stdout"}});
    if (!c.Stderr.empty()) {
      w.Element("h4", "Поток ошибок");
      w.Element("pre", c.Stderr, {{"class", "stderr"}});
    }
    w.Close("div");
    w.Close("details");
  }
}

void OthersSection(HtmlWriter& w, const ReportView& v, const Zone& zone) {
  w.Element("h2", "Другие отчёты этого компьютера", {{"id", "others"}});
  if (v.others.empty()) {
    w.Element("p", "Других отчётов нет.", {{"class", "muted"}});
  } else {
    ResultsTable(w, v.others, zone);
  }
}

}  // namespace

std::string DownloadName(const StoredReport& r, const char* ext) {
  const std::string stem =
      ValidDiagnosticID(r.diagnostic_id) ? r.diagnostic_id : "report-" + std::to_string(r.id);
  return stem + ext;
}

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

std::expected<std::optional<ReportView>, platform::Error> BuildReportView(Store& reports,
                                                                          ConsoleStore& store,
                                                                          int64_t id) {
  auto stored = reports.FindByID(id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  ReportView v;
  v.stored = std::move(**stored);
  const StoredReport& sr = v.stored;
  auto report = ParseReport(sr.body);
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
    v.entry = v.report ? EntryOf(id, sr.received_at, *v.report)
                       : EntryOf(id, sr.diagnostic_id, sr.received_at, sr.body);
    v.entry_derived = true;
  }
  if (!v.report) return v;
  const diagnostics::Report& r = *v.report;
  v.findings = findings::Analyze(r);
  if (r.Host.Hostname.empty()) return v;
  // The computer's other reports: a failed read shows as none.
  const std::string computer_key = FoldCase(r.Host.Hostname);
  if (auto prev = store.PreviousOfComputer(computer_key, v.entry); prev && *prev) {
    v.previous = std::move(**prev);
    v.changes = CompareFindings(v.previous->findings, v.entry.findings);
  }
  if (auto same = store.SameComputer(computer_key, kOtherReports + 1)) {
    v.others = std::move(*same);
    std::erase_if(v.others, [&](const IndexEntry& e) { return e.report_id == id; });
    if (v.others.size() > kOtherReports) v.others.resize(kOtherReports);
  }
  return v;
}

std::string RenderReportPage(const ReportView& v, const Frame& frame) {
  const StoredReport& sr = v.stored;
  HtmlWriter w;
  w.Reserve(sr.body.size() + 64 * 1024);
  Begin(w, "Отчёт " + sr.diagnostic_id, frame);
  w.Open("h1");
  w.Text("Отчёт ");
  w.Element("span", sr.diagnostic_id, {{"class", "mono"}, {"id", "code"}});
  w.Close("h1");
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

  w.Open("dl", {{"class", "facts card"}, {"id", "header"}});
  Fact(w, "Код диагностики", sr.diagnostic_id, true);
  Fact(w, "Получен", ShowTime(sr.received_at, frame.zone));
  Fact(w, "Отправитель", sr.sender, true);
  if (v.report) {
    const diagnostics::Report& r = *v.report;
    Fact(w, "Создан агентом", ShowTime(r.GeneratedAt, frame.zone));
    Fact(w, "Компьютер", r.Host.Hostname);
    Fact(w, "Пользователь", r.User.Username);
    Fact(w, "SID пользователя", r.User.UID, true);
    Fact(w, "Основная группа", r.User.GID, true);
    Fact(w, "Платформа", r.Runtime.GOOS + "/" + r.Runtime.GOARCH);
    Fact(w, "Сборка агента", r.Runtime.GoVersion);
    Fact(w, "Процессоров", std::to_string(r.Runtime.NumCPU));
    Fact(w, "PID агента", std::to_string(r.Runtime.PID));
    Fact(w, "Адрес приёма", r.ReportEndpoint, true);
    Fact(w, "Версия схемы", r.SchemaVersion, true);
  }
  w.Close("dl");

  if (!v.report) {
    Message(w,
            "Отчёт не читается: " + v.unreadable +
                ". Скачайте JSON, чтобы "
                "посмотреть его как есть.",
            true);
    return End(w);
  }
  const diagnostics::Report& r = *v.report;
  FindingsSection(w, v.findings);
  ChangesSection(w, v, frame.zone);

  w.Element("h2", "Цели проверки");
  if (!r.Targets || r.Targets->empty()) {
    w.Element("p", "Целей нет.", {{"class", "muted"}});
  } else {
    w.Open("ul", {{"id", "targets"}});
    for (const auto& t : *r.Targets) w.Element("li", t.Host, {{"class", "mono"}});
    w.Close("ul");
  }
  ChecksTable(w, r, frame.zone);
  InterfacesTable(w, r);
  CommandsSection(w, r);
  if (!r.Host.Hostname.empty()) OthersSection(w, v, frame.zone);
  return End(w);
}

Answer Console::ReportPage(const Request& request, const Session& session, int64_t id) {
  const Frame frame = FrameOf(session, "");
  auto view = BuildReportView(reports_, store_, id);
  if (!view) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Отчёт не прочитан. Повторите позже.");
    a.log_error = "console report: " + view.error().Message();
    return a;
  }
  if (!*view) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
  const ReportView& v = **view;
  // The page is shown whether or not these writes succeed; their failures go to the log.
  std::string failures;
  NoteFailure(failures, "console report: audit not recorded", Record(request, session, "view", id));
  if (v.entry_derived) {
    auto indexed = store_.IndexReport(v.entry);
    NoteFailure(failures, "console report: index row not written",
                indexed ? platform::MaybeError() : platform::MaybeError(indexed.error()));
  }
  Answer a = Html(200, RenderReportPage(v, frame));
  a.log_error = std::move(failures);
  return a;
}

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
    a.body = std::move(sr.body);
  } else {
    auto report = ParseReport(sr.body);
    if (!report) {
      return ErrorPage(409, frame, "Текстовый отчёт недоступен",
                       "Отчёт не читается, текстовый отчёт из него не составить. Скачайте JSON.");
    }
    a.content_type = "text/plain; charset=utf-8";
    a.body = reports::formatTextReport(*report);
  }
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
