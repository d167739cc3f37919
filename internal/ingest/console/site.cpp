#include "internal/ingest/console/site.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include "internal/app/findings/findings.h"
#include "internal/app/reports/text_report.h"
#include "internal/ingest/api/handlers.h"
#include "internal/ingest/api/report_reader.h"
#include "internal/ingest/console/chart.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/style.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

namespace {

using platform::Duration;
using platform::Time;

constexpr char kRoot[] = "/support/";
constexpr char kReportsPrefix[] = "/support/reports/";
constexpr int kChartHours = 7 * 24;
// Password checks at once, and sign-ins that may wait for one (each holds a console thread).
constexpr int kHashingSlots = 2;
constexpr int kHashingQueue = 6;

// ---- answers -------------------------------------------------------------------------------

void Secure(Answer& a) {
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
  a.status = 303;
  a.body = "see " + location + "\n";
  a.fields.push_back({"Location", std::move(location)});
  Secure(a);
  return a;
}

std::string SessionCookie(std::string_view token, Duration lifetime) {
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
}

std::string ClearCookie(const char* name) {
  return std::string(name) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0";
}

// Every Cookie field counts: a client may split them.
std::optional<std::string> FindCookie(const Request& r, std::string_view name) {
  for (const Field& f : r.fields) {
    if (!EqualFold(f.name, "Cookie")) continue;
    if (auto v = CookieValue(f.value, name)) return std::string(*v);
  }
  return std::nullopt;
}

bool LooksLikeToken(std::string_view t) {
  if (t.size() != 43) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// ---- texts ---------------------------------------------------------------------------------

std::string ShowTime(const Time& t) {
  if (t.IsZero()) return "—";
  const auto c = platform::text::ToCivil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// "YYYY-MM-DD" as midnight UTC.
std::optional<Time> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto t = platform::text::ParseRFC3339(std::string(s) + "T00:00:00Z");
  if (!t) return std::nullopt;
  return *t;
}

// How a severity shows: its word, its badge and its finding's class. Anything but the
// findings' three severities is a report without findings.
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
  return kLooks[severity >= 0 && severity <= 2 ? severity : 3];
}

const char* SeverityWord(int severity) { return LookOf(severity).word; }
const char* BadgeClass(int severity) { return LookOf(severity).badge; }
const char* FindingClass(int severity) { return LookOf(severity).finding; }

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
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// "micros.id", the keyset cursor of the next page.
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

// ---- page frame ----------------------------------------------------------------------------

struct Frame {
  std::string_view account;  // empty: not signed in
  std::string_view csrf;
  std::string_view current;  // the nav entry of this page
};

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
  w.Open("main", {{"id", "main"}});
}

std::string End(HtmlWriter& w) {
  w.Close("main");
  w.Close("body");
  w.Close("html");
  w.Text("\n");
  return w.Take();
}

void Message(HtmlWriter& w, std::string_view text, bool error) {
  w.Element(
      "p", text,
      {{"class", error ? "message error" : "message note"}, {"role", error ? "alert" : "status"}});
}

Answer ErrorPage(int status, const Frame& f, std::string_view title, std::string_view text) {
  HtmlWriter w;
  Begin(w, title, f);
  w.Element("h1", title);
  Message(w, text, true);
  return Html(status, End(w));
}

void Badges(HtmlWriter& w, const std::vector<FindingMark>& marks) {
  for (const FindingMark& m : marks) {
    w.Element("span", m.id, {{"class", BadgeClass(m.severity)}, {"title", TitleOf(m.id)}});
  }
}

// ---- search --------------------------------------------------------------------------------

// What a search was asked for, as typed, to fill the form again and to carry to the next page.
struct Criteria {
  std::string code, computer, user, from, to, finding, hours;
  bool HasText() const { return !code.empty() || !computer.empty() || !user.empty(); }
};

void SearchForm(HtmlWriter& w, const Criteria& c, std::string_view csrf) {
  w.Open("form", {{"class", "search card"},
                  {"method", "post"},
                  {"action", "/support/search"},
                  {"role", "search"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
  struct Box {
    const char* label;
    const char* name;
    const std::string& value;
    const char* type;
    const char* hint;
  };
  for (const Box& b : {Box{"Код диагностики", "code", c.code, "text", "VEK-20251103-09AF3C7E"},
                       Box{"Компьютер (часть имени)", "computer", c.computer, "text", ""},
                       Box{"Пользователь (часть имени)", "user", c.user, "text", ""},
                       Box{"Получен с (UTC)", "from", c.from, "date", ""},
                       Box{"по (включительно)", "to", c.to, "date", ""}}) {
    w.Open("label");
    w.Text(b.label);
    const std::string_view name = b.name;
    if (std::string_view(b.type) == "date") {
      w.Void("input", {{"type", "date"}, {"name", name}, {"id", name}, {"value", b.value}});
    } else if (name == "code") {
      w.Void("input", {{"type", "text"},
                       {"name", "code"},
                       {"id", "code"},
                       {"value", b.value},
                       {"placeholder", b.hint},
                       {"autocomplete", "off"},
                       {"spellcheck", "false"},
                       {"autofocus", "autofocus"}});
    } else {
      w.Void("input", {{"type", "text"},
                       {"name", name},
                       {"id", name},
                       {"value", b.value},
                       {"autocomplete", "off"}});
    }
    w.Close("label");
  }
  w.Open("label");
  w.Text("Находка");
  w.Open("select", {{"name", "finding"}, {"id", "finding"}});
  if (c.finding.empty()) {
    w.Element("option", "любая", {{"value", ""}, {"selected", "selected"}});
  } else {
    w.Element("option", "любая", {{"value", ""}});
  }
  for (const findings::Rule& r : findings::Catalogue()) {
    const std::string text = std::string(r.id) + " — " + std::string(r.title);
    if (r.id == c.finding) {
      w.Element("option", text, {{"value", r.id}, {"selected", "selected"}});
    } else {
      w.Element("option", text, {{"value", r.id}});
    }
  }
  w.Close("select");
  w.Close("label");
  if (!c.hours.empty())
    w.Void("input", {{"type", "hidden"}, {"name", "hours"}, {"value", c.hours}});
  w.Open("div", {{"class", "actions"}});
  w.Element("button", "Найти", {{"type", "submit"}, {"id", "search"}});
  w.Element("a", "Сбросить", {{"href", "/support/"}, {"class", "button"}});
  w.Close("div");
  w.Close("form");
}

void ResultsTable(HtmlWriter& w, const SearchPage& page) {
  if (page.rows.empty()) {
    w.Element("p", "Ничего не найдено.", {{"class", "message note"}, {"id", "no-results"}});
    return;
  }
  w.Open("table", {{"class", "results"}, {"id", "results"}});
  w.Open("thead");
  w.Open("tr");
  for (const char* h :
       {"Код", "Получен (UTC)", "Компьютер", "Пользователь", "Платформа", "Находки"}) {
    w.Element("th", h, {{"scope", "col"}});
  }
  w.Close("tr");
  w.Close("thead");
  w.Open("tbody");
  for (const IndexEntry& e : page.rows) {
    w.Open("tr");
    w.Open("td", {{"class", "code"}});
    w.Element("a", e.diagnostic_id, {{"href", ReportPath(e.report_id)}});
    w.Close("td");
    w.Element("td", ShowTime(e.received_at), {{"class", "time"}});
    w.Element("td", e.computer);
    w.Element("td", e.user);
    w.Element("td", e.platform);
    w.Open("td");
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

std::string CursorOf(const IndexEntry& e) {
  return std::to_string(ToMicros(e.received_at)) + "." + std::to_string(e.report_id);
}

// The next page: a form posting the criteria again when they hold report text (which never
// goes into a URL), a link otherwise.
void NextPage(HtmlWriter& w, const SearchPage& page, const Criteria& c, std::string_view csrf) {
  if (!page.more || page.rows.empty()) return;
  const std::string cursor = CursorOf(page.rows.back());
  w.Open("div", {{"class", "pager"}});
  if (c.HasText()) {
    w.Open("form", {{"method", "post"}, {"action", "/support/search"}});
    w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
    struct Hidden {
      const char* name;
      const std::string& value;
    };
    for (const Hidden& h : {Hidden{"code", c.code}, Hidden{"computer", c.computer},
                            Hidden{"user", c.user}, Hidden{"from", c.from}, Hidden{"to", c.to},
                            Hidden{"finding", c.finding}, Hidden{"hours", c.hours}}) {
      if (!h.value.empty()) {
        w.Void("input", {{"type", "hidden"}, {"name", h.name}, {"value", h.value}});
      }
    }
    w.Void("input", {{"type", "hidden"}, {"name", "before"}, {"value", cursor}});
    w.Element("button", "Следующая страница", {{"type", "submit"}, {"id", "next"}});
    w.Close("form");
  } else {
    std::string href = "/support/?before=" + cursor;
    if (!c.finding.empty()) href += "&finding=" + URLEncode(c.finding);
    if (!c.from.empty()) href += "&from=" + URLEncode(c.from);
    if (!c.to.empty()) href += "&to=" + URLEncode(c.to);
    if (!c.hours.empty()) href += "&hours=" + URLEncode(c.hours);
    w.Element("a", "Следующая страница", {{"href", href}, {"class", "button"}, {"id", "next"}});
  }
  w.Close("div");
}

// The criteria turned into a query; the reason when one is malformed.
std::string BuildQuery(const Criteria& c, const Time& now, SearchQuery* q) {
  q->code_key = CodeKey(c.code);
  if (!c.code.empty() && q->code_key.size() <= 3) return "Код диагностики не распознан.";
  q->computer = FoldCase(c.computer);
  q->user = FoldCase(c.user);
  if (!c.from.empty()) {
    q->from = ParseDate(c.from);
    if (!q->from) return "Дата «с» не распознана: нужна дата вида 2025-11-03.";
  }
  if (!c.to.empty()) {
    auto to = ParseDate(c.to);
    if (!to) return "Дата «по» не распознана: нужна дата вида 2025-11-03.";
    q->to = platform::Add(*to, 24 * platform::kHour);
  }
  if (!c.hours.empty()) {
    int h = 0;
    auto [end, ec] = std::from_chars(c.hours.data(), c.hours.data() + c.hours.size(), h);
    if (ec != std::errc() || end != c.hours.data() + c.hours.size() || h < 1 || h > kChartHours) {
      return "Период в часах не распознан.";
    }
    const Time since = platform::Add(now, -h * platform::kHour);
    if (!q->from || *q->from < since) q->from = since;
  }
  if (!c.finding.empty()) {
    if (RuleOf(c.finding) == nullptr) return "Такой находки нет в каталоге.";
    q->finding = c.finding;
  }
  return "";
}

Criteria CriteriaOf(const Form& f) {
  Criteria c;
  c.code = f.Trimmed("code");
  c.computer = f.Trimmed("computer");
  c.user = f.Trimmed("user");
  c.from = f.Trimmed("from");
  c.to = f.Trimmed("to");
  c.finding = f.Trimmed("finding");
  c.hours = f.Trimmed("hours");
  return c;
}

// ---- routes --------------------------------------------------------------------------------

enum class Page {
  kNone,
  kStyle,
  kSignIn,
  kSignOut,
  kList,
  kSearch,
  kReport,
  kJSON,
  kText,
  kOverview,
  kHistory,
  kBare
};

struct Target {
  Page page = Page::kNone;
  int64_t id = 0;
  const char* allow = "GET";
};

Target Find(std::string_view path) {
  if (path == "/support") return {Page::kBare, 0, "GET"};
  if (path == "/support/console.css") return {Page::kStyle, 0, "GET"};
  if (path == "/support/signin") return {Page::kSignIn, 0, "GET, POST"};
  if (path == "/support/signout") return {Page::kSignOut, 0, "POST"};
  if (path == kRoot) return {Page::kList, 0, "GET"};
  if (path == "/support/search") return {Page::kSearch, 0, "POST"};
  if (path == "/support/overview") return {Page::kOverview, 0, "GET"};
  if (path == "/support/history") return {Page::kHistory, 0, "GET"};
  if (path.starts_with(kReportsPrefix)) {
    std::string_view rest = path.substr(std::string_view(kReportsPrefix).size());
    Page page = Page::kReport;
    for (auto [suffix, p] :
         {std::pair{"/report.json", Page::kJSON}, std::pair{"/report.txt", Page::kText}}) {
      if (rest.ends_with(suffix)) {
        rest.remove_suffix(std::string_view(suffix).size());
        page = p;
        break;
      }
    }
    if (auto id = ParseID(rest)) return {page, *id, "GET"};
  }
  return {};
}

bool Allowed(const Target& r, std::string_view method) {
  if (r.page == Page::kSignIn) return method == "GET" || method == "POST";
  return method == r.allow;
}

}  // namespace

Console::Console(Store& reports, ConsoleStore& store, ConsoleOptions options,
                 std::function<platform::Time()> now)
    : reports_(reports),
      store_(store),
      options_(options),
      now_(std::move(now)),
      throttle_(options.free_sign_in_failures) {
  (void)InitSodium();
}

std::optional<Answer> Console::Screen(const Request& head) {
  const Target r = Find(head.path);
  if (r.page == Page::kNone)
    return ErrorPage(404, {}, "Страница не найдена", "Такой страницы нет.");
  if (!Allowed(r, head.method)) {
    Answer a = TextAnswer(405, "method not allowed");
    a.fields.push_back({"Allow", r.allow});
    Secure(a);
    return a;
  }
  if (head.method == "POST") {
    const auto type = head.Header("Content-Type").value_or("");
    const std::string_view media = type.substr(0, type.find(';'));
    if (!EqualFold(platform::text::TrimSpace(media), "application/x-www-form-urlencoded")) {
      Answer a = TextAnswer(415, "a form is expected");
      Secure(a);
      return a;
    }
  }
  return std::nullopt;
}

Answer Console::Handle(const Request& request) {
  if (auto refused = Screen(request)) return std::move(*refused);
  return Serve(request);
}

Console::SessionState Console::CurrentSession(const Request& request, Session* session,
                                              std::string* error) {
  auto token = FindCookie(request, kSessionCookie);
  if (!token || !LooksLikeToken(*token)) return SessionState::kNone;
  const std::string hash = TokenHash(*token);
  auto row = store_.FindSession(hash);
  if (!row) {
    *error = row.error().Message();
    return SessionState::kNone;
  }
  if (!*row) return SessionState::kNone;
  const Time now = now_();
  if (platform::Sub(now, (*row)->last_seen) > options_.idle ||
      platform::Sub(now, (*row)->created_at) > options_.lifetime) {
    (void)store_.DeleteSession(hash);
    return SessionState::kExpired;
  }
  // last_seen is written at most once a minute (sooner with a short idle limit).
  const Duration step = std::min<Duration>(platform::kMinute, options_.idle / 10);
  if (platform::Sub(now, (*row)->last_seen) >= step) (void)store_.TouchSession(hash, now);
  session->token = std::move(*token);
  session->token_hash = hash;
  session->account = (*row)->account;
  session->csrf = CsrfToken(session->token);
  return SessionState::kValid;
}

std::optional<std::string> Console::OpenSession(std::string_view account) {
  auto creds = store_.FindAccount(account);
  if (!creds || !*creds) return std::nullopt;
  std::string token = NewToken();
  if (store_.AddSession(TokenHash(token), (*creds)->id, now_())) return std::nullopt;
  return token;
}

Answer Console::Serve(const Request& request) {
  const Target r = Find(request.path);
  if (r.page == Page::kStyle) {
    Answer a;
    a.status = 200;
    a.content_type = "text/css; charset=utf-8";
    a.body = std::string(StyleSheet());
    Secure(a);
    return a;
  }
  if (r.page == Page::kBare) return Redirect(kRoot);
  if (r.page == Page::kSignIn && request.method == "POST") return SignIn(request);

  Session session;
  std::string error;
  const SessionState state = CurrentSession(request, &session, &error);
  if (!error.empty()) {
    Answer a = ErrorPage(500, {}, "Ошибка сервера", "Хранилище не отвечает. Повторите позже.");
    a.log_error = "console session: " + error;
    return a;
  }
  if (r.page == Page::kSignIn) {
    if (state == SessionState::kValid) return Redirect(kRoot);
    const bool expired = QueryOf(request.target) == "expired=1";
    return SignInPage(request, expired ? "Сеанс истёк. Войдите снова." : "", 200);
  }
  if (state != SessionState::kValid) {
    Answer a =
        Redirect(state == SessionState::kExpired ? "/support/signin?expired=1" : "/support/signin");
    if (state == SessionState::kExpired)
      a.fields.push_back({"Set-Cookie", ClearCookie(kSessionCookie)});
    return a;
  }
  if (request.method == "POST") {
    const Form form = Form::Parse(request.body);
    auto csrf = form.Get("csrf");
    if (!csrf || !TokensEqual(*csrf, session.csrf)) {
      Answer a = ErrorPage(403, {session.account, session.csrf, ""}, "Запрос отклонён",
                           "Форма устарела или пришла не со страницы консоли. Обновите страницу "
                           "и повторите.");
      a.log_error = "console: CSRF token missing or wrong";
      return a;
    }
  }
  switch (r.page) {
    case Page::kSignOut:
      return SignOut(request, session);
    case Page::kList:
      return ListPage(request, session);
    case Page::kSearch:
      return SearchPost(request, session);
    case Page::kReport:
      return ReportPage(request, session, r.id);
    case Page::kJSON:
      return Download(request, session, r.id, true);
    case Page::kText:
      return Download(request, session, r.id, false);
    case Page::kOverview:
      return OverviewPage(session);
    case Page::kHistory:
      return HistoryPage(session);
    default:
      return ErrorPage(404, {}, "Страница не найдена", "Такой страницы нет.");
  }
}

Answer Console::SignInPage(const Request& request, std::string_view message, int status,
                           std::string_view name) {
  // The sign-in form's own CSRF token comes from a cookie set with the form.
  std::optional<std::string> pre = FindCookie(request, kSignInCookie);
  const bool fresh = !pre || !LooksLikeToken(*pre);
  if (fresh) pre = NewToken();
  HtmlWriter w;
  Begin(w, "Вход", {});
  w.Open("div", {{"class", "signin card"}});
  w.Element("h1", "Вход в консоль поддержки");
  if (!message.empty()) Message(w, message, status != 200);
  w.Open("form", {{"method", "post"}, {"action", "/support/signin"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", CsrfToken(*pre)}});
  w.Open("label");
  w.Text("Имя");
  w.Void("input", {{"type", "text"},
                   {"name", "name"},
                   {"id", "name"},
                   {"value", name},
                   {"autocomplete", "username"},
                   {"required", "required"},
                   {"autofocus", "autofocus"}});
  w.Close("label");
  w.Open("label");
  w.Text("Пароль");
  w.Void("input", {{"type", "password"},
                   {"name", "password"},
                   {"id", "password"},
                   {"autocomplete", "current-password"},
                   {"required", "required"}});
  w.Close("label");
  w.Element("button", "Войти", {{"type", "submit"}, {"id", "signin"}});
  w.Close("form");
  w.Element("p", "Учётную запись выдаёт администратор сервиса (vek-ingest user add).",
            {{"class", "muted"}});
  w.Close("div");
  Answer a = Html(status, End(w));
  if (fresh) {
    a.fields.push_back({"Set-Cookie", std::string(kSignInCookie) + "=" + *pre +
                                          "; Path=/; Secure; HttpOnly; SameSite=Strict"});
  }
  return a;
}

Answer Console::SignIn(const Request& request) {
  const Form form = Form::Parse(request.body);
  const auto pre = FindCookie(request, kSignInCookie);
  const auto csrf = form.Get("csrf");
  if (!pre || !csrf || !LooksLikeToken(*pre) || !TokensEqual(*csrf, CsrfToken(*pre))) {
    Answer a = SignInPage(request, "Форма входа устарела. Войдите ещё раз.", 403);
    a.log_error = "console sign-in: CSRF token missing or wrong";
    return a;
  }
  const std::string name = form.Trimmed("name");
  const std::string password(form.Get("password").value_or(""));
  const auto mono = platform::MonoClock::now();
  if (const int64_t wait = throttle_.Wait(name, request.client, mono); wait > 0) {
    Answer a = SignInPage(
        request,
        "Слишком много неудачных попыток входа. Повторите через " + std::to_string(wait) + " с.",
        429, name);
    a.fields.push_back({"Retry-After", std::to_string(wait)});
    a.log_error = "console sign-in throttled";
    return a;
  }
  auto creds = store_.FindAccount(name);
  if (!creds) {
    Answer a = SignInPage(request, "Хранилище не отвечает. Повторите позже.", 500, name);
    a.log_error = "console sign-in: " + creds.error().Message();
    return a;
  }
  bool ok = false;
  {
    std::unique_lock lock(hashing_mu_);
    if (hashing_ >= kHashingSlots && hashing_waiting_ >= kHashingQueue) {
      lock.unlock();
      Answer a =
          SignInPage(request, "Сервис занят. Повторите вход через несколько секунд.", 503, name);
      a.fields.push_back({"Retry-After", "5"});
      a.log_error = "console sign-in: every password check slot and its queue are busy";
      return a;
    }
    ++hashing_waiting_;
    hashing_cv_.wait(lock, [&] { return hashing_ < kHashingSlots; });
    --hashing_waiting_;
    ++hashing_;
    lock.unlock();
    ok = VerifyPassword(
        *creds ? std::optional<std::string_view>((*creds)->password_hash) : std::nullopt, password);
    lock.lock();
    --hashing_;
    hashing_cv_.notify_one();
  }
  if (!ok) {
    throttle_.Failed(name, request.client, mono);
    Answer a = SignInPage(request, "Неверное имя или пароль.", 401, name);
    a.log_error = "console sign-in refused";
    return a;
  }
  throttle_.Succeeded(name, request.client);
  const Time now = now_();
  (void)store_.DeleteExpiredSessions(platform::Add(now, -options_.idle),
                                     platform::Add(now, -options_.lifetime));
  const std::string token = NewToken();
  if (auto err = store_.AddSession(TokenHash(token), (*creds)->id, now)) {
    Answer a = SignInPage(request, "Хранилище не отвечает. Повторите позже.", 500, name);
    a.log_error = "console sign-in: " + err->Message();
    return a;
  }
  Answer a = Redirect(kRoot);
  a.fields.push_back({"Set-Cookie", SessionCookie(token, options_.lifetime)});
  a.fields.push_back({"Set-Cookie", ClearCookie(kSignInCookie)});
  return a;
}

Answer Console::SignOut(const Request& request, const Session& session) {
  (void)request;
  Answer a = Redirect("/support/signin");
  if (auto err = store_.DeleteSession(session.token_hash)) a.log_error = err->Message();
  a.fields.push_back({"Set-Cookie", ClearCookie(kSessionCookie)});
  return a;
}

namespace {

Answer SearchResults(const Criteria& c, const SearchPage* page, std::string_view problem,
                     std::string_view account, std::string_view csrf, bool first_page) {
  HtmlWriter w;
  w.Reserve(64 * 1024);
  Begin(w, "Поиск", {account, csrf, "/support/"});
  w.Element("h1", "Поиск отчётов");
  SearchForm(w, c, csrf);
  if (!problem.empty()) {
    Message(w, problem, true);
  } else if (page != nullptr) {
    w.Element("h2", first_page && !c.HasText() && c.finding.empty() && c.from.empty() &&
                            c.to.empty() && c.hours.empty()
                        ? "Последние отчёты"
                        : "Найденные отчёты");
    ResultsTable(w, *page);
    NextPage(w, *page, c, csrf);
  }
  return Html(problem.empty() ? 200 : 400, End(w));
}

// A search page's rows from its criteria and cursor (`q` is the query run), or the answer that
// ends the request: the form with what is wrong in it, or a failed search.
std::expected<SearchPage, Answer> RunSearch(ConsoleStore& store, size_t page_size, const Time& now,
                                            const Criteria& c, std::string_view before,
                                            std::string_view account, std::string_view csrf,
                                            SearchQuery* q) {
  q->limit = page_size;
  std::string problem = BuildQuery(c, now, q);
  if (!before.empty()) {
    q->before = ParseCursor(before);
    if (!q->before) problem = "Страница не распознана.";
  }
  if (!problem.empty()) {
    return std::unexpected(SearchResults(c, nullptr, problem, account, csrf, true));
  }
  auto page = store.Search(*q);
  if (!page) {
    Answer a =
        ErrorPage(500, {account, csrf, ""}, "Ошибка сервера", "Поиск не удался. Повторите позже.");
    a.log_error = "console search: " + page.error().Message();
    return std::unexpected(std::move(a));
  }
  return std::move(*page);
}

}  // namespace

Answer Console::ListPage(const Request& request, const Session& session) {
  const Form query = Form::Parse(QueryOf(request.target));
  Criteria c;
  // Only criteria that are not report text come in a URL.
  c.finding = query.Trimmed("finding");
  c.from = query.Trimmed("from");
  c.to = query.Trimmed("to");
  c.hours = query.Trimmed("hours");
  SearchQuery q;
  auto page = RunSearch(store_, options_.page_size, now_(), c, query.Trimmed("before"),
                        session.account, session.csrf, &q);
  if (!page) return std::move(page.error());
  return SearchResults(c, &*page, "", session.account, session.csrf, !q.before);
}

Answer Console::SearchPost(const Request& request, const Session& session) {
  const Form form = Form::Parse(request.body);
  const Criteria c = CriteriaOf(form);
  SearchQuery q;
  auto page = RunSearch(store_, options_.page_size, now_(), c, form.Trimmed("before"),
                        session.account, session.csrf, &q);
  if (!page) return std::move(page.error());
  // A code that names one report opens it.
  if (!q.code_key.empty() && !q.before && page->rows.size() == 1 && !page->more) {
    return Redirect(ReportPath(page->rows.front().report_id));
  }
  return SearchResults(c, &*page, "", session.account, session.csrf, !q.before);
}

void Console::Record(const Request& request, const Session& session, std::string_view action,
                     int64_t report_id) {
  AuditEntry e;
  e.at = now_();
  e.account = session.account;
  e.address = request.client;
  e.action = std::string(action);
  e.report_id = report_id;
  (void)store_.Audit(e);
}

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

void ChecksTable(HtmlWriter& w, const diagnostics::Report& r) {
  w.Element("h2", "HTTPS-проверки", {{"id", "checks"}});
  if (r.EndpointChecks.empty()) {
    w.Element("p", "Проверок в отчёте нет.", {{"class", "muted"}});
    return;
  }
  w.Open("table", {{"id", "checks-table"}});
  w.Open("thead");
  w.Open("tr");
  for (const char* h :
       {"Цель", "URL", "Статус", "Код HTTP", "Ошибка", "Длительность", "Начало (UTC)"}) {
    w.Element("th", h, {{"scope", "col"}});
  }
  w.Close("tr");
  w.Close("thead");
  w.Open("tbody");
  for (const diagnostics::EndpointCheck& c : r.EndpointChecks) {
    w.Open("tr");
    w.Element("td", c.Target);
    w.Element("td", c.URL, {{"class", "mono"}});
    w.Element("td", c.Status.value);
    w.Element("td", c.StatusCode != 0 ? std::to_string(c.StatusCode) : std::string());
    w.Element("td", c.Error);
    w.Element("td", platform::text::FormatDuration(c.Duration));
    w.Element("td", ShowTime(c.StartedAt));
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
  w.Open("thead");
  w.Open("tr");
  for (const char* h : {"Имя", "Индекс", "MTU", "Флаги", "Адреса"}) {
    w.Element("th", h, {{"scope", "col"}});
  }
  w.Close("tr");
  w.Close("thead");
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

std::string DownloadName(const StoredReport& r, const char* ext) {
  const std::string stem =
      ValidDiagnosticID(r.diagnostic_id) ? r.diagnostic_id : "report-" + std::to_string(r.id);
  return stem + ext;
}

}  // namespace

Answer Console::ReportPage(const Request& request, const Session& session, int64_t id) {
  const Frame frame{session.account, session.csrf, ""};
  auto stored = reports_.FindByID(id);
  if (!stored) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Отчёт не прочитан. Повторите позже.");
    a.log_error = "console report: " + stored.error().Message();
    return a;
  }
  if (!*stored) return ErrorPage(404, frame, "Отчёт не найден", "Отчёта с таким номером нет.");
  const StoredReport& sr = **stored;
  Record(request, session, "view", id);

  auto report = ParseReport(sr.body);
  auto indexed = store_.Indexed(id);
  IndexEntry entry;
  if (indexed && *indexed) {
    entry = std::move(**indexed);
  } else {
    entry = report ? EntryOf(id, sr.received_at, *report)
                   : EntryOf(id, sr.diagnostic_id, sr.received_at, sr.body);
    (void)store_.IndexReport(entry);
  }

  HtmlWriter w;
  w.Reserve(sr.body.size() + 64 * 1024);
  Begin(w, "Отчёт " + sr.diagnostic_id, frame);
  w.Open("h1");
  w.Text("Отчёт ");
  w.Element("span", sr.diagnostic_id, {{"class", "mono"}, {"id", "code"}});
  w.Close("h1");
  w.Open("div", {{"class", "downloads"}});
  w.Element("a", "Скачать JSON",
            {{"href", ReportPath(id) + "/report.json"},
             {"class", "button"},
             {"id", "download-json"},
             {"download", DownloadName(sr, ".json")}});
  w.Element("a", "Скачать текстовый отчёт",
            {{"href", ReportPath(id) + "/report.txt"},
             {"class", "button"},
             {"id", "download-text"},
             {"download", DownloadName(sr, ".txt")}});
  w.Close("div");

  w.Open("dl", {{"class", "facts card"}, {"id", "header"}});
  Fact(w, "Код диагностики", sr.diagnostic_id, true);
  Fact(w, "Получен (UTC)", ShowTime(sr.received_at));
  Fact(w, "Отправитель", sr.sender, true);
  if (report) {
    const diagnostics::Report& r = *report;
    Fact(w, "Создан агентом (UTC)", ShowTime(r.GeneratedAt));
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

  if (!report) {
    Message(w,
            "Отчёт не читается: " + report.error().Message() +
                ". Скачайте JSON, чтобы "
                "посмотреть его как есть.",
            true);
    return Html(200, End(w));
  }
  const diagnostics::Report& r = *report;
  const std::vector<findings::Finding> found = findings::Analyze(r);
  FindingsSection(w, found);

  // The change since the computer's previous report.
  const std::string computer_key = FoldCase(r.Host.Hostname);
  w.Element("h2", "Изменения с предыдущего отчёта этого компьютера", {{"id", "changes"}});
  std::vector<IndexEntry> others;
  if (r.Host.Hostname.empty()) {
    w.Element("p", "Имя компьютера в отчёте пустое: сравнить не с чем.", {{"class", "muted"}});
  } else {
    auto prev = store_.PreviousOfComputer(computer_key, entry);
    if (prev && *prev) {
      const IndexEntry& p = **prev;
      std::set<std::string> before, now;
      for (const FindingMark& m : p.findings) before.insert(m.id);
      for (const FindingMark& m : entry.findings) now.insert(m.id);
      std::vector<FindingMark> added, gone;
      for (const FindingMark& m : entry.findings) {
        if (!before.contains(m.id)) added.push_back(m);
      }
      for (const FindingMark& m : p.findings) {
        if (!now.contains(m.id)) gone.push_back(m);
      }
      w.Open("p");
      w.Text("Предыдущий отчёт: ");
      w.Element("a", p.diagnostic_id, {{"href", ReportPath(p.report_id)}, {"id", "previous"}});
      w.Text(", получен " + ShowTime(p.received_at) + " UTC.");
      w.Close("p");
      w.Open("ul", {{"class", "changes"}});
      w.Open("li", {{"id", "added"}});
      w.Text("Появились: ");
      if (added.empty()) w.Text("нет");
      Badges(w, added);
      w.Close("li");
      w.Open("li", {{"id", "gone"}});
      w.Text("Исчезли: ");
      if (gone.empty()) w.Text("нет");
      Badges(w, gone);
      w.Close("li");
      w.Close("ul");
    } else {
      w.Element("p", "Это первый отчёт этого компьютера.", {{"class", "muted"}});
    }
    auto same = store_.SameComputer(computer_key, 21);
    if (same) others = std::move(*same);
  }

  w.Element("h2", "Цели проверки");
  if (!r.Targets || r.Targets->empty()) {
    w.Element("p", "Целей нет.", {{"class", "muted"}});
  } else {
    w.Open("ul", {{"id", "targets"}});
    for (const auto& t : *r.Targets) w.Element("li", t.Host, {{"class", "mono"}});
    w.Close("ul");
  }
  ChecksTable(w, r);
  InterfacesTable(w, r);
  CommandsSection(w, r);

  if (!r.Host.Hostname.empty()) {
    w.Element("h2", "Другие отчёты этого компьютера", {{"id", "others"}});
    std::erase_if(others, [&](const IndexEntry& e) { return e.report_id == id; });
    if (others.size() > 20) others.resize(20);
    if (others.empty()) {
      w.Element("p", "Других отчётов нет.", {{"class", "muted"}});
    } else {
      SearchPage page;
      page.rows = std::move(others);
      ResultsTable(w, page);
    }
  }
  return Html(200, End(w));
}

Answer Console::Download(const Request& request, const Session& session, int64_t id, bool json) {
  const Frame frame{session.account, session.csrf, ""};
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
  Record(request, session, json ? "download-json" : "download-text", id);
  a.fields.push_back({"Content-Disposition", "attachment; filename=\"" +
                                                 DownloadName(sr, json ? ".json" : ".txt") + "\""});
  Secure(a);
  return a;
}

Answer Console::OverviewPage(const Session& session) {
  const Frame frame{session.account, session.csrf, "/support/overview"};
  const Time now = now_();
  const int64_t this_hour =
      now.unix_seconds >= 0 ? now.unix_seconds / 3600 : (now.unix_seconds - 3599) / 3600;
  const int64_t first = this_hour - kChartHours + 1;
  auto hours = store_.Hours(first, this_hour + 1);
  auto top = store_.TopFindings(platform::Add(now, -24 * platform::kHour), 12);
  if (!hours || !top) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "Обзор не составлен. Повторите позже.");
    a.log_error = "console overview: " + (!hours ? hours.error() : top.error()).Message();
    return a;
  }
  HtmlWriter w;
  Begin(w, "Обзор", frame);
  w.Element("h1", "Обзор");
  w.Element("h2", "Отчёты по часам за 7 дней (UTC)");
  w.Element("p",
            "Столбец — час, цвет — самая серьёзная находка отчёта. Всплеск одной находки на "
            "многих компьютерах указывает на сбой на стороне CRM или у провайдера.",
            {{"class", "muted"}});
  w.Open("figure", {{"id", "chart"}});
  WriteHourlyChart(w, *hours, first, kChartHours);
  w.Open("figcaption", {{"class", "legend"}});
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

  w.Element("h2", "Частые находки за 24 часа");
  if (top->empty()) {
    w.Element("p", "За последние 24 часа находок нет.", {{"class", "muted"}});
  } else {
    w.Open("table", {{"id", "top-findings"}});
    w.Open("thead");
    w.Open("tr");
    for (const char* h : {"Находка", "Важность", "Отчётов", "Что значит"}) {
      w.Element("th", h, {{"scope", "col"}});
    }
    w.Close("tr");
    w.Close("thead");
    w.Open("tbody");
    for (const FindingCount& f : *top) {
      w.Open("tr");
      w.Open("td", {{"class", "mono"}});
      w.Element("a", f.finding,
                {{"href", "/support/?finding=" + URLEncode(f.finding) + "&hours=24"}});
      w.Close("td");
      w.Element("td", SeverityWord(f.severity));
      w.Element("td", std::to_string(f.reports));
      w.Element("td", TitleOf(f.finding));
      w.Close("tr");
    }
    w.Close("tbody");
    w.Close("table");
  }
  return Html(200, End(w));
}

Answer Console::HistoryPage(const Session& session) {
  const Frame frame{session.account, session.csrf, "/support/history"};
  auto log = store_.AuditLog(session.account, 200);
  if (!log) {
    Answer a = ErrorPage(500, frame, "Ошибка сервера", "История не прочитана. Повторите позже.");
    a.log_error = "console history: " + log.error().Message();
    return a;
  }
  HtmlWriter w;
  Begin(w, "История", frame);
  w.Element("h1", "Моя история");
  w.Element("p", "Отчёты, которые вы открывали и скачивали (последние 200).", {{"class", "muted"}});
  if (log->empty()) {
    w.Element("p", "Пока ничего.", {{"class", "message note"}});
    return Html(200, End(w));
  }
  w.Open("table", {{"id", "history"}});
  w.Open("thead");
  w.Open("tr");
  for (const char* h : {"Время (UTC)", "Действие", "Отчёт", "Адрес"}) {
    w.Element("th", h, {{"scope", "col"}});
  }
  w.Close("tr");
  w.Close("thead");
  w.Open("tbody");
  for (const AuditEntry& e : *log) {
    w.Open("tr");
    w.Element("td", ShowTime(e.at));
    w.Element("td", e.action == "view"            ? "просмотр"
                    : e.action == "download-json" ? "скачан JSON"
                    : e.action == "download-text" ? "скачан текст"
                                                  : e.action);
    w.Open("td", {{"class", "code"}});
    w.Element("a", e.diagnostic_id.empty() ? "№" + std::to_string(e.report_id) : e.diagnostic_id,
              {{"href", ReportPath(e.report_id)}});
    w.Close("td");
    w.Element("td", e.address, {{"class", "mono"}});
    w.Close("tr");
  }
  w.Close("tbody");
  w.Close("table");
  return Html(200, End(w));
}

}  // namespace vek::ingest::console
