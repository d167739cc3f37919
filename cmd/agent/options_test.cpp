/*
 * Checks how the agent's options change a deployment's configuration and what the usage listing
 * shows. Most tests hand a configuration and arguments to Apply, which registers, parses and
 * applies them as the agent does, and then compare fields of the result. The switch tests first
 * reduce the result to a line of words with TurnedOn, so one comparison covers all the switches.
 * Usage skips the parse, since the listing depends only on the registered defaults.
 */
#include "cmd/agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/configs/configs.h"
#include "internal/platform/flags/flags.h"

namespace vek::agentcmd {
namespace {

using namespace std::chrono_literals;
using configs::AgentConfig;

// The usage test repeats this address inside a literal, so the two have to change together.
constexpr char kDeploymentEndpoint[] = "https://ingest.example/api/v1/diagnostics/reports";
// Distinctive, so that it shows wherever it leaks.
constexpr char kDeploymentKey[] = "k-7f3a-deployment-secret";

// A deployment's configuration: the build's defaults with its own targets, endpoint and key.
AgentConfig Deployment() {
  // Settings not replaced here keep the build's defaults; the 20s in the expected usage text and
  // the switches' starting state come from there.
  AgentConfig cfg = configs::NewAgentConfig();
  cfg.Targets = {"app.vekcrm.example", "api.vekcrm.example"};
  cfg.ReportEndpoint = kDeploymentEndpoint;
  cfg.ReportUploadKey = kDeploymentKey;
  return cfg;
}

// Both halves are kept because the choice of JSON output is read from the parsed options and never
// reaches the configuration.
struct Parsed {
  CommandLine cl;
  AgentConfig cfg;
};

// The command line `args` (without the program name) applied to `cfg`, as the agent does it.
Parsed Apply(const AgentConfig& cfg, const std::vector<std::string>& args) {
  Parsed p;
  platform::flags::FlagSet flags("vek-diagnostics");
  // The same `cfg` supplies the defaults here and the base for ApplyOptions below; with two
  // different ones, options left out would overwrite the base with foreign values.
  RegisterOptions(flags, &p.cl, cfg);
  const platform::flags::FlagSet::Result r = flags.Parse(args);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // After a failed parse the test is marked failed but still goes on, with the parser's message in
  // the output.
  EXPECT_FALSE(r.stop) << r.output;
  // Parsing ends at the first argument that is no option, so a leftover would mean that later
  // switches of the case were never read.
  EXPECT_TRUE(r.remaining.empty());
  p.cfg = ApplyOptions(cfg, p.cl);
  return p;
}

std::string Usage(const AgentConfig& cfg) {
  CommandLine cl;
  platform::flags::FlagSet flags("vek-diagnostics");
  RegisterOptions(flags, &cl, cfg);
  return flags.Usage();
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

TEST(AgentOptions, UsageListing) {
  // A build without an endpoint, but with a key: the key never shows.
  AgentConfig cfg = Deployment();
  // The expected text has no default after -report-endpoint, which holds only while the configured
  // endpoint is empty.
  cfg.ReportEndpoint = "";
  EXPECT_EQ(Usage(cfg), kAgentUsage);

  // A deployment's endpoint is the option's default, shown as one.
  const std::string with_endpoint = Usage(Deployment());
  // The default is quoted and added to the help line once it isn't empty, so this deployment's
  // listing differs from kAgentUsage at this option.
  EXPECT_NE(with_endpoint.find("  -report-endpoint string\n"
                               "    \toptional report ingestion endpoint (default "
                               "\"https://ingest.example/api/v1/diagnostics/reports\")\n"),
            std::string::npos)
      << with_endpoint;
  // The configuration does hold the key here. It stays out of the listing because RegisterOptions
  // passes an empty default for -report-key instead of the configured value.
  EXPECT_EQ(with_endpoint.find(kDeploymentKey), std::string::npos) << with_endpoint;
}

TEST(AgentOptions, TargetsAreSplitAtCommasAndTrimmed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The second case splits into five pieces, \" a.example \", a lone space, \"\\tb.example\" and
  // two empty ones; trimming and dropping the blanks leaves two. The third has white space beyond
  // ASCII on both sides, and its literal is broken in two because a hex escape would otherwise
  // swallow the c of c.example. Repeated targets are kept.
  const Case cases[] = {
      {{"-targets=x.example"}, {"x.example"}},
      {{"-targets", " a.example , ,\tb.example,,"}, {"a.example", "b.example"}},
      {{"-targets=\xC2\xA0"
        "c.example\xE2\x80\x83"},
       {"c.example"}},
      {{"-targets=a.example,a.example"}, {"a.example", "a.example"}},
      // Given but empty: no targets at all, not the defaults.
      {{"-targets="}, {}},
      {{"-targets=, ,"}, {}},
  };
  for (const Case& c : cases) {
    // The last argument holds the value in both spellings, -targets=value and -targets value.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Apply(Deployment(), c.args).cfg.Targets, c.want);
  }
}

TEST(AgentOptions, EndpointIsTakenVerbatim) {
  // The spaces survive in the stored endpoint; the upload decision trims only a copy to see
  // whether anything is left.
  const Parsed spaced = Apply(Deployment(), {"-report-endpoint", " https://other.example/r "});
  EXPECT_EQ(spaced.cfg.ReportEndpoint, " https://other.example/r ");
  EXPECT_TRUE(spaced.cfg.UploadReports);

  // An empty endpoint replaces the deployment's and so turns uploading off, whereas an empty key
  // leaves the deployment's key in force.
  const Parsed cleared = Apply(Deployment(), {"-report-endpoint="});
  EXPECT_EQ(cleared.cfg.ReportEndpoint, "");
  EXPECT_FALSE(cleared.cfg.UploadReports);
}

TEST(AgentOptions, KeyIsReplacedOnlyByANonBlankOne) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // A key with any visible character replaces the deployment's and keeps its surrounding white
  // space, as in the second case. A key of white space alone, ASCII or not, counts as not given.
  const Case cases[] = {
      {"-report-key=k-override", "k-override"}, {"-report-key= k-override\t", " k-override\t"},
      {"-report-key=", kDeploymentKey},         {"-report-key= \t\r\n", kDeploymentKey},
      {"-report-key=\xC2\xA0", kDeploymentKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const Parsed p = Apply(Deployment(), {c.arg});
    EXPECT_EQ(p.cfg.ReportUploadKey, c.want);
    // Holds for every case, since a blank option falls back to the deployment's key and the
    // endpoint is untouched.
    EXPECT_TRUE(p.cfg.UploadReports);
  }
}

TEST(AgentOptions, UploadNeedsAnEndpointAndAKeyAndNoNoUpload) {
  struct Case {
    const char* what;
    std::string endpoint;  // the deployment's
    std::string key;       // the deployment's
    std::vector<std::string> args;
    bool want;
  };
  // Uploading is decided on the merged settings, so each of endpoint and key may come from the
  // deployment or from an option. A blank endpoint option overrides a good deployment endpoint and
  // stops the upload. A blank key option is ignored, so its case needs a deployment without a key
  // to end in false.
  const Case cases[] = {
      {"deployment settings", kDeploymentEndpoint, kDeploymentKey, {}, true},
      {"-no-upload", kDeploymentEndpoint, kDeploymentKey, {"-no-upload"}, false},
      {"-no-upload=false", kDeploymentEndpoint, kDeploymentKey, {"-no-upload=false"}, true},
      {"no endpoint", "", kDeploymentKey, {}, false},
      {"blank endpoint option",
       kDeploymentEndpoint,
       kDeploymentKey,
       {"-report-endpoint= \t"},
       false},
      {"endpoint from the option",
       "",
       kDeploymentKey,
       {"-report-endpoint=https://x.example/r"},
       true},
      {"no key", kDeploymentEndpoint, "", {}, false},
      {"blank key", kDeploymentEndpoint, " \t", {}, false},
      {"blank key option", kDeploymentEndpoint, "", {"-report-key=  "}, false},
      {"key from the option", kDeploymentEndpoint, "", {"-report-key=k-1"}, true},
      {"both from the options",
       "",
       "",
       {"-report-endpoint=https://x.example/r", "-report-key=k-1"},
       true},
      {"both from the options, but -no-upload",
       "",
       "",
       {"-report-endpoint=https://x.example/r", "-report-key=k-1", "-no-upload"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so the endpoint and key of one case don't carry over to
    // the next.
    AgentConfig cfg = Deployment();
    cfg.ReportEndpoint = c.endpoint;
    cfg.ReportUploadKey = c.key;
    EXPECT_EQ(Apply(cfg, c.args).cfg.UploadReports, c.want);
  }
}

// What a parsed command line turns on, as words: "json pretty checks commands save upload".
std::string TurnedOn(const Parsed& p) {
  // Words are added in a fixed order, and the expected strings must follow it: -quick gives \"save
  // upload\", never \"upload save\".
  std::string on;
  auto add = [&on](bool flag, const char* word) {
    if (flag) on += (on.empty() ? "" : " ") + std::string(word);
  };
  // Asks PrintsJSON instead of reading the json field, so -pretty alone also yields the word json.
  add(PrintsJSON(p.cl), "json");
  add(p.cfg.PrettyOutput, "pretty");
  add(p.cfg.RunEndpointChecks, "checks");
  add(p.cfg.RunOSCommands, "commands");
  add(p.cfg.SaveLocalReports, "save");
  add(p.cfg.UploadReports, "upload");
  return on;
}

TEST(AgentOptions, NoOptionsRunEverythingWithTheDeploymentsSettings) {
  AgentConfig cfg = Deployment();
  // Differs from the build's 20s, so the check below fails if the timeout comes from anywhere but
  // the given configuration.
  cfg.UploadTimeout = 45s;
  const Parsed p = Apply(cfg, {});
  // The list has been joined with commas for the option's default and split again, and must come
  // back unchanged and in order.
  EXPECT_EQ(p.cfg.Targets, (std::vector<std::string>{"app.vekcrm.example", "api.vekcrm.example"}));
  EXPECT_EQ(p.cfg.ReportEndpoint, kDeploymentEndpoint);
  EXPECT_EQ(p.cfg.ReportUploadKey, kDeploymentKey);
  EXPECT_EQ(p.cfg.UploadTimeout, 45s);
  EXPECT_EQ(TurnedOn(p), "checks commands save upload");
}

// The switches alone and together, and all that each decides.
TEST(AgentOptions, Switches) {
  struct Case {
    std::vector<std::string> args;
    std::string on;
  };
  // Each case states the whole set of words, so a switch that also changes something it shouldn't
  // fails too. With -pretty and -json=false the JSON output stays on, because either option is
  // enough.
  const Case cases[] = {
      {{}, "checks commands save upload"},
      // -pretty implies -json.
      {{"-json"}, "json checks commands save upload"},
      {{"-pretty"}, "json pretty checks commands save upload"},
      {{"-json", "-pretty"}, "json pretty checks commands save upload"},
      {{"-pretty", "-json=false"}, "json pretty checks commands save upload"},
      {{"-no-endpoint-checks"}, "commands save upload"},
      {{"-no-os-commands"}, "checks save upload"},
      {{"-no-endpoint-checks", "-no-os-commands"}, "save upload"},
      // -quick overrides the two switches.
      {{"-quick"}, "save upload"},
      {{"-quick", "-no-endpoint-checks=false", "-no-os-commands=false"}, "save upload"},
      {{"-quick=false", "-no-os-commands"}, "checks save upload"},
      // Saving is apart from uploading.
      {{"-no-save"}, "checks commands upload"},
      {{"-no-save=false"}, "checks commands save upload"},
      {{"-no-upload"}, "checks commands save"},
      {{"-no-save", "-no-upload"}, "checks commands"},
  };
  for (const Case& c : cases) {
    // Prints the whole argument list rather than its last element, since the first case has no
    // arguments and back() on an empty vector is undefined.
    EXPECT_EQ(TurnedOn(Apply(Deployment(), c.args)), c.on) << testing::PrintToString(c.args);
  }
}

// Whatever duration parses is passed on: the upload decides what a zero or negative one means.
TEST(AgentOptions, UploadTimeoutIsPassedOnUnchecked) {
  struct Case {
    std::string arg;
    platform::Duration want;
  };
  // Zero needs no unit. The other cases cover a compound value (1m30s is 90 s), a negative one, a
  // single nanosecond and 1000 hours, which as nanoseconds is 3.6e15 and far beyond 32 bits.
  const Case cases[] = {
      {"-upload-timeout=1m30s", 90s},   {"-upload-timeout=0", platform::Duration(0)},
      {"-upload-timeout=-5s", -5s},     {"-upload-timeout=1ns", platform::Duration(1)},
      {"-upload-timeout=1000h", 1000h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(Apply(Deployment(), {c.arg}).cfg.UploadTimeout, c.want);
  }
}

}  // namespace
}  // namespace vek::agentcmd
