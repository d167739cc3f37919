#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::platform::flags {
namespace {

using namespace std::chrono_literals;

// The agent's own option set, registered in its own order (not alphabetical).
struct Values {
  std::string targets = "unset";
  std::string report_endpoint = "unset";
  std::string report_key = "unset";
  vek::platform::Duration upload_timeout = 999h;
  bool json = true;
  bool pretty = true;
  bool quick = true;
  bool no_endpoint_checks = true;
  bool no_os_commands = true;
  bool no_upload = true;
  bool no_save = true;
  friend bool operator==(const Values&, const Values&) = default;
};

void PrintTo(const Values& v, std::ostream* os) {
  *os << "{targets=" << text::Quote(v.targets)
      << " report-endpoint=" << text::Quote(v.report_endpoint)
      << " report-key=" << text::Quote(v.report_key)
      << " upload-timeout=" << text::FormatDuration(v.upload_timeout) << " json=" << v.json
      << " pretty=" << v.pretty << " quick=" << v.quick
      << " no-endpoint-checks=" << v.no_endpoint_checks << " no-os-commands=" << v.no_os_commands
      << " no-upload=" << v.no_upload << " no-save=" << v.no_save << "}";
}

constexpr char kDefaultTargets[] = "app.vekcrm.example,api.vekcrm.example";

FlagSet AgentFlags(Values* v) {
  FlagSet fs("vek-diagnostics");
  fs.String("targets", &v->targets, kDefaultTargets, "comma-separated diagnostics targets");
  fs.String("report-endpoint", &v->report_endpoint, "", "optional report ingestion endpoint");
  fs.String("report-key", &v->report_key, "", "optional report upload static key override");
  fs.Duration("upload-timeout", &v->upload_timeout, 20s, "report upload timeout");
  fs.Bool("json", &v->json, false, "print report as JSON and exit");
  fs.Bool("pretty", &v->pretty, false, "print indented JSON; implies -json");
  fs.Bool("quick", &v->quick, false, "run only fast local inventory checks");
  fs.Bool("no-endpoint-checks", &v->no_endpoint_checks, false, "skip HTTPS endpoint checks");
  fs.Bool("no-os-commands", &v->no_os_commands, false,
          "skip platform command probes such as ping, tracert, nslookup, ipconfig");
  fs.Bool("no-upload", &v->no_upload, false, "do not upload the report to the configured endpoint");
  fs.Bool("no-save", &v->no_save, false, "do not save local report files in interactive mode");
  return fs;
}

Values Defaults() {
  Values v;
  v.targets = kDefaultTargets;
  v.report_endpoint = "";
  v.report_key = "";
  v.upload_timeout = 20s;
  v.json = v.pretty = v.quick = false;
  v.no_endpoint_checks = v.no_os_commands = v.no_upload = v.no_save = false;
  return v;
}

// Written out by hand: these are the bytes users see and support scripts compare.
constexpr char kAgentUsage[] =
    "Usage of vek-diagnostics:\n"
    "  -json\n"
    "    \tprint report as JSON and exit\n"
    "  -no-endpoint-checks\n"
    "    \tskip HTTPS endpoint checks\n"
    "  -no-os-commands\n"
    "    \tskip platform command probes such as ping, tracert, nslookup, ipconfig\n"
    "  -no-save\n"
    "    \tdo not save local report files in interactive mode\n"
    "  -no-upload\n"
    "    \tdo not upload the report to the configured endpoint\n"
    "  -pretty\n"
    "    \tprint indented JSON; implies -json\n"
    "  -quick\n"
    "    \trun only fast local inventory checks\n"
    "  -report-endpoint string\n"
    "    \toptional report ingestion endpoint\n"
    "  -report-key string\n"
    "    \toptional report upload static key override\n"
    "  -targets string\n"
    "    \tcomma-separated diagnostics targets (default "
    "\"app.vekcrm.example,api.vekcrm.example\")\n"
    "  -upload-timeout duration\n"
    "    \treport upload timeout (default 20s)\n";

TEST(FlagSetTest, AgentUsageListing) {
  Values v;
  FlagSet fs = AgentFlags(&v);
  EXPECT_EQ(fs.Usage(), kAgentUsage);
}

TEST(FlagSetTest, RegistrationSetsDefaults) {
  Values v;  // every field starts away from its default
  FlagSet fs = AgentFlags(&v);
  EXPECT_EQ(v, Defaults());
}

enum class Outcome { kOk, kHelp, kError };

struct ParseCase {
  std::string what;
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  std::string message;                  // the error line, for kError
  std::function<void(Values&)> change;  // applied to the defaults to get the expected values
  std::vector<std::string> remaining;
};

std::vector<ParseCase> ParseCases() {
  std::vector<ParseCase> cases = {
      {"no arguments", {}, Outcome::kOk, "", nullptr, {}},
      {"single dash bool", {"-json"}, Outcome::kOk, "", [](Values& v) { v.json = true; }, {}},
      {"double dash bool", {"--quick"}, Outcome::kOk, "", [](Values& v) { v.quick = true; }, {}},
      {"several options",
       {"-pretty", "--no-upload", "-no-save", "-targets", "x.example", "--report-key=key-1"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.pretty = v.no_upload = v.no_save = true;
         v.targets = "x.example";
         v.report_key = "key-1";
       },
       {}},
      {"single dash =value",
       {"-targets=a,b"},
       Outcome::kOk,
       "",
       [](Values& v) { v.targets = "a,b"; },
       {}},
      {"double dash =value",
       {"--targets=a,b"},
       Outcome::kOk,
       "",
       [](Values& v) { v.targets = "a,b"; },
       {}},
      {"single dash next argument",
       {"-report-endpoint", "https://127.0.0.1:8443/r"},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_endpoint = "https://127.0.0.1:8443/r"; },
       {}},
      {"double dash next argument",
       {"--report-endpoint", "https://127.0.0.1/r", "rest"},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_endpoint = "https://127.0.0.1/r"; },
       {"rest"}},
      {"only the first = splits",
       {"-report-key=a=b="},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_key = "a=b="; },
       {}},
      {"empty =value", {"-targets="}, Outcome::kOk, "", [](Values& v) { v.targets = ""; }, {}},
      {"empty next argument",
       {"-targets", ""},
       Outcome::kOk,
       "",
       [](Values& v) { v.targets = ""; },
       {}},
      {"only commas",
       {"-targets", ",,,"},
       Outcome::kOk,
       "",
       [](Values& v) { v.targets = ",,,"; },
       {}},
      {"next argument taken even with a dash",
       {"-report-key", "-json"},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_key = "-json"; },
       {}},
      {"next argument taken even when it is --",
       {"-report-key", "--", "-quick"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.report_key = "--";
         v.quick = true;
       },
       {}},
      {"control characters kept verbatim",
       {"-report-key=\t\x01\n\x7f"},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_key = "\t\x01\n\x7f"; },
       {}},
      {"invalid UTF-8 kept verbatim",
       {"-report-key", "\xff\xfe\xc3"},
       Outcome::kOk,
       "",
       [](Values& v) { v.report_key = "\xff\xfe\xc3"; },
       {}},
      {"last one wins",
       {"-targets=a.example", "--targets", "b.example", "-upload-timeout=1s", "-upload-timeout=2s"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.targets = "b.example";
         v.upload_timeout = 2s;
       },
       {}},
      {"bool then its explicit false",
       {"-json", "-json=false"},
       Outcome::kOk,
       "",
       [](Values& v) { v.json = false; },
       {}},
      {"bool never takes the next argument",
       {"-json", "false", "-quick"},
       Outcome::kOk,
       "",
       [](Values& v) { v.json = true; },
       {"false", "-quick"}},
      {"invalid bool value",
       {"-json=yes", "-quick"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -json: parse error",
       nullptr,
       {"-quick"}},
      {"empty bool value",
       {"--pretty="},
       Outcome::kError,
       "invalid boolean value \"\" for -pretty: parse error",
       nullptr,
       {}},
      {"bool value in mixed case",
       {"-no-save=tRUE"},
       Outcome::kError,
       "invalid boolean value \"tRUE\" for -no-save: parse error",
       nullptr,
       {}},
      {"bool value with control and invalid bytes quoted",
       {"-json=\x01\xff\""},
       Outcome::kError,
       "invalid boolean value \"\\x01\\xff\\\"\" for -json: parse error",
       nullptr,
       {}},
      {"duration 1m30s",
       {"-upload-timeout=1m30s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.upload_timeout = 90s; },
       {}},
      {"duration 0",
       {"-upload-timeout", "0"},
       Outcome::kOk,
       "",
       [](Values& v) { v.upload_timeout = 0s; },
       {}},
      {"negative duration as next argument",
       {"--upload-timeout", "-5s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.upload_timeout = -5s; },
       {}},
      {"fractional duration",
       {"-upload-timeout=1.5s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.upload_timeout = 1500ms; },
       {}},
      {"duration without unit",
       {"-upload-timeout=5"},
       Outcome::kError,
       "invalid value \"5\" for flag -upload-timeout: parse error",
       nullptr,
       {}},
      {"empty duration",
       {"-upload-timeout="},
       Outcome::kError,
       "invalid value \"\" for flag -upload-timeout: parse error",
       nullptr,
       {}},
      {"duration with invalid bytes",
       {"--upload-timeout",
        "\xff"
        "1s",
        "x"},
       Outcome::kError,
       "invalid value \"\\xff1s\" for flag -upload-timeout: parse error",
       nullptr,
       {"x"}},
      {"string needs an argument",
       {"-json", "-targets"},
       Outcome::kError,
       "flag needs an argument: -targets",
       [](Values& v) { v.json = true; },
       {}},
      {"double dash string needs an argument",
       {"--report-key"},
       Outcome::kError,
       "flag needs an argument: -report-key",
       nullptr,
       {}},
      {"duration needs an argument",
       {"-upload-timeout"},
       Outcome::kError,
       "flag needs an argument: -upload-timeout",
       nullptr,
       {}},
      {"unknown option",
       {"-verbose", "-json"},
       Outcome::kError,
       "flag provided but not defined: -verbose",
       nullptr,
       {"-json"}},
      {"unknown option named without its value",
       {"--verbose=1"},
       Outcome::kError,
       "flag provided but not defined: -verbose",
       nullptr,
       {}},
      {"unknown option is case-sensitive",
       {"-JSON"},
       Outcome::kError,
       "flag provided but not defined: -JSON",
       nullptr,
       {}},
      {"unknown option's invalid bytes and control characters escaped",
       {"-\xff\x01]0;t\x07\n"},
       Outcome::kError,
       "flag provided but not defined: -\\xff\\x01]0;t\\x07\\n",
       nullptr,
       {}},
      {"-H is not help", {"-H"}, Outcome::kError, "flag provided but not defined: -H", nullptr, {}},
      {"error keeps what was set before it",
       {"-json", "-targets=t.example", "-nope", "-quick"},
       Outcome::kError,
       "flag provided but not defined: -nope",
       [](Values& v) {
         v.json = true;
         v.targets = "t.example";
       },
       {"-quick"}},
      {"three dashes",
       {"---x", "-json"},
       Outcome::kError,
       "bad flag syntax: ---x",
       nullptr,
       {"---x", "-json"}},
      {"dash equals", {"-=x"}, Outcome::kError, "bad flag syntax: -=x", nullptr, {"-=x"}},
      {"double dash equals", {"--=x"}, Outcome::kError, "bad flag syntax: --=x", nullptr, {"--=x"}},
      {"three dashes alone", {"---"}, Outcome::kError, "bad flag syntax: ---", nullptr, {"---"}},
      {"-h", {"-h"}, Outcome::kHelp, "", nullptr, {}},
      {"-help", {"-help"}, Outcome::kHelp, "", nullptr, {}},
      {"--h", {"--h"}, Outcome::kHelp, "", nullptr, {}},
      {"--help", {"--help"}, Outcome::kHelp, "", nullptr, {}},
      {"-help=x is still help", {"-help=x"}, Outcome::kHelp, "", nullptr, {}},
      {"help stops parsing",
       {"-json", "-h", "-quick"},
       Outcome::kHelp,
       "",
       [](Values& v) { v.json = true; },
       {"-quick"}},
      {"stops at a word",
       {"-json", "report", "-quick"},
       Outcome::kOk,
       "",
       [](Values& v) { v.json = true; },
       {"report", "-quick"}},
      {"stops at a lone dash",
       {"-quick", "-", "-json"},
       Outcome::kOk,
       "",
       [](Values& v) { v.quick = true; },
       {"-", "-json"}},
      {"stops at an empty argument", {"", "-json"}, Outcome::kOk, "", nullptr, {"", "-json"}},
      {"-- is consumed and stops",
       {"-quick", "--", "-json", "--"},
       Outcome::kOk,
       "",
       [](Values& v) { v.quick = true; },
       {"-json", "--"}},
      {"-- as the last argument", {"--"}, Outcome::kOk, "", nullptr, {}},
  };
  for (const char* form : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({std::string("bool =") + form,
                     {std::string("-no-os-commands=") + form},
                     Outcome::kOk,
                     "",
                     [](Values& v) { v.no_os_commands = true; },
                     {}});
  }
  for (const char* form : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({std::string("bool after true =") + form,
                     {"-no-endpoint-checks", std::string("--no-endpoint-checks=") + form},
                     Outcome::kOk,
                     "",
                     nullptr,
                     {}});
  }
  return cases;
}

TEST(FlagSetTest, Parse) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.what);
    Values got;
    FlagSet fs = AgentFlags(&got);
    const FlagSet::Result r = fs.Parse(c.args);

    Values want = Defaults();
    if (c.change) c.change(want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.remaining, c.remaining);
    switch (c.outcome) {
      case Outcome::kOk:
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_FALSE(r.stop);
        EXPECT_EQ(r.output, "");
        break;
      case Outcome::kHelp:
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.output, kAgentUsage);
        break;
      case Outcome::kError:
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.output, c.message + "\n" + kAgentUsage);
        break;
    }
  }
}

TEST(FlagSetTest, UsageEntryLayout) {
  std::string s1, s2, s3, s4;
  vek::platform::Duration d1{}, d2{}, d3{};
  bool b1 = false, b2 = false, b3 = false;
  FlagSet fs("prog");
  // Registered out of order; the listing sorts by bytes, so upper case comes first.
  fs.String("zeta", &s1, "say \"hi\"\t\xff", "quoted default");
  fs.Bool("x", &b1, false, "one-letter bool fits before the tab");
  fs.Bool("y", &b2, true, "first line\nsecond line\n");
  fs.String("s", &s2, "", "one-letter string gets its own line");
  fs.Duration("d", &d1, 0s, "zero duration default is left out");
  fs.Duration("long", &d2, 90s, "");
  fs.Duration("neg", &d3, -5s, "negative");
  fs.Bool("Upper", &b3, false, "capital");
  fs.String("q", &s3, ",", "commas");
  fs.String("e", &s4, "", "");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -Upper\n    \tcapital\n"
            "  -d duration\n    \tzero duration default is left out\n"
            "  -e string\n    \t\n"
            "  -long duration\n    \t (default 1m30s)\n"
            "  -neg duration\n    \tnegative (default -5s)\n"
            "  -q string\n    \tcommas (default \",\")\n"
            "  -s string\n    \tone-letter string gets its own line\n"
            "  -x\tone-letter bool fits before the tab\n"
            "  -y\tfirst line\n    \tsecond line\n    \t (default true)\n"
            "  -zeta string\n    \tquoted default (default \"say \\\"hi\\\"\\t\\xff\")\n");
  EXPECT_TRUE(b2);
  EXPECT_EQ(d2, 90s);
  EXPECT_EQ(s1, "say \"hi\"\t\xff");
}

TEST(FlagSetTest, EmptySet) {
  FlagSet fs("empty");
  EXPECT_EQ(fs.Usage(), "Usage of empty:\n");
  const FlagSet::Result help = fs.Parse({"--help", "x"});
  EXPECT_TRUE(help.stop);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.output, "Usage of empty:\n");
  EXPECT_EQ(help.remaining, std::vector<std::string>{"x"});
  const FlagSet::Result err = fs.Parse({"-x"});
  EXPECT_EQ(err.exit_status, 2);
  EXPECT_EQ(err.output, "flag provided but not defined: -x\nUsage of empty:\n");
}

TEST(FlagSetTest, DefinedHOrHelpIsAnOrdinaryOption) {
  bool h = false;
  std::string help;
  FlagSet fs("prog");
  fs.Bool("h", &h, false, "human-readable");
  fs.String("help", &help, "", "topic");
  const FlagSet::Result r = fs.Parse({"-h", "--help", "net", "-help=x"});
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "x");
  EXPECT_TRUE(r.remaining.empty());
}

TEST(FlagSetTest, RegisteringANameAgainReplacesIt) {
  std::string first = "untouched", second;
  FlagSet fs("prog");
  fs.String("k", &first, "one", "first");
  fs.String("k", &second, "two", "second");
  EXPECT_EQ(fs.Usage(), "Usage of prog:\n  -k string\n    \tsecond (default \"two\")\n");
  ASSERT_FALSE(fs.Parse({"-k=v"}).stop);
  EXPECT_EQ(second, "v");
  EXPECT_EQ(first, "one");
}

}  // namespace
}  // namespace vek::platform::flags
