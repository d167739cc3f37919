/*
 * Builds the list of Windows network commands and runs each as a step with its own time limit. A
 * probe's output is capped and decoded to UTF-8, its outcome is sorted into a status, and the
 * result is appended to the report even when the command failed. Anything but success also becomes
 * a warning, with a hint where firewalls commonly block the traffic.
 */
#include "internal/app/diagnostics/probes.h"

#include <fmt/format.h>

#include "internal/platform/process/process.h"
#include "internal/platform/text/cp866.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::diagnostics {

namespace {

using platform::kSecond;

// Both hints start with "; " because they are appended directly to an error text.
constexpr std::string_view kICMPHint = "; ICMP может быть заблокирован firewall/VPN";
constexpr std::string_view kTraceHint = "; трассировка часто блокируется firewall/VPN";

}  // namespace

// Two fixed probes come first, then three for each target, kept together: two targets give 2 + 2 *
// 3 = 8 probes.
std::vector<CommandProbe> platformCommandProbes(const std::vector<std::string>& targets) {
  std::vector<CommandProbe> probes = {
      {"windows-ipconfig",
       "Windows: ipconfig /all",
       "Сетевые адаптеры, DNS-серверы и шлюзы",
       "",
       "ipconfig.exe",
       {"/all"},
       10 * kSecond},
      {"windows-route-print",
       "Windows: route print",
       "Таблица маршрутизации рабочей станции",
       "",
       "route.exe",
       {"print"},
       10 * kSecond},
  };
  for (const std::string& t : targets) {
    probes.push_back({"windows-nslookup-" + t,
                      "DNS: nslookup " + t,
                      "Проверка DNS-разрешения средствами Windows",
                      t,
                      "nslookup.exe",
                      {t},
                      10 * kSecond});
    // Four waits of at most 1500 ms come to 6 s, which fits in the 12 s limit with room to spare.
    probes.push_back({"windows-ping-" + t,
                      "ICMP: ping " + t,
                      "Проверка ICMP-доступности; корпоративный firewall может блокировать ICMP",
                      t,
                      "ping.exe",
                      {"-n", "4", "-w", "1500", t},
                      12 * kSecond});
    // The "30" argument caps the hops, not the time, so a route with many silent hops can run into
    // the 30 s limit and end as a timeout.
    probes.push_back({"windows-tracert-" + t,
                      "Маршрут: tracert " + t,
                      "Трассировка маршрута без обратного DNS, лимит 30 секунд",
                      t,
                      "tracert.exe",
                      {"-d", "-h", "30", "-w", "1500", t},
                      30 * kSecond});
  }
  return probes;
}

// Output of exactly the limit is returned whole. Longer output is cut to the limit and the marker
// is added, so the result is longer than the limit by the marker.
std::string truncateBytes(std::string_view bytes) {
  if (bytes.size() <= kCommandOutputLimit) return std::string(bytes);
  std::string out;
  out.reserve(kCommandOutputLimit + kTruncationMarker.size());
  out.append(bytes.substr(0, kCommandOutputLimit));
  out.append(kTruncationMarker);
  return out;
}

// Valid UTF-8, which includes plain ASCII, passes unchanged; anything else is decoded as CP866
// from start to end.
std::string decodeCommandOutput(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (platform::text::ValidUTF8(bytes)) return std::string(bytes);
  return platform::text::DecodeCP866(bytes);
}

CommandResult runCommandProbe(const Context& ctx, const CommandProbe& probe) {
  const platform::Time start = platform::Now();
  // A zero or negative timeout means the default, not an immediate expiry.
  const platform::Duration limit =
      probe.Timeout <= platform::Duration(0) ? kDefaultCommandTimeout : probe.Timeout;
  auto [run_ctx, cancel] = platform::WithTimeout(ctx, limit);
  platform::ScopedCancel release(cancel);

  // One byte past the limit is enough to know the output must be cut.
  platform::process::RunOutcome run =
      platform::process::Run(run_ctx, {probe.Command, probe.Args, kCommandOutputLimit + 1});
  const platform::Time finish = platform::Now();

  CommandResult result;
  result.ID = probe.ID;
  result.Title = probe.Title;
  result.Target = probe.Target;
  result.Command = probe.Command;
  result.Args = probe.Args;
  // Filled in before the error is looked at, so a failed or timed-out command keeps whatever
  // output was captured.
  result.Stdout = decodeCommandOutput(truncateBytes(run.result.out));
  result.Stderr = decodeCommandOutput(truncateBytes(run.result.err));
  result.StartedAt = start;
  result.FinishedAt = finish;
  result.Duration = platform::Sub(finish, start);
  if (!run.error) return result;

  // The deadline is tested before the kind of run.error, so a command stopped by the limit is
  // reported as a timeout even if its error also carries an exit status.
  const platform::MaybeError ctx_err = run_ctx.Err();
  if (ctx_err && platform::Is(*ctx_err, platform::ErrorKind::kDeadlineExceeded)) {
    result.Status = kCommandTimeout;
    result.Error = "команда превысила лимит времени " + platform::text::FormatDuration(limit) +
                   "; частичный вывод сохранен";
  } else if (platform::Is(*run.error, platform::ErrorKind::kNotFound)) {
    result.Status = kCommandNotFound;
    result.Error = "команда не найдена: " + probe.Command;
  } else if (const Error* exit = platform::Find(*run.error, platform::ErrorKind::kExitStatus)) {
    result.Status = kCommandError;
    result.ExitCode = exit->Code();
    result.Error = fmt::format("команда завершилась с кодом {}", exit->Code());
  } else {
    result.Status = kCommandError;
    result.Error = run.error->Message();
  }
  return result;
}

// The hint is chosen by the probe's ID, so renaming the IDs in platformCommandProbes would lose
// it: "windows-tracert-host" gets the trace hint. A result without error text gives the bare
// status and no hint.
std::string commandWarningText(const CommandResult& result) {
  if (result.Status == kCommandOK) return {};
  if (result.Error.empty()) return result.Status.value;
  if (result.ID.find("ping") != std::string::npos) return result.Error + std::string(kICMPHint);
  if (result.ID.find("traceroute") != std::string::npos ||
      result.ID.find("tracert") != std::string::npos) {
    return result.Error + std::string(kTraceHint);
  }
  return result.Error;
}

collectStep commandStep(const CommandProbe& probe) {
  return {{probe.ID, probe.Title, probe.Detail},
          [probe](const Context& ctx, Report& report) -> MaybeError {
            CommandResult result = runCommandProbe(ctx, probe);
            std::string warning = commandWarningText(result);
            // Commands is created with the first result, so until a command step has run it can
            // stay unset, which differs from an empty list.
            if (!report.Commands) report.Commands.emplace();
            report.Commands->push_back(std::move(result));
            if (!warning.empty()) return stepWarning(std::move(warning));
            return std::nullopt;
          }};
}

}  // namespace vek::diagnostics
