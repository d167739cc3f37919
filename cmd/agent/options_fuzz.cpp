// libFuzzer harness for the agent's command line: the input, cut at NUL bytes, is argv (the first
// piece the program name). The options are the agent's own. Parsing never
// crashes and ends in one of three ways: parsed, help (the usage alone) or an error (a message
// line, then the usage, exit status 2). What parses gives a configuration whose targets are
// trimmed and free of commas, and the values written back as -name=value parse to the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/options.h"
#include "internal/app/configs/configs.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace {

using namespace vek;
namespace text = platform::text;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The agent's own option set, on a fresh parser.
struct AgentFlags {
  explicit AgentFlags(const std::string& program) : flags(program) {
    agentcmd::RegisterOptions(flags, &o, configs::NewAgentConfig());
  }
  agentcmd::CommandLine o;
  platform::flags::FlagSet flags;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void CheckTargets(const std::string& targets) {
  for (const std::string& t : configs::ParseCSV(targets)) {
    Check(!t.empty());
    Check(t.find(',') == std::string::npos);
    Check(text::TrimSpace(t) == t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::vector<std::string> args(argv.begin() + 1, argv.end());

  AgentFlags a(argv[0]);
  const auto r = a.flags.Parse(args);
  const std::string usage = a.flags.Usage();
  // The program's name is shown escaped: no byte of it can drive the terminal.
  Check(StartsWith(usage, "Usage of " + text::Neutralize(argv[0]) + ":\n"));
  const std::string_view heading = std::string_view(usage).substr(0, usage.find('\n'));
  Check(std::none_of(heading.begin(), heading.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  }));
  Check(r.remaining.size() <= args.size());
  Check(std::equal(r.remaining.begin(), r.remaining.end(),
                   args.end() - static_cast<std::ptrdiff_t>(r.remaining.size())));

  // The same arguments parse the same way again.
  AgentFlags b(argv[0]);
  const auto r2 = b.flags.Parse(args);
  Check(r2.exit_status == r.exit_status && r2.stop == r.stop && r2.output == r.output &&
        r2.remaining == r.remaining && b.o == a.o);

  if (r.stop) {
    if (r.exit_status == 0) {
      Check(r.output == usage);
      return 0;
    }
    Check(r.exit_status == 2);
    Check(r.output.size() > usage.size() + 1);
    Check(r.output.substr(r.output.size() - usage.size() - 1) == "\n" + usage);
    const std::string_view message(r.output.data(), r.output.size() - usage.size() - 1);
    Check(StartsWith(message, "bad flag syntax: ") ||
          StartsWith(message, "flag provided but not defined: -") ||
          StartsWith(message, "flag needs an argument: -") ||
          StartsWith(message, "invalid boolean value ") || StartsWith(message, "invalid value "));
    return 0;
  }
  Check(r.exit_status == 0 && r.output.empty());
  // Parsing stops at the first argument that is no option, or just after "--".
  if (!r.remaining.empty()) {
    const std::string& first = r.remaining.front();
    const size_t consumed = args.size() - r.remaining.size();
    Check(first.size() < 2 || first[0] != '-' || (consumed > 0 && args[consumed - 1] == "--"));
  }
  CheckTargets(a.o.targets);
  const configs::AgentConfig cfg = agentcmd::ApplyOptions(configs::NewAgentConfig(), a.o);
  Check(cfg.Targets == configs::ParseCSV(a.o.targets));
  Check(!cfg.UploadReports || !a.o.no_upload);
  Check(!a.o.quick || (!cfg.RunEndpointChecks && !cfg.RunOSCommands));

  // The values written back in the -name=value form give the same options.
  const auto flag = [](std::string_view name, bool v) {
    return "-" + std::string(name) + (v ? "=true" : "=false");
  };
  const std::vector<std::string> canonical = {
      "-targets=" + a.o.targets,
      "--report-endpoint=" + a.o.endpoint,
      "-report-key=" + a.o.key,
      "-upload-timeout=" + text::FormatDuration(a.o.upload_timeout),
      flag("json", a.o.json),
      flag("pretty", a.o.pretty),
      flag("quick", a.o.quick),
      flag("no-endpoint-checks", a.o.no_endpoint_checks),
      flag("no-os-commands", a.o.no_os_commands),
      flag("no-upload", a.o.no_upload),
      flag("no-save", a.o.no_save),
  };
  AgentFlags c("vek-diagnostics");
  const auto r3 = c.flags.Parse(canonical);
  Check(!r3.stop && r3.remaining.empty() && c.o == a.o);
  return 0;
}
