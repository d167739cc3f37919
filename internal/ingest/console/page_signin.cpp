// Signing in and out: the form, the password check (throttled, a few at a time) and the
// session cookie.
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"

namespace vek::ingest::console {

namespace {

// Password checks at once, and sign-ins that may wait for one (each holds a console thread).
constexpr int kHashingSlots = 2;
// Together with the slots this lets 2 + 6 = 8 sign-ins be inside the check at once; the next one
// is answered with 503.
constexpr int kHashingQueue = 6;

}  // namespace

std::string RenderSignInPage(const SignInView& view) {
  HtmlWriter w;
  Begin(w, "Вход", {});
  w.Open("div", {{"class", "signin card"}});
  w.Element("h1", "Вход в консоль поддержки");
  if (!view.message.empty()) Message(w, view.message, view.error);
  w.Open("form", {{"method", "post"}, {"action", "/support/signin"}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", view.csrf}});
  // An empty next is left out, and SignInPost reads a missing field as empty.
  if (!view.next.empty()) {
    w.Void("input", {{"type", "hidden"}, {"name", "next"}, {"value", view.next}});
  }
  w.Open("label");
  w.Text("Имя");
  // The name is filled in again after a failed try, but the password field below gets no value.
  w.Void("input", {{"type", "text"},
                   {"name", "name"},
                   {"id", "name"},
                   {"value", view.name},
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
  return End(w);
}

Answer Console::SignInPage(const Request& request, std::string_view message, int status,
                           std::string_view name, std::string_view next) {
  // The sign-in form's own CSRF token comes from a cookie set with the form.
  std::optional<std::string> pre = FindCookie(request, kSignInCookie);
  // A usable cookie is kept, so sign-in forms open in several tabs share one token. A new cookie
  // on each view would make the forms opened earlier fail their check.
  const bool fresh = !pre || !LooksLikeToken(*pre);
  if (fresh) pre = NewToken();
  const std::string csrf = CsrfToken(*pre);
  // Only a page of the console is carried on; anything else returns to the root.
  const std::string back = ReturnPath(next);
  // Any status other than 200 marks the message as an error. The next page is carried on only if
  // ReturnPath gives it back unchanged.
  Answer a = Html(status, RenderSignInPage({message, status != 200, name, csrf,
                                            back == next ? next : std::string_view()}));
  if (fresh) {
    a.fields.push_back({"Set-Cookie", std::string(kSignInCookie) + "=" + *pre +
                                          "; Path=/; Secure; HttpOnly; SameSite=Strict"});
  }
  return a;
}

Answer Console::SignInForm(const Request& request, const Session& session, int64_t) {
  const Form query = Form::Parse(QueryOf(request.target));
  const std::string next(query.Get("next").value_or(""));
  // Someone already signed in goes straight on, with next passed through ReturnPath first.
  if (session.Valid()) return Redirect(ReturnPath(next));
  const bool expired = query.Get("expired") == "1";
  return SignInPage(request, expired ? "Сеанс истёк. Войдите снова." : "", 200, "", next);
}

Answer Console::SignInPost(const Request& request, const Session&, int64_t) {
  const Form form = Form::Parse(request.body);
  const auto pre = FindCookie(request, kSignInCookie);
  const auto csrf = form.Get("csrf");
  // The form's token has to match the one derived from this browser's cookie. The presence tests
  // come first because the later ones dereference both values. A refusal here happens before the
  // throttle, so an outdated form does not count as a try.
  if (!pre || !csrf || !LooksLikeToken(*pre) || !TokensEqual(*csrf, CsrfToken(*pre))) {
    Answer a = SignInPage(request, "Форма входа устарела. Войдите ещё раз.", 403, "",
                          form.Get("next").value_or(""));
    a.log_error = "console sign-in: CSRF token missing or wrong";
    return a;
  }
  const std::string name = form.Trimmed("name");
  const std::string password(form.Get("password").value_or(""));
  // No account has such a name or password: refused unchecked, and the name is neither
  // echoed nor remembered. The address still counts the try.
  const bool impossible = !NameProblem(name).empty() || password.size() > kMaxPasswordBytes;
  const std::string_view shown = impossible ? std::string_view() : std::string_view(name);
  const std::string next(form.Get("next").value_or(""));
  const auto mono = platform::MonoClock::now();
  // Begin comes before the account lookup and the costly password check, so a throttled try uses
  // neither. It gives the seconds to wait, and 0 lets the try go on. After this, Unchecked tells
  // the throttle that no password was checked and Succeeded that it was right; a wrong password
  // calls neither.
  if (const int64_t wait = throttle_.Begin(shown, request.client, mono); wait > 0) {
    Answer a = SignInPage(
        request,
        "Слишком много неудачных попыток входа. Повторите через " + std::to_string(wait) + " с.",
        429, shown, next);
    a.fields.push_back({"Retry-After", std::to_string(wait)});
    a.log_error = "console sign-in throttled";
    return a;
  }
  // Waits until after Begin so that the try is counted, and answers in the same words as a wrong
  // password.
  if (impossible) {
    Answer a = SignInPage(request, "Неверное имя или пароль.", 401);
    a.log_error = "console sign-in refused: no account can have that name or password";
    return a;
  }
  auto creds = store_.FindAccount(name);
  if (!creds) {
    throttle_.Unchecked(name, request.client);
    Answer a = SignInPage(request, "Хранилище не отвечает. Повторите позже.", 500, name, next);
    a.log_error = "console sign-in: " + creds.error().Message();
    return a;
  }
  bool ok = false;
  {
    std::unique_lock lock(hashing_mu_);
    // Refused only when the slots and the queue are both full; with a free slot the wait below
    // ends at once. The mutex guards both counters, so the test and the increments cannot be split
    // by another sign-in.
    if (hashing_ >= kHashingSlots && hashing_waiting_ >= kHashingQueue) {
      lock.unlock();
      throttle_.Unchecked(name, request.client);
      Answer a = SignInPage(request, "Сервис занят. Повторите вход через несколько секунд.", 503,
                            name, next);
      a.fields.push_back({"Retry-After", "5"});
      a.log_error = "console sign-in: every password check slot and its queue are busy";
      return a;
    }
    ++hashing_waiting_;
    // The wait releases the mutex while it blocks, and the condition is tested again after a
    // wake-up, since a newcomer may have taken the slot first.
    hashing_cv_.wait(lock, [&] { return hashing_ < kHashingSlots; });
    --hashing_waiting_;
    ++hashing_;
    // The check runs without the mutex; otherwise the slots would work one at a time and newcomers
    // could not even see that the queue is full.
    lock.unlock();
    // An unknown name goes through the same slot and call, with no hash, and gets the same reply
    // as a wrong password. The code below depends on the result being false then, because it reads
    // the account's id from creds.
    ok = VerifyPassword(
        *creds ? std::optional<std::string_view>((*creds)->password_hash) : std::nullopt, password);
    lock.lock();
    --hashing_;
    // One slot was freed, so waking one waiter is enough.
    hashing_cv_.notify_one();
  }
  if (!ok) {
    Answer a = SignInPage(request, "Неверное имя или пароль.", 401, name, next);
    a.log_error = "console sign-in refused";
    return a;
  }
  throttle_.Succeeded(name, request.client);
  const platform::Time now = now_();
  // Sweeping old sessions is a side job of signing in. Its failure does not stop the sign-in and
  // is only noted in the log at the end.
  const platform::MaybeError swept = store_.DeleteExpiredSessions(
      platform::Add(now, -options_.idle), platform::Add(now, -options_.lifetime));
  const std::string token = NewToken();
  // The store gets only the hash of the token; the token itself goes into the cookie. The session
  // must be stored before the cookie is sent, or the browser would hold a token that matches
  // nothing.
  if (auto err = store_.AddSession(TokenHash(token), (*creds)->id, now)) {
    Answer a = SignInPage(request, "Хранилище не отвечает. Повторите позже.", 500, name, next);
    a.log_error = "console sign-in: " + err->Message();
    return a;
  }
  Answer a = Redirect(ReturnPath(next));
  a.fields.push_back({"Set-Cookie", SessionCookie(token, options_.lifetime)});
  // The form's cookie has done its work once the session exists; a later sign-in form sets a new
  // one.
  a.fields.push_back({"Set-Cookie", ClearCookie(kSignInCookie)});
  NoteFailure(a.log_error, "console sign-in: expired sessions not removed", swept);
  return a;
}

Answer Console::SignOut(const Request&, const Session& session, int64_t) {
  Answer a = Redirect("/support/signin");
  // A failed deletion is only logged: the browser's cookie is cleared and the user is sent to the
  // sign-in page either way.
  if (auto err = store_.DeleteSession(session.token_hash)) a.log_error = err->Message();
  a.fields.push_back({"Set-Cookie", ClearCookie(kSessionCookie)});
  return a;
}

}  // namespace vek::ingest::console
