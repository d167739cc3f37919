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

// A small option set of its own, one of each kind, registered out of alphabetical order: a
// text with a default, a duration, and two switches (one with a dash in its name).
struct Values {
  std::string name = "unset";
  vek::platform::Duration timeout = 999h;
  bool loud = true;
  bool no_color = true;
  friend bool operator==(const Values&, const Values&) = default;
};

void PrintTo(const Values& v, std::ostream* os) {
  *os << "{name=" << text::Quote(v.name) << " timeout=" << text::FormatDuration(v.timeout)
      << " loud=" << v.loud << " no-color=" << v.no_color << "}";
}

FlagSet SampleFlags(Values* v) {
  FlagSet fs("greeter");
  fs.String("name", &v->name, "world,all", "who to greet");
  fs.Duration("timeout", &v->timeout, 20s, "how long to wait for an answer");
  fs.Bool("no-color", &v->no_color, false, "plain output");
  fs.Bool("loud", &v->loud, false, "greet in capitals");
  return fs;
}

Values Defaults() {
  Values v;
  v.name = "world,all";
  v.timeout = 20s;
  v.loud = v.no_color = false;
  return v;
}

// Written out by hand: the listing's form is what users see and support scripts compare.
constexpr char kSampleUsage[] =
    "Usage of greeter:\n"
    "  -loud\n"
    "    \tgreet in capitals\n"
    "  -name string\n"
    "    \twho to greet (default \"world,all\")\n"
    "  -no-color\n"
    "    \tplain output\n"
    "  -timeout duration\n"
    "    \thow long to wait for an answer (default 20s)\n";

TEST(FlagSetTest, UsageListing) {
  Values v;
  FlagSet fs = SampleFlags(&v);
  EXPECT_EQ(fs.Usage(), kSampleUsage);
}

TEST(FlagSetTest, RegistrationSetsDefaults) {
  Values v;  // every field starts away from its default
  FlagSet fs = SampleFlags(&v);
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
      {"single dash bool", {"-loud"}, Outcome::kOk, "", [](Values& v) { v.loud = true; }, {}},
      {"double dash bool",
       {"--no-color"},
       Outcome::kOk,
       "",
       [](Values& v) { v.no_color = true; },
       {}},
      {"several options",
       {"-loud", "--no-color", "-name", "x.example", "--timeout=3s"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.loud = v.no_color = true;
         v.name = "x.example";
         v.timeout = 3s;
       },
       {}},
      {"single dash =value",
       {"-name=a,b"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "a,b"; },
       {}},
      {"double dash =value",
       {"--name=a,b"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "a,b"; },
       {}},
      {"single dash next argument",
       {"-name", "https://127.0.0.1:8443/r"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "https://127.0.0.1:8443/r"; },
       {}},
      {"double dash next argument",
       {"--name", "https://127.0.0.1/r", "rest"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "https://127.0.0.1/r"; },
       {"rest"}},
      {"only the first = splits",
       {"-name=a=b="},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "a=b="; },
       {}},
      {"empty =value", {"-name="}, Outcome::kOk, "", [](Values& v) { v.name = ""; }, {}},
      {"empty next argument", {"-name", ""}, Outcome::kOk, "", [](Values& v) { v.name = ""; }, {}},
      {"only commas", {"-name", ",,,"}, Outcome::kOk, "", [](Values& v) { v.name = ",,,"; }, {}},
      {"next argument taken even with a dash",
       {"-name", "-loud"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "-loud"; },
       {}},
      {"next argument taken even when it is --",
       {"-name", "--", "-no-color"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.name = "--";
         v.no_color = true;
       },
       {}},
      {"control characters kept verbatim",
       {"-name=\t\x01\n\x7f"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "\t\x01\n\x7f"; },
       {}},
      {"invalid UTF-8 kept verbatim",
       {"-name", "\xff\xfe\xc3"},
       Outcome::kOk,
       "",
       [](Values& v) { v.name = "\xff\xfe\xc3"; },
       {}},
      {"last one wins",
       {"-name=a.example", "--name", "b.example", "-timeout=1s", "-timeout=2s"},
       Outcome::kOk,
       "",
       [](Values& v) {
         v.name = "b.example";
         v.timeout = 2s;
       },
       {}},
      {"bool then its explicit false",
       {"-loud", "-loud=false"},
       Outcome::kOk,
       "",
       [](Values& v) { v.loud = false; },
       {}},
      {"bool never takes the next argument",
       {"-loud", "false", "-no-color"},
       Outcome::kOk,
       "",
       [](Values& v) { v.loud = true; },
       {"false", "-no-color"}},
      {"invalid bool value",
       {"-loud=yes", "-no-color"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -loud: parse error",
       nullptr,
       {"-no-color"}},
      {"empty bool value",
       {"--loud="},
       Outcome::kError,
       "invalid boolean value \"\" for -loud: parse error",
       nullptr,
       {}},
      {"bool value in mixed case",
       {"-no-color=tRUE"},
       Outcome::kError,
       "invalid boolean value \"tRUE\" for -no-color: parse error",
       nullptr,
       {}},
      {"bool value with control and invalid bytes quoted",
       {"-loud=\x01\xff\""},
       Outcome::kError,
       "invalid boolean value \"\\x01\\xff\\\"\" for -loud: parse error",
       nullptr,
       {}},
      {"duration 1m30s",
       {"-timeout=1m30s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.timeout = 90s; },
       {}},
      {"duration 0", {"-timeout", "0"}, Outcome::kOk, "", [](Values& v) { v.timeout = 0s; }, {}},
      {"negative duration as next argument",
       {"--timeout", "-5s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.timeout = -5s; },
       {}},
      {"fractional duration",
       {"-timeout=1.5s"},
       Outcome::kOk,
       "",
       [](Values& v) { v.timeout = 1500ms; },
       {}},
      {"duration without unit",
       {"-timeout=5"},
       Outcome::kError,
       "invalid value \"5\" for flag -timeout: parse error",
       nullptr,
       {}},
      {"empty duration",
       {"-timeout="},
       Outcome::kError,
       "invalid value \"\" for flag -timeout: parse error",
       nullptr,
       {}},
      {"duration with invalid bytes",
       {"--timeout",
        "\xff"
        "1s",
        "x"},
       Outcome::kError,
       "invalid value \"\\xff1s\" for flag -timeout: parse error",
       nullptr,
       {"x"}},
      {"string needs an argument",
       {"-loud", "-name"},
       Outcome::kError,
       "flag needs an argument: -name",
       [](Values& v) { v.loud = true; },
       {}},
      {"double dash string needs an argument",
       {"--name"},
       Outcome::kError,
       "flag needs an argument: -name",
       nullptr,
       {}},
      {"duration needs an argument",
       {"-timeout"},
       Outcome::kError,
       "flag needs an argument: -timeout",
       nullptr,
       {}},
      {"unknown option",
       {"-verbose", "-loud"},
       Outcome::kError,
       "flag provided but not defined: -verbose",
       nullptr,
       {"-loud"}},
      {"unknown option named without its value",
       {"--verbose=1"},
       Outcome::kError,
       "flag provided but not defined: -verbose",
       nullptr,
       {}},
      {"unknown option is case-sensitive",
       {"-LOUD"},
       Outcome::kError,
       "flag provided but not defined: -LOUD",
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
       {"-loud", "-name=t.example", "-nope", "-no-color"},
       Outcome::kError,
       "flag provided but not defined: -nope",
       [](Values& v) {
         v.loud = true;
         v.name = "t.example";
       },
       {"-no-color"}},
      {"three dashes",
       {"---x", "-loud"},
       Outcome::kError,
       "bad flag syntax: ---x",
       nullptr,
       {"---x", "-loud"}},
      {"dash equals", {"-=x"}, Outcome::kError, "bad flag syntax: -=x", nullptr, {"-=x"}},
      {"double dash equals", {"--=x"}, Outcome::kError, "bad flag syntax: --=x", nullptr, {"--=x"}},
      {"three dashes alone", {"---"}, Outcome::kError, "bad flag syntax: ---", nullptr, {"---"}},
      {"-h", {"-h"}, Outcome::kHelp, "", nullptr, {}},
      {"-help", {"-help"}, Outcome::kHelp, "", nullptr, {}},
      {"--h", {"--h"}, Outcome::kHelp, "", nullptr, {}},
      {"--help", {"--help"}, Outcome::kHelp, "", nullptr, {}},
      {"-help=x is still help", {"-help=x"}, Outcome::kHelp, "", nullptr, {}},
      {"help stops parsing",
       {"-loud", "-h", "-no-color"},
       Outcome::kHelp,
       "",
       [](Values& v) { v.loud = true; },
       {"-no-color"}},
      {"stops at a word",
       {"-loud", "report", "-no-color"},
       Outcome::kOk,
       "",
       [](Values& v) { v.loud = true; },
       {"report", "-no-color"}},
      {"stops at a lone dash",
       {"-no-color", "-", "-loud"},
       Outcome::kOk,
       "",
       [](Values& v) { v.no_color = true; },
       {"-", "-loud"}},
      {"stops at an empty argument", {"", "-loud"}, Outcome::kOk, "", nullptr, {"", "-loud"}},
      {"-- is consumed and stops",
       {"-no-color", "--", "-loud", "--"},
       Outcome::kOk,
       "",
       [](Values& v) { v.no_color = true; },
       {"-loud", "--"}},
      {"-- as the last argument", {"--"}, Outcome::kOk, "", nullptr, {}},
  };
  for (const char* form : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({std::string("bool =") + form,
                     {std::string("-no-color=") + form},
                     Outcome::kOk,
                     "",
                     [](Values& v) { v.no_color = true; },
                     {}});
  }
  for (const char* form : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({std::string("bool after true =") + form,
                     {"-loud", std::string("--loud=") + form},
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
    FlagSet fs = SampleFlags(&got);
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
        EXPECT_EQ(r.output, kSampleUsage);
        break;
      case Outcome::kError:
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.output, c.message + "\n" + kSampleUsage);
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

TEST(FlagSetTest, TheProgramsNameIsShownEscaped) {
  // argv[0] is the caller's to choose (exec -a, a renamed .exe): it must not drive the terminal.
  FlagSet fs(
      "vek\x1b]0;PWNED\x07\xc2\x9b"
      "2J");
  EXPECT_EQ(fs.Parse({"-h"}).output, "Usage of vek\\x1b]0;PWNED\\x07\\u009b2J:\n");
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
