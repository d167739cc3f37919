/*
 * These tests drive the console as a browser would: they build requests, pass them to
 * Console::Handle and read the status, the fields and the HTML that come back. The fixture gives
 * each test a fresh database file with two accounts, small limits and a clock that moves only when
 * the test moves it. SampleReport and Upload supply reports whose findings are known beforehand,
 * and SignIn goes through the real form to get a session cookie. A POST then needs that cookie
 * together with the CSRF token read from a page of the same session. Expected HTML is matched by
 * ids, attributes and Russian text, so a change of markup or wording in the pages has to be
 * repeated here.
 */
#include "internal/ingest/console/site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>
#include <tuple>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

constexpr char kPassword[] = "correct horse 1";
// Holds tags, both kinds of quotes, an event attribute and a ready-made entity, so that escaping
// which misses one of these characters changes what the page shows.
constexpr char kPayload[] = "<script>alert(\"x\")</script>\"'><img src=x onerror=alert(1)>&amp;";

// Hashed once for the whole run: password hashing is slow and takes much memory on purpose, and
// the fixture adds two accounts before each test.
const std::string& PasswordHash() {
  static const std::string hash = *HashPassword(kPassword);
  return hash;
}

// Builds a report with `text` in nearly every string field, so one argument can mark or poison all
// of them. Two findings come from the fixed parts: the "no such host" error gives dns-failure and
// the 169.254 address gives dhcp-failed. Many tests count on exactly these two, so changing either
// value breaks searches, counts and comparisons.
diagnostics::Report SampleReport(std::string code, std::string host, std::string text) {
  diagnostics::Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = std::move(code);
  // The same for all samples and unrelated to the upload time, so the order of reports in the
  // lists follows from the time given to Upload.
  r.GeneratedAt = Time{1762153509, 0};
  r.ReportEndpoint = "https://ingest.example/" + text;
  r.Runtime = {"windows" + text, "amd64", "g++ " + text, 4, 77};
  r.Host.Hostname = std::move(host);
  r.User = {"CORP\\" + text, "S-1-5-" + text, "S-1-5-513" + text};
  r.Network.Interfaces = std::vector<diagnostics::NetworkInterface>{
      {"Ethernet " + text, 3, 1500, "up|" + text, {"169.254.3.4/16", text}}};
  r.Targets = std::vector<diagnostics::TargetDefinition>{{"app.example" + text}};
  diagnostics::EndpointCheck c;
  c.ID = "https-" + text;
  c.Title = "HTTPS: " + text;
  c.Target = "app.example" + text;
  c.URL = "https://app.example/" + text;
  // Tests that need another finding overwrite this status and error; the timeout pair turns
  // dns-failure into https-timeout.
  c.Status = diagnostics::kEndpointError;
  c.Error = "no such host " + text;
  r.EndpointChecks.push_back(c);
  diagnostics::CommandResult cmd;
  cmd.ID = "windows-ipconfig-all";
  cmd.Title = "ipconfig " + text;
  cmd.Command = "ipconfig" + text;
  cmd.Args = {"/all", text};
  cmd.Status = diagnostics::kCommandError;
  cmd.ExitCode = 1;
  cmd.Error = "ошибка " + text;
  cmd.Stdout = "Настройка протокола IP\r\n" + text + "\r\n";
  cmd.Stderr = "stderr " + text;
  r.Commands = std::vector<diagnostics::CommandResult>{cmd};
  return r;
}

// GoogleTest makes a new object of this class for each test, so the database, the clock, the
// throttle's counts and the client address never carry over.
class ConsoleTest : public ::testing::Test {
 protected:
  // Both stores open the same file, so a report inserted through one can be indexed and listed
  // through the other. The limits are kept small for the tests' arithmetic: 600 s idle, 3600 s
  // lifetime, two rows a page and three free sign-in failures. Changing one means reworking the
  // numbers in the tests below.
  void SetUp() override {
    const std::string path = (dir_.path() / "reports.db").string();
    reports_ = std::move(*Store::Open(path));
    store_ = std::move(*OpenSQLiteConsoleStore(path));
    ASSERT_TRUE(store_->AddAccount("ivanov", PasswordHash(), now_));
    ASSERT_TRUE(store_->AddAccount("petrov", PasswordHash(), now_));
    ConsoleOptions options;
    options.idle = 600 * platform::kSecond;
    options.lifetime = 3600 * platform::kSecond;
    options.page_size = 2;
    options.free_sign_in_failures = 3;
    // The lambda reads now_ at each call, so a test moves the console's time by assigning to the
    // member.
    console_ = std::make_unique<Console>(*reports_, *store_, options, [this] { return now_; });
  }

  // Stores the report and then indexes it, since searches and findings need both steps. `at` is
  // the time of receipt, which may lie before now_. Stored returns an error or nothing, so false
  // is the good outcome.
  int64_t Upload(const diagnostics::Report& r, Time at) {
    const std::string body = diagnostics::MarshalReport(r, false);
    auto id = reports_->Insert(r.DiagnosticID, at, "198.51.100.7:5000", body);
    EXPECT_TRUE(id);
    ConsoleIndex index(*store_);
    EXPECT_FALSE(index.Stored(*id, r.DiagnosticID, at, body));
    return *id;
  }

  // Fills in what the transport would set. The path is the target up to "?", or all of it when
  // there is none. A POST gets the form content type by itself, so tests of other types clear the
  // fields first. The address comes from client_ at the moment of the call.
  Request Make(std::string method, std::string target, std::string cookie, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.path = r.target.substr(0, r.target.find('?'));
    if (!cookie.empty()) r.fields.push_back({"Cookie", cookie});
    if (r.method == "POST") {
      r.fields.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    }
    r.body = std::move(body);
    r.peer = client_ + ":4000";
    r.client = client_;
    r.sender = r.peer;
    r.tls = true;
    return r;
  }
  // Goes through Handle, so the screening, the session gate and the handler all run. An empty
  // session sends no Cookie field at all.
  Answer Get(const std::string& target, const std::string& session) {
    return console_->Handle(Make("GET", target, Cookie(session)));
  }
  // Adds no CSRF token: the body has to bring its own, which lets the tests leave it out or send a
  // wrong one.
  Answer Post(const std::string& target, const std::string& session, const std::string& body) {
    return console_->Handle(Make("POST", target, Cookie(session), body));
  }
  // Posts a search and follows its redirect to the results; a redirect to a report, or any
  // other answer, is returned as it is.
  Answer Search(const std::string& session, const std::string& body) {
    Answer a = Post("/support/search", session, body);
    auto to = FieldOf(a, "Location");
    if (a.status != 303 || !to || to->starts_with(kReportsPrefix)) return a;
    return Get(*to, session);
  }
  static std::string Cookie(const std::string& session) {
    return session.empty() ? "" : std::string(kSessionCookie) + "=" + session;
  }
  // An answer can set more than one cookie, so `starts` picks the field by the beginning of its
  // value; the first match is returned. Names are compared without regard to case, as in HTTP.
  static std::optional<std::string> FieldOf(const Answer& a, std::string_view name,
                                            std::string_view starts = "") {
    for (const Field& f : a.fields) {
      if (EqualFold(f.name, name) && f.value.starts_with(starts)) return f.value;
    }
    return std::nullopt;
  }
  // Takes the first token on the page, or "" when there is none; the POST that uses it is then
  // refused with 403 and the test fails there.
  static std::string CsrfOf(const std::string& page) {
    std::smatch m;
    static const std::regex re("name=\"csrf\" value=\"([A-Za-z0-9_-]+)\"");
    return std::regex_search(page, m, re) ? m[1].str() : "";
  }
  // Signs in through the form; the session cookie's value, or "" with the answer kept.
  std::string SignIn(const std::string& name, const std::string& password, Answer* out = nullptr) {
    // The form has to be fetched first: its answer brings a cookie and a token that belong
    // together, and the POST is refused unless it carries both.
    Answer form = console_->Handle(Make("GET", "/support/signin", ""));
    EXPECT_EQ(form.status, 200);
    auto set = FieldOf(form, "Set-Cookie", kSignInCookie);
    EXPECT_TRUE(set);
    // Cut at the first ";", the Set-Cookie value leaves just "name=value", which is what a Cookie
    // field holds.
    const std::string pre = set ? set->substr(0, set->find(';')) : "";
    Answer a = console_->Handle(Make("POST", "/support/signin", pre,
                                     "csrf=" + CsrfOf(form.body) + "&name=" + URLEncode(name) +
                                         "&password=" + URLEncode(password)));
    auto cookie = FieldOf(a, "Set-Cookie", std::string(kSessionCookie) + "=");
    std::string session;
    // A session counts only when the redirect and the cookie come together. The value starts after
    // the name and its "=" and ends at the first attribute.
    if (a.status == 303 && cookie) {
      session = cookie->substr(std::strlen(kSessionCookie) + 1);
      session = session.substr(0, session.find(';'));
    }
    if (out != nullptr) *out = std::move(a);
    return session;
  }

  testutil::TempDir dir_;
  // This instant is 07:00 UTC, so reports uploaded a few hours earlier still fall on the same UTC
  // day, which the search by day relies on.
  Time now_{1762153200, 0};
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
  std::unique_ptr<Console> console_;
  std::string client_ = "203.0.113.9";  // the address requests come from
};

// Checks the values and not just the presence of the three fields, in whatever order they come.
// The single expectation at the end prints the status and the start of the body, which tells which
// page failed.
void ExpectSecured(const Answer& a) {
  bool csp = false, frames = false, referrer = false;
  for (const Field& f : a.fields) {
    csp = csp || (f.name == "Content-Security-Policy" && f.value == kSecurityPolicy);
    frames = frames || (f.name == "X-Frame-Options" && f.value == "DENY");
    referrer = referrer || (f.name == "Referrer-Policy" && f.value == "no-referrer");
  }
  EXPECT_TRUE(csp && frames && referrer) << a.status << " " << a.body.substr(0, 200);
}

// Follows one session from sign-in to sign-out, looking at the cookie, at the store and at what a
// later request gets.
TEST_F(ConsoleTest, SignInSetsAStrictHostCookieAndSignOutEndsTheSession) {
  Answer a;
  const std::string session = SignIn("ivanov", kPassword, &a);
  ASSERT_FALSE(session.empty()) << a.status << a.body;
  EXPECT_EQ(FieldOf(a, "Location"), "/support/");
  const std::string cookie = *FieldOf(a, "Set-Cookie", kSessionCookie);
  // Browsers accept a cookie with the __Host- prefix only if it is Secure, has the path "/" and
  // names no Domain; losing one of these would make the sign-in fail in a browser while the answer
  // still looked right.
  for (std::string_view attr : {"; Path=/", "; Secure", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  // Only the token's hash is stored.
  EXPECT_FALSE(*store_->FindSession(session));
  // The lookup by the raw token finds nothing and the one by its hash does, so a copy of the
  // database holds no usable cookie value.
  EXPECT_TRUE(*store_->FindSession(TokenHash(session)));

  Answer list = Get("/support/", session);
  EXPECT_EQ(list.status, 200);
  ExpectSecured(list);
  EXPECT_NE(list.body.find("ivanov"), std::string::npos);

  // Sign-out is a POST behind the gate, so it takes the token from a page of this very session.
  Answer out = Post("/support/signout", session, "csrf=" + CsrfOf(list.body));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(FieldOf(out, "Location"), "/support/signin");
  // "=; " right after the name means an empty value: the browser is told to forget the cookie.
  EXPECT_TRUE(FieldOf(out, "Set-Cookie", std::string(kSessionCookie) + "=; "));
  // The row has to go too, or a kept copy of the cookie would still work. The request below sends
  // that old cookie; a missing row reads as no session, so its redirect has no "expired=1", and
  // the root is not carried as `next`.
  EXPECT_FALSE(*store_->FindSession(TokenHash(session)));
  Answer after = Get("/support/", session);
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(FieldOf(after, "Location"), "/support/signin");
}

// A page asked for while signed out is where the sign-in lands, if it is a page of the console.
TEST_F(ConsoleTest, SignInReturnsToTheConsolePageAskedForAndNowhereElse) {
  // Report 5 does not exist, but the gate answers before the handler could look for it, so a
  // visitor who is not signed in learns nothing from the redirect.
  Answer asked = Get("/support/reports/5?x=1", "");
  ASSERT_EQ(asked.status, 303);
  const std::string signin = FieldOf(asked, "Location").value_or("");
  EXPECT_EQ(signin, "/support/signin?next=" + URLEncode("/support/reports/5?x=1"));
  // Signs in from a sign-in page's form with `next` as posted; where the sign-in sends to.
  auto land = [&](const std::string& page, const std::string& next) -> std::string {
    // Each landing is a full sign-in with a fresh form, and the `next` it posts may differ from
    // the one on the page, as in a form that was altered.
    Answer form = console_->Handle(Make("GET", page, ""));
    EXPECT_EQ(form.status, 200) << page;
    const std::string pre = FieldOf(form, "Set-Cookie", kSignInCookie).value_or("");
    Answer a = console_->Handle(Make("POST", "/support/signin", pre.substr(0, pre.find(';')),
                                     "csrf=" + CsrfOf(form.body) + "&name=ivanov&password=" +
                                         URLEncode(kPassword) + "&next=" + URLEncode(next)));
    EXPECT_EQ(a.status, 303) << next;
    return FieldOf(a, "Location").value_or("");
  };
  Answer form = console_->Handle(Make("GET", signin, ""));
  // The sign-in page has to repeat the path in a hidden field, or it would be lost between the GET
  // and the POST.
  EXPECT_NE(form.body.find("name=\"next\" value=\"/support/reports/5?x=1\""), std::string::npos);
  EXPECT_EQ(land(signin, "/support/reports/5?x=1"), "/support/reports/5?x=1");

  // The refused targets cover whole URLs, "//host" and the backslash that browsers read as a
  // slash, dot segments, look-alike prefixes, control characters, spaces, letters outside ASCII
  // and the sign-in page itself. Each must fall back to the root instead of failing the sign-in.
  const struct {
    const char* next;
    const char* lands;
  } cases[] = {
      {"/support/search/abc?before=1.2", "/support/search/abc?before=1.2"},
      {"/support/overview", "/support/overview"},
      {"", "/support/"},
      {"https://evil.example/support/", "/support/"},
      {"//evil.example/support/", "/support/"},
      {"/\\evil.example/support/", "/support/"},
      {"/support//evil.example", "/support/"},
      {"/support/\\evil.example", "/support/"},
      {"/support/../evil", "/support/"},
      {"/support", "/support/"},
      {"/supportx/", "/support/"},
      {"javascript:alert(1)//support/", "/support/"},
      {"/support/\r\nSet-Cookie: x=1", "/support/"},
      {"/support/\tx", "/support/"},
      {"/support/ x", "/support/"},
      {"/support/\x7f", "/support/"},
      {"/support/ёлки", "/support/"},
      {"/support/signin?next=/support/signin", "/support/"},
  };
  for (const auto& c : cases) {
    // Checked twice: ReturnPath by itself, and a posted form, which shows that the handler applies
    // the check to the field it receives.
    EXPECT_EQ(ReturnPath(c.next), c.lands) << c.next;
    EXPECT_EQ(land("/support/signin", c.next), c.lands) << c.next;
  }
  // Made only of allowed characters, so it is the length alone that gets this path refused.
  EXPECT_EQ(ReturnPath("/support/" + std::string(2000, 'a')), "/support/");
  // A refused `next` is not carried by the sign-in form either.
  Answer refused = console_->Handle(
      Make("GET", "/support/signin?next=" + URLEncode("//evil.example/support/"), ""));
  EXPECT_EQ(refused.body.find("evil.example"), std::string::npos);
  // Signed in already, the sign-in page sends on to `next`.
  const std::string session = SignIn("ivanov", kPassword);
  // The sign-in page has the gate that looks a session up without demanding one, which is how it
  // can send a signed-in user straight on.
  EXPECT_EQ(FieldOf(Get("/support/signin?next=%2Fsupport%2Fhistory", session), "Location"),
            "/support/history");
  // A session that expired also comes back to the page.
  now_ = platform::Add(now_, 2 * 3600 * platform::kSecond);
  // Two hours exceed both limits of the fixture. This first request removes the row and reports
  // the expiry; the page asked for is carried along next to "expired=1".
  EXPECT_EQ(FieldOf(Get("/support/history", session), "Location"),
            "/support/signin?expired=1&next=" + URLEncode("/support/history"));
}

// With three free failures, the throttle is followed here for the address and for the account
// separately, so the order of the sign-ins and the changes of client_ matter.
TEST_F(ConsoleTest, WrongPasswordsAreRefusedAndThrottled) {
  Answer a;
  EXPECT_EQ(SignIn("ivanov", "wrong password", &a), "");
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.body.find("Неверное имя или пароль."), std::string::npos);
  // The password typed must not come back in the page, even after a failure.
  EXPECT_EQ(a.body.find("wrong password"), std::string::npos);
  // An unknown name fails just as a wrong password does, so the answer does not tell which
  // accounts exist. It still counts as a failure of the address.
  EXPECT_EQ(SignIn("nobody", kPassword, &a), "");
  EXPECT_EQ(a.status, 401);  // the same answer as a wrong password
  EXPECT_EQ(SignIn("ivanov", "wrong again!", &a), "");
  EXPECT_EQ(a.status, 401);
  // Three tries from the address: the next one waits, even with the right password.
  EXPECT_EQ(SignIn("petrov", kPassword, &a), "");
  EXPECT_EQ(a.status, 429);
  EXPECT_TRUE(FieldOf(a, "Retry-After"));
  EXPECT_NE(a.body.find("Слишком много неудачных попыток"), std::string::npos);
  // Three wrong passwords for the account: from another address too.
  client_ = "198.51.100.20";
  // The third failure of ivanov, from a fresh address: it is still checked and gets 401. After it
  // the account has used up its free tries, and the next address is told to wait even with the
  // right password.
  EXPECT_EQ(SignIn("ivanov", "wrong again!", &a), "");
  EXPECT_EQ(a.status, 401);
  client_ = "198.51.100.21";
  EXPECT_EQ(SignIn("ivanov", kPassword, &a), "");
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(SignIn("petrov", kPassword, &a), "");  // another account from there goes on
}

// Guards against counting a failure only after the slow password check: tries sent together would
// then all be checked before the first one counted.
TEST_F(ConsoleTest, SignInsSentAtOnceAreCountedBeforeTheyAreChecked) {
  // Each form first, so that the tries themselves leave together.
  std::vector<Request> tries;
  // Twelve forms, each with its own cookie and token, so that no POST is refused for its CSRF
  // token and only the throttle decides.
  for (int i = 0; i < 12; ++i) {
    Answer form = console_->Handle(Make("GET", "/support/signin", ""));
    auto set = FieldOf(form, "Set-Cookie", kSignInCookie);
    ASSERT_TRUE(set);
    tries.push_back(
        Make("POST", "/support/signin", set->substr(0, set->find(';')),
             "csrf=" + CsrfOf(form.body) + "&name=ivanov&password=guess" + std::to_string(i)));
  }
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // needs no lock.
  std::vector<int> status(tries.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tries.size(); ++i) {
    threads.emplace_back([&, i] { status[i] = console_->Handle(tries[i]).status; });
  }
  // All threads must be done before the statuses are read.
  for (auto& th : threads) th.join();
  // Three free tries are checked (or turned away busy, which does not count); the rest wait.
  EXPECT_LE(std::count(status.begin(), status.end(), 401), 3);
  // Checked, told to wait or turned away as busy: the three counts must add up to all twelve
  // tries, so a 403 or a 500 would show here.
  EXPECT_EQ(std::count(status.begin(), status.end(), 401) +
                std::count(status.begin(), status.end(), 429) +
                std::count(status.begin(), status.end(), 503),
            static_cast<long>(tries.size()));
  // Twelve tries less the three free ones leave nine that have to wait.
  EXPECT_GE(std::count(status.begin(), status.end(), 429), 9);
}

TEST_F(ConsoleTest, NamesAndPasswordsNoAccountCanHaveAreRefusedUnechoed) {
  const std::string long_name(60000, 'n');
  // A name of 60,000 letters, a password of 1025 and a name with a space. They get the same 401
  // and the same message as an ordinary wrong password.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {long_name, kPassword}, {"ivanov", std::string(1025, 'p')}, {"a b", kPassword}}) {
    Answer a;
    EXPECT_EQ(SignIn(name, password, &a), "");
    EXPECT_EQ(a.status, 401) << name.size();
    EXPECT_NE(a.body.find("Неверное имя или пароль."), std::string::npos);
    // The refused name is not put back into the form, so a huge one does not make a huge page.
    EXPECT_EQ(a.body.find(name), std::string::npos);
  }
  // They count for the address alone: the account ivanov is not held back from elsewhere.
  client_ = "198.51.100.30";
  // The first address has used its three free failures on the cases above, so the good sign-in has
  // to come from another one.
  EXPECT_NE(SignIn("ivanov", kPassword), "");
}

TEST_F(ConsoleTest, PostsFromAnotherSiteAreRefused) {
  const std::string session = SignIn("ivanov", kPassword);
  ASSERT_FALSE(session.empty());
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  // What a browser may send in Sec-Fetch-Site and whether it is refused; the empty entry stands
  // for a browser that sends no such field.
  for (const auto& [site, refused] :
       std::vector<std::pair<std::string, bool>>{{"cross-site", true},
                                                 {"same-site", true},
                                                 {"same-origin", false},
                                                 {"none", false},
                                                 {"", false}}) {
    // Cookie and CSRF token are right in each round, so only the added field can cause the 403.
    Request r = Make("POST", "/support/search", Cookie(session), "csrf=" + csrf + "&code=VEK-1");
    if (!site.empty()) r.fields.push_back({"Sec-Fetch-Site", site});
    Answer a = console_->Handle(r);
    if (refused) {
      EXPECT_EQ(a.status, 403) << site;
      EXPECT_NE(a.body.find("Запрос отклонён"), std::string::npos);
      ExpectSecured(a);
    } else {
      // Only the absence of a 403 is checked: what the search itself answers does not matter here.
      EXPECT_NE(a.status, 403) << site;
    }
  }
  // Sign-in too: a session is never made from another site's form.
  Answer form = console_->Handle(Make("GET", "/support/signin", ""));
  auto set = FieldOf(form, "Set-Cookie", kSignInCookie);
  ASSERT_TRUE(set);
  // The name, password, cookie and token are all good, so without the check of the field this POST
  // would sign in.
  Request r = Make("POST", "/support/signin", set->substr(0, set->find(';')),
                   "csrf=" + CsrfOf(form.body) + "&name=ivanov&password=" + URLEncode(kPassword));
  r.fields.push_back({"Sec-Fetch-Site", "cross-site"});
  Answer a = console_->Handle(r);
  EXPECT_EQ(a.status, 403);
  // The refusal must come without a session cookie, whatever its status says.
  EXPECT_FALSE(FieldOf(a, "Set-Cookie", kSessionCookie));
}

TEST_F(ConsoleTest, PostsWithoutTheSessionsCsrfTokenAreRefused) {
  const std::string session = SignIn("ivanov", kPassword);
  ASSERT_FALSE(session.empty());
  const std::string other = SignIn("petrov", kPassword);
  const std::string others_csrf = CsrfOf(Get("/support/", other).body);
  // The token is missing, empty, taken from another account's session, or replaced by the session
  // token itself. The third shows that a token is tied to its session, the fourth that it differs
  // from the cookie's value.
  for (const std::string& body : std::vector<std::string>{"code=VEK-1", "csrf=&code=VEK-1",
                                                          "csrf=" + others_csrf + "&code=VEK-1",
                                                          "csrf=" + session + "&code=VEK-1"}) {
    Answer a = Post("/support/search", session, body);
    EXPECT_EQ(a.status, 403) << body;
    ExpectSecured(a);
  }
  // Sign-out is checked like any other POST: the session is still in the store afterwards, so
  // another page cannot sign a user out.
  EXPECT_EQ(Post("/support/signout", session, "csrf=x").status, 403);
  EXPECT_TRUE(*store_->FindSession(TokenHash(session)));
  // The sign-in form has its own token, tied to its cookie.
  Answer form = console_->Handle(Make("GET", "/support/signin", ""));
  // The token comes from a real form but its cookie is left out, and the token alone is not
  // enough.
  Answer a = console_->Handle(
      Make("POST", "/support/signin", "",
           "csrf=" + CsrfOf(form.body) + "&name=ivanov&password=" + URLEncode(kPassword)));
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(FieldOf(a, "Set-Cookie", kSessionCookie));
}

TEST_F(ConsoleTest, SessionsEndWhenIdleOrOld) {
  const std::string session = SignIn("ivanov", kPassword);
  ASSERT_FALSE(session.empty());
  // Used every 5 minutes, a session outlives its idle limit until its lifetime ends.
  for (int i = 0; i < 11; ++i) {
    // Eleven steps of 300 s make 3300 s, below the lifetime of 3600 s, and each gap is below the
    // idle limit of 600 s. This passes only because every use moves last_seen forward.
    now_ = platform::Add(now_, 300 * platform::kSecond);
    ASSERT_EQ(Get("/support/", session).status, 200) << i;
  }
  now_ = platform::Add(now_, 301 * platform::kSecond);  // 3601 s after sign-in
  // The last gap was 301 s, within the idle limit, so it must be the age of 3601 s that ends the
  // session.
  Answer old = Get("/support/", session);
  EXPECT_EQ(old.status, 303);
  EXPECT_EQ(FieldOf(old, "Location"), "/support/signin?expired=1");
  // "expired=1" is what makes the sign-in page explain why the user has to sign in again.
  EXPECT_NE(console_->Handle(Make("GET", "/support/signin?expired=1", "")).body.find("Сеанс истёк"),
            std::string::npos);

  const std::string idle = SignIn("ivanov", kPassword);
  ASSERT_FALSE(idle.empty());
  // One second within the idle limit. The request is also recorded as the last use, so the next
  // gap is counted from here.
  now_ = platform::Add(now_, 599 * platform::kSecond);
  EXPECT_EQ(Get("/support/", idle).status, 200);
  // 601 s after that use the idle limit is passed, while the session is 1200 s old, well below its
  // lifetime.
  now_ = platform::Add(now_, 601 * platform::kSecond);
  EXPECT_EQ(Get("/support/", idle).status, 303);
  // The request that found the session expired also removed its row.
  EXPECT_FALSE(*store_->FindSession(TokenHash(idle)));
}

TEST_F(ConsoleTest, ScreensRefuseUnknownPathsMethodsAndBodies) {
  // The reports here need not exist, since screening judges the shape of a path. The POST to a
  // report's page has a proper form type and still gets 405: the method is judged before the
  // body's type.
  const struct {
    const char* method;
    const char* target;
    const char* type;
    int status;
  } cases[] = {
      {"GET", "/support/nothing", nullptr, 404},
      {"GET", "/support/reports/abc", nullptr, 404},
      {"GET", "/support/reports/0", nullptr, 404},
      {"GET", "/support/reports/1/other", nullptr, 404},
      {"GET", "/api/v1/diagnostics/reports", nullptr, 404},
      {"DELETE", "/support/", nullptr, 405},
      {"GET", "/support/search", nullptr, 405},
      {"POST", "/support/reports/1", "application/x-www-form-urlencoded", 405},
      {"POST", "/support/search", "application/json", 415},
      {"POST", "/support/signin", "multipart/form-data; boundary=x", 415},
  };
  for (const auto& c : cases) {
    Request r = Make(c.method, c.target, "");
    // Removes the type that Make adds to a POST, so that the table alone decides which one is
    // sent.
    r.fields.clear();
    if (c.type != nullptr) r.fields.push_back({"Content-Type", c.type});
    // Screen is called directly: these refusals have to come from the head, before a body is read.
    auto a = console_->Screen(r);
    ASSERT_TRUE(a) << c.method << " " << c.target;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target;
  }
  // Wrong methods and bodies are pages in Russian with a way back; Allow stays.
  for (const auto& [method, type, status] :
       {std::tuple{"GET", "", 405}, std::tuple{"POST", "application/json", 415}}) {
    Request r = Make(method, "/support/search", "");
    r.fields.clear();
    if (*type != '\0') r.fields.push_back({"Content-Type", type});
    auto a = console_->Screen(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->content_type, "text/html; charset=utf-8");
    ExpectSecured(*a);
    EXPECT_NE(a->body.find("<html lang=\"ru\">"), std::string::npos);
    // The button back to the search is part of the check, so that a refused request does not leave
    // the user at a dead end.
    EXPECT_NE(a->body.find("href=\"/support/\" class=\"button\" id=\"onward\">Перейти к поиску"),
              std::string::npos)
        << a->body;
    if (status == 405) {
      // The search path has a POST route and nothing else, so Allow names that one method.
      EXPECT_EQ(FieldOf(*a, "Allow"), "POST");
    }
  }
  // No answer means the request may go on to Handle. Report 12 was never uploaded; whether it
  // exists is for the handler to say.
  EXPECT_FALSE(console_->Screen(Make("GET", "/support/reports/12/report.txt", "")));
  EXPECT_FALSE(console_->Screen(Make("POST", "/support/search", "")));
  // Without a session every page sends to the sign-in, carrying the page to come back to;
  // the stylesheet needs none.
  EXPECT_EQ(FieldOf(Get("/support/", ""), "Location"), "/support/signin");
  for (const char* target : {"/support/overview", "/support/history", "/support/reports/1",
                             "/support/reports/1/report.json", "/support/?finding=dns-failure"}) {
    Answer a = Get(target, "");
    EXPECT_EQ(a.status, 303) << target;
    // The query is carried too, encoded, so a filtered list comes back as it was after sign-in.
    EXPECT_EQ(FieldOf(a, "Location"), "/support/signin?next=" + URLEncode(target)) << target;
  }
  // 43 letters have the shape of a token, so this one reaches the store, finds no row and is
  // treated like no cookie at all.
  EXPECT_EQ(Get("/support/", std::string(43, 'A')).status, 303);
  Answer css = Get("/support/console.css", "");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
}

TEST_F(ConsoleTest, SearchFindsByEachCriterionAndACodeOpensItsReport) {
  // Three reports, oldest first: a and c come from the computer WS-1, b and c share a code. Newest
  // first, the lists must show c, b, a.
  const Time t = now_;
  const int64_t a = Upload(SampleReport("VEK-20251103-0000000A", "WS-1", "a"),
                           platform::Add(t, -3 * platform::kHour));
  const int64_t b = Upload(SampleReport("VEK-20251103-0000000B", "БУХ-02", "b"),
                           platform::Add(t, -2 * platform::kHour));
  const int64_t c = Upload(SampleReport("VEK-20251103-0000000B", "WS-1", "c"),
                           platform::Add(t, -1 * platform::kHour));
  const std::string session = SignIn("ivanov", kPassword);
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  auto search = [&](const std::string& fields) {
    return Search(session, "csrf=" + csrf + "&" + fields);
  };
  // Spaces, lower case and missing hyphens are forgiven in a typed code. It belongs to one report,
  // so the search redirects to that report instead of showing a list of one.
  Answer one = search("code=" + URLEncode(" vek 20251103 0000 000a "));
  EXPECT_EQ(one.status, 303);
  EXPECT_EQ(FieldOf(one, "Location"), "/support/reports/" + std::to_string(a));

  // Collects the report ids in page order. The quote right after the digits leaves out links that
  // go on, such as those to the computer's page.
  auto rows = [](const Answer& page) {
    std::vector<std::string> out;
    static const std::regex re("<a href=\"/support/reports/([0-9]+)\">");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), re);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  const std::string sa = std::to_string(a), sb = std::to_string(b), sc = std::to_string(c);
  // The expected ids are newest first. A code shared by two reports lists both; names match in
  // part and in any case, Cyrillic included; two criteria must both hold, so "1" finds WS-1 but
  // not the third computer.
  const struct {
    std::string fields;
    std::vector<std::string> ids;
  } cases[] = {
      {"code=VEK-20251103-0000000B", {sc, sb}},     {"computer=ws", {sc, sa}},
      {"computer=" + URLEncode("бух"), {sb}},       {"user=CORP%5Cb", {sb}},
      {"finding=dhcp-failed&computer=1", {sc, sa}}, {"code=VEK-20251103-0000000F", {}},
  };
  for (const auto& k : cases) {
    Answer page = search(k.fields);
    EXPECT_EQ(page.status, 200) << k.fields;
    EXPECT_EQ(rows(page), k.ids) << k.fields;
    // Nothing found says so: a code of no report, with the codes near it.
    if (k.ids.empty()) {
      EXPECT_NE(page.body.find("id=\"no-results\""), std::string::npos) << k.fields;
    }
  }
  // The list pages by two; a text search is saved and pages by its id, its text in no URL.
  Answer all = Get("/support/", session);
  // Three reports and two to a page: the oldest is left for the page behind the "before" link.
  EXPECT_EQ(rows(all), (std::vector<std::string>{sc, sb}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(all.body, m, std::regex("href=\"(/support/\\?before=[0-9.]+)\"")));
  // The second page must start right after the last row of the first, with nothing repeated or
  // skipped.
  EXPECT_EQ(rows(Get(m[1].str(), session)), (std::vector<std::string>{sa}));
  // A user name is text, so the search is stored and the redirect names it by a token of 43
  // characters, in place of the words searched for.
  Answer posted = Post("/support/search", session, "csrf=" + csrf + "&user=CORP");
  ASSERT_EQ(posted.status, 303);
  const std::string saved = FieldOf(posted, "Location").value_or("");
  EXPECT_TRUE(std::regex_match(saved, std::regex("/support/search/[A-Za-z0-9_-]{43}"))) << saved;
  Answer text = Get(saved, session);
  EXPECT_EQ(rows(text), (std::vector<std::string>{sc, sb}));
  // The form is filled again from the saved search, as the URL no longer holds the text.
  EXPECT_NE(text.body.find("id=\"user\" value=\"CORP\""), std::string::npos);
  ASSERT_TRUE(std::regex_search(text.body, m,
                                std::regex("href=\"(/support/search/[^\"?]+\\?before=[0-9.]+)\"")));
  EXPECT_EQ(m[1].str().find("CORP"), std::string::npos);
  EXPECT_EQ(rows(Get(m[1].str(), session)), (std::vector<std::string>{sa}));
  EXPECT_EQ(rows(Get(saved, session)), (std::vector<std::string>{sc, sb})) << "reloaded";
  // Another account's id, and an id never made, are pages that do not exist.
  const std::string other = SignIn("petrov", kPassword);
  // A saved search belongs to the account that made it. Another account gets the same 404 as for
  // an id that was never made, so the answer does not show that the id exists.
  EXPECT_EQ(Get(saved, other).status, 404);
  EXPECT_EQ(Get("/support/search/" + std::string(43, 'A'), session).status, 404);
  // Criteria without text go to the list's URL.
  Answer filters = Post("/support/search", session, "csrf=" + csrf + "&finding=dns-failure");
  // A finding's id comes from a fixed list and gives nothing away, so it may stand in a URL that
  // can be bookmarked.
  EXPECT_EQ(FieldOf(filters, "Location"), "/support/?finding=dns-failure");

  const std::string day = "2025-11-03";
  // All three reports fall on this day; two is the size of the first page, not the number of
  // matches.
  EXPECT_EQ(rows(Get("/support/?from=" + day + "&to=" + day, session)).size(), 2u);
  EXPECT_TRUE(rows(Get("/support/?from=2025-11-04", session)).empty());
  EXPECT_EQ(rows(Get("/support/?finding=dns-failure&hours=24", session)).size(), 2u);
  // A date or a finding that cannot be understood is an error. Ignoring it would show a full list
  // as if the filter had worked.
  EXPECT_EQ(Get("/support/?from=yesterday", session).status, 400);
  EXPECT_EQ(Get("/support/?finding=made-up", session).status, 400);
  // Nothing is left of this code once its hyphens are dropped, so it is refused rather than
  // searched for.
  EXPECT_EQ(search("code=--").status, 400);
}

// A name term is bounded well below what a LIKE pattern may hold: a long one is the
// searcher's mistake, told on the page, never a failed search.
TEST_F(ConsoleTest, OverlongNameTermsAreRefusedOnThePage) {
  Upload(SampleReport("VEK-20251103-0000000A", "WS-1", "a"), now_);
  const std::string session = SignIn("ivanov", kPassword);
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  for (const char* field : {"computer", "user"}) {
    // The larger two sizes lie on either side of 50,000 bytes, SQLite's default limit for a LIKE
    // pattern. All three must get the same message from the page and never reach that limit in the
    // store.
    for (size_t size : {size_t{257}, size_t{49'999}, size_t{60'000}}) {
      Answer a = Post("/support/search", session,
                      "csrf=" + csrf + "&" + field + "=" + std::string(size, 'w'));
      EXPECT_EQ(a.status, 400) << field << " " << size;
      // The adjective is cut before its ending, so the check does not depend on the grammar of the
      // sentence around it.
      EXPECT_NE(a.body.find("слишком длинн"), std::string::npos) << field << " " << size;
    }
  }
}

// The count of the matches, each active filter with a form that searches without it, and each
// finding's reports in the period beside its option.
TEST_F(ConsoleTest, ResultsShowTheirCountTheirFiltersAndEachFindingsCount) {
  // Two reports come from WS-1 and the oldest from a computer with a Cyrillic name, one hour
  // apart, all within the last 24 hours.
  for (int i = 0; i < 3; ++i) {
    Upload(SampleReport("VEK-20251103-0000000" + std::to_string(i), i == 2 ? "СКЛАД-Ёлки" : "WS-1",
                        "a"),
           platform::Add(now_, -(i + 1) * platform::kHour));
  }
  const std::string session = SignIn("ivanov", kPassword);
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  // Reads the text of the count's element, or gives "" when the page has none, which then fails
  // the comparison.
  auto count = [](const Answer& page) {
    std::smatch m;
    return std::regex_search(page.body, m, std::regex("id=\"count\"[^>]*>([^<]*)<")) ? m[1].str()
                                                                                     : "";
  };
  // Three, though the page shows only two rows: the count covers all matches. The Russian noun
  // changes with the number, so 3, 1 and 0 check its three forms.
  EXPECT_EQ(count(Get("/support/", session)), "Всего: 3 отчёта");
  // The search is typed in lower case and with "е", yet it has to find "Ёлки".
  EXPECT_EQ(count(Search(session, "csrf=" + csrf + "&computer=" + URLEncode("елки"))),
            "Найдено: 1 отчёт");
  EXPECT_EQ(count(Search(session, "csrf=" + csrf + "&computer=nothing")), "Найдено: 0 отчётов");

  // Three filters at once. The finding and the period fit all three reports and the computer fits
  // two, so the count is 2.
  Answer page = Search(session, "csrf=" + csrf + "&computer=ws&finding=dhcp-failed&hours=24");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(count(page), "Найдено: 2 отчёта");
  EXPECT_NE(page.body.find("<option value=\"dhcp-failed\" selected=\"selected\">dhcp-failed — "),
            std::string::npos);
  // The number beside a finding counts its reports in the period whatever the other filters say:
  // 3, while the computer filter leaves two results.
  EXPECT_NE(page.body.find(" (3)</option>"), std::string::npos);
  // One filter each, its form carrying the others.
  for (const char* name : {"computer", "finding", "hours"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page.body, m,
        std::regex(std::string("<li class=\"filter\" id=\"filter-") + name + "\">(.*?)</li>")))
        << name;
    // Rebuilds what the browser would send from the hidden fields of the filter's form. The token
    // is already there, so the form's own copy is skipped.
    std::string fields = "csrf=" + csrf;
    static const std::regex hidden("type=\"hidden\" name=\"([a-z]+)\" value=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(m[1].first, m[1].second, hidden);
         it != std::sregex_iterator(); ++it) {
      // The form that removes a filter must not carry that filter itself.
      EXPECT_NE((*it)[1].str(), name);
      if ((*it)[1].str() != "csrf") fields += "&" + (*it)[1].str() + "=" + (*it)[2].str();
    }
    Answer without = Search(session, fields);
    EXPECT_EQ(without.status, 200) << name;
    EXPECT_EQ(without.body.find(std::string("id=\"filter-") + name + "\""), std::string::npos);
    // Without the computer all three reports match. Without the finding or the period the computer
    // still limits the result to two.
    EXPECT_EQ(count(without),
              std::string(name) == "computer" ? "Найдено: 3 отчёта" : "Найдено: 2 отчёта")
        << name;
  }
  EXPECT_NE(page.body.find("За последние 24 часа"), std::string::npos);
}

TEST_F(ConsoleTest, HostileReportTextIsShownAsTextEverywhere) {
  // The payload is the computer's name and also part of almost every other field, so each place
  // where a page prints report text is tried at once.
  const int64_t id = Upload(SampleReport("VEK-20251103-0000000C", kPayload, kPayload), now_);
  const std::string session = SignIn("ivanov", kPassword);
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  // The pages that print report data: the report, the list, a search whose form repeats the
  // payload, the history, the overview and the computer's page.
  const Answer pages[] = {
      Get("/support/reports/" + std::to_string(id), session),
      Get("/support/", session),
      Search(session, "csrf=" + csrf + "&computer=" + URLEncode(kPayload)),
      Get("/support/history", session),
      Get("/support/overview", session),
      Get("/support/reports/" + std::to_string(id) + "/computer", session),
  };
  for (const Answer& page : pages) {
    EXPECT_EQ(page.status, 200);
    ExpectSecured(page);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // No page has a script or an image of its own, so the beginning of such a tag can only come
    // from unescaped report text. The words "onerror=alert(1)" may appear as text, but not with a
    // raw ">" after them.
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("<img"), std::string::npos);
    EXPECT_EQ(page.body.find("onerror=alert(1)>"), std::string::npos);
  }
  // Breakable values carry <wbr> after their separators; escaped text cannot make one.
  const std::string report = std::regex_replace(pages[0].body, std::regex("<wbr>"), "");
  // The payload as the pages should print it. Its own "&amp;" has to be escaped once more, or the
  // reader would see a bare "&".
  const std::string shown = Escape(kPayload);
  // Header, user, checks, interfaces, command and its output: each appears escaped.
  size_t count = 0;
  // Counting the places shows that the text was escaped and shown, not merely left out, which the
  // checks for missing tags could not tell.
  for (size_t at = report.find(shown); at != std::string::npos; at = report.find(shown, at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 15u) << report;
  // The sections must really be on the page; a report page that dropped its tables would pass the
  // checks for tags above.
  EXPECT_NE(report.find("<details class=\"command\""), std::string::npos);
  EXPECT_NE(report.find("<table id=\"checks-table\">"), std::string::npos);
  EXPECT_NE(report.find("<table id=\"interfaces-table\">"), std::string::npos);
  EXPECT_NE(report.find("data-finding=\"dns-failure\""), std::string::npos);
  EXPECT_NE(report.find("data-finding=\"dhcp-failed\""), std::string::npos);
  // Report text never becomes a URL.
  for (const Answer& page : pages) {
    // Lists the shapes a link may have. None of them admits a quote, an angle bracket or a host,
    // so a report value that found its way into an href fails the match.
    static const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), href);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(std::regex_match(
          (*it)[1].str(),
          std::regex("(/support/[a-z./]*[0-9]*(/report\\.(json|txt)|/computer)?"
                     "(#[a-z-]+)?|/support/[a-z]*\\?[a-z0-9=&;.-]*(#[a-z-]+)?|#main)")))
          << (*it)[1].str();
    }
  }
}

TEST_F(ConsoleTest, ReportPageShowsChangesOtherReportsAndRecordsViewsAndDownloads) {
  diagnostics::Report first = SampleReport("VEK-20251103-0000000D", "WS-9", "x");
  const int64_t a = Upload(first, platform::Add(now_, -platform::kHour));
  // The second report keeps the computer and changes only the outcome of its check, so dns-failure
  // goes, https-timeout comes, and the DHCP finding stays out of both lists.
  diagnostics::Report second = first;
  second.DiagnosticID = "VEK-20251103-0000000E";
  second.EndpointChecks[0].Status = diagnostics::kEndpointTimeout;
  second.EndpointChecks[0].Error = "HTTPS-запрос превысил лимит времени 10s";
  const int64_t b = Upload(second, now_);
  const std::string session = SignIn("ivanov", kPassword);

  Answer page = Get("/support/reports/" + std::to_string(b), session);
  ASSERT_EQ(page.status, 200);
  // The page allows a line break after each hyphen of a code, hence the <wbr> in the expected
  // text.
  EXPECT_NE(page.body.find("id=\"previous\">VEK-<wbr>20251103-<wbr>0000000D</a>"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(
      page.body,
      std::regex("id=\"added\">Появились: <span[^>]*data-finding=\"https-timeout\"[^>]*>Нет "
                 "ответа по HTTPS за отведённое время<")))
      << page.body;
  EXPECT_TRUE(std::regex_search(
      page.body, std::regex("id=\"gone\">Исчезли: <span[^>]*data-finding=\"dns-failure\"[^>]*>Имя "
                            "сервера не разрешается в DNS<")));
  EXPECT_NE(page.body.find("href=\"/support/reports/" + std::to_string(a) + "\""),
            std::string::npos);
  Answer older = Get("/support/reports/" + std::to_string(a), session);
  // The earlier report has nothing before it to be compared with, and the page says so.
  EXPECT_NE(older.body.find("Это первый отчёт этого компьютера."), std::string::npos);

  Answer json = Get("/support/reports/" + std::to_string(b) + "/report.json", session);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  // The download returns the stored report byte for byte, not a version written anew for the page.
  EXPECT_EQ(json.body, diagnostics::MarshalReport(second, false));
  EXPECT_EQ(FieldOf(json, "Content-Disposition"),
            "attachment; filename=\"VEK-20251103-0000000E.json\"");
  Answer text = Get("/support/reports/" + std::to_string(b) + "/report.txt", session);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(text.body.find("VEK-20251103-0000000E"), std::string::npos);
  // A report that does not exist must leave no entry; the count of four below would show one.
  EXPECT_EQ(Get("/support/reports/999", session).status, 404);

  auto log = store_->AuditLog("ivanov", 10);
  ASSERT_TRUE(log);
  // Two views and two downloads, newest first, so the entries read in the reverse order of the
  // requests above.
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].action, "download-text");
  EXPECT_EQ((*log)[1].action, "download-json");
  EXPECT_EQ((*log)[2].action, "view");
  EXPECT_EQ((*log)[2].report_id, a);
  EXPECT_EQ((*log)[3].report_id, b);
  EXPECT_EQ((*log)[3].address, "203.0.113.9");
  // Each account sees its own history only.
  Answer mine = Get("/support/history", session);
  EXPECT_NE(mine.body.find("скачан текст"), std::string::npos);
  const std::string other = SignIn("petrov", kPassword);
  Answer theirs = Get("/support/history", other);
  // petrov has opened nothing, so what ivanov did must not appear in this history.
  EXPECT_NE(theirs.body.find("Пока ничего."), std::string::npos);
}

TEST_F(ConsoleTest, OverviewDrawsTheHoursAndLinksTheFrequentFindings) {
  // One report in each of three successive hours, so the chart should have three bars of one
  // report.
  for (int i = 0; i < 3; ++i) {
    Upload(SampleReport("VEK-20251103-0000001" + std::to_string(i), "WS-" + std::to_string(i), "z"),
           platform::Add(now_, -i * platform::kHour));
  }
  const std::string session = SignIn("ivanov", kPassword);
  Answer page = Get("/support/overview", session);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<svg class=\"chart\""), std::string::npos);
  // Every SVG element is closed: the HTML parser would nest what follows an open one.
  for (const char* tag : {"line", "rect", "text"}) {
    // The space after the tag's name keeps the search to whole names and to tags with attributes.
    const std::string open = std::string("<") + tag + " ", close = std::string("</") + tag + ">";
    size_t opens = 0, closes = 0;
    for (size_t at = page.body.find(open); at != std::string::npos;
         at = page.body.find(open, at + 1))
      ++opens;
    for (size_t at = page.body.find(close); at != std::string::npos;
         at = page.body.find(close, at + 1))
      ++closes;
    // Without this, a page with no such element would pass the comparison of zero with zero.
    EXPECT_GT(opens, 0u) << tag;
    EXPECT_EQ(opens, closes) << tag;
  }
  // The hours chart: its own bars, before the findings' rows.
  const size_t chart_end = page.body.find("</svg>");
  ASSERT_NE(chart_end, std::string::npos);
  // Cut at the end of the first chart, so that bars drawn further down for the findings are not
  // counted.
  const std::string chart = page.body.substr(0, chart_end);
  const std::regex bar("<rect class=\"sev-0\"[^>]* data-reports=\"1\">");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(chart.begin(), chart.end(), bar), std::sregex_iterator()),
      3);
  // Inside an attribute the "&" between the parameters is written as "&amp;".
  EXPECT_NE(page.body.find("href=\"/support/?finding=dns-failure&amp;hours=24\""),
            std::string::npos);
}

TEST_F(ConsoleTest, ComputerPageShowsItsStripNewestReportAndComparesAnyTwo) {
  // Three reports of one computer and one of another. The first has dns-failure, the next two
  // https-timeout; the third adds an address and writes the name in lower case. The newest pair
  // therefore differs in an address and not in findings.
  diagnostics::Report r = SampleReport("VEK-20251103-00000A01", "WS-7", "x");
  const int64_t first = Upload(r, platform::Add(now_, -3 * platform::kHour));
  r.DiagnosticID = "VEK-20251103-00000A02";
  r.EndpointChecks[0].Status = diagnostics::kEndpointTimeout;
  r.EndpointChecks[0].Error = "HTTPS-запрос превысил лимит времени 10s";
  const int64_t second = Upload(r, platform::Add(now_, -2 * platform::kHour));
  r.DiagnosticID = "VEK-20251103-00000A03";
  r.Host.Hostname = "ws-7";  // the same computer, its name in another case
  r.Network.Interfaces->front().Addresses = {"169.254.3.4/16", "x", "fe80::5/64"};
  const int64_t third = Upload(r, platform::Add(now_, -platform::kHour));
  const int64_t elsewhere = Upload(SampleReport("VEK-20251103-00000B01", "WS-8", "x"), now_);
  const std::string session = SignIn("ivanov", kPassword);
  auto path = [](int64_t id, std::string query = "") {
    return "/support/reports/" + std::to_string(id) + "/computer" + query;
  };
  // Reads the report ids from the cells of the strip, in the order in which they are drawn.
  auto cells = [](const std::string& body) {
    static const std::regex cell("<a href=\"/support/reports/([0-9]+)\" class=\"cell sev-");
    std::vector<int64_t> ids;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), cell);
         it != std::sregex_iterator(); ++it) {
      ids.push_back(std::stoll((*it)[1].str()));
    }
    return ids;
  };

  // By any of its reports: the same computer, oldest to newest, the newest report first.
  for (int64_t by : {first, third}) {
    // Opened through the first and the third report in turn: the strip and the comparison belong
    // to the computer, so the id in the URL must not change them, nor may the case of its name.
    Answer page = Get(path(by), session);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(cells(page.body), (std::vector<int64_t>{first, second, third}));
    EXPECT_NE(page.body.find("id=\"latest-code\">VEK-20251103-00000A03</a>"), std::string::npos);
    EXPECT_TRUE(std::regex_search(page.body, std::regex("id=\"latest-worst\"><span class=\"badge "
                                                        "sev-0\">Проблема</span> [^<]+")))
        << page.body;
    // The newest two by default.
    EXPECT_TRUE(std::regex_search(
        page.body, std::regex("id=\"compared\">Было: <a href=\"/support/reports/" +
                              std::to_string(second) + "\"[^>]*>VEK-20251103-00000A02 ")));
    // The second and the third report have the same findings; only the address fe80::5/64 is new,
    // and it is shown with the name of its interface.
    EXPECT_NE(page.body.find("id=\"added\">Появились: нет"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"addresses-added\">Появились: <span class=\"mono\">Ethernet x: "
                             "fe80::5/64</span></li><li id=\"addresses-gone\">Исчезли: нет</li>"),
              std::string::npos)
        << page.body;
  }
  // A chosen pair, newer first in the form: compared oldest first.
  Answer chosen =
      Get(path(second, "?a=" + std::to_string(third) + "&b=" + std::to_string(first)), session);
  ASSERT_EQ(chosen.status, 200);
  // The form sent the third report as "a" and the first as "b"; the page sorts them by age, so
  // that "appeared" and "gone" keep their meaning.
  EXPECT_TRUE(std::regex_search(chosen.body,
                                std::regex("id=\"compared\">Было: <a href=\"/support/reports/" +
                                           std::to_string(first) + "\"")));
  EXPECT_TRUE(std::regex_search(
      chosen.body, std::regex("id=\"added\">Появились: <ul><li><span[^>]*>https-timeout<")));
  EXPECT_TRUE(std::regex_search(
      chosen.body, std::regex("id=\"gone\">Исчезли: <ul><li><span[^>]*>dns-failure<")));
  EXPECT_TRUE(std::regex_search(
      chosen.body, std::regex("id=\"kept\">Остались: <ul><li><span[^>]*>dhcp-failed<")));
  // The choice affects the comparison alone; the strip still shows all three reports.
  EXPECT_EQ(cells(chosen.body), (std::vector<int64_t>{first, second, third}));

  // The same report twice, a report of another computer, one that does not exist and one that is
  // no number. The second and third get the same message, as neither is a report of this computer.
  const struct {
    std::string query;
    const char* message;
  } refused[] = {
      {"?a=" + std::to_string(first) + "&b=" + std::to_string(first), "один и тот же отчёт"},
      {"?a=" + std::to_string(first) + "&b=" + std::to_string(elsewhere), "у этого компьютера нет"},
      {"?a=" + std::to_string(first) + "&b=999", "у этого компьютера нет"},
      {"?a=" + std::to_string(first) + "&b=x", "Выберите оба отчёта"},
  };
  for (const auto& c : refused) {
    Answer page = Get(path(first, c.query), session);
    EXPECT_EQ(page.status, 400) << c.query;
    EXPECT_NE(page.body.find(c.message), std::string::npos) << c.query;
    // A refused choice still shows the strip, so the user can choose again from the same page.
    EXPECT_EQ(cells(page.body).size(), 3u);
  }
  Answer other = Get(path(elsewhere), session);
  // The other computer's strip holds its own report alone, and with a single report there is
  // nothing to compare.
  EXPECT_EQ(cells(other.body), (std::vector<int64_t>{elsewhere}));
  EXPECT_NE(other.body.find("один отчёт: сравнивать не с чем"), std::string::npos);
  EXPECT_EQ(Get(path(999), session).status, 404);
  // Linked from the report page and from the lists.
  EXPECT_NE(Get("/support/reports/" + std::to_string(first), session)
                .body.find("<a href=\"" + path(first) + "\" id=\"computer-link\">WS-7</a>"),
            std::string::npos);
  // In the list the name may break after its hyphen, unlike in the link on the report page checked
  // above.
  EXPECT_NE(
      Get("/support/", session).body.find("<a href=\"" + path(elsewhere) + "\">WS-<wbr>8</a>"),
      std::string::npos);
}

TEST_F(ConsoleTest, AReloadIsNoNewViewButEveryDownloadIsRecorded) {
  const int64_t id = Upload(SampleReport("VEK-20251103-00000C01", "WS-1", "x"), now_);
  const std::string session = SignIn("ivanov", kPassword);
  const std::string other = SignIn("petrov", kPassword);
  // The recorded actions of an account, newest first.
  auto actions = [&](const std::string& account) {
    std::vector<std::string> out;
    auto log = store_->AuditLog(account, 100);
    EXPECT_TRUE(log);
    if (log) {
      for (const AuditEntry& e : *log) out.push_back(e.action);
    }
    return out;
  };
  const std::string page = "/support/reports/" + std::to_string(id);
  // Three openings of the page count as one view, while both downloads are recorded, since each
  // hands out a copy of the report.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(page, session).status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(page + "/report.json", session).status, 200);
  EXPECT_EQ(Get(page, other).status, 200);
  EXPECT_EQ(actions("ivanov"),
            (std::vector<std::string>{"download-json", "download-json", "view"}));
  // The quiet time applies per account: a view by petrov is recorded although ivanov has just
  // looked at the same report.
  EXPECT_EQ(actions("petrov"), (std::vector<std::string>{"view"}));
  // Within the quiet time of the recorded view, however late the last reload.
  now_ = platform::Add(now_, kViewQuiet - platform::kMinute);
  // One minute before the quiet time is over. The status also shows that the jump has stayed
  // within the idle limit of the session.
  EXPECT_EQ(Get(page, session).status, 200);
  EXPECT_EQ(actions("ivanov").size(), 3u);
  // Now one minute past the quiet time, counted from the recorded view. If the reload just before
  // had restarted the count, no new entry would appear.
  now_ = platform::Add(now_, 2 * platform::kMinute);
  EXPECT_EQ(Get(page, session).status, 200);
  EXPECT_EQ(actions("ivanov").front(), "view");
  EXPECT_EQ(actions("ivanov").size(), 4u);
}

TEST_F(ConsoleTest, NotesAreCheckedKeptAndShownOnTheReportTheListsAndTheHistory) {
  const int64_t id = Upload(SampleReport("VEK-20251103-00000D01", "WS-5", "x"), now_);
  const std::string session = SignIn("ivanov", kPassword);
  const std::string page = "/support/reports/" + std::to_string(id);
  const std::string csrf = CsrfOf(Get(page, session).body);
  // Posts a note to the report with the token of its own page; both fields are encoded, so line
  // breaks and spaces arrive as typed.
  auto post = [&](const std::string& ticket, const std::string& note) {
    return Post(page + "/notes", session,
                "csrf=" + csrf + "&ticket=" + URLEncode(ticket) + "&note=" + URLEncode(note));
  };
  std::string cyrillic_500;
  // The letter takes two bytes in UTF-8, so the text has 500 characters in 1000 bytes.
  for (int i = 0; i < 500; ++i) cyrillic_500 += "ж";

  // One case for each rule: both fields blank, a ticket of 65 characters, a ticket of two lines, a
  // note of 501 characters and a control character.
  const struct {
    std::string ticket, note;
    const char* message;
  } refused[] = {
      {"", "  ", "Заметка пуста"},
      {std::string(65, 'A'), "", "Номер заявки длиннее 64 знаков"},
      {"SD-1\nSD-2", "", "в одну строку"},
      {"", cyrillic_500 + "ж", "Заметка длиннее 500 знаков"},
      {"", "звонок\x01", "служебные знаки"},
  };
  for (const auto& c : refused) {
    Answer a = post(c.ticket, c.note);
    EXPECT_EQ(a.status, 400) << c.message;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.message;
    // The refusal comes with the form, so the user can correct the note where it was written.
    EXPECT_NE(a.body.find("id=\"note-form\""), std::string::npos);
  }
  // When the note is refused, the ticket typed beside it stays in the form.
  EXPECT_NE(post("SD-77", std::string(3000, 'y')).body.find("value=\"SD-77\""), std::string::npos);
  // None of the refused posts above may have stored anything.
  EXPECT_TRUE(store_->Notes(id, 10)->empty());

  // 500 letters of two bytes each are within the limit, which counts characters.
  Answer added = post("", cyrillic_500);
  EXPECT_EQ(added.status, 303);
  added = post(" SD-12345 ", "Перезвонить после 15:00 <прокси>");
  EXPECT_EQ(added.status, 303);
  // The redirect leads to the notes on the report's page, and reloading that page does not post
  // the note again.
  EXPECT_EQ(FieldOf(added, "Location"), page + "#notes");
  auto notes = store_->Notes(id, 10);
  ASSERT_EQ(notes->size(), 2u);
  // Newest first, so this is the second note, its ticket stored without the spaces typed around
  // it.
  EXPECT_EQ((*notes)[0].ticket, "SD-12345");
  EXPECT_EQ((*notes)[0].account, "ivanov");

  Answer report = Get(page, session);
  // The angle brackets are kept in the note and escaped only when it is shown.
  EXPECT_NE(report.body.find("Перезвонить после 15:00 &lt;прокси&gt;"), std::string::npos);
  EXPECT_NE(report.body.find("<span class=\"ticket\" title=\"Заявка\">SD-12345</span>"),
            std::string::npos);
  EXPECT_LT(report.body.find("SD-12345"), report.body.find(cyrillic_500));  // newest first
  // In the list the ticket stands right after the report's code, so it can be seen without opening
  // the report.
  EXPECT_NE(Get("/support/", session)
                .body.find("VEK-<wbr>20251103-<wbr>00000D01</a> <span class=\"ticket\""),
            std::string::npos);
  Answer history = Get("/support/history", session);
  EXPECT_NE(history.body.find("<td data-label=\"Действие\">заметка</td>"), std::string::npos);
  EXPECT_NE(history.body.find(">WS-<wbr>5</a>"), std::string::npos);
  size_t notes_recorded = 0;
  auto log = store_->AuditLog("ivanov", 100);
  ASSERT_TRUE(log);
  // The comparison adds one for each matching entry. Two in all: the refused notes left no trace
  // in the record.
  for (const AuditEntry& e : *log) notes_recorded += e.action == "note";
  EXPECT_EQ(notes_recorded, 2u);

  // A note without the token is refused and one for a missing report gets 404; the last line makes
  // sure that neither was stored.
  EXPECT_EQ(Post(page + "/notes", session, "ticket=SD-1").status, 403);
  EXPECT_EQ(Post("/support/reports/999/notes", session, "csrf=" + csrf + "&ticket=SD-1").status,
            404);
  EXPECT_EQ(store_->Notes(id, 10)->size(), 2u);
}

}  // namespace
}  // namespace vek::ingest::console
