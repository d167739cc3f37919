/*
 * Tests ParseReport in two ways: reports written by MarshalReport have to come back unchanged, and
 * hand-written JSON has to be read leniently or refused with a message that names the member. The
 * round trips marshal the result again and compare it with the text that was read, which covers
 * the whole report at once. Single fields are compared besides, where equal text would not prove
 * that each value landed in its own field.
 */
#include "internal/ingest/api/report_reader.h"

#include <gtest/gtest.h>

#include "testutil/sample_report.h"

namespace vek::ingest {
namespace {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::Report;

TEST(ParseReport, FullReportRoundTripsThroughMarshalReport) {
  Report want = testutil::FullSampleReport();
  // Values away from each member's default, so that a member left at its default shows.
  want.Runtime.PID = 4242;
  (*want.Network.Interfaces)[1].MTU = 65536;
  // A reference into want, as is command below: the edits reach the marshalled text, and the
  // expectations further down read the edited values. Adding to either list in between could leave
  // the references dangling.
  EndpointCheck& check = want.EndpointChecks.at(0);
  check.Method = "HEAD";
  check.Status = diagnostics::kEndpointError;
  check.StatusCode = 503;
  CommandResult& command = want.Commands->at(0);
  command.Status = diagnostics::kCommandTimeout;
  // A negative number is stored as signed by the JSON library, while 503 and 4242 are stored as
  // unsigned, so both kinds pass through the reader's integer check.
  command.ExitCode = -1;
  command.Stderr = "err";
  command.Duration = 30 * platform::kSecond;
  // The compact and the indented form must read back alike, as white space carries no meaning.
  for (bool indent : {false, true}) {
    const std::string text = diagnostics::MarshalReport(want, indent);
    auto got = ParseReport(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(diagnostics::MarshalReport(*got, indent), text);
    // Field by field where the JSON form alone could hide a mix-up.
    EXPECT_EQ(got->GeneratedAt, want.GeneratedAt);
    EXPECT_EQ(got->Runtime.PID, 4242);
    ASSERT_TRUE(got->Network.Interfaces.has_value());
    EXPECT_EQ((*got->Network.Interfaces)[0].Addresses, (*want.Network.Interfaces)[0].Addresses);
    EXPECT_EQ((*got->Network.Interfaces)[1].MTU, 65536);
    // ASSERT, not EXPECT: the lines below index element 0, which must not happen on an empty list.
    // The has_value checks guard the optional lists in the same way.
    ASSERT_EQ(got->EndpointChecks.size(), 1u);
    EXPECT_EQ(got->EndpointChecks[0].Method, "HEAD");
    EXPECT_EQ(got->EndpointChecks[0].Status, diagnostics::kEndpointError);
    EXPECT_EQ(got->EndpointChecks[0].StatusCode, 503);
    EXPECT_EQ(got->EndpointChecks[0].Error, check.Error);
    EXPECT_EQ(got->EndpointChecks[0].StartedAt, check.StartedAt);
    EXPECT_EQ(got->EndpointChecks[0].Duration, check.Duration);
    ASSERT_TRUE(got->Commands.has_value());
    const CommandResult& c = (*got->Commands)[0];
    EXPECT_EQ(c.Args, command.Args);
    EXPECT_EQ(c.Status, diagnostics::kCommandTimeout);
    EXPECT_EQ(c.ExitCode, -1);
    EXPECT_EQ(c.Stdout, command.Stdout);
    EXPECT_EQ(c.Stderr, "err");
    EXPECT_EQ(c.FinishedAt, command.FinishedAt);
    EXPECT_EQ(c.Duration, 30 * platform::kSecond);
  }
}

TEST(ParseReport, AbsentAndEmptyListsStayApart) {
  Report absent;
  absent.SchemaVersion = diagnostics::kSchemaVersion;
  absent.DiagnosticID = "VEK-1";
  Report empty = absent;
  // emplace() without arguments sets the optional to an empty list, which is the one difference
  // between the two reports.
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
    // Neither report sets GeneratedAt, so this shows that a default time survives the trip as
    // well.
    EXPECT_TRUE(got->GeneratedAt == want.GeneratedAt) << text;
    EXPECT_EQ(diagnostics::MarshalReport(*got, false), text);
  }
}

TEST(ParseReport, UnknownMembersAreSkipped) {
  // Unknown members stand at three levels: at the top with a nested value, inside runtime, and
  // inside a list element. The known ones beside them must still be read.
  auto got = ParseReport(
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-2","extra":{"a":[1]},)"
      R"("runtime":{"goos":"linux","future":true},"commands":[{"id":"x","new":1}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->DiagnosticID, "VEK-2");
  EXPECT_EQ(got->Runtime.GOOS, "linux");
  ASSERT_TRUE(got->Commands.has_value());
  EXPECT_EQ((*got->Commands)[0].ID, "x");
}

// Each row gives a text and the start of its message. The empty object ahead of the bad endpoint
// check shows that an element without members is accepted and that the index counts from 0. The
// pid 18446744073709551615 is an integer, but too large for a signed 64-bit field.
TEST(ParseReport, MistakesNameTheirMember) {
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
    // error() may be called only when there is no value, so the test has to stop here if the text
    // was accepted.
    ASSERT_FALSE(got.has_value()) << c.json;
    // Only the start is compared, because what follows can be the wording of the JSON library or
    // of the time parser.
    EXPECT_TRUE(got.error().Message().starts_with(c.message))
        << c.json << " -> " << got.error().Message();
  }
}

}  // namespace
}  // namespace vek::ingest
