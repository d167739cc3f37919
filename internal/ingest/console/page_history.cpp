// An account's history: the reports it opened, downloaded and wrote notes on, newest first,
// each with its computer, user and worst finding from the index; and its settings (the time zone
// its pages show times in). A view is recorded once per kViewQuiet (see Console::ReportPage), so
// reloads do not fill the history.
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"

namespace vek::ingest::console {

// Fills only the entries, at most kHistoryLength of them. The message, the error flag and both
// zones are left for HistoryAnswer to set before rendering.
std::expected<HistoryView, platform::Error> BuildHistoryView(ConsoleStore& store,
                                                             std::string_view account) {
  auto log = store.AuditLog(account, kHistoryLength);
  if (!log) return std::unexpected(std::move(log.error()));
  return HistoryView{std::move(*log)};
}

namespace {

// The time zone form: a choice of common zones, or any zone of the database by name.
void SettingsForm(HtmlWriter& w, const HistoryView& v, const Frame& frame) {
  w.Open("section", {{"id", "settings"}, {"class", "settings"}});
  w.Element("h2", "Часовой пояс");
  if (!v.message.empty()) Message(w, v.message, v.error);
  w.Element("p", "Время на страницах консоли показано в поясе " + frame.zone.Label(frame.now) + ".",
            {{"class", "muted"}});
  w.Open("form", {{"method", "post"}, {"action", "/support/settings"}, {"class", "zone-form"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", frame.csrf}});
  w.Open("label");
  w.Text("Пояс");
  w.Open("select", {{"name", "zone"}, {"id", "zone-select"}});
  // In HTML the mere presence of selected chooses an option, whatever its value, so the attribute
  // has to be left out rather than set to something like "false".
  auto option = [&](std::string_view value, const std::string& text, bool selected) {
    if (selected) {
      w.Element("option", text, {{"value", value}, {"selected", "selected"}});
    } else {
      w.Element("option", text, {{"value", value}});
    }
  };
  // The empty value stands for the default zone: SettingsPost stores it as an empty name instead
  // of looking it up.
  option("", "По умолчанию (" + v.default_zone.Label(frame.now) + ")", v.account_zone.empty());
  for (std::string_view name : CommonZones()) {
    // A name the zone database lacks is skipped, so the list offers only zones that pass the same
    // lookup in SettingsPost.
    auto z = Zone::Find(name);
    if (!z) continue;
    option(name, z->Label(frame.now), v.account_zone == name);
  }
  w.Close("select");
  w.Close("label");
  w.Open("label");
  w.Text("или другой по имени");
  // Text typed here takes precedence over the list above; SettingsPost reads the list only when
  // this field is blank.
  w.Void("input", {{"type", "text"},
                   {"name", "other"},
                   {"id", "zone-other"},
                   {"placeholder", "Asia/Yekaterinburg"},
                   {"autocomplete", "off"},
                   {"spellcheck", "false"}});
  w.Close("label");
  w.Element("button", "Сохранить", {{"type", "submit"}, {"id", "zone-save"}});
  w.Close("form");
  w.Close("section");
}

}  // namespace

// The settings come before the entries, so the form and its message show even when the history is
// empty.
std::string RenderHistoryPage(const HistoryView& v, const Frame& frame) {
  HtmlWriter w;
  Begin(w, "История", frame);
  SettingsForm(w, v, frame);
  w.Element("h1", "Моя история");
  // The 200 and the 10 minutes are written out in the text, so a change to kHistoryLength or
  // kViewQuiet needs this sentence changed as well.
  w.Element("p",
            "Отчёты, которые вы открывали, скачивали и к которым писали заметки (последние 200). "
            "Повторное открытие того же отчёта в течение 10 минут не записывается.",
            {{"class", "muted"}});
  if (v.entries.empty()) {
    w.Element("p", "Пока ничего.", {{"class", "message note"}});
    // Both ways out go through End, since Begin has left main, body and html open.
    return End(w);
  }
  w.Open("div", {{"class", "table-scroll"}});
  w.Open("table", {{"id", "history"}});
  TableHead(w,
            {"Время", "Действие", "Отчёт", "Компьютер", "Пользователь", "Худшая находка", "Адрес"});
  w.Open("tbody");
  for (const AuditEntry& e : v.entries) {
    w.Open("tr");
    w.Element("td", ShowTime(e.at, frame.zone), {{"data-label", "Время"}});
    w.Element("td",
              e.action == "view"            ? "просмотр"
              : e.action == "download-json" ? "скачан JSON"
              : e.action == "download-text" ? "скачан текст"
              : e.action == "note"          ? "заметка"
              : e.action == "lookup"        ? "запрос отчётов по коду"
                                            : e.action,
              {{"data-label", "Действие"}});
    w.Open("td", {{"class", "code"}, {"data-label", "Отчёт"}});
    if (e.report_id == 0) {
      // A look-up that found no report: only its code.
      w.ElementBreakable("span", e.diagnostic_id);
    } else {
      // An entry with a report but no code is named by its number, such as "№7", so that the link
      // has text to click.
      w.ElementBreakable(
          "a", e.diagnostic_id.empty() ? "№" + std::to_string(e.report_id) : e.diagnostic_id,
          {{"href", ReportPath(e.report_id)}});
    }
    w.Close("td");
    w.Open("td", {{"data-label", "Компьютер"}});
    if (!e.computer.empty()) {
      w.ElementBreakable("a", Cut(e.computer), {{"href", ComputerPath(e.report_id)}});
    }
    w.Close("td");
    w.ElementBreakable("td", Cut(e.user), {{"data-label", "Пользователь"}});
    w.Open("td", {{"data-label", "Худшая находка"}});
    // With no worst finding, "нет" is written only for an entry that has a code; without a code
    // the cell stays empty.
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

Answer Console::HistoryPage(const Request& request, const Session& session, int64_t) {
  const Form query = Form::Parse(QueryOf(request.target));
  // The saved parameter comes from the redirect at the end of SettingsPost. Without it the message
  // is empty and SettingsForm writes none.
  return HistoryAnswer(session, query.Get("saved") ? "Часовой пояс сохранён." : "", false);
}

// Serves both the plain page and a refused settings form. With error set the answer is a 400 that
// still holds the full page, so the viewer can correct the zone in place.
Answer Console::HistoryAnswer(const Session& session, std::string_view message, bool error) {
  const Frame frame = FrameOf(session, "/support/history");
  auto view = BuildHistoryView(store_, session.account);
  if (!view) {
    // The viewer gets a general text, and the store's own message goes to the log field only.
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "История не прочитана. Повторите позже.");
    a.log_error = "console history: " + view.error().Message();
    return a;
  }
  view->message = message;
  view->error = error;
  view->default_zone = options_.zone;
  // A session zone equal to the console's default is passed as empty, so the form selects the "По
  // умолчанию" option instead of the zone's own name.
  view->account_zone = session.zone == options_.zone ? "" : session.zone.Name();
  return Html(error ? 400 : 200, RenderHistoryPage(*view, frame));
}

Answer Console::SettingsPost(const Request& request, const Session& session, int64_t) {
  const Form form = Form::Parse(request.body);
  std::string name = form.Trimmed("other");
  if (name.empty()) name = form.Trimmed("zone");
  // The name is checked before anything is stored, so a refused one leaves the account's setting
  // as it was. Both fields blank skips the check and stores an empty name, which goes back to the
  // default.
  if (!name.empty() && !Zone::Find(name)) {
    return HistoryAnswer(session,
                         "Часовой пояс «" + name +
                             "» не найден. Укажите имя из базы поясов, например Europe/Moscow.",
                         true);
  }
  auto done = store_.SetAccountZone(session.account, name);
  if (!done) {
    Answer a = ErrorPage(500, FrameOf(session, "/support/history"), "Ошибка сервера",
                         "Часовой пояс не сохранён. Повторите позже.");
    a.log_error = "console settings: " + done.error().Message();
    return a;
  }
  // The outcome travels in the query because the redirect starts a new request, and the fragment
  // scrolls to the settings section, whose id is set in SettingsForm.
  return Redirect("/support/history?saved=1#settings");
}

}  // namespace vek::ingest::console
