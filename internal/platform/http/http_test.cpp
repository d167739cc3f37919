#include "internal/platform/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace vek::platform::http {
namespace {

using internal::NoProxyMatches;
using internal::ParseUrl;

// ---------------------------------------------------------------------------------------------
// The parts without I/O.

TEST(HttpUrlTest, ParsesWhatTheClientSends) {
  struct Case {
    std::string in;
    std::string scheme, host, target, normalized;
    uint16_t port;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", "/", "https://example.com/", 443},
      {"HTTP://Example.com:8080/a/b?c=d#frag", "http", "Example.com", "/a/b?c=d",
       "http://Example.com:8080/a/b?c=d", 8080},
      {"https://[::1]:8443/x y?q=a b", "https", "::1", "/x%20y?q=a%20b",
       "https://[::1]:8443/x%20y?q=a%20b", 8443},
      {"https://u:p@h.example/?", "https", "h.example", "/?", "https://u:p@h.example/?", 443},
      {"https://h.example:/p", "https", "h.example", "/p", "https://h.example/p", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->normalized, c.normalized);
  }
}

TEST(HttpValidateTest, RejectsBeforeSending) {
  struct Case {
    std::string method, url;
    std::vector<Header> headers;
    std::string body;
    std::string want;  // "" for a valid request
  };
  const Case cases[] = {
      {"GET",
       "https://a b/",
       {},
       "",
       R"(parse "https://a b/": invalid character " " in host name)"},
      {"GET",
       "https://a\x01z/",
       {},
       "",
       R"(parse "https://a\x01z/": invalid control character in URL)"},
      {"GET",
       "https://h:99999/",
       {},
       "",
       R"(parse "https://h:99999/": invalid port ":99999" after host)"},
      {"GET", "https://h:8x/", {}, "", R"(parse "https://h:8x/": invalid port ":8x" after host)"},
      {"GET", "https://[::1/", {}, "", R"(parse "https://[::1/": missing ']' in host)"},
      {"GET", "example.com/x", {}, "", R"(parse "example.com/x": missing protocol scheme)"},
      {"GET", "ftp://h/", {}, "", R"(Get "ftp://h/": unsupported protocol scheme "ftp")"},
      {"POST", "https:///x", {}, "", R"(Post "https:///x": http: no Host in request URL)"},
      {"PUT", "https://h/", {}, "", R"(unsupported method "PUT")"},
      {"G T", "https://h/", {}, "", R"(invalid method "G T")"},
      {"GET",
       "https://h/",
       {{"X-A", "a\r\nX-Injected: 1"}},
       "",
       R"(invalid header field value for "X-A")"},
      {"GET", "https://h/", {{"X A", "a"}}, "", R"(invalid header field name "X A")"},
      {"GET", "https://h/", {}, "body", R"(Get "https://h/": a GET request carries no body)"},
      {"GET",
       "https://user:secret@a b/",
       {},
       "",
       R"(parse "https://user:***@a b/": invalid character " " in host name)"},
      {"GET", "https://h.example:443/a?b#c", {{"X-A", ""}}, "", ""},
      {"POST", "http://127.0.0.1/", {}, "payload", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request req{c.method, c.url, c.headers, c.body};
    MaybeError err = ValidateRequest(req);
    if (c.want.empty()) {
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), c.want);
    }
  }
}

TEST(HttpStatusTest, StatusLineFallsBackToTheStandardPhrase) {
  EXPECT_EQ(internal::StatusLine(503, ""), "503 Service Unavailable");
  EXPECT_EQ(internal::StatusLine(404, " "), "404 Not Found");
  EXPECT_EQ(internal::StatusLine(200, "Fine"), "200 Fine");
  EXPECT_EQ(internal::StatusLine(599, ""), "599");
}

TEST(HttpHeadersTest, RequestHeadersReplaceTheClientsOwn) {
  Request req{"POST", "https://h/", {{"user-agent", "probe/2"}, {"X-Trace", "1"}}, "x"};
  auto headers = internal::EffectiveHeaders(req);
  std::vector<std::string> lines;
  for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Accept: */*", "Content-Type: application/octet-stream",
                                      "user-agent: probe/2", "X-Trace: 1"}));
}

TEST(HttpProxyTest, NoProxyMatching) {
  struct Case {
    std::string no_proxy, host;
    uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"", "app.example", 443, false},
      {"*", "app.example", 443, true},
      {"example", "app.example", 443, true},
      {"app.example", "app.example", 443, true},
      {".example", "app.example", 443, true},
      {"*.example", "x.app.example", 443, true},
      {"ample", "app.example", 443, false},
      {"other.example, app.example ", "APP.example.", 443, true},
      {"app.example:8443", "app.example", 443, false},
      {"app.example:443", "app.example", 443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"127.0.0.1", "127.0.0.1", 443, true},
      {"0.0.1", "127.0.0.1", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "no_proxy=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

std::map<std::string, std::string>& FakeEnv() {
  static std::map<std::string, std::string> env;
  return env;
}
std::string ReadFakeEnv(const char* name) {
  auto it = FakeEnv().find(name);
  return it == FakeEnv().end() ? "" : it->second;
}

TEST(HttpProxyTest, ProxyComesOnlyFromTheHttpsVariables) {
  auto target = ParseUrl("https://app.example/x");
  auto plain = ParseUrl("http://app.example/x");
  ASSERT_TRUE(target && plain);
  auto proxy_of = [&](const internal::Url& u) -> std::string {
    auto p = internal::ProxyFor(u, ReadFakeEnv);
    if (!p) return "error: " + p.error().Message();
    return *p ? (*p)->url.normalized : "direct";
  };
  FakeEnv() = {{"http_proxy", "http://p1:1"}, {"ALL_PROXY", "http://p2:2"}};
  EXPECT_EQ(proxy_of(*target), "direct");
  FakeEnv() = {{"HTTPS_PROXY", "proxy.corp:3128"}};
  EXPECT_EQ(proxy_of(*target), "http://proxy.corp:3128/");
  EXPECT_EQ(proxy_of(*plain), "direct");
  FakeEnv() = {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}};
  EXPECT_EQ(proxy_of(*target), "http://lower:1/");
  FakeEnv() = {{"https_proxy", "http://user:pw@proxy.corp"}, {"NO_PROXY", "other.example"}};
  EXPECT_EQ(proxy_of(*target), "http://user:pw@proxy.corp:80/");
  FakeEnv() = {{"https_proxy", "http://proxy.corp:3128"}, {"no_proxy", ".example"}};
  EXPECT_EQ(proxy_of(*target), "direct");
  // WinHTTP speaks only plain http to a proxy; both builds refuse an https:// one alike.
  FakeEnv() = {{"HTTPS_PROXY", "https://proxy.corp:3128"}};
  EXPECT_EQ(proxy_of(*target),
            R"(error: invalid proxy address "https://proxy.corp:3128": an https:// proxy is not )"
            R"(supported; give the proxy's address with http:// (the connection to the server )"
            R"(stays encrypted end to end))");
  FakeEnv() = {{"https_proxy", "socks5://proxy.corp:1080"}};
  EXPECT_EQ(
      proxy_of(*target),
      R"(error: invalid proxy address "socks5://proxy.corp:1080": unsupported scheme "socks5")");
  // A refused proxy's password never reaches the error, written with a scheme or without.
  const struct {
    const char* proxy;
    const char* want;
  } refused[] = {
      {"https://alice:s3cret@proxy.corp.example:3128",
       R"(error: invalid proxy address "https://alice:***@proxy.corp.example:3128": an https:// )"
       R"(proxy is not supported; give the proxy's address with http:// (the connection to the )"
       R"(server stays encrypted end to end))"},
      {"socks5://alice:s3cret@proxy.corp:1080",
       R"(error: invalid proxy address "socks5://alice:***@proxy.corp:1080": unsupported scheme )"
       R"("socks5")"},
      {"http://alice:s3cret@proxy.corp:99999",
       R"(error: invalid proxy address "http://alice:***@proxy.corp:99999": invalid port )"
       R"(":99999" after host)"},
      {"alice:s3cret@proxy.corp:port",
       R"(error: invalid proxy address "alice:***@proxy.corp:port": invalid port ":port" after )"
       R"(host)"},
      {"http://alice:s3cret@", R"(error: invalid proxy address "http://alice:***@": no host)"},
  };
  for (const auto& c : refused) {
    FakeEnv() = {{"HTTPS_PROXY", c.proxy}};
    EXPECT_EQ(proxy_of(*target), c.want) << c.proxy;
  }
  FakeEnv().clear();
}

TEST(HttpErrorTest, RedactedUrlHidesOnlyThePassword) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://u:pw@h/api", "https://u:***@h/api"},
      {"http://alice:p@ss@proxy:3128", "http://alice:***@proxy:3128"},
      {"alice:s3cret@proxy:3128", "alice:***@proxy:3128"},
      {"https://token@h/", "https://token@h/"},
      {"https://h:8443/a@b", "https://h:8443/a@b"},
      {"https://h/?u=a:b@c", "https://h/?u=a:b@c"},
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.want) << c.url;
}

TEST(HttpRedirectTest, ResolveReference) {
  struct Case {
    std::string base, location, want;
  } cases[] = {
      {"https://a.example/x/y?q=1", "https://b.example:8443/z", "https://b.example:8443/z"},
      {"https://a.example/x/y", "HTTP://B.example/", "http://B.example/"},
      {"https://a.example/x/y", "//c.example/p", "https://c.example/p"},
      {"https://a.example:444/x/y", "/root?k=v#frag", "https://a.example:444/root?k=v"},
      {"https://a.example/x/y", "z", "https://a.example/x/z"},
      {"https://a.example/x/y/", "../z", "https://a.example/x/z"},
      {"https://a.example/x/y", "../../../z", "https://a.example/z"},
      {"https://a.example/x/y", "./", "https://a.example/x/"},
      {"https://a.example/x/y?old", "?new", "https://a.example/x/y?new"},
      {"https://a.example/x/y?old", "", "https://a.example/x/y?old"},
      {"http://[::1]:8080/a", "b c", "http://[::1]:8080/b%20c"},
      {"https://a.example/", "  /spaced  ", "https://a.example/spaced"},
  };
  for (const auto& c : cases) {
    auto base = ParseUrl(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    auto got = internal::ResolveReference(*base, c.location);
    ASSERT_TRUE(got.has_value()) << c.base << " + " << c.location << ": " << got.error().Message();
    EXPECT_EQ(got->normalized, c.want) << c.base << " + " << c.location;
  }
  auto base = ParseUrl("https://a.example/");
  EXPECT_FALSE(internal::ResolveReference(*base, "https://bad host/").has_value());
}

TEST(HttpRedirectTest, OriginIsSchemeHostAndPort) {
  auto u = [](const char* s) { return *ParseUrl(s); };
  EXPECT_TRUE(internal::SameOrigin(u("https://A.example/x"), u("https://a.example:443/y?z")));
  EXPECT_FALSE(internal::SameOrigin(u("https://a.example/"), u("http://a.example:443/")));
  EXPECT_FALSE(internal::SameOrigin(u("https://a.example/"), u("https://a.example:8443/")));
  EXPECT_FALSE(internal::SameOrigin(u("https://a.example/"), u("https://b.example/")));
  EXPECT_FALSE(internal::SameOrigin(u("http://127.0.0.1:80/"), u("http://localhost:80/")));
  EXPECT_EQ(internal::Origin(u("https://A.example/x")), "https://a.example:443");
  EXPECT_EQ(internal::Origin(u("http://[::1]:8080/")), "http://[::1]:8080");
}

TEST(HttpConfidentialTest, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://ingest.example/api", true},
      {"HTTPS://10.0.0.1:8443/", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.255.0.9/", true},
      {"http://localhost:1/", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8443/", true},
      {"http://ingest.example/api", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1:8443/", false},
      {"http://[::2]/", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1.example/", false},
      {"ftp://127.0.0.1/", false},
      // Spellings the resolver takes for names (a hosts file may map them anywhere), or that
      // other parsers read as other numbers: only the plain dotted quad counts.
      {"http://127.0.0.08:8080/", false},
      {"http://127.0.0.010/", false},
      {"http://0177.0.0.1/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://127.1/", false},
      {"http://2130706433/", false},
      {"http://127.0.0.1./", false},
      {"http://localhost./", false},
      {"http://127.0.0.1.1/", false},
      {"http://127.0.0.256/", false},
      {"http://1270.0.0.1/", false},
      {"http://[0:0:0:0:0:0:0:1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::1%25lo]/", false},
      {"http://127.0.0.0/", true},
      {"http://127.10.200.255/", true},
  };
  for (const auto& c : cases) {
    const MaybeError err = RequireConfidential(c.url);
    EXPECT_EQ(!err.has_value(), c.ok) << c.url;
  }
  EXPECT_EQ(
      RequireConfidential("http://user:pw@ingest.example/x")->Message(),
      R"(https is required, not plain http to another machine: "http://user:***@ingest.example/x")");
}

TEST(HttpTimeoutTest, LibraryLimitFollowsTheDeadline) {
  const MonoTime now = MonoClock::now();
  EXPECT_EQ(internal::LibraryTimeoutMs(now, std::nullopt), 0u);
  EXPECT_EQ(internal::LibraryTimeoutMs(now, now + 20 * kSecond), 21000u);
  EXPECT_EQ(internal::LibraryTimeoutMs(now, now + 95 * kSecond), 96000u);
  EXPECT_EQ(internal::LibraryTimeoutMs(now, now - kSecond), 1000u);
  // A limit far beyond WinHTTP's range is the largest it takes, not a wrapped small one.
  EXPECT_EQ(internal::LibraryTimeoutMs(now, MonoTime::max()), static_cast<uint32_t>(INT32_MAX));
}

TEST(HttpErrorTest, RequestErrorKeepsTheCause) {
  Request req{"POST", "https://u:pw@h/api", {}, ""};
  Error err = internal::RequestError(req, DeadlineExceededError());
  EXPECT_EQ(err.Message(), R"(Post "https://u:***@h/api": context deadline exceeded)");
  EXPECT_TRUE(Is(err, ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(internal::Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
}

// ---------------------------------------------------------------------------------------------
// Against the scripted server in tests/servers/https_server.py (testutil::TestServer).

const bool kOnWindows = testutil::OnWindows();
using testutil::HostPath;

#ifdef _WIN32
void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
void SetEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}
#endif

enum class Kind { kPlain, kTrusted, kWrongName, kUntrusted, kStall, kProxy };

struct Server {
  Kind kind;
  testutil::TestServer process;
};

class HttpLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testutil::NewServerDir();
    const std::vector<std::pair<Kind, std::vector<std::string>>> plan = {
        {Kind::kPlain, {}},
        {Kind::kTrusted, {"--tls", "trusted"}},
        {Kind::kWrongName, {"--tls", "wrongname"}},
        {Kind::kUntrusted, {"--tls", "untrusted"}},
        {Kind::kStall, {"--stall"}},
        {Kind::kProxy, {"--proxy"}},
    };
    int n = 0;
    for (const auto& [kind, extra] : plan) {
      std::vector<std::string> args = {"--certs", dir_ + "/certs", "--lifetime", "300"};
      args.insert(args.end(), extra.begin(), extra.end());
      Server s{kind, {}};
      why_not_ = s.process.Launch(args, dir_ + "/port-" + std::to_string(n++));
      if (!why_not_.empty()) return;
      servers_.push_back(std::move(s));
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& s : servers_) {
      if (s.process.WaitForPort(give_up) == 0) why_not_ = "the test server did not start in time";
    }
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_DIR"}) {
      SetEnv(name, "");
    }
    SetEnv("SSL_CERT_FILE", dir_ + "/certs/ca.pem");
  }

  static void TearDownTestSuite() {
    servers_.clear();
    SetEnv("SSL_CERT_FILE", "");
    // Under wine the servers go by themselves once their port file is gone; give them the
    // moment they need before their files go too.
    if (kOnWindows) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    std::filesystem::remove_all(HostPath(dir_), ec);
  }

  void SetUp() override {
    if (!why_not_.empty()) {
      if (kOnWindows) GTEST_SKIP() << "test server unavailable: " << why_not_;
      FAIL() << "test server unavailable: " << why_not_;
    }
  }

  static uint16_t Port(Kind kind) {
    for (const auto& s : servers_) {
      if (s.kind == kind) return s.process.port();
    }
    return 0;
  }

  // A URL on one of the servers: plain HTTP by address, TLS by the name in the certificate.
  static std::string UrlOf(Kind kind, const std::string& path) {
    if (kind == Kind::kPlain || kind == Kind::kProxy) {
      return "http://127.0.0.1:" + std::to_string(Port(kind)) + path;
    }
    return "https://localhost:" + std::to_string(Port(kind)) + path;
  }

  // The servers whose answers the client must read: TLS only where this OS trusts the test CA.
  static std::vector<Kind> AnsweringServers() {
    if (kOnWindows) return {Kind::kPlain};
    return {Kind::kPlain, Kind::kTrusted};
  }

  static Request Get(const std::string& url) { return Request{"GET", url, {}, ""}; }

  static inline std::string dir_;
  static inline std::string why_not_;
  static inline std::vector<Server> servers_;
};

using Clock = std::chrono::steady_clock;

// The discard port: nothing listens on it on a test machine.
uint16_t RefusingPort() { return 9; }

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST_F(HttpLiveTest, ScriptedAnswersGiveTheirStatus) {
  struct Case {
    std::string path;
    int code;
    std::string status, body;
  };
  const Case cases[] = {
      {"/status/200", 200, "200 OK", "status 200\n"},
      {"/status/404", 404, "404 Not Found", "status 404\n"},
      {"/status/500", 500, "500 Internal Server Error", "status 500\n"},
      {"/status/503", 503, "503 Service Unavailable", "status 503\n"},
      {"/noreason/503", 503, "503 Service Unavailable", "status 503\n"},
      {"/redirect/3/404", 404, "404 Not Found", "final 404\n"},
      {"/redirect/10/200", 200, "200 OK", "final 200\n"},
  };
  for (Kind kind : AnsweringServers()) {
    for (const auto& c : cases) {
      const std::string url = UrlOf(kind, c.path);
      SCOPED_TRACE(url);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      ScopedCancel release(cancel);
      auto resp = Do(ctx, Get(url));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->StatusCode(), c.code);
      EXPECT_EQ(resp->Status(), c.status);
      MaybeError err;
      EXPECT_EQ(resp->ReadBody(1024, &err), c.body);
      EXPECT_FALSE(err.has_value()) << err->Message();
    }
  }
}

TEST_F(HttpLiveTest, TooManyRedirectsFail) {
  // The error names the request whose redirect was not followed: the eleventh.
  for (Kind kind : AnsweringServers()) {
    for (const auto& [path, last] :
         {std::pair{"/redirect/11/200", "/redirect/1/200"}, std::pair{"/loop", "/loop"}}) {
      const std::string url = UrlOf(kind, path);
      auto resp = Do(Context::Background(), Get(url));
      ASSERT_FALSE(resp.has_value()) << url;
      EXPECT_EQ(resp.error().Message(),
                "Get \"" + UrlOf(kind, last) + "\": stopped after 10 redirects");
    }
  }
}

// A Location value as the server's /to route reads it.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

TEST_F(HttpLiveTest, RedirectsAreFollowedAcrossOriginsAndNameWhereTheyFailed) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(Port(Kind::kPlain));
  auto to = [](int code, const std::string& where) {
    return "/to/" + std::to_string(code) + "?location=" + PercentEncode(where);
  };
  // Followed to another port, and from there back to the first one.
  const std::string other = "http://127.0.0.1:" + std::to_string(Port(Kind::kProxy));
  auto resp =
      Do(Context::Background(), Get(plain + to(302, other + to(301, plain + "/status/404"))));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status(), "404 Not Found");

  // The connection that failed is the one named: the redirect's, not the first one's.
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/x";
  resp = Do(Context::Background(), Get(plain + to(302, refused)));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + refused +
                                        "\": dial tcp 127.0.0.1:" + std::to_string(RefusingPort()) +
                                        ": connect: connection refused");

  resp = Do(Context::Background(), Get(plain + to(307, "ftp://127.0.0.1/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + plain + to(307, "ftp://127.0.0.1/") +
                "\": redirect to \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpLiveTest, RedirectKeepsOrDropsTheBodyByItsCode) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(Port(Kind::kPlain));
  struct Case {
    int code;
    std::string want_first_line;  // of the echo: the method the redirect was followed with
    bool body;
  } cases[] = {{307, "POST /echo", true},
               {308, "POST /echo", true},
               {301, "GET /echo", false},
               {302, "GET /echo", false},
               {303, "GET /echo", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Request req{"POST",
                plain + "/to/" + std::to_string(c.code) + "?location=%2Fecho",
                {{"Content-Type", "text/plain"}},
                "the body",
                Redirects::kFollow};
    auto resp = Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    const std::string echo = resp->ReadBody(4096);
    EXPECT_TRUE(echo.starts_with(c.want_first_line + "\n")) << echo;
    EXPECT_EQ(echo.ends_with("\n\nthe body"), c.body) << echo;
  }
}

TEST_F(HttpLiveTest, SameOriginRequestStopsAtARedirectElsewhere) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(Port(Kind::kPlain));
  const std::string other = "http://127.0.0.1:" + std::to_string(Port(Kind::kProxy)) + "/count";
  const std::string named = "http://localhost:" + std::to_string(Port(Kind::kPlain)) + "/echo";
  for (const std::string& where : {other, named}) {
    SCOPED_TRACE(where);
    const std::string url = plain + "/to/307?location=" + PercentEncode(where);
    auto resp =
        Do(Context::Background(), Request{"POST", url, {}, "secret", Redirects::kSameOrigin});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "Post \"" + url + "\": redirect to \"" + where +
                                          "\" refused: the request may only go to " + plain);
  }
  // Within the origin it is followed.
  auto resp =
      Do(Context::Background(),
         Request{"POST", plain + "/to/307?location=%2Fecho", {}, "x", Redirects::kSameOrigin});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->ReadBody(4096).starts_with("POST /echo\n"));
}

TEST_F(HttpLiveTest, DeadlineEndsARequestThatGetsNoAnswer) {
  // A server that reads the request and never answers, and (over TLS) one that never
  // completes the handshake.
  std::vector<std::string> urls = {UrlOf(Kind::kPlain, "/hang"),
                                   "https://localhost:" + std::to_string(Port(Kind::kStall)) + "/"};
  if (!kOnWindows) urls.push_back(UrlOf(Kind::kTrusted, "/hang"));
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
    ScopedCancel release(cancel);
    const auto start = Clock::now();
    auto resp = Do(ctx, Get(url));
    const double took = SecondsSince(start);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": context deadline exceeded");
    EXPECT_TRUE(Is(resp.error(), ErrorKind::kDeadlineExceeded));
    // The client waits up to 10 s between transfer events; an abort that ended only there
    // would show here.
    EXPECT_LT(took, 3.0);
  }
}

TEST_F(HttpLiveTest, CancellationEndsARequestInFlight) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  testutil::DelayedCancel canceller(cancel, std::chrono::milliseconds(300));
  const Request req{"POST", UrlOf(Kind::kPlain, "/hang"), {}, "payload"};
  auto resp = Do(ctx, req);
  const double late = canceller.SecondsSinceCancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Post \"" + req.url + "\": context canceled");
  EXPECT_TRUE(Is(resp.error(), ErrorKind::kCanceled));
  EXPECT_LT(late, 2.0);

  // A context that has already ended sends nothing at all.
  auto again = Do(ctx, Get(UrlOf(Kind::kPlain, "/status/200")));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrorKind::kCanceled));
}

TEST_F(HttpLiveTest, CertificateProblemsHaveAClearCause) {
  struct Case {
    Kind kind;
    std::string want;
  };
  std::vector<Case> cases = {
      {Kind::kUntrusted,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  // The name is checked only on a chain this OS trusts: under wine the test CA is not.
  if (!kOnWindows) {
    cases.push_back({Kind::kWrongName,
                     "tls: failed to verify certificate: x509: certificate is valid for "
                     "other.example, not localhost"});
  }
  for (const auto& c : cases) {
    const std::string url = UrlOf(c.kind, "/status/200");
    auto resp = Do(Context::Background(), Get(url));
    ASSERT_FALSE(resp.has_value()) << url;
    if (kOnWindows) {
      // wine's WinHTTP reports a failed chain as a bare channel error.
      EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + url + "\": tls: "))
          << resp.error().Message();
    } else {
      EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": " + c.want);
    }
  }
}

TEST_F(HttpLiveTest, SystemRootsDoNotTrustTheTestCA) {
  if (kOnWindows) GTEST_SKIP() << "SSL_CERT_FILE is a Linux setting";
  SetEnv("SSL_CERT_FILE", "");
  const std::string url = UrlOf(Kind::kTrusted, "/status/200");
  auto resp = Do(Context::Background(), Get(url));
  SetEnv("SSL_CERT_FILE", dir_ + "/certs/ca.pem");
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("x509: certificate signed by unknown authority"),
            std::string::npos)
      << resp.error().Message();
}

TEST_F(HttpLiveTest, RefusedConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  auto resp = Do(Context::Background(), Get(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:9: connect: connection refused");
}

TEST_F(HttpLiveTest, BadHostFailsBeforeAnythingIsSent) {
  const Request req = Get("https://a b/");
  auto resp = Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), R"(parse "https://a b/": invalid character " " in host name)");
}

// The echo's lines: "METHOD TARGET", the headers, "", then the body in the last element.
std::vector<std::string> EchoLines(const std::string& echo) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = echo.find('\n', pos);
    if (nl == std::string::npos || nl == pos) break;
    lines.push_back(echo.substr(pos, nl - pos));
    pos = nl + 1;
  }
  lines.push_back(pos < echo.size() ? echo.substr(pos + 1) : "");
  return lines;
}

TEST_F(HttpLiveTest, RequestHeadersReplaceTheClientsOwn) {
  for (Kind kind : AnsweringServers()) {
    const std::string url = UrlOf(kind, "/echo");
    SCOPED_TRACE(url);
    {
      auto resp = Do(Context::Background(), Get(url));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      auto lines = EchoLines(resp->ReadBody(1 << 16));
      EXPECT_EQ(lines.front(), "GET /echo");
      auto has = [&](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
      };
      EXPECT_EQ(has("User-Agent: vek-diagnostics"), 1);
      EXPECT_EQ(has("Accept: */*"), 1);
      for (const auto& l : lines) EXPECT_EQ(l.find("Accept-Encoding"), std::string::npos) << l;
    }
    Request req{"POST",
                url,
                {{"User-Agent", "probe/2"},
                 {"accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"X-Upload-Key", "k1"}},
                "{}"};
    auto resp = Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    auto lines = EchoLines(resp->ReadBody(1 << 16));
    std::vector<std::string> named;
    for (const auto& l : lines) {
      for (const char* prefix : {"User-Agent:", "user-agent:", "Accept:", "accept:",
                                 "Content-Type:", "X-Upload-Key:", "Expect:"}) {
        if (l.starts_with(prefix)) named.push_back(l);
      }
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named,
              (std::vector<std::string>{"Content-Type: application/json", "User-Agent: probe/2",
                                        "X-Upload-Key: k1", "accept: application/json"}));
    EXPECT_EQ(lines.back(), "{}");
  }
}

TEST_F(HttpLiveTest, PostBodyArrivesWhole) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body.push_back(static_cast<char>(i * 7 % 256));
  for (Kind kind : AnsweringServers()) {
    const Request req{"POST", UrlOf(kind, "/echo"), {}, body};
    auto resp = Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    auto lines = EchoLines(resp->ReadBody(1 << 20));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Content-Length: 200000"), 1);
    EXPECT_TRUE(lines.back() == body) << "echoed body of " << lines.back().size() << " bytes";
  }
}

TEST_F(HttpLiveTest, ReadBodyStopsAtTheLimit) {
  auto pattern = [](size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  };
  for (Kind kind : AnsweringServers()) {
    SCOPED_TRACE(UrlOf(kind, ""));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    ScopedCancel release(cancel);
    {
      auto resp = Do(ctx, Get(UrlOf(kind, "/bytes/100000")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->ReadBody(4096), pattern(0, 4096));
      EXPECT_EQ(resp->ReadBody(4096), pattern(4096, 4096));
      EXPECT_EQ(resp->ReadBody(1 << 20).size(), 100000u - 8192u);
      MaybeError err;
      EXPECT_EQ(resp->ReadBody(10, &err), "");
      EXPECT_FALSE(err.has_value());
    }
    {
      auto resp = Do(ctx, Get(UrlOf(kind, "/endless")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      MaybeError err;
      EXPECT_EQ(resp->ReadBody(4096, &err), std::string(4096, 'e'));
      EXPECT_FALSE(err.has_value()) << err->Message();
      const auto start = Clock::now();
      resp->Close();
      EXPECT_LT(SecondsSince(start), 2.0);
      EXPECT_EQ(resp->ReadBody(10, &err), "");
      ASSERT_TRUE(err.has_value());
    }
  }
}

TEST_F(HttpLiveTest, ReadBodyKeepsWhatArrivedBeforeAFailure) {
  for (Kind kind : AnsweringServers()) {
    SCOPED_TRACE(UrlOf(kind, ""));
    {
      // Slowly, byte by byte, to the end.
      auto resp = Do(Context::Background(), Get(UrlOf(kind, "/drip/20/10")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      MaybeError err;
      EXPECT_EQ(resp->ReadBody(100, &err), "01234567890123456789");
      EXPECT_FALSE(err.has_value()) << err->Message();
    }
    {
      // The deadline falls in the middle of the body.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 800 * kMillisecond);
      ScopedCancel release(cancel);
      auto resp = Do(ctx, Get(UrlOf(kind, "/drip/100/50")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      MaybeError err;
      const std::string got = resp->ReadBody(100, &err);
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(Is(*err, ErrorKind::kDeadlineExceeded)) << err->Message();
      EXPECT_GT(got.size(), 0u);
      EXPECT_LT(got.size(), 100u);
      EXPECT_EQ(got, std::string("0123456789012345678901234567890123456789").substr(0, got.size()));
    }
    {
      // The server announces more than it sends.
      auto resp = Do(Context::Background(), Get(UrlOf(kind, "/truncated/100")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      MaybeError err;
      EXPECT_EQ(resp->ReadBody(1000, &err), std::string(50, 't'));
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->Message().starts_with("unexpected EOF")) << err->Message();
    }
  }
}

TEST_F(HttpLiveTest, BrokenAnswersFail) {
  struct Case {
    std::string path, want_prefix;
  };
  const Case cases[] = {
      {"/broken", "malformed HTTP response"},
      {"/broken-code", "malformed HTTP response"},
      // WinHTTP does not tell an empty answer from a garbled one.
      {"/close", kOnWindows ? "malformed HTTP response" : "EOF"},
      {"/hugeheaders/2048", "server response headers too large"},
  };
  for (Kind kind : AnsweringServers()) {
    for (const auto& c : cases) {
      const std::string url = UrlOf(kind, c.path);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
      ScopedCancel release(cancel);
      auto resp = Do(ctx, Get(url));
      if (resp.has_value()) {
        ADD_FAILURE() << url << " answered " << resp->Status();
        continue;
      }
      const std::string prefix = "Get \"" + url + "\": ";
      EXPECT_TRUE(resp.error().Message().starts_with(prefix + c.want_prefix))
          << resp.error().Message();
    }
  }
}

TEST_F(HttpLiveTest, HttpsProxyFromTheEnvironment) {
  if (kOnWindows) GTEST_SKIP() << "a tunnel needs a TLS target this OS trusts";
  auto count = [&] {
    auto resp = Do(Context::Background(), Get(UrlOf(Kind::kProxy, "/count")));
    return resp ? std::stoi(resp->ReadBody(100)) : -1;
  };
  const std::string url = UrlOf(Kind::kTrusted, "/status/200");
  const int before = count();
  SetEnv("https_proxy", "127.0.0.1:" + std::to_string(Port(Kind::kProxy)));
  auto via_proxy = Do(Context::Background(), Get(url));
  SetEnv("no_proxy", "example.org, localhost");
  auto exempt = Do(Context::Background(), Get(url));
  SetEnv("no_proxy", "");
  SetEnv("https_proxy", "http://127.0.0.1:" + std::to_string(RefusingPort()));
  auto refused = Do(Context::Background(), Get(url));
  SetEnv("https_proxy", "");

  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().Message();
  EXPECT_EQ(via_proxy->Status(), "200 OK");
  ASSERT_TRUE(exempt.has_value()) << exempt.error().Message();
  EXPECT_EQ(count(), before + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().Message(),
      "Get \"" + url + "\": proxyconnect tcp: dial tcp 127.0.0.1:9: connect: connection refused");
}

TEST_F(HttpLiveTest, ConcurrentRequestsShareTheClient) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto kinds = AnsweringServers();
      const Kind kind = kinds[static_cast<size_t>(i) % kinds.size()];
      auto resp = Do(Context::Background(), Get(UrlOf(kind, "/bytes/5000")));
      if (resp && resp->StatusCode() == 200 && resp->ReadBody(10000).size() == 5000) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vek::platform::http
