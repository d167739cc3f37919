/*
 * Checks the findings drawn from diagnostic reports: each rule on its own, the catalogue and
 * analysis as a whole, the JSON and terminal forms, and the address parsing in address.h. Small
 * builders make checks, commands and interfaces, which Checks(), Interfaces() and Commands() wrap
 * in a report with little else set. ExpectRule() then sends each case both through the rule's own
 * function and through Analyze(), comparing exact evidence lines, so a change of wording in a rule
 * shows up here. One catalogue test also reads stored findings from the corpus directory on disk,
 * so it needs the source tree at run time.
 */
#include "internal/app/findings/findings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/app/findings/address.h"
#include "internal/platform/text/utf8.h"
#include "testutil/test_server.h"

namespace vek::findings {
namespace {

using diagnostics::CommandResult;
using diagnostics::CommandStatus;
using diagnostics::EndpointCheck;
using diagnostics::EndpointStatus;
using diagnostics::NetworkInterface;
using diagnostics::Report;
using platform::Duration;
using platform::kMillisecond;
using platform::kSecond;

// Opening words of the two kinds of error text in these tests: a request that was sent and failed,
// and one that could not be prepared. invalid-target depends on which of them begins the text, so
// a case has to choose the right one.
constexpr char kSent[] = "HTTPS-запрос не выполнен: ";
constexpr char kPrepare[] = "не удалось подготовить HTTPS-запрос: ";

// --- The smallest reports: only the members a rule reads are set. ---------------------------

EndpointCheck Check(const std::string& target, const EndpointStatus& status, int64_t code,
                    std::string error, Duration duration = 120 * kMillisecond) {
  // The expected evidence names a check by its Target; the ID and Title made here appear in no
  // expected line. The default duration of 120 ms is far below the 3 s of slow-https, so a case
  // that says nothing about time does not trigger that rule.
  EndpointCheck c;
  c.ID = "https-" + target;
  c.Title = "HTTPS " + target;
  c.Target = target;
  c.URL = "https://" + target + "/";
  c.Status = status;
  c.StatusCode = code;
  c.Error = std::move(error);
  c.Duration = duration;
  return c;
}

// The status "ok" means that an HTTP answer arrived, whatever its code: 404, 407 and 503 are built
// with this helper too, and the rules judge the code separately.
EndpointCheck Ok(const std::string& target, int64_t code = 200,
                 Duration duration = 120 * kMillisecond) {
  return Check(target, diagnostics::kEndpointOK, code, "", duration);
}

// A failure in the agent's words: "HTTPS-запрос не выполнен: Get "https://T/": <cause>".
EndpointCheck Failed(const std::string& target, const std::string& cause) {
  // The parentheses matter: they make the right-hand side a std::string before kSent is added.
  // Without them kSent and the literal after it would be two character pointers, which C++ cannot
  // add. The status code is 0 because no answer came.
  return Check(target, diagnostics::kEndpointError, 0,
               kSent + ("Get \"https://" + target + "/\": " + cause));
}

EndpointCheck TimedOut(const std::string& target) {
  // The duration is 10.003 s, well over the 3 s of slow-https, so the same check also proves that
  // a timed-out check is not reported as slow.
  return Check(target, diagnostics::kEndpointTimeout, 0, "HTTPS-запрос превысил лимит времени 10s",
               10 * kSecond + 3 * kMillisecond);
}

// The command is ping.exe whatever the id says, so tests tell commands apart by id. The
// missing-tool case without an error text gets "ping.exe" in its evidence from here.
CommandResult Command(const std::string& id, const CommandStatus& status, std::string error = "") {
  CommandResult c;
  c.ID = id;
  c.Command = "ping.exe";
  c.Status = status;
  c.Error = std::move(error);
  return c;
}

// The members are set by position, so this line depends on their order in NetworkInterface. The
// second is a fixed 12, which no expected evidence mentions. The default MTU of 1500 keeps low-mtu
// from applying unless a case passes a smaller one.
NetworkInterface Interface(std::string name, std::string flags, std::vector<std::string> addresses,
                           int64_t mtu = 1500) {
  return {std::move(name), 12, mtu, std::move(flags), std::move(addresses)};
}

// Flags are joined by "|" and compared as whole names. "up" stands first in both constants, so
// separate cases cover it as the last flag, and as the beginning of "upper", where it must not
// count.
constexpr char kUp[] = "up|broadcast|multicast|running";
constexpr char kLoopbackFlags[] = "up|loopback|multicast|running";

// Checks as given; commands present but empty, so that `limited-report` stays out of the way.
Report Checks(std::vector<EndpointCheck> checks) {
  // With an empty check list limited-report still applies, with "endpoint_checks: none"; the
  // present but empty command list rules out its other item of evidence, "commands: null".
  Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = "VEK-20251103-09AF3C7E";
  // This is 2025-11-03T07:05:09Z plus a fraction of a second. The certificate-expired evidence
  // shows the time in whole seconds, so its expected text has to change together with this value.
  r.GeneratedAt = platform::Time{1762153509, 41'200'000};
  r.EndpointChecks = std::move(checks);
  r.Commands = std::vector<CommandResult>{};
  return r;
}

// Absent and empty lists differ: nullopt means that no interfaces were recorded and gives no
// finding, while an empty vector is evidence that there are none. A bare {} argument would become
// nullopt, so the empty-list case spells out the vector type. In the double braces of other cases,
// the outer pair is for the optional and the inner one for the vector.
Report Interfaces(std::optional<std::vector<NetworkInterface>> list) {
  Report r = Checks({Ok("app.vekcrm.example")});
  r.Network.Interfaces = std::move(list);
  return r;
}

// Unlike Checks(), this lets a case leave the command list out altogether. As with Interfaces(),
// nullopt and an empty vector are different inputs: the first is "commands: null" for
// limited-report, the second is no evidence at all.
Report Commands(std::vector<EndpointCheck> checks,
                std::optional<std::vector<CommandResult>> commands) {
  Report r = Checks(std::move(checks));
  r.Commands = std::move(commands);
  return r;
}

// One row of a rule's table. The name goes into the trace of a failure, so it should tell the row
// apart from the others in its table.
struct Case {
  std::string name;
  Report report;
  Evidence want;  // empty: the rule does not apply
};

// Returns the first rule with the id, or nullptr when there is none, so callers that may pass an
// unknown id check the result first. That ids are unique is checked by a catalogue test below.
const Rule* FindRule(std::string_view id) {
  for (const Rule& rule : Catalogue()) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

// Each case through the rule alone and through the whole analysis.
void ExpectRule(std::string_view id, const std::vector<Case>& cases) {
  // An ASSERT leaves only the function it stands in, so a missing rule ends this helper while the
  // calling test goes on. The same holds for the ASSERT in the loop: when it fails, the remaining
  // cases of the table are not run.
  const Rule* rule = FindRule(id);
  ASSERT_NE(rule, nullptr) << id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines() turns the rule's items into text, so this comparison covers both the choice of items
    // and their wording. For a case that must not apply, the expected list is empty, which is
    // exactly how a rule says that it does not apply.
    EXPECT_EQ(Lines(rule->evaluate(c.report)), c.want);
    // The second path finds what the first cannot: a rule that Analyze() skips, or a finding whose
    // severity, title or evidence differs from the rule's own. Other findings for the same report
    // are ignored, so a case need not keep the other rules quiet.
    const std::vector<Finding> all = Analyze(c.report);
    const auto found = std::ranges::find(all, id, &Finding::id);
    if (c.want.empty()) {
      EXPECT_EQ(found, all.end());
    } else {
      // The iterator is dereferenced below, so the finding has to exist before the comparisons go
      // on.
      ASSERT_NE(found, all.end());
      EXPECT_EQ(found->evidence, c.want);
      EXPECT_EQ(found->severity, rule->severity);
      EXPECT_EQ(found->title, rule->title);
    }
  }
}

// --- One table per rule. ---------------------------------------------------------------------

TEST(Rules, NoConnectedInterface) {
  // One interface that is up with an address neither loopback nor link-local is enough to stop the
  // rule, wherever it stands in the list. When the rule applies, its evidence lists the interfaces
  // found, including those that are down, with "no addresses" for an empty list. A global IPv6
  // address counts as well as an IPv4 one: fe80::1 beside 2001:db8::5 gives no finding.
  ExpectRule(
      "no-connected-interface",
      {
          {"an empty list",
           Interfaces(std::vector<NetworkInterface>{}),
           {"network.interfaces: []"}},
          {"loopback only",
           Interfaces({{Interface("lo", kLoopbackFlags, {"127.0.0.1/8", "::1/128"})}}),
           {"lo: flags=up|loopback|multicast|running, addresses: 127.0.0.1/8, ::1/128"}},
          {"a real address on an adapter that is down",
           Interfaces({{Interface("Ethernet", "broadcast|multicast", {"10.0.0.5/24"}),
                        Interface("Wi-Fi", "0", {})}}),
           {"Ethernet: flags=broadcast|multicast, addresses: 10.0.0.5/24",
            "Wi-Fi: flags=0, no addresses"}},
          {"up with link-local addresses only",
           Interfaces({{Interface("Ethernet", kUp, {"169.254.3.4/16", "fe80::1c2d:3e4f/64"})}}),
           {"Ethernet: flags=up|broadcast|multicast|running, addresses: 169.254.3.4/16, "
            "fe80::1c2d:3e4f/64"}},
          {"\"up\" only as part of another flag name",
           Interfaces({{Interface("tun0", "upper|running", {"10.8.0.2/24"})}}),
           {"tun0: flags=upper|running, addresses: 10.8.0.2/24"}},
          {"no interface list", Interfaces(std::nullopt), {}},
          {"a real address beside loopback",
           Interfaces({{Interface("lo", kLoopbackFlags, {"127.0.0.1/8"}),
                        Interface("Ethernet", kUp, {"192.168.1.20/24"})}}),
           {}},
          {"up as the last flag",
           Interfaces({{Interface("ppp0", "pointtopoint|up", {"10.1.2.3"})}}),
           {}},
          {"169.254 beside a real address",
           Interfaces({{Interface("Ethernet", kUp, {"169.254.3.4/16", "10.0.0.5/24"})}}),
           {}},
          {"a global IPv6 address only",
           Interfaces({{Interface("Ethernet", kUp, {"fe80::1/64", "2001:db8::5/64"})}}),
           {}},
      });
}

TEST(Rules, DHCPFailed) {
  ExpectRule("dhcp-failed",
             {
                 {"169.254 and an IPv6 link-local address",
                  Interfaces({{Interface("Ethernet 2", kUp,
                                         {"169.254.12.7/16", "fe80::1c2d:3e4f:5a6b:7c8d/64"})}}),
                  {"Ethernet 2: 169.254.12.7/16"}},
                 {"only the adapter without DHCP is named",
                  Interfaces({{Interface("Wi-Fi", kUp, {"192.168.1.20/24"}),
                               Interface("Ethernet", kUp, {"169.254.1.1/16", "169.254.9.9/16"})}}),
                  {"Ethernet: 169.254.1.1/16, 169.254.9.9/16"}},
                 {"a global IPv6 address is not a second IPv4 one",
                  Interfaces({{Interface("Ethernet", kUp, {"2001:db8::7/64", "169.254.5.5/16"})}}),
                  {"Ethernet: 169.254.5.5/16"}},
                 {"169.254 beside a real address",
                  Interfaces({{Interface("Ethernet", kUp, {"169.254.12.7/16", "10.0.0.5/24"})}}),
                  {}},
                 {"169.254 beside a real address listed first",
                  Interfaces({{Interface("Ethernet", kUp, {"10.0.0.5/24", "169.254.12.7/16"})}}),
                  {}},
                 {"the adapter is down",
                  Interfaces({{Interface("Ethernet", "broadcast|multicast", {"169.254.12.7/16"})}}),
                  {}},
                 {"a loopback adapter",
                  Interfaces({{Interface("lo", kLoopbackFlags, {"169.254.12.7/16"})}}),
                  {}},
                 {"just outside 169.254.0.0/16",
                  Interfaces({{Interface("Ethernet", kUp, {"169.255.0.1/16"})}}),
                  {}},
                 {"no interface list", Interfaces(std::nullopt), {}},
             });
}

TEST(Rules, ProxyUnreachable) {
  // Both texts also hold words that other rules look for, "connection refused" and "no such host".
  // The "proxyconnect" part is what makes them proxy failures, and the tests of connection-refused
  // and dns-failure hold the opposite cases.
  const std::string refused =
      "proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: connection refused";
  const std::string unknown = "proxyconnect tcp: lookup proxy.corp.example: no such host";
  // A 407 answer also mentions proxyconnect, but it proves that the proxy was reached, so it
  // belongs to proxy-auth-required and must not match here.
  ExpectRule(
      "proxy-unreachable",
      {
          {"the proxy refuses connections",
           Checks({Failed("app.vekcrm.example", refused)}),
           {"app.vekcrm.example: " + std::string(kSent) +
            "Get \"https://app.vekcrm.example/\": " + refused}},
          {"the proxy's name does not resolve",
           Checks({Ok("app.vekcrm.example"), Failed("api.vekcrm.example", unknown)}),
           {"api.vekcrm.example: " + std::string(kSent) +
            "Get \"https://api.vekcrm.example/\": " + unknown}},
          {"a proxy that wants credentials",
           Checks({Failed("app.vekcrm.example",
                          "proxyconnect: the proxy answered 407 Proxy Authentication Required")}),
           {}},
          {"a refused connection without a proxy",
           Checks({Failed("app.vekcrm.example",
                          "dial tcp 10.0.0.1:443: connect: connection refused")}),
           {}},
      });
}

TEST(Rules, DNSFailure) {
  // "no such host" is needed, and it must concern the target's own name rather than the proxy's. A
  // DNS server that answers badly gives "server misbehaving", which this rule leaves alone.
  ExpectRule("dns-failure",
             {
                 {"the name does not resolve",
                  Checks({Failed("app.vekcrm.example", "lookup app.vekcrm.example: no such host")}),
                  {"app.vekcrm.example: " + std::string(kSent) +
                   "Get \"https://app.vekcrm.example/\": lookup app.vekcrm.example: no such host"}},
                 {"a proxy error containing no such host",
                  Checks({Failed("app.vekcrm.example",
                                 "proxyconnect tcp: lookup proxy.corp.example: no such host")}),
                  {}},
                 {"the DNS server misbehaves",
                  Checks({Failed("app.vekcrm.example",
                                 "lookup app.vekcrm.example on 10.0.0.1:53: server misbehaving")}),
                  {}},
             });
}

TEST(Rules, TLSInterception) {
  // The deciding part is "unknown authority". The words before it are shared by other certificate
  // failures, such as the revoked one below, so matching on them would be too broad.
  const std::string cause =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  ExpectRule(
      "tls-interception",
      {
          {"an untrusted root on both hosts",
           Checks({Failed("app.vekcrm.example", cause), Failed("api.vekcrm.example", cause)}),
           {"app.vekcrm.example: " + std::string(kSent) +
                "Get \"https://app.vekcrm.example/\": " + cause,
            "api.vekcrm.example: " + std::string(kSent) +
                "Get \"https://api.vekcrm.example/\": " + cause}},
          {"a revoked certificate",
           Checks({Failed("app.vekcrm.example",
                          "tls: failed to verify certificate: x509: certificate has been "
                          "revoked")}),
           {}},
      });
}

TEST(Rules, CertificateMismatch) {
  // The error has two wordings: "is valid for X, not Y" when the certificate names other hosts,
  // and "is not valid for Y" when it has no usable name. The rule has to catch both.
  const std::string other =
      "tls: failed to verify certificate: x509: certificate is valid for portal.hotel.example, "
      "not app.vekcrm.example";
  const std::string none =
      "tls: failed to verify certificate: x509: certificate is not valid for api.vekcrm.example";
  ExpectRule("certificate-mismatch",
             {
                 {"names of another server",
                  Checks({Failed("app.vekcrm.example", other)}),
                  {"app.vekcrm.example: " + std::string(kSent) +
                   "Get \"https://app.vekcrm.example/\": " + other}},
                 {"no name at all",
                  Checks({Failed("api.vekcrm.example", none)}),
                  {"api.vekcrm.example: " + std::string(kSent) +
                   "Get \"https://api.vekcrm.example/\": " + none}},
                 {"an expired certificate",
                  Checks({Failed("app.vekcrm.example", "x509: certificate has expired")}),
                  {}},
             });
}

TEST(Rules, CertificateExpired) {
  const auto line = [](const std::string& cause) {
    return "app.vekcrm.example: " + std::string(kSent) +
           "Get \"https://app.vekcrm.example/\": " + cause;
  };
  // The report's own time comes first in the evidence, ahead of the failed checks. A wrong clock
  // on the workstation can make a good certificate look expired or not yet valid, and this line
  // lets the reader compare the two.
  const std::string when = "generated_at: 2025-11-03T07:05:09Z";
  const std::string linux_expired =
      "tls: failed to verify certificate: x509: certificate has expired";
  const std::string linux_early =
      "tls: failed to verify certificate: x509: certificate is not yet valid";
  // This one text covers both directions, so it cannot tell which of them happened. It has to
  // match just like the two separate wordings above.
  const std::string windows =
      "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
  ExpectRule("certificate-expired",
             {
                 {"expired",
                  Checks({Failed("app.vekcrm.example", linux_expired)}),
                  {when, line(linux_expired)}},
                 {"not yet valid",
                  Checks({Failed("app.vekcrm.example", linux_early)}),
                  {when, line(linux_early)}},
                 {"the Windows build's text",
                  Checks({Failed("app.vekcrm.example", windows)}),
                  {when, line(windows)}},
                 {"revoked",
                  Checks({Failed("app.vekcrm.example", "x509: certificate has been revoked")}),
                  {}},
             });
}

TEST(Rules, HTTPSTimeout) {
  // The check's status decides, not the words of its error: "i/o timeout" inside a check with
  // status "error" does not match and is left to https-failed. When the error text is empty, the
  // evidence falls back to the status, giving "app.vekcrm.example: timeout".
  ExpectRule("https-timeout",
             {
                 {"no answer in time",
                  Checks({Ok("app.vekcrm.example"), TimedOut("api.vekcrm.example")}),
                  {"api.vekcrm.example: HTTPS-запрос превысил лимит времени 10s"}},
                 {"a timeout without an error text",
                  Checks({Check("app.vekcrm.example", diagnostics::kEndpointTimeout, 0, "")}),
                  {"app.vekcrm.example: timeout"}},
                 {"a connect timeout reported as an error",
                  Checks({Failed("app.vekcrm.example", "dial tcp 10.0.0.1:443: i/o timeout")}),
                  {}},
             });
}

TEST(Rules, ConnectionRefused) {
  // The same cause is used twice, alone and behind "proxyconnect tcp: ". Only the prefix differs,
  // so the second case shows that a refusal by the proxy is not blamed on the server.
  const std::string cause = "dial tcp 127.0.0.1:443: connect: connection refused";
  ExpectRule("connection-refused",
             {
                 {"refused",
                  Checks({Failed("app.vekcrm.example", cause)}),
                  {"app.vekcrm.example: " + std::string(kSent) +
                   "Get \"https://app.vekcrm.example/\": " + cause}},
                 {"the proxy refuses",
                  Checks({Failed("app.vekcrm.example", "proxyconnect tcp: " + cause)}),
                  {}},
                 {"reset instead of refused",
                  Checks({Failed("app.vekcrm.example", "read: connection reset by peer")}),
                  {}},
             });
}

TEST(Rules, RedirectLoop) {
  // The match includes the number: "stopped after 10 redirects" counts and "stopped after 5
  // redirects" does not. If the limit of the HTTP client changes, the rule and these texts have to
  // change with it.
  ExpectRule("redirect-loop",
             {
                 {"ten redirects",
                  Checks({Failed("app.vekcrm.example", "stopped after 10 redirects")}),
                  {"app.vekcrm.example: " + std::string(kSent) +
                   "Get \"https://app.vekcrm.example/\": stopped after 10 redirects"}},
                 {"one redirect to a working page", Checks({Ok("app.vekcrm.example", 200)}), {}},
                 {"another count",
                  Checks({Failed("app.vekcrm.example", "stopped after 5 redirects")}),
                  {}},
             });
}

TEST(Rules, ProxyAuthRequired) {
  const std::string refusal = "proxyconnect: the proxy answered 407 Proxy Authentication Required";
  ExpectRule(
      "proxy-auth-required",
      {
          {"status 407",
           Checks({Ok("app.vekcrm.example", 407)}),
           {"app.vekcrm.example: status_code 407"}},
          {"the proxy refuses the tunnel",
           Checks({Ok("app.vekcrm.example"), Failed("api.vekcrm.example", refusal)}),
           {"api.vekcrm.example: " + std::string(kSent) +
            "Get \"https://api.vekcrm.example/\": " + refusal}},
          {"status 404", Checks({Ok("app.vekcrm.example", 404)}), {}},
          {"status 503", Checks({Ok("app.vekcrm.example", 503)}), {}},
          {"407 in an address without a proxy",
           Checks({Failed("app.vekcrm.example",
                          "dial tcp 10.4.0.7:4407: connect: connection refused")}),
           {}},
          {"the proxy answers 403",
           Checks({Failed("app.vekcrm.example", "proxyconnect: the proxy answered 403 Forbidden")}),
           {}},
      });
}

TEST(Rules, HTTPSFailed) {
  // Builds the whole expected line, target included, because these cases fail for different hosts.
  // It has to mirror the text that Failed() puts into the check.
  const auto line = [](const std::string& target, const std::string& cause) {
    return target + ": " + kSent + "Get \"https://" + target + "/\": " + cause;
  };
  // This rule takes the failures that no more specific rule explains. It needs the status "error",
  // so timeouts and answers such as 503 stay out, and so does a target for which no request could
  // be prepared.
  std::vector<Case> cases = {
      {"the server closes the connection",
       Checks({Failed("app.vekcrm.example",
                      "EOF: the server closed the connection without answering")}),
       {line("app.vekcrm.example", "EOF: the server closed the connection without answering")}},
      {"a connect timeout reported as an error",
       Checks({Ok("app.vekcrm.example"),
               Failed("api.vekcrm.example", "dial tcp 10.0.0.1:443: i/o timeout")}),
       {line("api.vekcrm.example", "dial tcp 10.0.0.1:443: i/o timeout")}},
      {"a revoked certificate",
       Checks({Failed("app.vekcrm.example", "x509: certificate has been revoked")}),
       {line("app.vekcrm.example", "x509: certificate has been revoked")}},
      {"an invalid target",
       Checks({Check("app vekcrm", diagnostics::kEndpointError, 0,
                     kPrepare + std::string("parse \"https://app vekcrm/\": invalid character"))}),
       {}},
      {"a timeout", Checks({TimedOut("app.vekcrm.example")}), {}},
      {"status 503", Checks({Ok("app.vekcrm.example", 503)}), {}},
  };
  // Every failure with a rule of its own stays out of this one.
  for (const std::string cause :
       {"proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: connection refused",
        "lookup app.vekcrm.example: no such host", "x509: certificate signed by unknown authority",
        "x509: certificate is valid for other.example, not app.vekcrm.example",
        "x509: certificate has expired or is not yet valid",
        "dial tcp 10.0.0.1:443: connect: connection refused", "stopped after 10 redirects",
        "proxyconnect: the proxy answered 407 Proxy Authentication Required"}) {
    // The cause serves as the case name too, so a failure shows which text slipped through. A new
    // rule that recognises an error text needs its cause in this list, or one fault could be
    // reported under two ids unnoticed.
    cases.push_back({cause, Checks({Failed("app.vekcrm.example", cause)}), {}});
  }
  ExpectRule("https-failed", cases);
}

TEST(Rules, InvalidTarget) {
  const std::string error = kPrepare + std::string(
                                           "parse \"https://app vekcrm/\": invalid character \" \" "
                                           "in host name");
  // The preparation text has to open the error. Failed() puts its own prefix and the address
  // before it, so the second case has the same words further in and must not match.
  ExpectRule("invalid-target",
             {
                 {"a blank in the target",
                  Checks({Check("app vekcrm", diagnostics::kEndpointError, 0, error)}),
                  {"app vekcrm: " + error}},
                 {"the text later in the error",
                  Checks({Failed("app.vekcrm.example", "не удалось подготовить HTTPS-запрос")}),
                  {}},
             });
}

TEST(Rules, ServerError) {
  // The rule starts at 500, with 499 as the last code outside it. It reads the code only of checks
  // with status "ok": a failed check that carries 503 is still a failure of the request, not an
  // answer from the server.
  ExpectRule(
      "server-error",
      {
          {"503",
           Checks({Ok("app.vekcrm.example", 200), Ok("api.vekcrm.example", 503)}),
           {"api.vekcrm.example: status_code 503"}},
          {"500", Checks({Ok("app.vekcrm.example", 500)}), {"app.vekcrm.example: status_code 500"}},
          {"404", Checks({Ok("app.vekcrm.example", 404)}), {}},
          {"499", Checks({Ok("app.vekcrm.example", 499)}), {}},
          {"407", Checks({Ok("app.vekcrm.example", 407)}), {}},
          {"503 on a failed check",
           Checks({Check("app.vekcrm.example", diagnostics::kEndpointError, 503, "EOF")}),
           {}},
      });
}

TEST(Rules, SlowHTTPS) {
  // The limit is strict: 3 s exactly is not slow, while one nanosecond more is, and is printed in
  // full as 3.000000001s. The answer's code does not matter, as the 404 after 4.5 s shows, but the
  // check has to be "ok".
  ExpectRule(
      "slow-https",
      {
          {"a nanosecond over 3 s",
           Checks({Ok("app.vekcrm.example", 200, 3 * kSecond + Duration(1))}),
           {"app.vekcrm.example: duration 3.000000001s"}},
          {"4.5 s with a 404",
           Checks({Ok("app.vekcrm.example"), Ok("api.vekcrm.example", 404, 4500 * kMillisecond)}),
           {"api.vekcrm.example: duration 4.5s"}},
          {"exactly 3 s", Checks({Ok("app.vekcrm.example", 200, 3 * kSecond)}), {}},
          {"a slow timeout", Checks({TimedOut("app.vekcrm.example")}), {}},
      });
}

TEST(Rules, AllReachable) {
  // One bad check is enough to drop the finding: a timeout, an error, a 407 or a code from 500 up.
  // Codes such as 302 and 404 still prove that the server was reached, and slowness does not
  // matter. An empty list gives nothing, although "all of none" would hold trivially; a rule that
  // tested only for bad checks would get this wrong.
  ExpectRule(
      "all-reachable",
      {
          {"200 and 404",
           Checks({Ok("app.vekcrm.example", 200), Ok("api.vekcrm.example", 404)}),
           {"app.vekcrm.example: status_code 200", "api.vekcrm.example: status_code 404"}},
          {"one check slow but ok",
           Checks({Ok("app.vekcrm.example", 302, 5 * kSecond)}),
           {"app.vekcrm.example: status_code 302"}},
          {"no checks", Checks({}), {}},
          {"one 407", Checks({Ok("app.vekcrm.example"), Ok("api.vekcrm.example", 407)}), {}},
          {"one 503", Checks({Ok("app.vekcrm.example"), Ok("api.vekcrm.example", 503)}), {}},
          {"one 500", Checks({Ok("app.vekcrm.example", 500)}), {}},
          {"one timeout", Checks({Ok("app.vekcrm.example"), TimedOut("api.vekcrm.example")}), {}},
          {"one error",
           Checks({Failed("app.vekcrm.example", "EOF"), Ok("api.vekcrm.example")}),
           {}},
      });
}

TEST(Rules, ICMPBlocked) {
  // The target is part of the command's id, and that is what ties a ping to its HTTPS check. Only
  // the "error" status gets an error text, so the timeout case has no parentheses in its evidence.
  const auto ping = [](const std::string& target, const CommandStatus& status) {
    return Command("windows-ping-" + target, status,
                   status == diagnostics::kCommandError ? "команда завершилась с кодом 1" : "");
  };
  // Both halves have to concern the same target: its ping ended in error or timeout, and its HTTPS
  // check is "ok". In the third case the ping of app fails while only api passes HTTPS, so nothing
  // is reported. A tracert that times out does not count as a ping.
  ExpectRule(
      "icmp-blocked",
      {
          {"ping fails, HTTPS passes",
           Commands({Ok("app.vekcrm.example")},
                    {{ping("app.vekcrm.example", diagnostics::kCommandError)}}),
           {"app.vekcrm.example: windows-ping-app.vekcrm.example error (команда завершилась с "
            "кодом "
            "1); HTTPS ok, status_code 200"}},
          {"ping times out, HTTPS gives 404",
           Commands({Ok("api.vekcrm.example", 404)},
                    {{ping("api.vekcrm.example", diagnostics::kCommandTimeout)}}),
           {"api.vekcrm.example: windows-ping-api.vekcrm.example timeout; HTTPS ok, status_code "
            "404"}},
          {"ping fails for one target, HTTPS passes for another",
           Commands({Failed("app.vekcrm.example", "EOF"), Ok("api.vekcrm.example")},
                    {{ping("app.vekcrm.example", diagnostics::kCommandError),
                      ping("api.vekcrm.example", diagnostics::kCommandOK)}}),
           {}},
          {"ping and HTTPS both pass",
           Commands({Ok("app.vekcrm.example")},
                    {{ping("app.vekcrm.example", diagnostics::kCommandOK)}}),
           {}},
          {"ping and HTTPS both fail",
           Commands({TimedOut("app.vekcrm.example")},
                    {{ping("app.vekcrm.example", diagnostics::kCommandError)}}),
           {}},
          {"another command of the target fails",
           Commands({Ok("app.vekcrm.example")}, {{Command("windows-tracert-app.vekcrm.example",
                                                          diagnostics::kCommandTimeout)}}),
           {}},
          {"no commands", Commands({Ok("app.vekcrm.example")}, std::nullopt), {}},
      });
}

TEST(Rules, ToolsMissing) {
  // Only the "not found" status counts; a command that started and failed is no evidence of a
  // missing tool. The line shows the error text, or the command itself when that text is empty.
  ExpectRule(
      "tools-missing",
      {
          {"tracert missing",
           Commands({Ok("app.vekcrm.example")},
                    {{Command("windows-ipconfig-all", diagnostics::kCommandOK),
                      Command("windows-tracert-app.vekcrm.example", diagnostics::kCommandNotFound,
                              "команда не найдена: tracert.exe")}}),
           {"windows-tracert-app.vekcrm.example: команда не найдена: tracert.exe"}},
          {"without an error text",
           Commands({Ok("app.vekcrm.example")},
                    {{Command("windows-ping-x", diagnostics::kCommandNotFound)}}),
           {"windows-ping-x: ping.exe"}},
          {"a command that failed",
           Commands({Ok("app.vekcrm.example")},
                    {{Command("windows-route-print", diagnostics::kCommandError, "exit 1")}}),
           {}},
          {"no commands", Commands({Ok("app.vekcrm.example")}, std::nullopt), {}},
      });
}

TEST(Rules, LowMTU) {
  // Naming the vector type avoids the nested braces used elsewhere and makes clear that a single
  // interface is wrapped in a list.
  const auto one = [](NetworkInterface ifc) {
    return Interfaces(std::vector<NetworkInterface>{std::move(ifc)});
  };
  // MTUs from 1 to 1399 count; 1400 is already fine, and 0 and -1 are treated as no known value
  // rather than as very small ones. The interface must also be up and have an address that is not
  // link-local, so an idle adapter gives no finding.
  ExpectRule(
      "low-mtu",
      {
          {"a VPN at 1300",
           Interfaces({{Interface("Ethernet", kUp, {"10.0.0.5/24"}),
                        Interface("VPN", "up|pointtopoint|running", {"10.8.0.2/32"}, 1300)}}),
           {"VPN: mtu=1300"}},
          {"1399", one(Interface("VPN", kUp, {"10.8.0.2/24"}, 1399)), {"VPN: mtu=1399"}},
          {"1", one(Interface("VPN", kUp, {"10.8.0.2/24"}, 1)), {"VPN: mtu=1"}},
          {"1400", one(Interface("VPN", kUp, {"10.8.0.2/24"}, 1400)), {}},
          {"0", one(Interface("VPN", kUp, {"10.8.0.2/24"}, 0)), {}},
          {"no MTU reported", one(Interface("VPN", kUp, {"10.8.0.2/24"}, -1)), {}},
          {"down", one(Interface("VPN", "pointtopoint", {"10.8.0.2/24"}, 1300)), {}},
          {"link-local only", one(Interface("VPN", kUp, {"169.254.8.2/16"}, 1300)), {}},
      });
}

TEST(Rules, LimitedReport) {
  // The two missing parts are independent, each with a line of its own, checks first. A command
  // list that is present but empty counts as collected, which is why the last case gives nothing.
  ExpectRule("limited-report",
             {
                 {"no checks (-no-endpoint-checks)", Checks({}), {"endpoint_checks: none"}},
                 {"no commands (-no-os-commands)",
                  Commands({Ok("app.vekcrm.example")}, std::nullopt),
                  {"commands: null"}},
                 {"neither (-quick)",
                  Commands({}, std::nullopt),
                  {"endpoint_checks: none", "commands: null"}},
                 {"checks and an empty command list", Checks({Ok("app.vekcrm.example")}), {}},
             });
}

// --- The catalogue and the analysis as a whole. ----------------------------------------------

// The ids are what the console filters by and what stored findings name: each rule has one of
// its own, of a form that needs no escaping anywhere, and the catalogue runs in severity order.
TEST(Catalogue, EachRuleHasItsOwnPlainIdInSeverityOrder) {
  std::set<std::string_view> ids;
  // Empty for the first rule, which has no predecessor to be compared with.
  std::optional<Severity> previous;
  for (const Rule& rule : Catalogue()) {
    SCOPED_TRACE(rule.id);
    // insert() reports false when the id is already in the set, so a duplicate fails at its second
    // appearance.
    EXPECT_TRUE(ids.insert(rule.id).second) << "a second rule with this id";
    EXPECT_FALSE(rule.id.empty());
    EXPECT_TRUE(
        std::ranges::all_of(rule.id, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }));
    EXPECT_FALSE(rule.id.starts_with('-') || rule.id.ends_with('-'));
    if (previous) {
      // The comparison relies on the enumerators being declared most severe first, so a smaller
      // value is more severe. Equal neighbours are allowed, as several rules share a severity.
      EXPECT_LE(*previous, rule.severity) << "out of severity order";
    }
    previous = rule.severity;
    EXPECT_NE(rule.evaluate, nullptr);
    // Short Russian text on one line.
    EXPECT_TRUE(platform::text::ValidUTF8(rule.title));
    // The byte 0xD0 begins the UTF-8 form of the Cyrillic capitals and of the small letters up to
    // "п", so finding it shows that the title has at least one Russian letter. It is a rough test,
    // not proof that the whole title is Russian.
    EXPECT_NE(rule.title.find("\xd0"), std::string_view::npos) << rule.title;
    EXPECT_EQ(rule.title.find('\n'), std::string_view::npos);
    // The limit is in characters, not bytes. A Cyrillic letter takes two bytes in UTF-8, so size()
    // would reject a Russian title of little more than half this length.
    EXPECT_LE(platform::text::RuneCount(rule.title), 110u);
  }
  EXPECT_EQ(SeverityName(Severity::kProblem), "problem");
  EXPECT_EQ(SeverityName(Severity::kWarning), "warning");
  EXPECT_EQ(SeverityName(Severity::kInfo), "info");
  // What support does next about an inspecting proxy: trust its root certificate.
  const std::string_view tls = FindRule("tls-interception")->title;
  EXPECT_NE(tls.find("Корневой сертификат"), std::string_view::npos) << tls;
  EXPECT_NE(tls.find("не доверен на рабочей станции"), std::string_view::npos) << tls;
}

// The report corpus (tests/corpus/reports) holds, for each real or typical fault, the findings
// it must give, as they are stored and shown. Every rule fires on at least one of those reports,
// and every finding recorded there still means the same rule: its id, severity and title. A
// renamed, dropped or reclassified rule, or a new one that no report shows, is caught here.
TEST(Catalogue, EveryRuleIsShownByTheCorpusUnderTheIdItWasStoredWith) {
  const std::filesystem::path dir = testutil::SourceRoot() + "/tests/corpus/reports";
  // Holds copies of the ids, since each parsed document and the strings taken from it are gone
  // before the final comparison.
  std::set<std::string> shown;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testutil::HostPath(dir.string()))) {
    const std::string name = entry.path().filename().string();
    // The directory is expected to hold other files too; those without this ending are skipped and
    // not counted.
    if (!name.ends_with(".findings.json")) continue;
    SCOPED_TRACE(name);
    ++files;
    const auto stored = nlohmann::json::parse(testutil::ReadFile(entry.path()));
    for (const auto& f : stored.at("findings")) {
      const std::string id = f.at("id").get<std::string>();
      const Rule* rule = FindRule(id);
      ASSERT_NE(rule, nullptr) << "no rule " << id;
      // Severity and title have to equal the stored ones exactly, so even a small rewording of a
      // title means updating the corpus files that contain it.
      EXPECT_EQ(SeverityName(rule->severity), f.at("severity").get<std::string>()) << id;
      EXPECT_EQ(rule->title, f.at("title").get<std::string>()) << id;
      shown.insert(id);
    }
  }
  // Stops here with one clear message when no findings file was read. Otherwise the loop below
  // would report every rule as missing from the corpus.
  ASSERT_GT(files, 0u) << "no corpus in " << dir;
  // The reverse direction: the loop above proves that stored ids still exist, and this one that
  // each rule in the catalogue has an example. A new rule therefore needs a corpus report that
  // shows it.
  for (const Rule& rule : Catalogue()) {
    EXPECT_TRUE(shown.contains(std::string(rule.id))) << rule.id << " fires on no corpus report";
  }
}

TEST(Analyze, MostSevereFirstEachIDOnceInCatalogueOrder) {
  // The checks are deliberately not in the order of the expected findings: the slow one comes
  // first and the expired certificate last. The result can match only if the order comes from the
  // catalogue and not from the report.
  Report r = Commands(
      {Ok("app.vekcrm.example", 200, 4 * kSecond),
       Failed("api.vekcrm.example", "lookup api.vekcrm.example: no such host"),
       Failed("crm.vekcrm.example", "lookup crm.vekcrm.example: no such host"),
       Ok("files.vekcrm.example", 503), Failed("bad host", "x"),
       Failed("old.vekcrm.example", "x509: certificate has expired")},
      {{Command("windows-ping-app.vekcrm.example", diagnostics::kCommandError),
        Command("windows-tracert-app.vekcrm.example", diagnostics::kCommandNotFound, "нет")}});
  // Failed() put the prefix for sent requests before the cause, which invalid-target does not
  // accept, so the error of the fifth check is replaced. The index depends on the order of the
  // list above.
  r.EndpointChecks[4].Error = kPrepare + std::string("bad host");
  // This address makes both no-connected-interface and dhcp-failed apply. The MTU of 1300 is under
  // the limit, yet low-mtu is missing from the expected list, because the interface has only a
  // link-local address.
  r.Network.Interfaces = {{Interface("Ethernet", kUp, {"169.254.1.2/16"}, 1300)}};

  // The views are used after the vector returned by Analyze() is gone, so an id has to refer to
  // text that is stored outside the findings.
  std::vector<std::string_view> ids;
  for (const Finding& f : Analyze(r)) ids.push_back(f.id);
  EXPECT_EQ(ids,
            (std::vector<std::string_view>{"no-connected-interface", "dhcp-failed", "dns-failure",
                                           "certificate-expired", "invalid-target", "server-error",
                                           "slow-https", "icmp-blocked", "tools-missing"}));
  // Index 2 is dns-failure in the order checked above; a change to that list moves the index as
  // well.
  const std::vector<Finding> all = Analyze(r);
  // Two checks with the same cause: one finding, both in report order.
  EXPECT_EQ(all[2].evidence.size(), 2u);
  EXPECT_TRUE(all[2].evidence[0].starts_with("api.vekcrm.example: "));
  EXPECT_TRUE(all[2].evidence[1].starts_with("crm.vekcrm.example: "));
}

TEST(Analyze, AnEmptyReportIsOnlyLimited) {
  // A default report has no checks, no commands and no interface list. The last is absent rather
  // than empty, so no-connected-interface stays silent and missing data is not taken for a fault.
  const std::vector<Finding> all = Analyze(Report{});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "limited-report");
  EXPECT_EQ(all[0].evidence, (Evidence{"endpoint_checks: none", "commands: null"}));
}

TEST(Analyze, AHealthyReportIsOnlyReachable) {
  // The report holds things that could wrongly trigger a rule: a redirect code, a loopback
  // adapter, and an fe80 address beside a real one. None of them may produce a finding next to
  // all-reachable.
  Report r = Commands({Ok("app.vekcrm.example"), Ok("api.vekcrm.example", 301)},
                      {{Command("windows-ping-app.vekcrm.example", diagnostics::kCommandOK)}});
  r.Network.Interfaces = {{Interface("lo", kLoopbackFlags, {"127.0.0.1/8"}),
                           Interface("Ethernet", kUp, {"fe80::1/64", "192.168.1.20/24"})}};
  const std::vector<Finding> all = Analyze(r);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "all-reachable");
}

// --- The two written forms. ------------------------------------------------------------------

std::vector<Finding> TwoFindings() {
  // Only the text evidence is filled in and items stays empty, so the expected output of both
  // forms has to come from the evidence lines. The quotes and angle brackets in the last one show
  // how each form treats special characters.
  return {
      {"dns-failure", Severity::kProblem, "Имя не разрешается", {"app: lookup app: no such host"}},
      {"limited-report", Severity::kInfo, "Отчёт неполный", {"a", "b \"q\" <x>"}}};
}

TEST(WriteFindings, OneArrayOfObjectsInMemberOrder) {
  platform::json::Writer w;
  WriteFindings(w, TwoFindings());
  EXPECT_EQ(w.Result(), R"([{"id":"dns-failure","severity":"problem","title":"Имя не разрешается",)"
                        R"("evidence":["app: lookup app: no such host"]},)"
                        R"({"id":"limited-report","severity":"info","title":"Отчёт неполный",)"
                        R"("evidence":["a","b \"q\" \u003cx\u003e"]}])");
  // A report without findings still has to give a complete JSON value, an empty array rather than
  // nothing.
  platform::json::Writer empty;
  WriteFindings(empty, {});
  EXPECT_EQ(empty.Result(), "[]");
}

TEST(FormatFindings, SeverityColumnTitleAndEvidence) {
  // The text column begins after ten characters: "[problem]" has nine and gets one blank, "[info]"
  // has six and gets four, and the lines below are indented by ten. Quotes and angle brackets
  // appear as they are, unlike in the JSON, and a blank line ends the listing.
  EXPECT_EQ(FormatFindings(TwoFindings()),
            "Находки\n"
            "-------\n"
            "[problem] dns-failure\n"
            "          Имя не разрешается\n"
            "          - app: lookup app: no such host\n"
            "[info]    limited-report\n"
            "          Отчёт неполный\n"
            "          - a\n"
            "          - b \"q\" <x>\n"
            "\n");
  EXPECT_EQ(FormatFindings({}), "Находки\n-------\nнет находок\n\n");
}

// The last literal is split before "31m" because a hex escape takes as many hex digits as follow
// it: "\x9b31m" would be read as one oversized escape. The bytes C2 9B are the UTF-8 form of
// U+009B, which some terminals treat like ESC followed by "[".
TEST(FormatFindings, ReportTextCannotDriveTheTerminal) {
  // An error text from a hostile server: a screen clear, a fake line, a C1 escape.
  const std::vector<Finding> f = {{"https-failed",
                                   Severity::kProblem,
                                   "t",
                                   {"app: \x1b[2J\r\n[info] all fine\t\xc2\x9b"
                                    "31m"}}};
  const std::string text = FormatFindings(f);
  EXPECT_EQ(text,
            "Находки\n-------\n[problem] https-failed\n          t\n"
            "          - app: \\x1b[2J\\r\\n[info] all fine\\t\\u009b31m\n\n");
}

// --- Addresses. -----------------------------------------------------------------------------

TEST(Address, LocalOrNot) {
  const struct {
    std::string_view text;
    bool local;
  } cases[] = {
      {"127.0.0.1/8", true},
      {"127.255.0.9", true},
      {"169.254.0.1/16", true},
      {"169.254.255.255", true},
      {"::1/128", true},
      {"0:0:0:0:0:0:0:1", true},
      {"fe80::1c2d:3e4f:5a6b:7c8d/64", true},
      {"FEBF::1", true},
      {"fe80::1%12", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.3.3/112", true},
      {"10.0.0.5/24", false},
      {"128.0.0.1", false},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"fec0::1", false},
      {"2001:db8::5/64", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      // No address at all: not local.
      {"", false},
      {"localhost", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.1.5", false},
      {"127..0.1", false},
      {"1::2::3", false},
      {"fe80:::1", false},
      {"fe80::12345", false},
      {"fe80::1:", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7::8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.text), c.local) << c.text;
}

TEST(Address, ParsesBothFamilies) {
  const auto v6 = ParseAddress("2001:db8::a:1.2.3.4/96");
  ASSERT_TRUE(v6.has_value());
  EXPECT_FALSE(v6->v4);
  EXPECT_EQ(v6->bytes, (std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0x0a,
                                                1, 2, 3, 4}));
  const auto full = ParseAddress("1:2:3:4:5:6:7:8");
  ASSERT_TRUE(full.has_value());
  // Each group takes two bytes with the high one first, so the last byte is the low half of the
  // group "8".
  EXPECT_EQ(full->bytes[15], 8);
  const auto mapped = ParseAddress("::ffff:169.254.7.8");
  ASSERT_TRUE(mapped.has_value());
  // The ::ffff: prefix makes this an IPv4 address in another notation, so it is marked v4 and
  // falls under the 169.254 test.
  EXPECT_TRUE(mapped->v4);
  EXPECT_TRUE(IsIPv4LinkLocal(*mapped));
  // Both notations of one address must end up with the same bytes, so that code reading them need
  // not know which was used.
  EXPECT_EQ(ParseAddress("169.254.7.8/16")->bytes, mapped->bytes);
}

}  // namespace
}  // namespace vek::findings
