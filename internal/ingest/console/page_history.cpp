// An account's history: the reports it opened, downloaded and wrote notes on, newest first,
// each with its computer, user and worst finding from the index. A view is recorded once per
// kViewQuiet (see Console::ReportPage), so reloads do not fill the history.
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

std::expected<HistoryView, platform::Error> BuildHistoryView(ConsoleStore& store,
                                                             std::string_view account) {
  auto log = store.AuditLog(account, kHistoryLength);
  if (!log) return std::unexpected(std::move(log.error()));
  return HistoryView{std::move(*log)};
}

std::string RenderHistoryPage(const HistoryView& v, const Frame& frame) {
  HtmlWriter w;
  Begin(w, "История", frame);
  w.Element("h1", "Моя история");
  w.Element("p",
            "Отчёты, которые вы открывали, скачивали и к которым писали заметки (последние 200). "
            "Повторное открытие того же отчёта в течение 10 минут не записывается.",
            {{"class", "muted"}});
  if (v.entries.empty()) {
    w.Element("p", "Пока ничего.", {{"class", "message note"}});
    return End(w);
  }
  w.Open("div", {{"class", "table-scroll"}});
  w.Open("table", {{"id", "history"}});
  TableHead(w, {"Время (UTC)", "Действие", "Отчёт", "Компьютер", "Пользователь", "Худшая находка",
                "Адрес"});
  w.Open("tbody");
  for (const AuditEntry& e : v.entries) {
    w.Open("tr");
    w.Element("td", ShowTime(e.at), {{"data-label", "Время (UTC)"}});
    w.Element("td",
              e.action == "view"            ? "просмотр"
              : e.action == "download-json" ? "скачан JSON"
              : e.action == "download-text" ? "скачан текст"
              : e.action == "note"          ? "заметка"
                                            : e.action,
              {{"data-label", "Действие"}});
    w.Open("td", {{"class", "code"}, {"data-label", "Отчёт"}});
    w.ElementBreakable(
        "a", e.diagnostic_id.empty() ? "№" + std::to_string(e.report_id) : e.diagnostic_id,
        {{"href", ReportPath(e.report_id)}});
    w.Close("td");
    w.Open("td", {{"data-label", "Компьютер"}});
    if (!e.computer.empty()) {
      w.ElementBreakable("a", Cut(e.computer), {{"href", ComputerPath(e.report_id)}});
    }
    w.Close("td");
    w.ElementBreakable("td", Cut(e.user), {{"data-label", "Пользователь"}});
    w.Open("td", {{"data-label", "Худшая находка"}});
    if (e.worst) {
      WorstFinding(w, *e.worst);
    } else if (!e.diagnostic_id.empty()) {
      w.Element("span", "нет", {{"class", "muted"}});
    }
    w.Close("td");
    w.ElementBreakable("td", e.address, {{"class", "mono"}, {"data-label", "Адрес"}});
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
  w.Close("div");
  return End(w);
}

Answer Console::HistoryPage(const Request&, const Session& session, int64_t) {
  const Frame frame{session.account, session.csrf, "/support/history"};
  auto view = BuildHistoryView(store_, session.account);
  if (!view) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "История не прочитана. Повторите позже.");
    a.log_error = "console history: " + view.error().Message();
    return a;
  }
  return Html(200, RenderHistoryPage(*view, frame));
}

}  // namespace vek::ingest::console
