/*
 * Turns the model's current state into the text of one terminal frame. View is the entry: it fits
 * the width, then stacks the title, the status line, the progress bar and the step list, and ends
 * with the error, the summary or a request to wait. The model's methods here are const and build
 * strings, so drawing a frame changes nothing in the model. Outside text is neutralized before it
 * is styled, and the styles are shared objects that outlive the frame.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/app/agentui/agentui.h"
#include "internal/app/agentui/styles.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::agentui {

namespace tui = platform::tui;
using platform::text::TrimSpace;
// Every text that came from outside (a server's answer, a host or target name, a path, an
// error) reaches the terminal through this: a control character in it would be obeyed.
using platform::text::Neutralize;

// The static local is built at the first call, even if several threads arrive together, and the
// returned reference stays valid until the program ends. The style functions below follow the same
// pattern.
const tui::Style& titleStyle() {
  static const tui::Style s = tui::Style().Bold().Foreground("39");
  return s;
}
const tui::Style& subtitleStyle() {
  static const tui::Style s = tui::Style().Foreground("245");
  return s;
}
const tui::Style& okStyle() {
  static const tui::Style s = tui::Style().Foreground("42").Bold();
  return s;
}
const tui::Style& warnStyle() {
  static const tui::Style s = tui::Style().Foreground("214").Bold();
  return s;
}
const tui::Style& errorStyle() {
  static const tui::Style s = tui::Style().Foreground("196").Bold();
  return s;
}
const tui::Style& mutedStyle() {
  static const tui::Style s = tui::Style().Foreground("244");
  return s;
}
const tui::Style& boxStyle() {
  static const tui::Style s =
      tui::Style().Border(tui::BorderKind::kRounded).BorderForeground("238").Padding(1, 2, 1, 2);
  return s;
}

namespace {
constexpr std::string_view kCloseHint = "Нажмите Enter, Esc или q, чтобы закрыть окно.";

// Needs all three: uploading turned on, no upload error and a positive ID. An ID of zero therefore
// counts as not delivered, even with no error.
bool delivered(const model& m) { return m.cfg.UploadReports && !m.uploadErr && m.upload.ID > 0; }
}  // namespace

std::string formatDuration(platform::Duration d) {
  using platform::kMillisecond;
  using platform::kSecond;
  if (d < kMillisecond) return "<1 ms";
  // Whole milliseconds only, the rest is cut off: 999.9 ms prints as "999 ms".
  if (d < kSecond) return fmt::format("{} ms", d / kMillisecond);
  // To the nearest tenth of a second, a half away from zero.
  const int64_t tenth = 100 * 1000 * 1000;
  const int64_t n = d.count();
  // Values here are a second or more, so adding half a tenth is enough: 1.25 s becomes 1.30 s and
  // gives 13 tenths, while 1.24 s becomes 1.29 s and is cut to 12.
  const int64_t rounded = (n + tenth / 2) / tenth * tenth;
  return platform::text::FormatDuration(platform::Duration(rounded));
}

// The first match wins: an error hides completion, and completion hides a step still marked
// running. Failing both, the first running step in plan order names the line, then the phase, then
// a general text.
std::string model::renderStatus() const {
  if (err) return errorStyle().Render("[ERR] ") + "Проверка не завершена";
  if (completed) {
    return okStyle().Render("[OK] ") +
           (delivered(*this) ? "Отчет сформирован и отправлен" : "Отчет сформирован локально");
  }
  for (const stepView& row : steps) {
    if (row.Status == statusRunning) return spinner.View() + " " + Neutralize(row.Title);
  }
  if (!phase.empty()) return spinner.View() + " " + phase;
  return spinner.View() + " Подготовка к запуску диагностики";
}

std::string model::renderProgress(int w) const {
  const int b = std::clamp(w, 24, 56);
  const int k = doneCount();
  const int n = static_cast<int>(steps.size());
  // An empty plan divides by 1 instead of 0, so with k at 0 the bar stays empty and the count
  // reads 0/0.
  const int d = n == 0 ? 1 : n;
  // Rounded down, so the bar is full only when every step is done: 3 of 7 on 56 cells gives 168 /
  // 7 = 24. The count k must not exceed d, or b - f below could go negative and turn into a huge
  // length.
  const int f = k == d ? b : static_cast<int>(static_cast<int64_t>(b) * k / d);
  std::string bar = "[";
  bar.append(static_cast<size_t>(f), '=');
  bar.append(static_cast<size_t>(b - f), ' ');
  bar += "]";
  return fmt::format("{} {}/{}", bar, k, n);
}

std::string model::renderSteps() const {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const stepView& row = steps[i];
    if (i > 0) out += "\n";
    switch (row.Status) {
      case statusPending:
        out += "[  ] " + Neutralize(row.Title);
        break;
      case statusRunning:
        // Neutralize works on the raw text inside Render; applied to the result, it would also hit
        // the control sequences that the style adds.
        out += "[" + spinner.View() + "] " + Neutralize(row.Title) +
               mutedStyle().Render(" - " + Neutralize(row.Detail));
        break;
      case statusOK:
        out += okStyle().Render("[OK]") + " " + Neutralize(row.Title);
        // A zero duration is left out, while a positive one under a millisecond still prints as
        // "<1 ms".
        if (row.Duration > platform::Duration(0)) {
          out += mutedStyle().Render(" - " + formatDuration(row.Duration));
        }
        break;
      case statusWarning:
        out += warnStyle().Render("[WARN]") + " " + Neutralize(row.Title) +
               mutedStyle().Render(" - " + formatDuration(row.Duration));
        if (!row.Error.empty()) out += " " + warnStyle().Render(Neutralize(row.Error));
        break;
      case statusError:
        out += errorStyle().Render("[ERR]") + " " + Neutralize(row.Title);
        if (!row.Error.empty()) out += " " + errorStyle().Render(Neutralize(row.Error));
        break;
    }
  }
  return out;
}

std::string model::renderSummary() const {
  std::vector<std::string> lines;
  lines.push_back("Код диагностики: " + (TrimSpace(report.DiagnosticID).empty()
                                             ? std::string("не сформирован")
                                             : Neutralize(report.DiagnosticID)));
  lines.push_back("Компьютер: " + (TrimSpace(report.Host.Hostname).empty()
                                       ? std::string("не определен")
                                       : Neutralize(report.Host.Hostname)));
  lines.push_back("Пользователь: " + (TrimSpace(report.User.Username).empty()
                                          ? std::string("не определен")
                                          : Neutralize(report.User.Username)));
  lines.push_back(fmt::format("Сетевые интерфейсы: {}",
                              report.Network.Interfaces ? report.Network.Interfaces->size() : 0));
  std::string targets;
  if (report.Targets) {
    for (size_t i = 0; i < report.Targets->size(); ++i) {
      if (i > 0) targets += ", ";
      targets += Neutralize((*report.Targets)[i].Host);
    }
  }
  lines.push_back("Цели проверки: " + targets);
  if (report.Commands && !report.Commands->empty()) {
    int ok = 0;
    // The comparison adds 1 or 0, and every command that is not OK counts as a warning: 5 commands
    // with 3 OK print 3 and 2.
    for (const auto& c : *report.Commands) ok += c.Status == diagnostics::kCommandOK;
    lines.push_back(fmt::format("Команды ОС: {} успешно, {} с предупреждениями", ok,
                                static_cast<int>(report.Commands->size()) - ok));
  }
  if (!report.EndpointChecks.empty()) {
    int ok = 0;
    for (const auto& c : report.EndpointChecks) ok += c.Status == diagnostics::kEndpointOK;
    lines.push_back(fmt::format("HTTPS-проверки: {} успешно, {} с предупреждениями", ok,
                                static_cast<int>(report.EndpointChecks.size()) - ok));
  }
  if (!files.JSON.empty()) lines.push_back("JSON-отчет: " + Neutralize(files.JSON));
  if (!files.Text.empty()) lines.push_back("Текстовый отчет: " + Neutralize(files.Text));
  if (saveErr) {
    lines.push_back(warnStyle().Render("Не удалось сохранить локальный отчет: " +
                                       Neutralize(saveErr->Message())));
  }
  // Only the first matching line is shown, so a delivered report never prints an upload warning.
  if (delivered(*this)) {
    lines.push_back(okStyle().Render("Отчет отправлен на сервер. Это окно можно закрыть."));
  } else if (cfg.UploadReports && uploadErr) {
    lines.push_back(warnStyle().Render("Не удалось отправить отчет на сервер: " +
                                       Neutralize(uploadErr->Message())));
  } else if (!report.ReportEndpoint.empty()) {
    lines.push_back(
        warnStyle().Render("Автоотправка отключена. Сейчас отчет только формируется локально."));
  } else {
    lines.push_back(warnStyle().Render(
        "Отправка на сервер пока не настроена. Сейчас отчет только формируется локально."));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string model::View() const {
  // A width outside 64 to 104 is pulled to the nearer limit, so a model whose width is still 0
  // draws at 64, with a box width of 58.
  const int w = std::clamp(width, 64, 104);
  std::string content;
  content += titleStyle().Render("VEK Diagnostics") + "\n";
  content += subtitleStyle().Render("Автоматическая диагностика подключения к VEK CRM.") + "\n\n";
  content += renderStatus() + "\n\n";
  content += renderProgress(w - 12) + "\n\n";
  content += renderSteps() + "\n";
  if (err) {
    content += "\n" + errorStyle().Render("Диагностика остановлена с ошибкой.") + "\n" +
               Neutralize(err->Message()) + "\n\n" + mutedStyle().Render(kCloseHint);
  } else if (completed) {
    content += "\n" + okStyle().Render("Диагностика завершена.") + "\n" + renderSummary() + "\n\n" +
               mutedStyle().Render(kCloseHint);
  } else {
    content += "\n" + mutedStyle().Render(
                          "Пожалуйста, не закрывайте окно до завершения проверки. Ctrl+C - "
                          "отменить.");
  }
  // Copied because the shared style is const, while the width follows each frame.
  tui::Style box = boxStyle();
  box.Width(w - 6);
  return "\n" + box.Render(content) + "\n";
}

}  // namespace vek::agentui
