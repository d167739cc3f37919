/*
 * Checks ParseReport against MarshalReport, the writer of the same JSON. Valid reports are built
 * in memory, marshalled, parsed and marshalled again, and the two texts must match. Selected
 * fields are compared as well, because a reader and writer that share a mistake could still agree
 * on the text. Hand-written JSON covers what the writer would not produce: unknown members, wrong
 * types and numbers out of range. For those the error must give the path to the member at fault.
 */
#include "internal/ingest/report_reader.h"

#include <gtest/gtest.h>

namespace vek::ingest {
namespace {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::Report;
using platform::Time;

// Every member set to a value that MarshalReport writes (none empty, none zero).
Report FullReport() {
  Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  r.DiagnosticID = "VEK-20251103-3F9A0C12";
  r.GeneratedAt = Time{1762153509, 41'200'000};
  r.ReportEndpoint = "https://ingest.example/api/v1/diagnostics/reports";
  r.Runtime = {"windows", "amd64", "g++ 12.2.0, C++23", 8, 4242};
  r.Host.Hostname = "WS-042";
  r.User = {"CORP\\ivanov", "S-1-5-21-1", "S-1-5-21-513"};
  // The two interfaces differ in every value and one has no addresses, so swapped entries or an
  // address list carried over from one to the next would show. The second MTU, 65536, is one more
  // than 16 bits hold; a 16-bit field would turn it into 0.
  r.Network.Interfaces = {{"eth0", 2, 1500, "up|broadcast", {"10.0.0.5/24", "fe80::1/64"}},
                          {"lo", 1, 65536, "up|loopback", {}}};
  r.Targets = {{"app.vekcrm.example"}, {"api.vekcrm.example"}};
  EndpointCheck e;
  e.ID = "https-app";
  e.Title = "HTTPS app";
  e.Target = "app.vekcrm.example";
  e.URL = "https://app.vekcrm.example/";
  e.Method = "HEAD";
  e.Status = diagnostics::kEndpointError;
  e.StatusCode = 503;
  // Quotes, angle brackets and an ampersand are characters a JSON writer may escape, so the reader
  // has to undo whichever form was written.
  e.Error = "tls: handshake \"failed\" <&>";
  e.StartedAt = Time{1762153510, 1};
  e.FinishedAt = Time{1762153511, 999'999'999};
  // Equals FinishedAt minus StartedAt in nanoseconds: 1.999999999 s less 0.000000001 s. Both ends
  // need full nanosecond precision to survive.
  e.Duration = platform::Duration(1'999'999'998);
  r.EndpointChecks = {e};
  CommandResult c;
  c.ID = "ping-app";
  c.Title = "ping";
  c.Target = "app.vekcrm.example";
  c.Command = "ping";
  c.Args = {"-n", "4", "app.vekcrm.example"};
  c.Status = diagnostics::kCommandTimeout;
  c.ExitCode = -1;
  c.Error = "timed out";
  // Mixes multi-byte UTF-8, CRLF, a tab and a raw control byte, which JSON must escape. The space
  // after \x01 also ends the hex escape; without it the "c" of "control" would be read as another
  // hex digit.
  c.Stdout = "Обмен пакетами\r\n\ttab \x01 control";
  c.Stderr = "err";
  c.StartedAt = Time{1762153512, 0};
  c.FinishedAt = Time{1762153542, 0};
  c.Duration = 30 * platform::kSecond;
  r.Commands = std::vector<CommandResult>{c};
  return r;
}

TEST(ParseReport, FullReportRoundTripsThroughMarshalReport) {
  const Report want = FullReport();
  // Compact and indented output must both parse, since whitespace between tokens carries no
  // meaning.
  for (bool indent : {false, true}) {
    const std::string text = diagnostics::MarshalReport(want, indent);
    auto got = ParseReport(text);
    // Fatal rather than EXPECT, because the lines below dereference the result, which is undefined
    // when it holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(diagnostics::MarshalReport(*got, indent), text);
    // Field by field where the JSON form alone could hide a mix-up.
    EXPECT_EQ(got->GeneratedAt, want.GeneratedAt);
    EXPECT_EQ(got->Runtime.PID, 4242);
    ASSERT_TRUE(got->Network.Interfaces.has_value());
    EXPECT_EQ((*got->Network.Interfaces)[0].Addresses, (*want.Network.Interfaces)[0].Addresses);
    EXPECT_EQ((*got->Network.Interfaces)[1].MTU, 65536);
    ASSERT_EQ(got->EndpointChecks.size(), 1u);
    EXPECT_EQ(got->EndpointChecks[0].Method, "HEAD");
    EXPECT_EQ(got->EndpointChecks[0].Status, diagnostics::kEndpointError);
    EXPECT_EQ(got->EndpointChecks[0].StatusCode, 503);
    EXPECT_EQ(got->EndpointChecks[0].Error, want.EndpointChecks[0].Error);
    EXPECT_EQ(got->EndpointChecks[0].StartedAt, want.EndpointChecks[0].StartedAt);
    EXPECT_EQ(got->EndpointChecks[0].Duration, want.EndpointChecks[0].Duration);
    ASSERT_TRUE(got->Commands.has_value());
    const CommandResult& c = (*got->Commands)[0];
    EXPECT_EQ(c.Args, (*want.Commands)[0].Args);
    EXPECT_EQ(c.Status, diagnostics::kCommandTimeout);
    EXPECT_EQ(c.ExitCode, -1);
    EXPECT_EQ(c.Stdout, (*want.Commands)[0].Stdout);
    EXPECT_EQ(c.Stderr, "err");
    EXPECT_EQ(c.FinishedAt, (*want.Commands)[0].FinishedAt);
    EXPECT_EQ(c.Duration, 30 * platform::kSecond);
  }
}

// A list that is missing and a list with no elements are different states of the optional. Reading
// one as the other would change the text on the next marshal, which the last check in the loop
// would catch.
TEST(ParseReport, AbsentAndEmptyListsStayApart) {
  Report absent;
  absent.SchemaVersion = diagnostics::kSchemaVersion;
  absent.DiagnosticID = "VEK-1";
  Report empty = absent;
  // emplace() puts an empty vector into the optional, so has_value() turns true while the size is
  // 0.
  empty.Network.Interfaces.emplace();
  empty.Targets.emplace();
  empty.Commands.emplace();
  for (const Report& want : {absent, empty}) {
    const std::string text = diagnostics::MarshalReport(want, false);
    auto got = ParseReport(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Network.Interfaces.has_value(), want.Network.Interfaces.has_value()) << text;
    EXPECT_EQ(got->Targets.has_value(), want.Targets.has_value()) << text;
    EXPECT_EQ(got->Commands.has_value(), want.Commands.has_value()) << text;
    // GeneratedAt was left at its default in both reports, so this also checks that an unset time
    // comes back as the same unset time.
    EXPECT_TRUE(got->GeneratedAt == want.GeneratedAt) << text;
    EXPECT_EQ(diagnostics::MarshalReport(*got, false), text);
  }
}

TEST(ParseReport, UnknownMembersAreSkipped) {
  // Places an unknown member at three depths: a nested object at the top level, a boolean inside
  // runtime and a number inside a list element. The known members beside them must still be read.
  // Most members are absent here, and that is no error either.
  auto got = ParseReport(
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-2","extra":{"a":[1]},)"
      R"("runtime":{"goos":"linux","future":true},"commands":[{"id":"x","new":1}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->DiagnosticID, "VEK-2");
  EXPECT_EQ(got->Runtime.GOOS, "linux");
  ASSERT_TRUE(got->Commands.has_value());
  EXPECT_EQ((*got->Commands)[0].ID, "x");
}

// Each expected message is a prefix, so wording that comes from the JSON library or the time
// parser after the member's path stays free to change.
TEST(ParseReport, MistakesNameTheirMember) {
  // The integer cases guard against silent conversion: 1.5 must not be cut to 1, and
  // 18446744073709551615, which is 2^64-1, must not wrap to -1 in a signed field. List positions
  // count from 0, so endpoint_checks[1] is the second element, reached after the empty object
  // before it was accepted. None of the inputs sets schema_version, so its absence must not be
  // reported in place of the expected mistake.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"not json", "parse report: [json.exception.parse_error"},
      {"[1]", "parse report: not a JSON object"},
      {R"({"diagnostic_id":7})", "parse report: diagnostic_id: want a string, have number"},
      {R"({"generated_at":"yesterday"})", "parse report: generated_at: "},
      {R"({"runtime":[]})", "parse report: runtime: want an object, have array"},
      {R"({"runtime":{"pid":1.5}})", "parse report: runtime.pid: want a 64-bit integer"},
      {R"({"runtime":{"pid":18446744073709551615}})",
       "parse report: runtime.pid: want a 64-bit integer, have number 18446744073709551615"},
      {R"({"network":{"interfaces":{}}})",
       "parse report: network.interfaces: want an array, have object"},
      {R"({"network":{"interfaces":[{"addresses":["a",2]}]}})",
       "parse report: network.interfaces[0].addresses[1]: want a string, have number"},
      {R"({"targets":["host"]})", "parse report: targets[0]: want an object, have string"},
      {R"({"endpoint_checks":[{},{"duration":"1s"}]})",
       "parse report: endpoint_checks[1].duration: want a 64-bit integer, have string"},
      {R"({"commands":[{"started_at":"2025-13-01T00:00:00Z"}]})",
       "parse report: commands[0].started_at: "},
  };
  for (const auto& c : cases) {
    auto got = ParseReport(c.json);
    // Must stop here when parsing succeeds, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_TRUE(got.error().Message().starts_with(c.message))
        << c.json << " -> " << got.error().Message();
  }
}

}  // namespace
}  // namespace vek::ingest
