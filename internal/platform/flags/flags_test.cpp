/*
 * Checks registration, parsing, the usage listing and the size format by comparing whole results
 * with values written out by hand. Two fixtures carry most of it: one set with the built-in kinds
 * and one with options read by a parser. The table tests build a new target struct and a new set
 * for each case, parse, and compare the struct with the defaults after the case's own change. That
 * comparison also covers refused input and requests for help, so an unwanted write to another
 * field shows up as well.
 */
#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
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
  // The starting values all differ from the defaults that SampleFlags registers. A registration
  // that forgot to write its target would then fail the comparison with Defaults().
  std::string name = "unset";
  vek::platform::Duration timeout = 999h;
  bool loud = true;
  bool no_color = true;
  // The defaulted comparison takes in a newly added field by itself; PrintTo and Defaults have to
  // be extended by hand.
  friend bool operator==(const Values&, const Values&) = default;
};

// GoogleTest finds this overload through the argument's namespace and uses it when a comparison
// fails. Quoting the name keeps control characters and invalid bytes readable in the failure text.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "{name=" << text::Quote(v.name) << " timeout=" << text::FormatDuration(v.timeout)
      << " loud=" << v.loud << " no-color=" << v.no_color << "}";
}

// The returned set points at the fields of *v, so v must stay alive and in place for as long as
// the set is parsed. Returning the set by value does not disturb those pointers.
FlagSet SampleFlags(Values* v) {
  FlagSet fs("greeter");
  fs.String("name", &v->name, "world,all", "who to greet");
  fs.Duration("timeout", &v->timeout, 20s, "how long to wait for an answer");
  fs.Bool("no-color", &v->no_color, false, "plain output");
  fs.Bool("loud", &v->loud, false, "greet in capitals");
  return fs;
}

// Has to agree with the defaults registered in SampleFlags. The values are repeated here so that
// the expectation does not come from the code under test.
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

// The options were registered as name, timeout, no-color, loud, so matching the text also proves
// that the listing sorts them. Neither switch has a default shown, because both are false.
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

// Decides which exit status, stop flag and output a case must give. Help and an error both stop
// the program but differ in the status, 0 against 2.
enum class Outcome { kOk, kHelp, kError };

// The targets and the remaining arguments are compared for every outcome, so an error case also
// states what was set before the error and where parsing stopped.
struct ParseCase {
  std::string what;
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  std::string message;                  // the error line, for kError
  // Null means that the targets keep their defaults.
  std::function<void(Values&)> change;  // applied to the defaults to get the expected values
  std::vector<std::string> remaining;
};

// Returns a vector rather than a constant table because the spellings of the bool values are added
// in loops at the end.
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
         // Here "-name" takes the argument after it while "--timeout=3s" carries its value along.
         // All five arguments are consumed and nothing remains.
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
         // The "--" is taken as the value of -name before the loop looks at it as an argument. It
         // therefore does not end the options, and -no-color is still read.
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
         // A string or duration is written each time it is met, so "b.example" overwrites
         // "a.example" and 2s overwrites 1s.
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
         // Nothing is rolled back when -nope fails: the two options before it have already written
         // their targets. The unknown option itself is consumed, which leaves only "-no-color".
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
  // The accepted spellings of true. The switch is false after registration, so a value that was
  // parsed but not stored would fail.
  for (const char* form : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({std::string("bool =") + form,
                     {std::string("-no-color=") + form},
                     Outcome::kOk,
                     "",
                     [](Values& v) { v.no_color = true; },
                     {}});
  }
  // The default is false already, so "-loud" first turns the switch on; without it an ignored
  // "=false" would pass unnoticed. No change is given because the result equals the defaults
  // again.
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
    // Names the case in any failure below, since all cases share the same lines.
    SCOPED_TRACE(c.what);
    Values got;
    // A new set and new targets for each case keep values from leaking into the next one.
    FlagSet fs = SampleFlags(&got);
    const FlagSet::Result r = fs.Parse(c.args);

    Values want = Defaults();
    // Calling an empty std::function would throw, so cases without a change are skipped here.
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
        // The whole output is compared: the message, one newline and the unchanged listing, with
        // nothing before or after them.
        EXPECT_EQ(r.output, c.message + "\n" + kSampleUsage);
        break;
    }
  }
}

// Covers the choices Usage makes for each entry: on the same line or the next, with or without a
// type word, with or without a default.
TEST(FlagSetTest, UsageEntryLayout) {
  std::string s1, s2, s3, s4;
  vek::platform::Duration d1{}, d2{}, d3{};
  bool b1 = false, b2 = false, b3 = false;
  FlagSet fs("prog");
  // Registered out of order; the listing sorts by bytes, so upper case comes first.
  fs.String("zeta", &s1, "say \"hi\"\t\xff", "quoted default");
  // "  -x" is exactly four characters long, so the usage follows on the same line after a tab.
  fs.Bool("x", &b1, false, "one-letter bool fits before the tab");
  // The usage ends in a newline, so its continuation is an indented empty line and "(default
  // true)" lands there. The first line still follows the short name directly.
  fs.Bool("y", &b2, true, "first line\nsecond line\n");
  // The name is as short as that of the bools, but the type word makes the entry "  -s string",
  // which is past the four characters.
  fs.String("s", &s2, "", "one-letter string gets its own line");
  fs.Duration("d", &d1, 0s, "zero duration default is left out");
  // With an empty usage the entry holds only the default, and the space in front of "(default"
  // stays.
  fs.Duration("long", &d2, 90s, "");
  // Only a zero duration hides its default; a negative one is shown like any other.
  fs.Duration("neg", &d3, -5s, "negative");
  fs.Bool("Upper", &b3, false, "capital");
  fs.String("q", &s3, ",", "commas");
  // With neither a usage nor a default the entry still gets its second line, which holds just the
  // indentation.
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
  // No Parse has run in this test, so these values can only come from the registrations.
  EXPECT_TRUE(b2);
  EXPECT_EQ(d2, 90s);
  EXPECT_EQ(s1, "say \"hi\"\t\xff");
}

// Without any options the listing shrinks to its heading, and help is still answered because Parse
// handles those names itself when the lookup finds nothing.
TEST(FlagSetTest, EmptySet) {
  FlagSet fs("empty");
  EXPECT_EQ(fs.Usage(), "Usage of empty:\n");
  const FlagSet::Result help = fs.Parse({"--help", "x"});
  EXPECT_TRUE(help.stop);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.output, "Usage of empty:\n");
  // The help argument was consumed before its name was looked up, so only the word after it is
  // left.
  EXPECT_EQ(help.remaining, std::vector<std::string>{"x"});
  // A second Parse on the same set starts with a fresh Result; the stop from the help request does
  // not carry over.
  const FlagSet::Result err = fs.Parse({"-x"});
  EXPECT_EQ(err.exit_status, 2);
  EXPECT_EQ(err.output, "flag provided but not defined: -x\nUsage of empty:\n");
}

// The literal is split after \x9b because a hex escape takes in every hex digit that follows, and
// the "2" would become part of it.
TEST(FlagSetTest, TheProgramsNameIsShownEscaped) {
  // argv[0] is the caller's to choose (exec -a, a renamed .exe): it must not drive the terminal.
  FlagSet fs(
      "vek\x1b]0;PWNED\x07\xc2\x9b"
      "2J");
  EXPECT_EQ(fs.Parse({"-h"}).output, "Usage of vek\\x1b]0;PWNED\\x07\\u009b2J:\n");
}

// Registered options are looked up before the built-in help, so these two names lose their special
// meaning here.
TEST(FlagSetTest, DefinedHOrHelpIsAnOrdinaryOption) {
  bool h = false;
  std::string help;
  FlagSet fs("prog");
  fs.Bool("h", &h, false, "human-readable");
  fs.String("help", &help, "", "topic");
  // The bool "-h" takes no value, "--help" takes "net" from the next argument, and "-help=x" then
  // replaces it with "x".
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
  // One entry proves that the second registration took the place of the first instead of joining
  // it.
  EXPECT_EQ(fs.Usage(), "Usage of prog:\n  -k string\n    \tsecond (default \"two\")\n");
  ASSERT_FALSE(fs.Parse({"-k=v"}).stop);
  EXPECT_EQ(second, "v");
  // The first registration wrote its default before it was replaced. Afterwards its target is out
  // of reach, so it holds "one" and neither "untouched" nor "v".
  EXPECT_EQ(first, "one");
}

// Names are matched whole and without a dash, so "-text" and "tex" are no options. Neither is "h",
// although Parse would answer it with the usage.
TEST(FlagSetTest, WhatTellsEachKindOfOption) {
  std::string s;
  bool b = false;
  vek::platform::Duration d{};
  size_t n = 0;
  FlagSet fs("prog");
  fs.String("text", &s, "", "");
  fs.Bool("on", &b, false, "");
  fs.Duration("wait", &d, d, "");
  // A size is a parsed option, and What reports those as text just like plain strings.
  fs.Size("size", &n, 1, {1, 10}, "");
  const struct {
    const char* name;
    FlagSet::Takes takes;
  } cases[] = {{"text", FlagSet::Takes::kText},     {"on", FlagSet::Takes::kBool},
               {"wait", FlagSet::Takes::kDuration}, {"size", FlagSet::Takes::kText},
               {"h", FlagSet::Takes::kNone},        {"-text", FlagSet::Takes::kNone},
               {"tex", FlagSet::Takes::kNone}};
  for (const auto& c : cases) EXPECT_EQ(fs.What(c.name), c.takes) << c.name;
}

// Typed options of each kind: sizes (one bounded, one where "0" means none), counts of two
// integer types (one with its own words for a refusal) and a list read by a parser of its own.
struct Typed {
  // As in Values, no field starts at its registered default, so a missing write at registration is
  // visible.
  size_t body = 1, cap = 1, fields = 1;
  int workers = -1;
  std::vector<int> ports = {-1};
  friend bool operator==(const Typed&, const Typed&) = default;
};

// Prints the list with a comma after each port, the last one included; this is only for failure
// texts, and ParsePorts would refuse that form.
void PrintTo(const Typed& t, std::ostream* os) {
  *os << "{body=" << t.body << " cap=" << t.cap << " fields=" << t.fields
      << " workers=" << t.workers << " ports=";
  for (int p : t.ports) *os << p << ",";
  *os << "}";
}

// Reads a comma-separated list into a local vector and moves it to the target only when every item
// was good. A bad item in the middle therefore leaves the earlier list whole.
std::optional<std::string> ParsePorts(std::string_view text, std::vector<int>* out) {
  std::vector<int> ports;
  // The "<=" gives the text after a last comma its own turn: in "80," start reaches 3, the size,
  // and the empty item is refused. An empty text is refused in the same way on its first turn.
  for (size_t start = 0; start <= text.size();) {
    // Without another comma find returns npos, and the minimum turns that into the end of the
    // text. The step past it then ends the loop.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const auto n = ParseCount(item, 1, 65535);
    if (!n) return "bad port " + text::Quote(item);
    // The range check above keeps the number at 65535 or less, so the cast to int loses nothing.
    ports.push_back(static_cast<int>(*n));
    start = comma + 1;
  }
  *out = std::move(ports);
  return std::nullopt;
}

FlagSet TypedFlags(Typed* t) {
  FlagSet fs("svc");
  // Both shifts are done in int; 1 << 30 still fits there, while 1 << 31 would not fit a 32-bit
  // int.
  fs.Size("body", &t->body, 16 << 20, {1, 1 << 30}, "largest body");
  // The range starts at 0, which is what lets "0" through, and its upper end refuses nothing. A
  // size that is refused here failed in ParseSize itself.
  fs.Size("cap", &t->cap, 0, {0, SIZE_MAX}, "stored bytes at most (0: no cap)");
  fs.Count("workers", &t->workers, 4, {1, 1024}, "worker threads");
  // The words given with this range replace the reason for every refusal, whether the number is
  // too large or no number at all.
  fs.Count("fields", &t->fields, 100, {1, 100000, "want 1 to 100000 fields"}, "most fields");
  // The default goes through ParsePorts at registration and the reason it returns is dropped, so a
  // default the parser refuses would leave the target unset without notice.
  fs.Value("ports", &t->ports, "80,443", "ports to listen on", ParsePorts);
  return fs;
}

TEST(FlagSetTypedTest, UsageListsThemAsStringsWithTheirDefaults) {
  Typed t;
  EXPECT_EQ(TypedFlags(&t).Usage(),
            "Usage of svc:\n"
            "  -body string\n    \tlargest body (default \"16MiB\")\n"
            "  -cap string\n    \tstored bytes at most (0: no cap) (default \"0\")\n"
            "  -fields string\n    \tmost fields (default \"100\")\n"
            "  -ports string\n    \tports to listen on (default \"80,443\")\n"
            "  -workers string\n    \tworker threads (default \"4\")\n");
}

// The values sit close to the limits. 1073741825 is one byte above 1GiB, 17179869183GiB is the
// last whole GiB below 2^64, and 16777216TiB is exactly 2^64 and no longer fits.
TEST(FlagSetTypedTest, ParseAndRefusals) {
  // The values follow the order of the fields in Typed, where fields comes before workers: 100
  // belongs to the first and 4 to the second.
  const Typed defaults{16 << 20, 0, 100, 4, {80, 443}};
  // The constant end of ParseSize's error; each case puts "bad size " and the refused text in
  // front of it.
  constexpr char kPositive[] = ": want a positive number of bytes, KiB, MiB, GiB or TiB";
  const struct {
    std::vector<std::string> args;
    std::string reason;  // empty: accepted
    std::function<void(Typed&)> change = nullptr;
  } cases[] = {
      {{}, ""},
      {{"-body", "1"}, "", [](Typed& t) { t.body = 1; }},
      {{"-body=1GiB"}, "", [](Typed& t) { t.body = size_t{1} << 30; }},
      {{"--body", "512KiB"}, "", [](Typed& t) { t.body = 512 * 1024; }},
      {{"-body", "1073741825"}, "want 1 to 1GiB"},
      {{"-body", "2GiB"}, "want 1 to 1GiB"},
      {{"-body", "0"}, std::string("bad size 0") + kPositive},
      {{"-body", "0KiB"}, std::string("bad size 0KiB") + kPositive},
      {{"-body", "16MB"}, std::string("bad size 16MB") + kPositive},
      {{"-body", "1.5MiB"}, std::string("bad size 1.5MiB") + kPositive},
      {{"-body", "MiB"}, std::string("bad size MiB") + kPositive},
      {{"-body", "-1"}, std::string("bad size -1") + kPositive},
      {{"-body="}, std::string("bad size ") + kPositive},
      {{"-cap", "0"}, "", [](Typed& t) { t.cap = 0; }},
      {{"-cap", "2TiB"}, "", [](Typed& t) { t.cap = size_t{2} << 40; }},
      {{"-cap", "18446744073709551615"}, "", [](Typed& t) { t.cap = SIZE_MAX; }},
      {{"-cap", "17179869183GiB"}, "", [](Typed& t) { t.cap = SIZE_MAX - (size_t{1} << 30) + 1; }},
      {{"-cap", "17179869184GiB"}, std::string("bad size 17179869184GiB") + kPositive},
      {{"-cap", "16777216TiB"}, std::string("bad size 16777216TiB") + kPositive},
      // 2^64 + 2^40 bytes, which a product cut to 64 bits would take for 1TiB.
      {{"-cap", "16777217TiB"}, std::string("bad size 16777217TiB") + kPositive},
      {{"-cap", "18446744073709551616"}, std::string("bad size 18446744073709551616") + kPositive},
      {{"-cap", "00"}, std::string("bad size 00") + kPositive},
      {{"-workers", "1"}, "", [](Typed& t) { t.workers = 1; }},
      {{"-workers", "1024"}, "", [](Typed& t) { t.workers = 1024; }},
      {{"-workers", "1025"}, "want 1 to 1024"},
      {{"-workers", "0"}, "want 1 to 1024"},
      {{"-workers", "-1"}, "want 1 to 1024"},
      {{"-workers", "4294967297"}, "want 1 to 1024"},  // not 1 once cut to an int
      {{"-workers", "+5"}, "want 1 to 1024"},
      {{"-workers", " 5"}, "want 1 to 1024"},
      {{"-workers", "5 "}, "want 1 to 1024"},
      {{"-workers", ""}, "want 1 to 1024"},
      {{"-fields", "100000"}, "", [](Typed& t) { t.fields = 100000; }},
      {{"-fields", "100001"}, "want 1 to 100000 fields"},
      {{"-fields", "0x10"}, "want 1 to 100000 fields"},
      {{"-ports", "8443"}, "", [](Typed& t) { t.ports = {8443}; }},
      {{"-ports", "1,65535"},
       "",
       [](Typed& t) {
         // Both ends of the port range are accepted, and the given list replaces the default one
         // instead of extending it.
         t.ports = {1, 65535};
       }},
      {{"-ports", "80,,443"}, "bad port \"\""},
      {{"-ports", "80,65536"}, "bad port \"65536\""},
      // Later options count as given; the last of a repeated one wins.
      {{"-workers", "8", "-body", "1KiB", "-workers", "2"},
       "",
       [](Typed& t) {
         // The second -workers overwrites the text kept from the first, so 8 is never read. The
         // -body between them does not matter, as each option keeps its own text.
         t.workers = 2;
         t.body = 1024;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Typed got;
    FlagSet fs = TypedFlags(&got);
    const FlagSet::Result r = fs.Parse(c.args);
    Typed want = defaults;
    if (c.change) c.change(want);
    EXPECT_EQ(got, want);
    // An empty reason marks an accepted case. It has no refused value to take apart, so the loop
    // goes on after three checks.
    if (c.reason.empty()) {
      EXPECT_FALSE(r.stop) << r.output;
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_FALSE(r.refused.has_value());
      continue;
    }
    const std::string& arg = c.args.front();
    // Drops the dash and anything from "=" on. "-body=" has its "=" at 5, so four characters are
    // taken; in "-body" find returns npos and the count reaches past the end, which substr cuts to
    // the rest.
    const std::string flag = arg.substr(1, arg.find('=') - 1);
    // A value stands either in the second argument or behind the "=". For "-body=" that leaves the
    // empty text.
    const std::string value = c.args.size() > 1 ? c.args[1] : arg.substr(arg.find('=') + 1);
    EXPECT_TRUE(r.stop);
    EXPECT_EQ(r.exit_status, 2);
    // Usage depends on the registrations alone, so calling it after the failed Parse gives the
    // same listing that went into the output.
    EXPECT_EQ(r.output, "invalid value " + text::Quote(value) + " for flag -" + flag + ": " +
                            c.reason + "\n" + fs.Usage());
    // An ASSERT ends the test here, since the lines below read through the optional.
    ASSERT_TRUE(r.refused.has_value());
    EXPECT_EQ(r.refused->flag, flag);
    EXPECT_EQ(r.refused->value, value);
    EXPECT_EQ(r.refused->reason, c.reason);
  }
}

// Follows one set through several calls of Parse, which shows both what the second pass leaves
// unread and what it forgets between calls.
TEST(FlagSetTypedTest, ValuesAreReadOnceEveryArgumentIs) {
  Typed t;
  FlagSet fs = TypedFlags(&t);
  // Help, an unknown option and the end of the options are found whatever the values before.
  FlagSet::Result r = fs.Parse({"-workers", "0", "-h"});
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, fs.Usage());
  // The "0" for -workers was only stored as text. Help stopped the walk, and the second pass ends
  // before it reads any option.
  EXPECT_FALSE(r.refused.has_value());
  r = fs.Parse({"-workers", "0", "-nope"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(r.output.starts_with("flag provided but not defined: -nope\n")) << r.output;
  // An unknown option fails during the walk, before any parser is asked, so no refusal is recorded
  // beside the error.
  EXPECT_FALSE(r.refused.has_value());
  r = fs.Parse({"-body", "\x1b[2J", "-cap", "1KiB", "x", "-workers", "0"});
  EXPECT_EQ(r.exit_status, 2);
  // The walk ends at "x", so the -workers after it is an ordinary argument and its "0" is never
  // tried. The error comes from -body alone.
  EXPECT_EQ(r.remaining, (std::vector<std::string>{"x", "-workers", "0"}));
  // The value goes to the terminal quoted, its control characters escaped.
  EXPECT_TRUE(r.output.starts_with("invalid value \"\\x1b[2J\" for flag -body: bad size "))
      << r.output;
  // Looks through the whole output because the refused text appears twice in the message, once
  // quoted and once inside ParseSize's reason.
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  // The last value counts, even after a bad one; a fresh Parse forgets the earlier one's.
  r = fs.Parse({"-workers", "0", "-workers", "9"});
  EXPECT_FALSE(r.stop) << r.output;
  // The "0" was replaced by "9" before the second pass, so the parser never saw it.
  EXPECT_EQ(t.workers, 9);
  // The call before this one refused a text for -body. The size is still the default, so the
  // refusal wrote nothing and that text was not read again.
  EXPECT_EQ(t.body, size_t{16} << 20);
  // The built-in kinds keep their own words and no refusal of a parser.
  Values v;
  // A duration is read during the walk and not by a registered parser, so its error fills in the
  // output but no refusal. The set is a temporary here, while the Result owns its strings.
  const FlagSet::Result bad_duration = SampleFlags(&v).Parse({"-timeout", "soon"});
  EXPECT_EQ(bad_duration.exit_status, 2);
  EXPECT_FALSE(bad_duration.refused.has_value());
}

// Checks the round trip in both directions. 1536 bytes stay a plain number because they are one
// and a half KiB, and 2^30 + 2^20 is no whole GiB but comes to 1025MiB.
TEST(FlagSetTypedTest, SizesReadBackAsFormatted) {
  const struct {
    size_t n;
    std::string text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {1000, "1000"},
               {1536, "1536"},
               {1024, "1KiB"},
               {64 * 1024, "64KiB"},
               {size_t{16} << 20, "16MiB"},
               {size_t{1} << 30, "1GiB"},
               {(size_t{1} << 30) + (size_t{1} << 20), "1025MiB"},
               {size_t{2} << 40, "2TiB"},
               {SIZE_MAX, "18446744073709551615"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSize(c.n), c.text);
    // ParseSize refuses zero, so "0" is a form that can be written but not read back.
    if (c.n != 0) {
      // A failed parse becomes 0, which cannot equal a size that is not zero, so it fails the
      // comparison instead of reading an absent value.
      EXPECT_EQ(ParseSize(c.text).value_or(0), c.n) << c.text;
    }
  }
}

}  // namespace
}  // namespace vek::platform::flags
