// An account's history: the reports it opened and downloaded, newest first.
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"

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
  w.Element("p", "Отчёты, которые вы открывали и скачивали (последние 200).", {{"class", "muted"}});
  if (v.entries.empty()) {
    w.Element("p", "Пока ничего.", {{"class", "message note"}});
    return End(w);
  }
  w.Open("table", {{"id", "history"}});
  TableHead(w, {"Время (UTC)", "Действие", "Отчёт", "Адрес"});
  w.Open("tbody");
  for (const AuditEntry& e : v.entries) {
    w.Open("tr");
    w.Element("td", ShowTime(e.at), {{"data-label", "Время (UTC)"}});
    w.Element("td",
              e.action == "view"            ? "просмотр"
              : e.action == "download-json" ? "скачан JSON"
              : e.action == "download-text" ? "скачан текст"
                                            : e.action,
              {{"data-label", "Действие"}});
    w.Open("td", {{"class", "code"}, {"data-label", "Отчёт"}});
    w.ElementBreakable(
        "a", e.diagnostic_id.empty() ? "№" + std::to_string(e.report_id) : e.diagnostic_id,
        {{"href", ReportPath(e.report_id)}});
    w.Close("td");
    w.ElementBreakable("td", e.address, {{"class", "mono"}, {"data-label", "Адрес"}});
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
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
