/*
 * Checks Upload end to end against live local test servers, and the answer decoder on its own
 * against a table of bodies. The servers are started once and shared by the fixture's tests; their
 * routes make them answer, redirect, delay or hang as the URL asks. Tests that look at traffic
 * count a server's log entries before the upload and compare afterwards, because the logs keep
 * growing from test to test. Uploads mostly go through one helper, which also checks that an error
 * carries no trace of the key and comes with an empty result. The timing tests use bounds on both
 * sides or a measured lateness, so a wrong limit shows as well as a wrong message.
 */
#include "internal/app/reports/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"
#include "testutil/sample_report.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace vek::reports {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ErrorKind;
using platform::kMillisecond;
using platform::kSecond;

// Decides three things below: whether a missing server skips or fails a test, whether TLS is
// exercised, and whether the redirect without a Location is expected to come back as an answer.
const bool kOnWindows = testutil::OnWindows();

// Distinctive, so that a leak into any error text shows.
constexpr const char* kKey = "k-7f3a-upload-secret";

// Measured on the steady clock, so a change of the system time during a test cannot upset the
// bounds.
double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A query value as the server's /answer route reads it.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up would be negative and the shift below would index
    // before the start of kHex.
    const auto b = static_cast<unsigned char>(c);
    // Only these bytes stay literal. The rest, such as '&', '%', '+' and a space, could otherwise
    // change how the query is split or decoded.
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // The high half of the byte comes first: '{' is 0x7B and gives %7B, a newline is 0x0A and
      // gives %0A.
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// Used while case tables are being built, where a value must be returned: bad text is recorded as
// a failure and the zero time stands in, so the test runs on but cannot pass.
platform::Time MustParse(std::string_view rfc3339) {
  auto t = platform::text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : platform::Time{};
}

// The values double as the fleet's integer keys. kOther is a second plain server, there to provide
// a different port and thus a different origin.
enum class Srv { kPlain, kTls, kOther };

// Holds one server fleet for the whole suite, so a test must not assume an empty log.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty text means the fleet is up; otherwise it holds the reason, which SetUp reports for
    // each test.
    why_not_ = fleet_.Start({{static_cast<int>(Srv::kPlain), {}},
                             {static_cast<int>(Srv::kTls), {"--tls", "trusted"}},
                             {static_cast<int>(Srv::kOther), {}}});
  }

  static void TearDownTestSuite() { fleet_.Stop(); }

  // A skip or a fatal failure here keeps the test body from running, so the bodies may use the
  // servers without checking again.
  void SetUp() override {
    if (!why_not_.empty()) {
      if (kOnWindows) GTEST_SKIP() << "test server unavailable: " << why_not_;
      FAIL() << "test server unavailable: " << why_not_;
    }
  }

  static const testutil::ServerFleet::Server& Of(Srv srv) {
    return fleet_.Of(static_cast<int>(srv));
  }

  // The servers an upload can be read back from: TLS only where this OS trusts the test CA
  // (wine's WinHTTP trusts only the host's system roots); plain HTTP everywhere.
  static std::vector<Srv> Answering() {
    if (kOnWindows) return {Srv::kPlain};
    return {Srv::kPlain, Srv::kTls};
  }

  static std::string Url(Srv srv, const std::string& path) {
    const std::string port = std::to_string(Of(srv).process.port());
    return srv == Srv::kTls ? "https://localhost:" + port + path
                            : "http://127.0.0.1:" + port + path;
  }
  // Reads the log afresh on each call; a vector taken before an upload does not show the requests
  // that follow.
  static std::vector<testutil::LoggedRequest> Log(Srv srv) {
    return testutil::ReadServerLog(Of(srv).log);
  }

  // Uploads with the distinctive key and checks that no error text gives it away.
  static UploadOutcome Send(const std::string& endpoint, platform::Duration timeout = 10 * kSecond,
                            const platform::Context& ctx = platform::Context::Background(),
                            std::string_view key = kKey) {
    UploadOutcome out = Upload(ctx, endpoint, key, timeout, testutil::FullSampleReport());
    // A failed upload must leave the result at its defaults, so a caller who looks at a positive
    // ID alone does not take it for stored.
    if (out.error) {
      EXPECT_EQ(out.error->Message().find(kKey), std::string::npos) << out.error->Message();
      EXPECT_EQ(out.result.ID, 0);
      EXPECT_TRUE(out.result.DiagnosticID.empty());
      EXPECT_TRUE(out.result.ReceivedAt.IsZero());
    }
    return out;
  }

  // Static because SetUpTestSuite runs before any fixture object exists; inline lets them be
  // defined inside the class.
  static inline std::string why_not_;
  static inline testutil::ServerFleet fleet_;
};

TEST_F(UploadTest, RequestOnTheWire) {
  const std::string path = "/answer/201/api/v1/diagnostics/reports";
  for (Srv srv : Answering()) {
    const std::string endpoint = Url(srv, path);
    SCOPED_TRACE(endpoint);
    const size_t seen = Log(srv).size();
    // Both settings are padded with blanks and line ends. The path and the key header checked
    // below must arrive without them.
    const UploadOutcome out =
        Send(" \t\n" + endpoint + " \r\n", 10 * kSecond, platform::Context::Background(),
             std::string("  ") + kKey + " \r\n");
    // The streamed text is evaluated only if the check fails, so the empty error is not
    // dereferenced on success.
    ASSERT_FALSE(out.error.has_value()) << out.error->Message();

    const auto log = Log(srv);
    // Fatal, since log.back() is this upload's request only if exactly one entry was added.
    ASSERT_EQ(log.size(), seen + 1);
    const auto& req = log.back();
    const std::string want_body = diagnostics::MarshalReport(testutil::FullSampleReport(), false);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, path);
    EXPECT_EQ(req.Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(req.Values("User-Agent"), std::vector<std::string>{"vek-diagnostics/1"});
    EXPECT_EQ(req.Values("X-Diagnostics-Key"), std::vector<std::string>{kKey});
    // One exact length here and no Transfer-Encoding below: the body goes out with its size known,
    // not in chunks.
    EXPECT_EQ(req.Values("Content-Length"),
              std::vector<std::string>{std::to_string(want_body.size())});
    EXPECT_TRUE(req.Values("Transfer-Encoding").empty());
    EXPECT_EQ(req.body, want_body);
    // The compact form: no line break, and the key nowhere in the body.
    EXPECT_EQ(req.body.find('\n'), std::string::npos);
    EXPECT_EQ(req.body.find(kKey), std::string::npos);
  }
}

TEST_F(UploadTest, AnswerTable) {
  struct Case {
    std::string answer;      // the /answer route with its query
    std::string want_error;  // "" for success; a text ending in ": " is a prefix
    UploadResult want;
  };
  // 5017 bytes in all, so the 4096-byte read limit cuts it inside the padding string and what is
  // left is not valid JSON.
  const std::string big_object = "{\"id\":5,\"pad\":\"" + std::string(5000, 'x') + "\"}";
  // Exactly the read limit: read whole, so it decodes.
  const std::string limit_object =
      "{\"id\":6,\"pad\":\"" + std::string(kUploadAnswerLimit - 17, 'y') + "\"}";
  // The fixed text takes 17 bytes, 15 before the padding and 2 after, so 4079 letters bring the
  // total to 4096. This fails if the text is edited without adjusting the 17.
  ASSERT_EQ(limit_object.size(), kUploadAnswerLimit);
  // Combines names in other letter case, unknown members to be ignored and a time with an offset:
  // 10:00:00.5 at +03:00 is 07:00:00.5 in UTC.
  const std::string answer_1 =
      R"({"ID":42,"Diagnostic_Id":"VEK-20240501-0A1B2C3D","RECEIVED_AT":"2024-05-01T10:00:00.5+03:00","status":"stored","links":{"self":"/r/42"}})";
  // The rows separate a missing body from a blank one. With a 2xx code, no body is success with an
  // empty result, but blanks reach the decoder and fail. With other codes, both fall back to the
  // status text. The 6000-letter error body comes back as its first 4096 letters.
  std::vector<Case> cases = {
      {"/answer/201", "", {}},
      {"/answer/200?body=null", "", {}},
      {"/answer/200?body=" + PercentEncode(" null\n"), "", {}},
      {"/answer/200?body=" + PercentEncode(answer_1),
       "",
       {42, "VEK-20240501-0A1B2C3D", MustParse("2024-05-01T07:00:00.5Z")}},
      {"/answer/202?body=" + PercentEncode(R"({"id":7,"diagnostic_id":null})"), "", {7, "", {}}},
      {"/answer/200?body=" + PercentEncode(limit_object), "", {6, "", {}}},
      {"/answer/200?body=" + PercentEncode(" \n\t "), "decode upload response: ", {}},
      {"/answer/200?body=" + PercentEncode(big_object), "decode upload response: ", {}},
      {"/answer/200?body=" + PercentEncode(R"({"id":"7"})"), "decode upload response: ", {}},
      {"/answer/200?body=" + PercentEncode(R"({"id":1.5})"), "decode upload response: ", {}},
      {"/answer/200?body=" + PercentEncode(R"({"received_at":5})"), "decode upload response: ", {}},
      {"/answer/200?body=" + PercentEncode(R"({"diagnostic_id":3})"),
       "decode upload response: ",
       {}},
      {"/answer/200?body=" + PercentEncode("stored"), "decode upload response: ", {}},
      {"/answer/401?body=" + PercentEncode("bad key\n"), "upload failed: bad key", {}},
      {"/answer/503", "upload failed: 503 Service Unavailable", {}},
      {"/answer/500?body=" + PercentEncode(" \r\n "),
       "upload failed: 500 Internal Server Error",
       {}},
      {"/answer/502?reason=Upstream%20Gone", "upload failed: 502 Upstream Gone", {}},
      {"/answer/503?reason=", "upload failed: 503 Service Unavailable", {}},
      {"/answer/413?body=" + std::string(6000, 'e'),
       "upload failed: " + std::string(kUploadAnswerLimit, 'e'),
       {}},
  };
  // A redirect without a place to go is the final answer; wine's WinHTTP fails it instead
  // ("winhttp error 12150": it looks for the Location header and finds none).
  if (!kOnWindows) cases.push_back({"/answer/302", "upload failed: 302 Found", {}});
  for (Srv srv : Answering()) {
    for (const auto& c : cases) {
      const std::string endpoint = Url(srv, c.answer);
      // Some endpoints carry thousands of encoded bytes, so the trace is cut to keep a failure
      // readable.
      SCOPED_TRACE(endpoint.substr(0, 120));
      const UploadOutcome out = Send(endpoint);
      if (c.want_error.empty()) {
        ASSERT_FALSE(out.error.has_value()) << out.error->Message();
        EXPECT_EQ(out.result.ID, c.want.ID);
        EXPECT_EQ(out.result.DiagnosticID, c.want.DiagnosticID);
        EXPECT_EQ(out.result.ReceivedAt, c.want.ReceivedAt);
        continue;
      }
      ASSERT_TRUE(out.error.has_value());
      const std::string msg = out.error->Message();
      // A prefix row wraps a decoder error: there must be more text after the prefix and a cause
      // to go with it. An exact row is an error Upload makes itself from the answer, which has no
      // cause.
      if (c.want_error.ends_with(": ")) {
        EXPECT_TRUE(msg.starts_with(c.want_error)) << msg;
        EXPECT_GT(msg.size(), c.want_error.size()) << msg;
        EXPECT_NE(out.error->Cause(), nullptr);
      } else {
        EXPECT_EQ(msg, c.want_error);
        EXPECT_EQ(out.error->Cause(), nullptr);
      }
    }
  }
}

TEST_F(UploadTest, MissingSettingsSendNothing) {
  const Srv srv = Srv::kPlain;
  const std::string endpoint = Url(srv, "/answer/201");
  const size_t seen = Log(srv).size();
  struct Case {
    std::string endpoint, key, want;
  };
  // The rows with both settings blank expect the endpoint error, which fixes the order of the two
  // checks.
  const Case cases[] = {
      {"   ", "", "report endpoint is empty"},
      {" \t\r\n", kKey, "report endpoint is empty"},
      {"", "", "report endpoint is empty"},
      {endpoint, "   ", "report upload key is empty"},
      {endpoint, "\r\n\t", "report upload key is empty"},
      {" " + endpoint, "", "report upload key is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.endpoint + "] [" + c.key + "]");
    const UploadOutcome out = Upload(platform::Context::Background(), c.endpoint, c.key,
                                     10 * kSecond, testutil::FullSampleReport());
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Message(), c.want);
    EXPECT_EQ(out.error->Cause(), nullptr);
  }
  // Checked once after the loop: none of the cases may have reached the server, although three of
  // them name a working endpoint.
  EXPECT_EQ(Log(srv).size(), seen);
}

TEST_F(UploadTest, EndpointThatIsNoUrlFailsToBuild) {
  const std::string port = std::to_string(Of(Srv::kPlain).process.port());
  const size_t seen = Log(Srv::kPlain).size();
  // In turn: no scheme at all, a host and port without a scheme, a scheme other than http, and a
  // space inside the authority. The last three carry the live server's port, so a request that
  // slipped through could show in its log.
  const std::string cases[] = {"not a url", "127.0.0.1:" + port + "/answer/201",
                               "ftp://127.0.0.1:" + port + "/answer/201",
                               "http://127.0.0.1:" + port + " x/answer/201"};
  for (const auto& endpoint : cases) {
    SCOPED_TRACE(endpoint);
    const UploadOutcome out = Send(endpoint);
    ASSERT_TRUE(out.error.has_value());
    // Upload puts this prefix on both of its checks before sending, so the test pins that the
    // request was refused early, not which check refused it.
    EXPECT_TRUE(out.error->Message().starts_with("build upload request: ")) << out.error->Message();
  }
  EXPECT_EQ(Log(Srv::kPlain).size(), seen);
}

// An origin is scheme, host and port. The cases change one part each: the port, then the host
// name, then the scheme.
TEST_F(UploadTest, KeyGoesOnlyToTheEndpointsOrigin) {
  const std::string plain_port = std::to_string(Of(Srv::kPlain).process.port());
  struct Case {
    Srv srv;
    std::string first;  // the endpoint: a redirect elsewhere
    std::string where;  // where it points
  };
  std::vector<Case> cases = {
      // Another port, another host name for the same server.
      {Srv::kPlain, "", Url(Srv::kOther, "/answer/201")},
      {Srv::kPlain, "", "http://localhost:" + plain_port + "/answer/201"},
  };
  // Plain http on the TLS server's own host and port.
  if (!kOnWindows) {
    cases.push_back(
        {Srv::kTls, "", "http://localhost:" + std::to_string(Of(Srv::kTls).process.port()) + "/"});
  }
  for (auto& c : cases) {
    // Clients commonly turn a POST into a GET on 302 but repeat method and body on 307. The
    // refusal must hold for both.
    for (int code : {302, 307}) {
      const std::string endpoint =
          Url(c.srv, "/to/" + std::to_string(code) + "?location=" + PercentEncode(c.where));
      SCOPED_TRACE(endpoint);
      size_t seen = 0;
      // Summed over all three servers, because a request sent astray could land on any of them.
      for (Srv s : {Srv::kPlain, Srv::kTls, Srv::kOther}) seen += Log(s).size();
      const UploadOutcome out = Send(endpoint);
      ASSERT_TRUE(out.error.has_value());
      const std::string origin = endpoint.substr(0, endpoint.find('/', 8));
      EXPECT_EQ(out.error->Message(), "send report: Post \"" + endpoint + "\": redirect to \"" +
                                          c.where + "\" refused: the request may only go to " +
                                          origin);
      // Only the endpoint itself was asked: the key went nowhere else.
      size_t now = 0;
      for (Srv s : {Srv::kPlain, Srv::kTls, Srv::kOther}) now += Log(s).size();
      EXPECT_EQ(now, seen + 1);
    }
  }
}

TEST_F(UploadTest, RedirectWithinTheOriginIsFollowed) {
  for (Srv srv : Answering()) {
    // The location decodes to the path /answer/201 with no host, so it resolves against the
    // endpoint's own origin.
    const std::string endpoint = Url(srv, "/to/307?location=%2Fanswer%2F201");
    SCOPED_TRACE(endpoint);
    const size_t seen = Log(srv).size();
    const UploadOutcome out = Send(endpoint);
    ASSERT_FALSE(out.error.has_value()) << out.error->Message();
    const auto log = Log(srv);
    // Two entries are expected, the redirect and its target, in that order.
    ASSERT_EQ(log.size(), seen + 2);
    // The 307 must repeat the request in full, so both hops are held to the same method, key and
    // body.
    for (size_t i = seen; i < log.size(); ++i) {
      EXPECT_EQ(log[i].method, "POST");
      EXPECT_EQ(log[i].Values("X-Diagnostics-Key"), std::vector<std::string>{kKey});
      EXPECT_EQ(log[i].body, diagnostics::MarshalReport(testutil::FullSampleReport(), false));
    }
    EXPECT_EQ(log.back().path, "/answer/201");
  }
}

TEST_F(UploadTest, PlainHttpToAnotherMachineIsRefusedBeforeAnyTraffic) {
  // Names that would have to be looked up, and addresses off this machine: nothing is sent,
  // not even a name query.
  for (const std::string endpoint :
       {"http://ingest.example/api/v1/diagnostics/reports", "http://10.0.0.1:8443/x",
        "HTTP://[::2]/api", " http://Ingest.Example:80/ "}) {
    SCOPED_TRACE(endpoint);
    const auto start = Clock::now();
    const UploadOutcome out = Send(endpoint);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Message(),
              "build upload request: https is required, not plain http to another machine: \"" +
                  std::string(platform::text::TrimSpace(endpoint)) + "\"");
    // Backs up the message check: an attempt to connect to a silent address could last up to the
    // 10-second limit that Send passes.
    EXPECT_LT(SecondsSince(start), 1.0);
  }
  // This machine by name or by a loopback address is fine (the local service, the tests).
  const std::string port = std::to_string(Of(Srv::kPlain).process.port());
  for (const std::string& endpoint :
       {"http://localhost:" + port + "/answer/201", "http://127.0.0.1:" + port + "/answer/201"}) {
    const UploadOutcome out = Send(endpoint);
    EXPECT_FALSE(out.error.has_value()) << endpoint << ": " << out.error->Message();
  }
}

TEST_F(UploadTest, NoAnswerFailsAtTheDeadline) {
  for (Srv srv : Answering()) {
    const std::string endpoint = Url(srv, "/hang");
    SCOPED_TRACE(endpoint);
    const auto start = Clock::now();
    const UploadOutcome out = Send(endpoint, 300 * kMillisecond);
    const double took = SecondsSince(start);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Message(),
              "send report: Post \"" + endpoint + "\": context deadline exceeded");
    // The kind must still be found on the error after Upload has wrapped it, so callers need not
    // compare texts.
    EXPECT_TRUE(platform::Is(*out.error, ErrorKind::kDeadlineExceeded));
    // The lower bound shows that the upload really waited for its 300 ms; the upper one lies far
    // below the 10-second and 20-second defaults, so neither can have been used instead.
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 2.5);
  }
}

TEST_F(UploadTest, RefusedConnectionFailsToSend) {
  // A loopback address passes the plain-http check, so the failure comes from the sending step.
  // Only the prefix is compared, and the reason after it is left open.
  const UploadOutcome out = Send("http://127.0.0.1:9/api/v1/diagnostics/reports");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->Message().starts_with(
      "send report: Post \"http://127.0.0.1:9/api/v1/diagnostics/reports\": "))
      << out.error->Message();
}

TEST_F(UploadTest, ZeroOrNegativeTimeLimitMeansTwentySeconds) {
  // Were the limit taken as it is, the deadline would already have passed; the server waits
  // over a second before answering, which the 20 seconds leave room for.
  for (platform::Duration limit : {platform::Duration(0), -1 * kSecond}) {
    SCOPED_TRACE(platform::text::FormatDuration(limit));
    const auto start = Clock::now();
    const UploadOutcome out = Send(Url(Srv::kPlain, "/answer/201?delay=1200"), limit);
    EXPECT_FALSE(out.error.has_value()) << out.error->Message();
    // Confirms that the server did hold back its answer; without the delay the test would say
    // little about the limit.
    EXPECT_GE(SecondsSince(start), 1.2);
  }
}

TEST_F(UploadTest, CancellationEndsTheUploadPromptly) {
  for (Srv srv : Answering()) {
    const std::string endpoint = Url(srv, "/hang");
    SCOPED_TRACE(endpoint);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    testutil::DelayedCancel canceller(cancel, std::chrono::milliseconds(300));
    // The 20-second limit is far beyond the cancel at 300 ms, so the deadline cannot be what ends
    // the call.
    const UploadOutcome out = Send(endpoint, 20 * kSecond, ctx);
    // Taken straight after Send returns, so it measures how long the upload outlived the cancel
    // and not the checks below.
    const double late = canceller.SecondsSinceCancel();
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Message(), "send report: Post \"" + endpoint + "\": context canceled");
    EXPECT_TRUE(platform::Is(*out.error, ErrorKind::kCanceled));
    EXPECT_LT(late, 2.0);
  }
}

// Needs no server and so does not use the fixture; it runs even where the upload tests are
// skipped.
TEST(DecodeUploadResult, Table) {
  struct Case {
    std::string body;
    bool ok;
    UploadResult want;
  };
  // In the row with "iD" and "Id", the later null is chosen, so the array before it is never
  // type-checked and the ID stays 0. 1e3 is a whole number but parses as floating point and is
  // refused; 9223372036854775808 is one above INT64_MAX. In the -1e999 row the bad number sits in
  // an unrelated member, yet the whole body fails. 10:00 at -05:30 is 15:30 in UTC.
  const std::vector<Case> cases = {
      {"null", true, {}},
      {" null ", true, {}},
      {"{}", true, {}},
      {R"({"id":1,"diagnostic_id":"D-1","received_at":"2024-05-01T10:00:00Z"})",
       true,
       {1, "D-1", MustParse("2024-05-01T10:00:00Z")}},
      {R"({"Id":9223372036854775807,"DIAGNOSTIC_ID":"x","Received_At":"2024-05-01T10:00:00.123456789-05:30"})",
       true,
       {INT64_MAX, "x", MustParse("2024-05-01T15:30:00.123456789Z")}},
      {R"({"id":-3,"extra":[1,{"a":null}],"diagnostic_id":null,"received_at":null})",
       true,
       {-3, "", {}}},
      // Names that differ only in case: the last in the text wins, an exact name over all.
      {R"({"Id":1,"ID":2})", true, {2, "", {}}},
      {R"({"iD":[0],"Id":null})", true, {}},
      {R"({"ID":1,"id":2,"Id":3})", true, {2, "", {}}},
      {R"({"Diagnostic_ID":"b","DIAGNOSTIC_ID":"a","id":1,"Id":2,"id":3})", true, {3, "a", {}}},
      {"", false, {}},
      {"   ", false, {}},
      {"[]", false, {}},
      {"\"x\"", false, {}},
      {"17", false, {}},
      {"true", false, {}},
      {R"({"id":"7"})", false, {}},
      {R"({"id":1.5})", false, {}},
      {R"({"id":1e3})", false, {}},
      {R"({"id":9223372036854775808})", false, {}},
      {R"({"id":true})", false, {}},
      {R"({"diagnostic_id":3})", false, {}},
      {R"({"diagnostic_id":["a"]})", false, {}},
      {R"({"received_at":5})", false, {}},
      {R"({"received_at":"yesterday"})", false, {}},
      {R"({"received_at":"2024-05-01 10:00:00"})", false, {}},
      {R"({"id":1)", false, {}},
      {R"({"id":1} {"id":2})", false, {}},
      // Numbers beyond the range of a double: an error, not an exception out of the decoder.
      {R"({"id":1e400})", false, {}},
      {R"({"extra":-1e999,"id":1})", false, {}},
      {"921e37203685477", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = decodeUploadResult(c.body);
    if (!c.ok) {
      // The ID is read only when decoding succeeded against expectation, which is when there is a
      // value to show.
      ASSERT_FALSE(got.has_value()) << "decoded id " << got->ID;
      EXPECT_FALSE(got.error().Message().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ID, c.want.ID);
    EXPECT_EQ(got->DiagnosticID, c.want.DiagnosticID);
    EXPECT_EQ(got->ReceivedAt, c.want.ReceivedAt);
  }
}

}  // namespace
}  // namespace vek::reports
