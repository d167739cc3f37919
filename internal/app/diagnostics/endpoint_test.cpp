/*
 * Runs the endpoint checks against real loopback servers, and the two small helpers on hand-made
 * records. The suite starts its servers once and shares them, logs included, so a test that counts
 * requests must allow for those already logged by others. Most checks go through a wrapper that
 * times the call and verifies the fields common to every outcome, leaving each test to look at
 * status, error text and what the server saw. The later tests run the step and the whole
 * collection, to show how a record becomes a warning and how cancellation cuts a run short. Under
 * wine the tests that need a trusted certificate are skipped or use another server.
 */
#include "internal/app/diagnostics/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace vek::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
using platform::kMillisecond;
using platform::kSecond;

const bool kOnWindows = testutil::OnWindows();

// Why a check against a server that answers cannot run under wine.
constexpr const char* kWineTrust =
    "wine's WinHTTP verifies against the host's system roots, which do not hold the test CA";

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double Seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// The loopback servers of the suite. The check always asks for "/", so each answer it must
// meet has a server of its own whose root maps to that answer.
enum class Srv {
  k200,
  k404,
  k500,
  k503,
  kRedirect,
  kLoop,
  kHang,
  kDrip,
  kUntrusted,
  kWrongName,
  kStall,
  kProxy
};

// One server to start: its key in the fleet and its command line.
struct ServerPlan {
  Srv srv;
  std::vector<std::string> args;
  bool linux_only;  // an answering TLS server, of no use where the test CA is not trusted
};

class EndpointCheckTest : public ::testing::Test {
 protected:
  // Starts the fleet once for the suite. A failure is only stored here, in why_not_, and SetUp
  // then reports it for every test.
  static void SetUpTestSuite() {
    const std::vector<ServerPlan> plan = {
        {Srv::k200, {"--tls", "trusted", "--root", "/status/200"}, true},
        {Srv::k404, {"--tls", "trusted", "--root", "/status/404"}, true},
        {Srv::k500, {"--tls", "trusted", "--root", "/status/500"}, true},
        {Srv::k503, {"--tls", "trusted", "--root", "/status/503"}, true},
        {Srv::kRedirect, {"--tls", "trusted", "--root", "/redirect/3/404"}, true},
        {Srv::kLoop, {"--tls", "trusted", "--root", "/loop"}, true},
        {Srv::kHang, {"--tls", "trusted", "--root", "/hang"}, true},
        {Srv::kDrip, {"--tls", "trusted", "--root", "/drip/30/100"}, true},
        {Srv::kUntrusted, {"--tls", "untrusted", "--root", "/status/200"}, false},
        {Srv::kWrongName, {"--tls", "wrongname", "--root", "/status/200"}, false},
        {Srv::kStall, {"--stall"}, false},
        {Srv::kProxy, {"--proxy"}, false},
    };
    std::vector<std::pair<int, std::vector<std::string>>> start;
    for (const auto& p : plan) {
      // Servers left out here have no entry to find later, so a test that wants one on Windows
      // must skip or choose another.
      if (!(p.linux_only && kOnWindows)) start.emplace_back(static_cast<int>(p.srv), p.args);
    }
    // The checks trust the test CA, go direct, and get no roots from elsewhere.
    why_not_ = fleet_.Start(start);
  }

  static void TearDownTestSuite() { fleet_.Stop(); }

  // A fleet that did not start skips the tests on Windows but fails them elsewhere, so missing
  // servers cannot pass unnoticed there.
  void SetUp() override {
    if (!why_not_.empty()) {
      if (kOnWindows) GTEST_SKIP() << "test server unavailable: " << why_not_;
      FAIL() << "test server unavailable: " << why_not_;
    }
  }

  static const testutil::ServerFleet::Server& Of(Srv srv) {
    const auto& s = fleet_.Of(static_cast<int>(srv));
    // ADD_FAILURE records the failure and carries on, so the entry is still returned and the
    // calling test keeps running.
    if (s.id < 0) ADD_FAILURE() << "no such server in this build";
    return s;
  }
  static std::string Port(Srv srv) { return std::to_string(Of(srv).process.port()); }
  // The target that reaches a server by the name in its certificate.
  static std::string Target(Srv srv) { return "localhost:" + Port(srv); }
  // Returns what the server has logged so far, including requests made by earlier tests of the
  // suite.
  static std::vector<testutil::LoggedRequest> Log(Srv srv) {
    return testutil::ReadServerLog(Of(srv).log);
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and gtest builds a new fixture
  // object for each test.
  static inline std::string why_not_;
  static inline testutil::ServerFleet fleet_;
};

// What every record holds whatever its outcome.
void ExpectWellFormed(const EndpointCheck& c, const std::string& host, platform::Time before,
                      platform::Time after) {
  EXPECT_EQ(c.ID, "https-" + host);
  EXPECT_EQ(c.Title, "HTTPS: https://" + host + "/");
  EXPECT_EQ(c.Target, host);
  EXPECT_EQ(c.URL, "https://" + host + "/");
  // runEndpointCheck never assigns Method, so this pins the default that the record type supplies.
  EXPECT_EQ(c.Method, "GET");
  // The caller's two clock readings bracket the record's own: before <= StartedAt <= FinishedAt <=
  // after.
  EXPECT_LE(before, c.StartedAt);
  EXPECT_LE(c.StartedAt, c.FinishedAt);
  EXPECT_LE(c.FinishedAt, after);
  EXPECT_EQ(c.Duration, platform::Sub(c.FinishedAt, c.StartedAt));
  if (c.Status == kEndpointOK) {
    EXPECT_TRUE(c.Error.empty()) << c.Error;
  } else {
    // The code is stored only once a response head has arrived, so a failed check must still hold
    // 0.
    EXPECT_EQ(c.StatusCode, 0);
    EXPECT_FALSE(c.Error.empty());
  }
}

// Runs a check and verifies the common fields. `host` is the text expected in the record; it
// differs from `target` only where white space is to be trimmed, as with " app .example:443 " and
// "app .example:443".
EndpointCheck Check(const std::string& target, const std::string& host,
                    const platform::Context& ctx = platform::Context::Background(),
                    platform::Duration limit = kEndpointCheckTimeout) {
  const platform::Time before = platform::Now();
  EndpointCheck c = runEndpointCheck(ctx, target, limit);
  // The closing time is read in a statement after the check, so it cannot be earlier than the
  // record's FinishedAt.
  ExpectWellFormed(c, host, before, platform::Now());
  return c;
}

TEST_F(EndpointCheckTest, AnyAnswerIsOkWithTheFinalStatusCode) {
  if (kOnWindows) GTEST_SKIP() << kWineTrust;
  struct Case {
    Srv srv;
    int64_t code;
    size_t requests;  // what the server saw: the redirects and the final answer
  };
  // Error codes count as answers too. In the last case three redirects and the final 404 make 4
  // requests, and only the final code is kept.
  const Case cases[] = {{Srv::k200, 200, 1},
                        {Srv::k404, 404, 1},
                        {Srv::k500, 500, 1},
                        {Srv::k503, 503, 1},
                        {Srv::kRedirect, 404, 4}};
  for (const auto& c : cases) {
    const std::string target = Target(c.srv);
    SCOPED_TRACE(target);
    // Other tests use the same servers, so the log may already hold entries. With 2 logged before,
    // this check's first request is log[2].
    const size_t seen = Log(c.srv).size();
    const EndpointCheck check = Check(target, target);
    EXPECT_EQ(check.Status, kEndpointOK);
    EXPECT_EQ(check.StatusCode, c.code);
    EXPECT_EQ(endpointWarningText(check), "");

    // host:port went into the URL as written: this server, on its own port, got the GET.
    const auto log = Log(c.srv);
    // An ASSERT, because log[seen] is read next and would be out of range if nothing had arrived.
    ASSERT_EQ(log.size(), seen + c.requests);
    const auto& first = log[seen];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.path, "/");
    EXPECT_EQ(first.Values("Host"), std::vector<std::string>{target});
    EXPECT_EQ(first.Values("User-Agent"), std::vector<std::string>{"vek-diagnostics/1"});
    EXPECT_EQ(first.Values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_TRUE(first.body.empty());

    // The step ends without a warning and appends the record.
    Report report;
    // This runs a second full check against the same server. It comes after the log was read, so
    // its requests do not disturb the count above.
    const collectStep step = endpointStep(target);
    EXPECT_FALSE(step.Run(platform::Context::Background(), report).has_value());
    ASSERT_EQ(report.EndpointChecks.size(), 1u);
    EXPECT_EQ(report.EndpointChecks[0].StatusCode, c.code);
  }
}

TEST_F(EndpointCheckTest, OnlyTheHeadIsAwaited) {
  if (kOnWindows) GTEST_SKIP() << kWineTrust;
  // The root's body takes three seconds to trickle in; the check ends with the head.
  const auto start = Clock::now();
  const EndpointCheck check = Check(Target(Srv::kDrip), Target(Srv::kDrip));
  // Half the time the body needs, so a check that waited for the whole body would fail here, with
  // room left for a slow machine.
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_EQ(check.Status, kEndpointOK);
  EXPECT_EQ(check.StatusCode, 200);
  EXPECT_LT(Seconds(check.Duration), 1.5);
}

TEST_F(EndpointCheckTest, RedirectLoopIsAnError) {
  if (kOnWindows) GTEST_SKIP() << kWineTrust;
  const std::string target = Target(Srv::kLoop);
  // The loop is ended by the client's redirect cap, well before the time limit, so the outcome is
  // an error and not a timeout.
  const EndpointCheck check = Check(target, target);
  EXPECT_EQ(check.Status, kEndpointError);
  // The error names the request whose redirect was not followed.
  EXPECT_EQ(check.Error, "HTTPS-запрос не выполнен: Get \"https://" + target +
                             "/loop\": stopped after 10 redirects");
}

// The error text must show the limit the caller passed rather than the default, hence two
// different limits against the same server: 500 ms reads "500ms" and 1500 ms reads "1.5s".
TEST_F(EndpointCheckTest, NoAnswerWithinTheLimitIsATimeout) {
  struct Case {
    Srv srv;
    platform::Duration limit;
    std::string shown;
  };
  // A server that never completes the handshake, and (where the CA is trusted) one that
  // takes the request and never answers.
  std::vector<Case> cases = {{Srv::kStall, 500 * kMillisecond, "500ms"},
                             {Srv::kStall, 1500 * kMillisecond, "1.5s"}};
  if (!kOnWindows) cases.push_back({Srv::kHang, 500 * kMillisecond, "500ms"});
  for (const auto& c : cases) {
    const std::string target = Target(c.srv);
    SCOPED_TRACE(target + " within " + c.shown);
    const auto start = Clock::now();
    const EndpointCheck check = Check(target, target, platform::Context::Background(), c.limit);
    const double took = SecondsSince(start);
    EXPECT_EQ(check.Status, kEndpointTimeout);
    EXPECT_EQ(check.Error, "HTTPS-запрос превысил лимит времени " + c.shown);
    EXPECT_EQ(endpointWarningText(check), check.Error);
    // StartedAt is read before the deadline is set, so a timed-out check cannot show less than its
    // limit. The upper bounds leave two seconds for the client to give up.
    EXPECT_GE(check.Duration, c.limit);
    EXPECT_LT(Seconds(check.Duration), Seconds(c.limit) + 2.0);
    EXPECT_LT(took, Seconds(c.limit) + 2.0);
  }
}

// The one test that waits out the real limit.
TEST_F(EndpointCheckTest, TheLimitIsTenSeconds) {
  EXPECT_EQ(kEndpointCheckTimeout, 10 * kSecond);
  const std::string target = Target(Srv::kStall);
  // No limit is passed, so the helper's default applies, which is the same constant the shorter
  // runEndpointCheck overload uses.
  const EndpointCheck check = Check(target, target);
  EXPECT_EQ(check.Status, kEndpointTimeout);
  EXPECT_EQ(check.Error, "HTTPS-запрос превысил лимит времени 10s");
  EXPECT_GE(check.Duration, 10 * kSecond);
  EXPECT_LT(Seconds(check.Duration), 12.0);
}

// Both servers answer 200 to anyone who completes the handshake, so an error here can come only
// from the certificate being refused.
TEST_F(EndpointCheckTest, UntrustedOrMismatchedCertificateIsAnError) {
  struct Case {
    Srv srv;
    std::string cause;
  };
  const Case cases[] = {
      {Srv::kUntrusted,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {Srv::kWrongName,
       "tls: failed to verify certificate: x509: certificate is valid for other.example, not "
       "localhost"},
  };
  for (const auto& c : cases) {
    const std::string target = Target(c.srv);
    SCOPED_TRACE(target);
    const EndpointCheck check = Check(target, target);
    // The deadline has not passed when the handshake fails, so the check must report an error and
    // not a timeout.
    EXPECT_EQ(check.Status, kEndpointError);
    const std::string prefix = "HTTPS-запрос не выполнен: Get \"https://" + target + "/\": ";
    if (kOnWindows) {
      // wine reports a failed chain as a bare channel error, whatever the reason.
      EXPECT_TRUE(check.Error.starts_with(prefix + "tls: ")) << check.Error;
    } else {
      EXPECT_EQ(check.Error, prefix + c.cause);
    }
    // Nothing reached the HTTP layer of the server.
    EXPECT_TRUE(Log(c.srv).empty());
  }
}

TEST_F(EndpointCheckTest, RefusedConnectionIsAnError) {
  // The discard port: nothing listens on it on a test machine.
  const std::string target = "127.0.0.1:9";
  const EndpointCheck check = Check(target, target);
  // A refusal comes back at once, long before the limit, and therefore lands in the general error
  // branch.
  EXPECT_EQ(check.Status, kEndpointError);
  EXPECT_EQ(check.Error,
            "HTTPS-запрос не выполнен: Get \"https://127.0.0.1:9/\": dial tcp "
            "127.0.0.1:9: connect: connection refused");
}

TEST_F(EndpointCheckTest, TargetThatIsNoHostIsNotSent) {
  // Through a proxy any host at all would reach the proxy as a CONNECT, so its log shows
  // whether anything left.
  testutil::ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + Port(Srv::kProxy));
  struct Case {
    std::string target, host, cause;
  };
  // Trimming touches only the ends. In the second case the outer spaces go, but the one inside
  // "app .example" stays and makes the host invalid.
  const Case cases[] = {
      {"a b", "a b", "parse \"https://a b/\": invalid character \" \" in host name"},
      {" app .example:443 ", "app .example:443",
       "parse \"https://app .example:443/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const EndpointCheck check = Check(c.target, c.host);
    EXPECT_EQ(check.Status, kEndpointError);
    // This prefix belongs to the preparation branch; a request that was sent and then failed would
    // begin with the other message.
    EXPECT_EQ(check.Error, "не удалось подготовить HTTPS-запрос: " + c.cause);
  }
  // Like the size check further down, this relies on no other test sending traffic through the
  // proxy server.
  EXPECT_TRUE(Log(Srv::kProxy).empty());

  // The same proxy does see a target that is a host. wine's WinHTTP ignores a request's own
  // proxy setting and goes direct, so there the log proves nothing either way.
  if (kOnWindows) return;
  // The check is expected to fail here as well. What matters is that the proxy logged it, which
  // proves that the silence above came from validation and not from an unused proxy.
  const std::string target = Target(Srv::kUntrusted);
  const EndpointCheck sent = Check(target, target);
  EXPECT_EQ(sent.Status, kEndpointError);
  const auto log = Log(Srv::kProxy);
  ASSERT_EQ(log.size(), 1u) << sent.Error;
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].path, target);
}

TEST_F(EndpointCheckTest, WhiteSpaceAroundTheTargetIsTrimmed) {
  // Where the CA is trusted the check reaches a server that answers; under wine one whose
  // certificate fails: the record is built from the trimmed text either way.
  const Srv srv = kOnWindows ? Srv::kUntrusted : Srv::k200;
  const std::string host = Target(srv);
  // The bytes C2 A0 are the UTF-8 form of the no-break space, so trimming must know Unicode white
  // space and not just the ASCII kind.
  const EndpointCheck check = Check(" \t\n" + host + "\xC2\xA0\r\n ", host);
  EXPECT_EQ(check.Status, kOnWindows ? kEndpointError : kEndpointOK);
  if (!kOnWindows) {
    EXPECT_EQ(check.StatusCode, 200);
    const auto log = Log(srv);
    ASSERT_FALSE(log.empty());
    // The newest entry is this check's own, whatever earlier tests left in the log.
    EXPECT_EQ(log.back().Values("Host"), std::vector<std::string>{host});
  }
}

TEST_F(EndpointCheckTest, FailedStepAppendsTheRecordAndWarnsWithItsError) {
  const std::string target = "127.0.0.1:9";
  const collectStep step = endpointStep(target);
  EXPECT_EQ(step.Step.ID, "https-127.0.0.1:9");
  EXPECT_EQ(step.Step.Title, "HTTPS: https://127.0.0.1:9/");
  EXPECT_EQ(step.Step.Detail, "Проверка реальной TCP/TLS/HTTP-доступности сервиса");

  Report report;
  // An entry already in the report shows that the step appends: the old record must stay at index
  // 0 and the new one follow at index 1.
  EndpointCheck earlier;
  earlier.ID = "https-earlier";
  report.EndpointChecks.push_back(earlier);
  const MaybeError err = step.Run(platform::Context::Background(), report);
  ASSERT_EQ(report.EndpointChecks.size(), 2u);
  EXPECT_EQ(report.EndpointChecks[0].ID, "https-earlier");
  const EndpointCheck& added = report.EndpointChecks[1];
  EXPECT_EQ(added.ID, "https-127.0.0.1:9");
  EXPECT_EQ(added.Status, kEndpointError);
  // The step returns a value although the check itself never fails, and its kind must be
  // kStepWarning so that the pipeline can tell it from a fatal error.
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(platform::Is(*err, kStepWarning));
  EXPECT_EQ(err->Message(), added.Error);
}

// Takes one answering and one refusing target through the whole pipeline. A 503 is an answer, so
// its step ends as done; the refused connection ends as a warning carrying the record's error.
TEST_F(EndpointCheckTest, PipelineMarksAnsweredChecksDoneAndFailedOnesWarning) {
  if (kOnWindows) GTEST_SKIP() << kWineTrust;
  const std::vector<std::string> targets = {Target(Srv::k503), "127.0.0.1:9"};
  std::vector<ProgressEvent> events;
  auto [report, err] = CollectWithProgress(
      platform::Context::Background(), {targets, true, false}, [&](const ProgressEvent& e) {
        // Keeps only the closing event of each endpoint step: other steps have other ID prefixes,
        // and the started events are dropped.
        if (e.Step.ID.starts_with("https-") && e.Status != kProgressStarted) {
          events.push_back(e);
        }
      });
  // A warning from a step must not turn into an error of the collection as a whole.
  ASSERT_FALSE(err.has_value()) << err->Message();
  ASSERT_EQ(report.EndpointChecks.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Step.ID, "https-" + targets[0]);
  EXPECT_EQ(events[0].Status, kProgressDone);
  EXPECT_EQ(events[0].Error, "");
  EXPECT_EQ(report.EndpointChecks[0].StatusCode, 503);
  EXPECT_EQ(events[1].Step.ID, "https-127.0.0.1:9");
  EXPECT_EQ(events[1].Status, kProgressWarning);
  EXPECT_EQ(events[1].Error, report.EndpointChecks[1].Error);
}

// Cancels the caller's context in two phases: during a handshake that never completes and, where
// the CA is trusted, after the request has been sent.
TEST_F(EndpointCheckTest, CancellationMidCheckIsAnErrorNotATimeout) {
  std::vector<Srv> servers = {Srv::kStall};
  if (!kOnWindows) servers.push_back(Srv::kHang);
  for (Srv srv : servers) {
    const std::string target = Target(srv);
    SCOPED_TRACE(target);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    // The cancel comes after 300 ms and the check has the default ten seconds, so the deadline
    // cannot be what ends it.
    testutil::DelayedCancel canceller(cancel, std::chrono::milliseconds(300));
    const EndpointCheck check = Check(target, target, ctx);
    // Read straight after the check returns, so it measures how long the check took to notice the
    // cancellation.
    const double late = canceller.SecondsSinceCancel();
    EXPECT_EQ(check.Status, kEndpointError);
    EXPECT_EQ(check.Error,
              "HTTPS-запрос не выполнен: Get \"https://" + target + "/\": context canceled");
    EXPECT_LT(late, 2.0);
  }
}

// Cancels during the first of two endpoint steps. The interrupted check must still leave its
// record, the second step must not start, and the collection must return the cancellation as its
// error.
TEST_F(EndpointCheckTest, CancelledCollectionKeepsTheRecordAndStops) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::vector<std::string> started;
  std::thread canceller;
  auto [report, err] = CollectWithProgress(
      ctx, {{Target(Srv::kStall), "127.0.0.1:9"}, true, false}, [&](const ProgressEvent& e) {
        if (e.Status != kProgressStarted || !e.Step.ID.starts_with("https-")) return;
        started.push_back(e.Step.ID);
        if (started.size() == 1) {
          // Launched from the first step's started event, so the 300 ms run while that check is in
          // progress and not while earlier steps are. The init-capture gives the thread its own
          // copy of the cancel function.
          canceller = std::thread([cancel = cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel();
          });
        }
      });
  // Joined before the first ASSERT, which may return early: destroying a joinable std::thread ends
  // the process. If no endpoint step started, there is no thread to join.
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(platform::Is(*err, platform::ErrorKind::kCanceled)) << err->Message();
  EXPECT_EQ(started, std::vector<std::string>{"https-" + Target(Srv::kStall)});
  ASSERT_EQ(report.EndpointChecks.size(), 1u);
  EXPECT_EQ(report.EndpointChecks[0].Status, kEndpointError);
  EXPECT_TRUE(report.EndpointChecks[0].Error.ends_with(": context canceled"))
      << report.EndpointChecks[0].Error;
}

TEST(EndpointWarningText, EmptyForOkElseTheErrorOrTheStatus) {
  struct Case {
    EndpointStatus status;
    std::string error, want;
  };
  // The "left over" case shows that the status is looked at first: an ok record gives no warning
  // even if it holds error text. The last two cases have no error, so the status text stands in.
  const Case cases[] = {
      {kEndpointOK, "", ""},
      {kEndpointOK, "left over", ""},
      {kEndpointError, "HTTPS-запрос не выполнен: boom", "HTTPS-запрос не выполнен: boom"},
      {kEndpointTimeout, "", "timeout"},
      {kEndpointError, "", "error"},
  };
  for (const auto& c : cases) {
    EndpointCheck check;
    check.Status = c.status;
    check.Error = c.error;
    EXPECT_EQ(endpointWarningText(check), c.want) << c.status.value << " / " << c.error;
  }
}

TEST(FinishEndpointCheck, SetsTheEndAndTheDifference) {
  EndpointCheck check;
  // Putting the start 1500 ms in the past lets the test demand a duration of at least that much
  // without sleeping.
  check.StartedAt = platform::Add(platform::Now(), -1500 * kMillisecond);
  check.Status = kEndpointTimeout;
  check.Error = "kept";
  const platform::Time before = platform::Now();
  const EndpointCheck done = finishEndpointCheck(check);
  EXPECT_LE(before, done.FinishedAt);
  EXPECT_LE(done.FinishedAt, platform::Now());
  EXPECT_EQ(done.Duration, platform::Sub(done.FinishedAt, check.StartedAt));
  EXPECT_GE(done.Duration, 1500 * kMillisecond);
  // Finishing sets the end and the duration and must leave the outcome as it was.
  EXPECT_EQ(done.Status, kEndpointTimeout);
  EXPECT_EQ(done.Error, "kept");
}

}  // namespace
}  // namespace vek::diagnostics
