// The console's routes and its session gate; each page is a file of its own (page_*.cpp).
#include "internal/ingest/console/site.h"

#include <algorithm>
#include <array>

#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/incidents.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/style.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

using platform::Duration;
using platform::Time;

namespace {

// Whether a path fits a route's pattern; the report id of a pattern with "{id}". A pattern
// ending in "{key}" takes a token (a saved search's id), which its handler reads from the path.
bool Fits(std::string_view pattern, std::string_view path, int64_t* id) {
  constexpr std::string_view kKey = "{key}";
  // A "{key}" pattern is settled here and never writes `id`; the text after the prefix must look
  // like a token, or the path fits no route at all and is answered 404.
  if (pattern.ends_with(kKey)) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - kKey.size());
    return path.starts_with(prefix) && LooksLikeToken(path.substr(prefix.size()));
  }
  constexpr std::string_view kID = "{id}";
  const size_t at = pattern.find(kID);
  if (at == std::string_view::npos) return path == pattern;
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + kID.size());
  // The length is checked first so that prefix and suffix cannot share characters.
  // "/support/reports/notes" has 22, yet the prefix (17) and "/notes" (6) need 23; without the
  // check the unsigned length below would wrap around.
  if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  // What lies between prefix and suffix must be an id as a whole: for "/support/reports/1/other"
  // the pattern without a suffix hands "1/other" to ParseID, which refuses it. `id` is written
  // only after a successful parse.
  auto parsed = ParseID(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  if (!parsed) return false;
  *id = *parsed;
  return true;
}

// The sign-in page, carrying the page asked for when there is one to come back to.
std::string SignInPath(const Request& request, bool expired) {
  std::string path = expired ? "/support/signin?expired=1" : "/support/signin";
  // Only a GET can be repeated by a redirect after sign-in. The root is where sign-in lands
  // anyway, and a target that ReturnPath would change is dropped here rather than carried along.
  if (request.method == "GET" && request.target != kRoot &&
      ReturnPath(request.target) == request.target) {
    path += expired ? "&next=" : "?next=";
    // Encoded, so that a "?" or "&" of the target stays inside `next` and does not start a
    // parameter of the sign-in page.
    path += URLEncode(request.target);
  }
  return path;
}

}  // namespace

// The table is static, so the span and the Route pointers that Find returns stay valid after the
// call. A POST marked kOpen skips the CSRF check in Gated: the sign-in has no session yet, and its
// handler checks a token of the form's own.
std::span<const Console::Route> Console::Routes() {
  static constexpr std::array kRoutes = {
      Route{"GET", "/support", Gate::kOpen, &Console::Bare},
      Route{"GET", "/support/console.css", Gate::kOpen, &Console::StyleSheetFile},
      Route{"GET", "/support/signin", Gate::kLooksUp, &Console::SignInForm},
      Route{"POST", "/support/signin", Gate::kOpen, &Console::SignInPost},
      Route{"POST", "/support/signout", Gate::kSignedIn, &Console::SignOut},
      Route{"GET", "/support/", Gate::kSignedIn, &Console::ListPage},
      Route{"POST", "/support/search", Gate::kSignedIn, &Console::SearchPost},
      Route{"GET", "/support/search/{key}", Gate::kSignedIn, &Console::SavedSearchPage},
      Route{"GET", "/support/overview", Gate::kSignedIn, &Console::OverviewPage},
      Route{"GET", "/support/history", Gate::kSignedIn, &Console::HistoryPage},
      Route{"POST", "/support/settings", Gate::kSignedIn, &Console::SettingsPost},
      Route{"GET", "/support/reports/{id}", Gate::kSignedIn, &Console::ReportPage},
      Route{"GET", "/support/reports/{id}/report.json", Gate::kSignedIn, &Console::DownloadJSON},
      Route{"GET", "/support/reports/{id}/report.txt", Gate::kSignedIn, &Console::DownloadText},
      Route{"GET", "/support/reports/{id}/computer", Gate::kSignedIn, &Console::ComputerPage},
      Route{"POST", "/support/reports/{id}/notes", Gate::kSignedIn, &Console::NotePost},
  };
  return kRoutes;
}

// The first route that fits wins. A null result does not tell an unknown path from a wrong method;
// Screen makes a second pass to find out.
const Console::Route* Console::Find(std::string_view method, std::string_view path, int64_t* id) {
  for (const Route& r : Routes()) {
    if (r.method == method && Fits(r.pattern, path, id)) return &r;
  }
  return nullptr;
}

// The console holds references to both stores and owns neither, so they must outlive it.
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
  int64_t id = 0;
  // No route has both method and path. Collecting the methods of the patterns that fit tells the
  // two cases apart: "/support/signin" gives "GET, POST" and a 405, while an empty list means 404.
  if (Find(head.method, head.path, &id) == nullptr) {
    std::string allow;
    for (const Route& r : Routes()) {
      if (!Fits(r.pattern, head.path, &id)) continue;
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
    if (allow.empty()) return ErrorPage(404, {}, "Страница не найдена", "Такой страницы нет.");
    Answer a = ErrorPage(405, {}, "Так эту страницу не открыть",
                         "Эта страница не открывается таким запросом: поиск, например, "
                         "запускается кнопкой «Найти» на странице поиска.",
                         kRoot, "Перейти к поиску");
    a.fields.push_back({"Allow", std::move(allow)});
    return a;
  }
  if (head.method == "POST") {
    // A second line behind SameSite cookies and the forms' tokens: a browser that says where a
    // request comes from must say it comes from the console itself. (Not Origin: with no
    // referrer sent, the browser says "null" for the console's own forms.)
    const auto site = platform::text::TrimSpace(head.Header("Sec-Fetch-Site").value_or(""));
    // A request without the header passes and is left to the form's token. "same-site" is refused
    // too, since a sibling host is not the console.
    if (!site.empty() && !EqualFold(site, "same-origin") && !EqualFold(site, "none")) {
      Answer a = ErrorPage(403, {}, "Запрос отклонён",
                           "Форма пришла не со страницы консоли. Откройте консоль и повторите.");
      a.log_error = "console: a form posted from another site (Sec-Fetch-Site)";
      return a;
    }
    const auto type = head.Header("Content-Type").value_or("");
    // Parameters after ";" are cut off, so "application/x-www-form-urlencoded; charset=utf-8" is
    // accepted; without a ";" the whole value is kept. A missing type reads as empty and gets the
    // 415.
    const std::string_view media = type.substr(0, type.find(';'));
    if (!EqualFold(platform::text::TrimSpace(media), "application/x-www-form-urlencoded")) {
      return ErrorPage(415, {}, "Форма не принята",
                       "Форма пришла в виде, которого консоль не ждёт. Откройте страницу "
                       "заново и отправьте форму с неё.",
                       kRoot, "Перейти к поиску");
    }
  }
  return std::nullopt;
}

// Screening again here means Serve can rely on it even when the caller did not screen the head
// first.
Answer Console::Handle(const Request& request) {
  if (auto refused = Screen(request)) return std::move(*refused);
  return Serve(request);
}

// Fills `session` only when it returns kValid. A failed read also returns kNone, so the caller has
// to look at `error` before it trusts the state.
Console::SessionState Console::CurrentSession(const Request& request, Session* session,
                                              std::string* error, std::string* unwritten) {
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
  // Both limits are strict: with an idle limit of 600 s, a session last seen exactly 600 s ago is
  // still valid. A failed removal does not revive an expired one, as its age is checked on each
  // request.
  if (platform::Sub(now, (*row)->last_seen) > options_.idle ||
      platform::Sub(now, (*row)->created_at) > options_.lifetime) {
    NoteFailure(*unwritten, "console session: expired session not removed",
                store_.DeleteSession(hash));
    return SessionState::kExpired;
  }
  // last_seen is written at most once a minute (sooner with a short idle limit).
  const Duration step = std::min<Duration>(platform::kMinute, options_.idle / 10);
  if (platform::Sub(now, (*row)->last_seen) >= step) {
    NoteFailure(*unwritten, "console session: last use not written",
                store_.TouchSession(hash, now));
  }
  session->token = std::move(*token);
  session->token_hash = hash;
  session->account = (*row)->account;
  // Derived from the token, so the CSRF token needs no column in the store and belongs to this
  // session alone.
  session->csrf = CsrfToken(session->token);
  // A zone the database no longer knows reads as the default.
  session->zone = options_.zone;
  if (!(*row)->timezone.empty()) {
    if (auto z = Zone::Find((*row)->timezone)) session->zone = std::move(*z);
  }
  return SessionState::kValid;
}

Frame Console::FrameOf(const Session& session, std::string_view current) {
  Frame f{session.account, session.csrf, current};
  f.zone = session.zone;
  f.now = now_();
  // Without the banners a page still serves; the next page tries again.
  if (auto open = OpenIncidents(store_)) f.incidents = std::move(*open);
  return f;
}

// Screen has passed the request: its route exists and allows its method.
Answer Console::Serve(const Request& request) {
  int64_t id = 0;
  const Route* route = Find(request.method, request.path, &id);
  if (route == nullptr) return ErrorPage(404, {}, "Страница не найдена", "Такой страницы нет.");
  // Open routes are served before any session lookup, with an empty Session, so the stylesheet
  // does not depend on the store.
  if (route->gate == Gate::kOpen) return (this->*route->handler)(request, Session{}, id);

  Session session;
  std::string error, unwritten;
  const SessionState state = CurrentSession(request, &session, &error, &unwritten);
  Answer a = Gated(request, *route, id, state, session, error);
  // The session's own writes fail on the side, as a page's do: the answer stays.
  if (!unwritten.empty()) a.log_error += (a.log_error.empty() ? "" : "; ") + unwritten;
  return a;
}

Answer Console::Gated(const Request& request, const Route& route, int64_t id, SessionState state,
                      const Session& session, const std::string& error) {
  // This comes before the state is looked at: a failed read arrives as kNone, and a signed-in user
  // would otherwise be sent to the sign-in page.
  if (!error.empty()) {
    Answer a = ErrorPage(500, {}, "Ошибка сервера", "Хранилище не отвечает. Повторите позже.");
    a.log_error = "console session: " + error;
    return a;
  }
  // The handler may get an empty session here and has to ask Valid(). No CSRF check is made on
  // this branch, so a POST route must not use this gate.
  if (route.gate == Gate::kLooksUp) return (this->*route.handler)(request, session, id);
  if (state != SessionState::kValid) {
    Answer a = Redirect(SignInPath(request, state == SessionState::kExpired));
    // The row of an expired session is already being removed, so the browser is told to drop the
    // cookie as well.
    if (state == SessionState::kExpired)
      a.fields.push_back({"Set-Cookie", ClearCookie(kSessionCookie)});
    return a;
  }
  // Each POST behind the gate is checked here, before its handler runs, so a handler under
  // kSignedIn can take the token as verified.
  if (request.method == "POST") {
    const Form form = Form::Parse(request.body);
    auto csrf = form.Get("csrf");
    if (!csrf || !TokensEqual(*csrf, session.csrf)) {
      Answer a = ErrorPage(403, FrameOf(session, ""), "Запрос отклонён",
                           "Форма устарела или пришла не со страницы консоли. Обновите страницу "
                           "и повторите.");
      a.log_error = "console: CSRF token missing or wrong";
      return a;
    }
  }
  return (this->*route.handler)(request, session, id);
}

Answer Console::StyleSheetFile(const Request&, const Session&, int64_t) {
  Answer a;
  a.status = 200;
  a.content_type = "text/css; charset=utf-8";
  a.body = std::string(StyleSheet());
  Secure(a);
  return a;
}

// Patterns match exactly, so "/support" without its slash needs this route; the session is checked
// on the request that follows the redirect.
Answer Console::Bare(const Request&, const Session&, int64_t) { return Redirect(kRoot); }

}  // namespace vek::ingest::console
