#include "internal/ingest/console/site.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/ingest/console/index.h"
#include "testutil/testutil.h"

namespace vek::ingest::console {
namespace {

using platform::Time;

constexpr char kPassword[] = "correct horse 1";
constexpr char kPayload[] = "<script>alert(\"x\")</script>\"'><img src=x onerror=alert(1)>&amp;";

const std::string& PasswordHash() {
  static const std::string hash = *HashPassword(kPassword);
  return hash;
}

diagnostics::Report SampleReport(std::string code, std::string host, std::string text) {
  diagnostics::Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = std::move(code);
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

class ConsoleTest : public ::testing::Test {
 protected:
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
    console_ = std::make_unique<Console>(*reports_, *store_, options, [this] { return now_; });
  }

  int64_t Upload(const diagnostics::Report& r, Time at) {
    const std::string body = diagnostics::MarshalReport(r, false);
    auto id = reports_->Insert(r.DiagnosticID, at, "198.51.100.7:5000", body);
    EXPECT_TRUE(id);
    ConsoleIndex index(*store_);
    EXPECT_FALSE(index.Stored(*id, r.DiagnosticID, at, body));
    return *id;
  }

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
    r.peer = "203.0.113.9:4000";
    r.client = "203.0.113.9";
    r.sender = r.peer;
    r.tls = true;
    return r;
  }
  Answer Get(const std::string& target, const std::string& session) {
    return console_->Handle(Make("GET", target, Cookie(session)));
  }
  Answer Post(const std::string& target, const std::string& session, const std::string& body) {
    return console_->Handle(Make("POST", target, Cookie(session), body));
  }
  static std::string Cookie(const std::string& session) {
    return session.empty() ? "" : std::string(kSessionCookie) + "=" + session;
  }
  static std::optional<std::string> FieldOf(const Answer& a, std::string_view name,
                                            std::string_view starts = "") {
    for (const Field& f : a.fields) {
      if (EqualFold(f.name, name) && f.value.starts_with(starts)) return f.value;
    }
    return std::nullopt;
  }
  static std::string CsrfOf(const std::string& page) {
    std::smatch m;
    static const std::regex re("name=\"csrf\" value=\"([A-Za-z0-9_-]+)\"");
    return std::regex_search(page, m, re) ? m[1].str() : "";
  }
  // Signs in through the form; the session cookie's value, or "" with the answer kept.
  std::string SignIn(const std::string& name, const std::string& password, Answer* out = nullptr) {
    Answer form = console_->Handle(Make("GET", "/support/signin", ""));
    EXPECT_EQ(form.status, 200);
    auto set = FieldOf(form, "Set-Cookie", kSignInCookie);
    EXPECT_TRUE(set);
    const std::string pre = set ? set->substr(0, set->find(';')) : "";
    Answer a = console_->Handle(Make("POST", "/support/signin", pre,
                                     "csrf=" + CsrfOf(form.body) + "&name=" + URLEncode(name) +
                                         "&password=" + URLEncode(password)));
    auto cookie = FieldOf(a, "Set-Cookie", std::string(kSessionCookie) + "=");
    std::string session;
    if (a.status == 303 && cookie) {
      session = cookie->substr(std::strlen(kSessionCookie) + 1);
      session = session.substr(0, session.find(';'));
    }
    if (out != nullptr) *out = std::move(a);
    return session;
  }

  testutil::TempDir dir_;
  Time now_{1762153200, 0};
  std::unique_ptr<Store> reports_;
  std::unique_ptr<ConsoleStore> store_;
  std::unique_ptr<Console> console_;
};

void ExpectSecured(const Answer& a) {
  bool csp = false, frames = false, referrer = false;
  for (const Field& f : a.fields) {
    csp = csp || (f.name == "Content-Security-Policy" && f.value == kSecurityPolicy);
    frames = frames || (f.name == "X-Frame-Options" && f.value == "DENY");
    referrer = referrer || (f.name == "Referrer-Policy" && f.value == "no-referrer");
  }
  EXPECT_TRUE(csp && frames && referrer) << a.status << " " << a.body.substr(0, 200);
}

TEST_F(ConsoleTest, SignInSetsAStrictHostCookieAndSignOutEndsTheSession) {
  Answer a;
  const std::string session = SignIn("ivanov", kPassword, &a);
  ASSERT_FALSE(session.empty()) << a.status << a.body;
  EXPECT_EQ(FieldOf(a, "Location"), "/support/");
  const std::string cookie = *FieldOf(a, "Set-Cookie", kSessionCookie);
  for (std::string_view attr : {"; Path=/", "; Secure", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
  }
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  // Only the token's hash is stored.
  EXPECT_FALSE(*store_->FindSession(session));
  EXPECT_TRUE(*store_->FindSession(TokenHash(session)));

  Answer list = Get("/support/", session);
  EXPECT_EQ(list.status, 200);
  ExpectSecured(list);
  EXPECT_NE(list.body.find("ivanov"), std::string::npos);

  Answer out = Post("/support/signout", session, "csrf=" + CsrfOf(list.body));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(FieldOf(out, "Location"), "/support/signin");
  EXPECT_TRUE(FieldOf(out, "Set-Cookie", std::string(kSessionCookie) + "=; "));
  EXPECT_FALSE(*store_->FindSession(TokenHash(session)));
  Answer after = Get("/support/", session);
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(FieldOf(after, "Location"), "/support/signin");
}

TEST_F(ConsoleTest, WrongPasswordsAreRefusedAndThrottled) {
  Answer a;
  EXPECT_EQ(SignIn("ivanov", "wrong password", &a), "");
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.body.find("Неверное имя или пароль."), std::string::npos);
  EXPECT_EQ(a.body.find("wrong password"), std::string::npos);
  EXPECT_EQ(SignIn("nobody", kPassword, &a), "");
  EXPECT_EQ(a.status, 401);  // the same answer as a wrong password
  EXPECT_EQ(SignIn("ivanov", "wrong again!", &a), "");
  EXPECT_EQ(SignIn("ivanov", "wrong again!", &a), "");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(SignIn("ivanov", "wrong again!", &a), "");
  EXPECT_EQ(SignIn("ivanov", kPassword, &a), "");  // even the right one waits now
  EXPECT_EQ(a.status, 429);
  EXPECT_TRUE(FieldOf(a, "Retry-After"));
  EXPECT_NE(a.body.find("Слишком много неудачных попыток"), std::string::npos);
}

TEST_F(ConsoleTest, PostsWithoutTheSessionsCsrfTokenAreRefused) {
  const std::string session = SignIn("ivanov", kPassword);
  ASSERT_FALSE(session.empty());
  const std::string other = SignIn("petrov", kPassword);
  const std::string others_csrf = CsrfOf(Get("/support/", other).body);
  for (const std::string& body : std::vector<std::string>{"code=VEK-1", "csrf=&code=VEK-1",
                                                          "csrf=" + others_csrf + "&code=VEK-1",
                                                          "csrf=" + session + "&code=VEK-1"}) {
    Answer a = Post("/support/search", session, body);
    EXPECT_EQ(a.status, 403) << body;
    ExpectSecured(a);
  }
  EXPECT_EQ(Post("/support/signout", session, "csrf=x").status, 403);
  EXPECT_TRUE(*store_->FindSession(TokenHash(session)));
  // The sign-in form has its own token, tied to its cookie.
  Answer form = console_->Handle(Make("GET", "/support/signin", ""));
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
    now_ = platform::Add(now_, 300 * platform::kSecond);
    ASSERT_EQ(Get("/support/", session).status, 200) << i;
  }
  now_ = platform::Add(now_, 301 * platform::kSecond);  // 3601 s after sign-in
  Answer old = Get("/support/", session);
  EXPECT_EQ(old.status, 303);
  EXPECT_EQ(FieldOf(old, "Location"), "/support/signin?expired=1");
  EXPECT_NE(console_->Handle(Make("GET", "/support/signin?expired=1", "")).body.find("Сеанс истёк"),
            std::string::npos);

  const std::string idle = SignIn("ivanov", kPassword);
  ASSERT_FALSE(idle.empty());
  now_ = platform::Add(now_, 599 * platform::kSecond);
  EXPECT_EQ(Get("/support/", idle).status, 200);
  now_ = platform::Add(now_, 601 * platform::kSecond);
  EXPECT_EQ(Get("/support/", idle).status, 303);
  EXPECT_FALSE(*store_->FindSession(TokenHash(idle)));
}

TEST_F(ConsoleTest, ScreensRefuseUnknownPathsMethodsAndBodies) {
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
    r.fields.clear();
    if (c.type != nullptr) r.fields.push_back({"Content-Type", c.type});
    auto a = console_->Screen(r);
    ASSERT_TRUE(a) << c.method << " " << c.target;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target;
  }
  EXPECT_FALSE(console_->Screen(Make("GET", "/support/reports/12/report.txt", "")));
  EXPECT_FALSE(console_->Screen(Make("POST", "/support/search", "")));
  // Without a session every page sends to the sign-in; the stylesheet needs none.
  for (const char* target : {"/support/", "/support/overview", "/support/history",
                             "/support/reports/1", "/support/reports/1/report.json"}) {
    Answer a = Get(target, "");
    EXPECT_EQ(a.status, 303) << target;
    EXPECT_EQ(FieldOf(a, "Location"), "/support/signin") << target;
  }
  EXPECT_EQ(Get("/support/", std::string(43, 'A')).status, 303);
  Answer css = Get("/support/console.css", "");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
}

TEST_F(ConsoleTest, SearchFindsByEachCriterionAndACodeOpensItsReport) {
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
    return Post("/support/search", session, "csrf=" + csrf + "&" + fields);
  };
  Answer one = search("code=" + URLEncode(" vek 20251103 0000 000a "));
  EXPECT_EQ(one.status, 303);
  EXPECT_EQ(FieldOf(one, "Location"), "/support/reports/" + std::to_string(a));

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
    if (k.ids.empty()) {
      EXPECT_NE(page.body.find("Ничего не найдено."), std::string::npos);
    }
  }
  // The list pages by two; the next page of a text search is a form, never a URL.
  Answer all = Get("/support/", session);
  EXPECT_EQ(rows(all), (std::vector<std::string>{sc, sb}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(all.body, m, std::regex("href=\"(/support/\\?before=[0-9.]+)\"")));
  EXPECT_EQ(rows(Get(m[1].str(), session)), (std::vector<std::string>{sa}));
  Answer text = search("user=CORP");
  EXPECT_EQ(text.body.find("?before="), std::string::npos);
  EXPECT_NE(text.body.find("name=\"before\""), std::string::npos);
  EXPECT_NE(text.body.find("name=\"user\" value=\"CORP\""), std::string::npos);

  const std::string day = "2025-11-03";
  EXPECT_EQ(rows(Get("/support/?from=" + day + "&to=" + day, session)).size(), 2u);
  EXPECT_TRUE(rows(Get("/support/?from=2025-11-04", session)).empty());
  EXPECT_EQ(rows(Get("/support/?finding=dns-failure&hours=24", session)).size(), 2u);
  EXPECT_EQ(Get("/support/?from=yesterday", session).status, 400);
  EXPECT_EQ(Get("/support/?finding=made-up", session).status, 400);
  EXPECT_EQ(search("code=--").status, 400);
}

TEST_F(ConsoleTest, HostileReportTextIsShownAsTextEverywhere) {
  const int64_t id = Upload(SampleReport("VEK-20251103-0000000C", kPayload, kPayload), now_);
  const std::string session = SignIn("ivanov", kPassword);
  const std::string csrf = CsrfOf(Get("/support/", session).body);
  const Answer pages[] = {
      Get("/support/reports/" + std::to_string(id), session),
      Get("/support/", session),
      Post("/support/search", session, "csrf=" + csrf + "&computer=" + URLEncode(kPayload)),
      Get("/support/history", session),
      Get("/support/overview", session),
  };
  for (const Answer& page : pages) {
    EXPECT_EQ(page.status, 200);
    ExpectSecured(page);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("<img"), std::string::npos);
    EXPECT_EQ(page.body.find("onerror=alert(1)>"), std::string::npos);
  }
  const std::string& report = pages[0].body;
  const std::string shown = Escape(kPayload);
  // Header, user, checks, interfaces, command and its output: each appears escaped.
  size_t count = 0;
  for (size_t at = report.find(shown); at != std::string::npos; at = report.find(shown, at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 15u) << report;
  EXPECT_NE(report.find("<details class=\"command\""), std::string::npos);
  EXPECT_NE(report.find("<table id=\"checks-table\">"), std::string::npos);
  EXPECT_NE(report.find("<table id=\"interfaces-table\">"), std::string::npos);
  EXPECT_NE(report.find("data-finding=\"dns-failure\""), std::string::npos);
  EXPECT_NE(report.find("data-finding=\"dhcp-failed\""), std::string::npos);
  // Report text never becomes a URL.
  for (const Answer& page : pages) {
    static const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), href);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(std::regex_match((*it)[1].str(),
                                   std::regex("(/support/[a-z./]*[0-9]*(/report\\.(json|txt))?"
                                              "(#[a-z-]+)?|/support/[a-z]*\\?[a-z0-9=&;.-]*"
                                              "(#[a-z-]+)?|#main)")))
          << (*it)[1].str();
    }
  }
}

TEST_F(ConsoleTest, ReportPageShowsChangesOtherReportsAndRecordsViewsAndDownloads) {
  diagnostics::Report first = SampleReport("VEK-20251103-0000000D", "WS-9", "x");
  const int64_t a = Upload(first, platform::Add(now_, -platform::kHour));
  diagnostics::Report second = first;
  second.DiagnosticID = "VEK-20251103-0000000E";
  second.EndpointChecks[0].Status = diagnostics::kEndpointTimeout;
  second.EndpointChecks[0].Error = "HTTPS-запрос превысил лимит времени 10s";
  const int64_t b = Upload(second, now_);
  const std::string session = SignIn("ivanov", kPassword);

  Answer page = Get("/support/reports/" + std::to_string(b), session);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"previous\">VEK-20251103-0000000D</a>"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(page.body, std::regex("id=\"added\">Появились: <span[^>]*>https-timeout<")))
      << page.body;
  EXPECT_TRUE(
      std::regex_search(page.body, std::regex("id=\"gone\">Исчезли: <span[^>]*>dns-failure<")));
  EXPECT_NE(page.body.find("href=\"/support/reports/" + std::to_string(a) + "\""),
            std::string::npos);
  Answer older = Get("/support/reports/" + std::to_string(a), session);
  EXPECT_NE(older.body.find("Это первый отчёт этого компьютера."), std::string::npos);

  Answer json = Get("/support/reports/" + std::to_string(b) + "/report.json", session);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body, diagnostics::MarshalReport(second, false));
  EXPECT_EQ(FieldOf(json, "Content-Disposition"),
            "attachment; filename=\"VEK-20251103-0000000E.json\"");
  Answer text = Get("/support/reports/" + std::to_string(b) + "/report.txt", session);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(text.body.find("VEK-20251103-0000000E"), std::string::npos);
  EXPECT_EQ(Get("/support/reports/999", session).status, 404);

  auto log = store_->AuditLog("ivanov", 10);
  ASSERT_TRUE(log);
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
  EXPECT_NE(theirs.body.find("Пока ничего."), std::string::npos);
}

TEST_F(ConsoleTest, OverviewDrawsTheHoursAndLinksTheFrequentFindings) {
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
    const std::string open = std::string("<") + tag + " ", close = std::string("</") + tag + ">";
    size_t opens = 0, closes = 0;
    for (size_t at = page.body.find(open); at != std::string::npos;
         at = page.body.find(open, at + 1))
      ++opens;
    for (size_t at = page.body.find(close); at != std::string::npos;
         at = page.body.find(close, at + 1))
      ++closes;
    EXPECT_GT(opens, 0u) << tag;
    EXPECT_EQ(opens, closes) << tag;
  }
  // The hours chart: its own bars, before the findings' rows.
  const size_t chart_end = page.body.find("</svg>");
  ASSERT_NE(chart_end, std::string::npos);
  const std::string chart = page.body.substr(0, chart_end);
  const std::regex bar("<rect class=\"sev-0\"[^>]* data-reports=\"1\">");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(chart.begin(), chart.end(), bar), std::sregex_iterator()),
      3);
  EXPECT_NE(page.body.find("href=\"/support/?finding=dns-failure&amp;hours=24\""),
            std::string::npos);
}

}  // namespace
}  // namespace vek::ingest::console
