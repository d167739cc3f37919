// Notes on a report: a support agent's ticket reference and text, posted from the report's
// page, kept newest first and recorded in the audit record as "note".
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

namespace {

constexpr char kNotKept[] = "Заметка не сохранена. Повторите позже.";

// Whether every character is printable, line breaks and tabs too when `lines`.
bool Printable(std::string_view s, bool lines) {
  for (unsigned char c : s) {
    if (lines && (c == '\n' || c == '\r' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

NoteInput NoteInputOf(const Form& f) { return {f.Trimmed("ticket"), f.Trimmed("note")}; }

std::string CheckNote(const NoteInput& in) {
  if (in.ticket.empty() && in.text.empty()) {
    return "Заметка пуста: впишите номер заявки или текст.";
  }
  if (platform::text::RuneCount(in.ticket) > kTicketMax) {
    return "Номер заявки длиннее " + std::to_string(kTicketMax) + " знаков.";
  }
  if (!Printable(in.ticket, false)) {
    return "Номер заявки пишется в одну строку, без служебных знаков.";
  }
  if (platform::text::RuneCount(in.text) > kNoteMax) {
    return "Заметка длиннее " + std::to_string(kNoteMax) + " знаков: сократите её.";
  }
  if (!Printable(in.text, true)) return "В заметке есть служебные знаки: уберите их.";
  return {};
}

Answer Console::NotePost(const Request& request, const Session& session, int64_t id) {
  const Frame frame{session.account, session.csrf, ""};
  const NoteInput in = NoteInputOf(Form::Parse(request.body));
  std::string problem = CheckNote(in);
  if (problem.empty()) {
    auto exists = reports_.FindByID(id);
    if (!exists) {
      return ServerError(frame, kNotKept, "console note: " + exists.error().Message());
    }
    if (!*exists) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
    Note note{id, now_(), session.account, in.ticket, in.text};
    if (auto err = store_.AddNote(note)) {
      return ServerError(frame, kNotKept, "console note: " + err->Message());
    }
    Answer a = Redirect(ReportPath(id) + "#notes");
    NoteFailure(a.log_error, "console note: audit not recorded",
                Record(request, session, "note", id));
    return a;
  }
  // Refused: the report's page again, with the form as typed and the reason beside it.
  auto view = BuildReportView(reports_, store_, id);
  if (!view) {
    return ServerError(frame, "Отчёт не прочитан. Повторите позже.",
                       "console note: " + view.error().Message());
  }
  if (!*view) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
  ReportView& v = **view;
  v.typed = in;
  v.note_problem = std::move(problem);
  return Html(400, RenderReportPage(v, frame));
}

}  // namespace vek::ingest::console
