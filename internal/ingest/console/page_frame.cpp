/*
 * Builds the answers and HTML fragments that console pages are put together from. A page starts
 * with Begin, which writes the head, top bar, time zone line and incident banners and leaves main
 * open; the caller adds its content to the same HtmlWriter, and End closes the frame and returns
 * the text. Html or Redirect then wraps a body with the common header fields. The table helpers
 * take index rows and look finding titles up in the catalogue, while the parsers turn path and
 * query text into values or nullopt. No call leaves state behind for the next one.
 */
#include "internal/ingest/console/page_frame.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "internal/ingest/console/form.h"
#include "internal/ingest/console/incidents.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/console/wording.h"
#include "internal/platform/text/timefmt.h"

namespace vek::ingest::console {

using platform::Duration;
using platform::Time;

// ---- answers -------------------------------------------------------------------------------

void Secure(Answer& a) {
  // These are appended, not replaced, so a second call on the same answer would send each field
  // twice. Html and Redirect already call it once; an answer made by either needs no further call.
  a.fields.push_back({"Content-Security-Policy", kSecurityPolicy});
  a.fields.push_back({"X-Frame-Options", "DENY"});
  a.fields.push_back({"Referrer-Policy", "no-referrer"});
  a.fields.push_back({"Cross-Origin-Opener-Policy", "same-origin"});
  a.fields.push_back({"Cross-Origin-Resource-Policy", "same-origin"});
}

Answer Html(int status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::move(body);
  Secure(a);
  return a;
}

Answer Redirect(std::string location) {
  Answer a;
  // 303 makes the browser fetch the new location with GET even after a POST, so reloading the
  // landing page does not send the form again.
  a.status = 303;
  // The body has to be built before the next statement moves location away; swapped, it would
  // print a moved-from string.
  a.body = "see " + location + "\n";
  a.fields.push_back({"Location", std::move(location)});
  Secure(a);
  return a;
}

// ---- cookies -------------------------------------------------------------------------------

std::string SessionCookie(std::string_view token, Duration lifetime) {
  // The lifetime is cut to whole seconds: 1.5 s becomes Max-Age=1, and anything under a second
  // becomes 0, which tells the browser to drop the cookie. The token goes in as it is, so it must
  // hold no ";" or white space.
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
}

std::string ClearCookie(const char* name) {
  // A browser replaces a cookie only when name and path match, so Path=/ here must stay the same
  // as in SessionCookie or the old cookie would survive.
  return std::string(name) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0";
}

std::optional<std::string> FindCookie(const Request& r, std::string_view name) {
  for (const Field& f : r.fields) {
    if (!EqualFold(f.name, "Cookie")) continue;
    // The first match in field order wins. A Cookie field without the name does not end the
    // search, and the result is an own copy of the value.
    if (auto v = CookieValue(f.value, name)) return std::string(*v);
  }
  return std::nullopt;
}

bool LooksLikeToken(std::string_view t) {
  // Only the shape is checked, not whether a session exists. 42 or 44 characters fail at once, and
  // so does "=" padding.
  if (t.size() != 43) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// ---- texts ---------------------------------------------------------------------------------

std::string ShowTime(const Time& t, const Zone& zone) {
  if (t.IsZero()) return "—";
  const LocalTime c = ToLocal(t, zone);
  // The usual text takes 19 characters; a longer year still fits or is cut by snprintf, which does
  // not write past the buffer. The year is cast so that it matches %lld whatever its own type is.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::optional<Time> ParseDate(std::string_view s, const Zone& zone) {
  // The length test comes first because s[4] and s[7] are read without a bounds check. Digits and
  // calendar ranges are left to ParseRFC3339.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto t = platform::text::ParseRFC3339(std::string(s) + "T00:00:00Z");
  if (!t) return std::nullopt;
  // UTC midnight serves only to get checked year, month and day numbers; the moment returned is
  // that day's start in the zone. For "2024-03-05" in a zone three hours ahead of UTC it is 21:00
  // UTC on 4 March.
  const auto c = platform::text::ToCivil(*t);
  return Time{zone.LocalMidnight(c.year, c.month, c.day), 0};
}

namespace {

// How one severity looks. The pointers refer to string literals, so they stay valid for the whole
// run and can be handed out freely.
struct SeverityLook {
  const char* word;
  const char* badge;
  const char* finding;
};

const SeverityLook& LookOf(int severity) {
  static constexpr SeverityLook kLooks[] = {
      {"Проблема", "badge sev-0", "finding sev-0"},
      {"Предупреждение", "badge sev-1", "finding sev-1"},
      {"Сведения", "badge sev-2", "finding sev-2"},
      {"Без находок", "badge sev-3", "finding sev-2"},
  };
  // Severities 0, 1 and 2 index the table directly, so the row order is part of the meaning. Any
  // other number, negative ones included, lands on row 3, which borrows the finding class of
  // severity 2.
  return kLooks[severity >= 0 && severity <= 2 ? severity : 3];
}

}  // namespace

const char* SeverityWord(int severity) { return LookOf(severity).word; }
const char* BadgeClass(int severity) { return LookOf(severity).badge; }
const char* FindingClass(int severity) { return LookOf(severity).finding; }

// A linear search that returns a pointer to the catalogue's own entry, not a copy, or nullptr for
// an unknown id; callers must test for it.
const findings::Rule* RuleOf(std::string_view id) {
  for (const findings::Rule& r : findings::Catalogue()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::string_view TitleOf(std::string_view id) {
  const findings::Rule* r = RuleOf(id);
  return r != nullptr ? r->title : std::string_view();
}

std::string ReportPath(int64_t id) { return kReportsPrefix + std::to_string(id); }

std::optional<int64_t> ParseID(std::string_view s) {
  // 18 digits reach at most 999999999999999999, below the int64_t limit of about 9.22e18, so a
  // number that passes this test cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text such as "12a". from_chars accepts a minus sign, so "-5"
  // parses and is refused by v <= 0; leading zeros pass, and "007" gives 7.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Splits at the first dot: "1700000000000000.42" gives {1700000000000000, 42}. The time may be
// zero or negative, and one too large for int64_t is refused through ec. ".42" fails for its empty
// time, "1.2.3" because ParseID does not take "2.3".
std::optional<std::pair<int64_t, int64_t>> ParseCursor(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int64_t t = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + dot, t);
  if (ec != std::errc() || end != s.data() + dot) return std::nullopt;
  auto id = ParseID(s.substr(dot + 1));
  if (!id) return std::nullopt;
  return std::pair{t, *id};
}

// Writes the form that ParseCursor reads. The id after the time tells apart reports received in
// the same microsecond.
std::string CursorOf(const IndexEntry& e) {
  return std::to_string(ToMicros(e.received_at)) + "." + std::to_string(e.report_id);
}

std::string ReportCount(int64_t n) {
  return std::to_string(n) + " " + std::string(Plural(n, "отчёт", "отчёта", "отчётов"));
}

std::string ReturnPath(std::string_view next) {
  // The conditions cover the whole string, query included, so "/support/?q=a//b" also falls back
  // to the root. The sign-in test is a prefix test, which covers its variants with a query;
  // without it a sign-in could lead straight back to the form.
  const bool page =
      next.size() <= 2000 && next.starts_with(kRoot) && !next.starts_with("/support/signin") &&
      next.find("//") == std::string_view::npos && next.find('\\') == std::string_view::npos &&
      next.find("..") == std::string_view::npos &&
      std::none_of(next.begin(), next.end(), [](char c) {
        // Plain char may be signed; the cast makes bytes from 0x80 up compare as 128 to 255
        // instead of as negative numbers.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      });
  return page ? std::string(next) : std::string(kRoot);
}

// ---- page frame ----------------------------------------------------------------------------

void Begin(HtmlWriter& w, std::string_view title, const Frame& f) {
  w.Open("html", {{"lang", "ru"}});
  w.Open("head");
  w.Void("meta", {{"charset", "utf-8"}});
  w.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  w.Void("meta", {{"name", "referrer"}, {"content", "no-referrer"}});
  w.Element("title", std::string(title) + " — консоль поддержки VEK");
  w.Void("link", {{"rel", "stylesheet"}, {"href", "/support/console.css"}});
  w.Close("head");
  w.Open("body");
  w.Element("a", "Перейти к содержимому", {{"class", "skip"}, {"href", "#main"}});
  w.Open("header", {{"class", "top"}});
  w.Element("span", "VEK · поддержка", {{"class", "brand"}});
  // An empty account means nobody is signed in: the navigation, the sign-out form, the zone line
  // and the banners are all left out, so the same frame serves pages shown before sign-in.
  if (!f.account.empty()) {
    w.Open("nav", {{"aria-label", "Разделы"}});
    w.Open("ul");
    struct Item {
      const char* path;
      const char* text;
    };
    for (const Item& item : {Item{"/support/", "Поиск"}, Item{"/support/overview", "Обзор"},
                             Item{"/support/history", "История"}}) {
      w.Open("li");
      // A whole-string comparison, so "/support/overview" does not also mark "/support/". A page
      // whose current matches no entry marks none.
      if (f.current == item.path) {
        w.Element("a", item.text, {{"href", item.path}, {"aria-current", "page"}});
      } else {
        w.Element("a", item.text, {{"href", item.path}});
      }
      w.Close("li");
    }
    w.Close("ul");
    w.Close("nav");
    w.Open("div", {{"class", "who"}});
    w.Element("span", f.account, {{"class", "account"}});
    w.Open("form", {{"method", "post"}, {"action", "/support/signout"}});
    w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", f.csrf}});
    w.Element("button", "Выйти", {{"type", "submit"}, {"class", "quiet"}, {"id", "signout"}});
    w.Close("form");
    w.Close("div");
  }
  w.Close("header");
  if (!f.account.empty()) {
    w.Open("p", {{"class", "zone muted"}, {"id", "zone"}});
    w.Text("Время: " + f.zone.Label(f.now) + " · ");
    w.Element("a", "изменить", {{"href", "/support/history#settings"}});
    w.Close("p");
    for (const Incident& i : f.incidents) IncidentBanner(w, i, f.zone, f.now);
  }
  w.Open("main", {{"id", "main"}});
}

std::string IncidentSearchPath(const Incident& incident, const Time& now) {
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Sub(now, incident.started_at))
          .count();
  // Whole hours plus one, so that the period reaches back past the start: 90 minutes is 5400 /
  // 3600 + 1 = 2 hours. A start later than now is raised to 1, and one a month old is held at 168.
  // The template argument is spelled out because the bounds are int and the value is not.
  const int64_t hours = std::clamp<int64_t>(since / 3600 + 1, 1, kChartHours);
  return "/support/?finding=" + URLEncode(incident.finding) + "&hours=" + std::to_string(hours);
}

void IncidentBanner(HtmlWriter& w, const Incident& i, const Zone& zone, const Time& now) {
  const LocalTime start = ToLocal(i.started_at, zone), today = ToLocal(now, zone);
  char at[32];
  // Both times are converted to the viewer's zone before the days are compared. An incident from
  // 23:30 seen at 00:10 therefore shows with its date, as "05.03 23:30", though it is only 40
  // minutes old.
  if (start.year == today.year && start.month == today.month && start.day == today.day) {
    std::snprintf(at, sizeof at, "%02d:%02d", start.hour, start.minute);
  } else {
    std::snprintf(at, sizeof at, "%02d.%02d %02d:%02d", start.day, start.month, start.hour,
                  start.minute);
  }
  w.Open("p", {{"class", "incident"}, {"role", "alert"}});
  w.Element("a",
            "Сбой: " + IncidentName(i) + " на " + std::to_string(i.computers) + " " +
                ComputersWord(i.computers) + " с " + at,
            {{"href", IncidentSearchPath(i, now)}, {"class", "incident-link"}});
  w.Close("p");
}

// Closes what Begin left open, innermost first. The caller must have closed everything it opened
// inside main by then.
std::string End(HtmlWriter& w) {
  w.Close("main");
  w.Close("body");
  w.Close("html");
  w.Text("\n");
  return w.Take();
}

void Message(HtmlWriter& w, std::string_view text, bool error) {
  // Screen readers announce an alert at once, while a status waits for a pause.
  w.Element(
      "p", text,
      {{"class", error ? "message error" : "message note"}, {"role", error ? "alert" : "status"}});
}

Answer ErrorPage(int status, const Frame& f, std::string_view title, std::string_view text) {
  return ErrorPage(status, f, title, text, "", "");
}

Answer ErrorPage(int status, const Frame& f, std::string_view title, std::string_view text,
                 std::string_view link_href, std::string_view link_text) {
  HtmlWriter w;
  Begin(w, title, f);
  w.Element("h1", title);
  Message(w, text, true);
  // An empty href means no link, and link_text is then ignored; the shorter overload relies on
  // this.
  if (!link_href.empty()) {
    w.Open("p");
    w.Element("a", link_text, {{"href", link_href}, {"class", "button"}, {"id", "onward"}});
    w.Close("p");
  }
  return Html(status, End(w));
}

// The log text goes only into log_error and not onto the page, so details of the failure belong
// there and not in text.
Answer ServerError(const Frame& f, std::string_view text, std::string log) {
  Answer a = ErrorPage(500, f, "Ошибка сервера", text);
  a.log_error = std::move(log);
  return a;
}

void TableHead(HtmlWriter& w, std::initializer_list<const char*> headings) {
  w.Open("thead");
  w.Open("tr");
  for (const char* h : headings) w.Element("th", h, {{"scope", "col"}});
  w.Close("tr");
  w.Close("thead");
}

void Badges(HtmlWriter& w, const std::vector<FindingMark>& marks) {
  for (const FindingMark& m : marks) {
    const std::string_view title = TitleOf(m.id);
    // A finding this build does not know keeps its id as its name.
    const std::string shown = title.empty() ? Cut(m.id) : std::string(ShortTitle(title));
    // An unknown id is cut only in the visible text; data-finding and the hover title keep it
    // whole.
    w.Element("span", shown,
              {{"class", BadgeClass(m.severity)},
               {"data-finding", m.id},
               {"title", title.empty() ? std::string_view(m.id) : title}});
  }
}

void WorstFinding(HtmlWriter& w, const FindingMark& m) {
  w.Element("span", SeverityWord(m.severity), {{"class", BadgeClass(m.severity)}});
  w.Text(" ");
  const std::string_view title = TitleOf(m.id);
  w.Text(title.empty() ? std::string_view(m.id) : title);
}

void ResultsTable(HtmlWriter& w, const std::vector<IndexEntry>& rows, const Zone& zone,
                  const std::map<int64_t, std::string>& tickets) {
  if (rows.empty()) {
    w.Element("p", "Ничего не найдено.", {{"class", "message note"}, {"id", "no-results"}});
    return;
  }
  w.Open("table", {{"class", "results"}, {"id", "results"}});
  // The headings must keep the number and order of the cells written below, whose data-label
  // attributes repeat them.
  TableHead(w, {"Код", "Получен", "Компьютер", "Пользователь", "Платформа", "Находки"});
  w.Open("tbody");
  for (const IndexEntry& e : rows) {
    w.Open("tr");
    w.Open("td", {{"class", "code"}, {"data-label", "Код"}});
    w.ElementBreakable("a", Cut(e.diagnostic_id), {{"href", ReportPath(e.report_id)}});
    if (auto t = tickets.find(e.report_id); t != tickets.end()) {
      w.Text(" ");
      w.ElementBreakable("span", t->second, {{"class", "ticket"}, {"title", "Заявка"}});
    }
    w.Close("td");
    w.Element("td", ShowTime(e.received_at, zone), {{"class", "time"}, {"data-label", "Получен"}});
    // Report text is cut: a name of a million characters would stall the browser's layout of
    // the table; the report's page has it whole.
    w.Open("td", {{"data-label", "Компьютер"}});
    // A row without a computer name still gets its cell, otherwise the later columns would shift
    // left.
    if (!e.computer.empty()) {
      w.ElementBreakable("a", Cut(e.computer), {{"href", ReportPath(e.report_id) + "/computer"}});
    }
    w.Close("td");
    w.ElementBreakable("td", Cut(e.user), {{"data-label", "Пользователь"}});
    w.ElementBreakable("td", Cut(e.platform), {{"data-label", "Платформа"}});
    w.Open("td", {{"data-label", "Находки"}});
    // An unreadable report is named as such, since "нет" would claim that it was read and had no
    // findings. Badges runs in every case and writes nothing for an empty list.
    if (!e.readable) {
      w.Element("span", "не читается", {{"class", "badge sev-3"}});
    } else if (e.findings.empty()) {
      w.Element("span", "нет", {{"class", "muted"}});
    }
    Badges(w, e.findings);
    w.Close("td");
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
}

std::map<int64_t, std::string> TicketsOf(ConsoleStore& store, const std::vector<IndexEntry>& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const IndexEntry& e : rows) ids.push_back(e.report_id);
  // One read covers the whole table instead of one per row. Its error is dropped here, so the
  // caller cannot tell a failure from having no tickets.
  auto tickets = store.Tickets(ids);
  return tickets ? std::move(*tickets) : std::map<int64_t, std::string>();
}

void NoteFailure(std::string& log, std::string_view what, const platform::MaybeError& err) {
  // No error leaves the log untouched, so this can be called after each write without a test. With
  // "a: x" in the log, a failure y of b gives "a: x; b: y".
  if (!err) return;
  if (!log.empty()) log += "; ";
  log += what;
  log += ": ";
  log += err->Message();
}

}  // namespace vek::ingest::console
