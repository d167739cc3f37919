/*
 * Builds one diagnostic report by running a list of steps in order on the calling thread, each
 * given the same Report to fill. collectSteps makes that list from the options, and both the run
 * and PlannedSteps use it, so a plan shown beforehand follows the same rules as the run. A step
 * returns nothing on success, a warning that lets the run go on, or an error that ends it. Each
 * step's outcome goes to the progress callback, and a run stopped midway still returns what it
 * gathered.
 */
#include <array>

#include "internal/app/diagnostics/collect_internal.h"
#include "internal/app/diagnostics/endpoint.h"
#include "internal/app/diagnostics/probes.h"
#include "internal/platform/text/timefmt.h"

namespace vek::diagnostics {

namespace {

struct BaseStep {
  const char* id;
  const char* title;
  const char* detail;
};

// The local inventory steps always lead the plan, in this order.
constexpr std::array<BaseStep, 5> kBaseSteps{{
    {"runtime", "Сбор данных о программе",
     "Платформа, версия среды выполнения, процесс и число доступных CPU"},
    {"host", "Определение компьютера", "Имя устройства, на котором запущена диагностика"},
    {"user", "Определение пользователя", "Текущая учетная запись без запроса прав администратора"},
    {"network", "Сбор сетевых интерфейсов", "Локальные адреса, MTU и состояние интерфейсов"},
    {"targets", "Подготовка целей проверки",
     "CRM и API адреса, которые будут проверяться следующими этапами"},
}};

// Returns the work for one base step. The closures copy the sources or targets they need, so a
// step stays valid after opts and sources are gone.
std::function<MaybeError(const Context&, Report&)> baseBody(std::string_view id,
                                                            const CollectOptions& opts,
                                                            const InventorySources& sources) {
  if (id == "runtime") {
    return [](const Context&, Report& r) -> MaybeError {
      r.Runtime = collectRuntime();
      return std::nullopt;
    };
  }
  if (id == "host") {
    return [sources](const Context&, Report& r) -> MaybeError {
      auto host = collectHost(sources);
      if (!host) return host.error();
      r.Host = *host;
      return std::nullopt;
    };
  }
  if (id == "user") {
    return [sources](const Context&, Report& r) -> MaybeError {
      r.User = collectUser(sources);
      return std::nullopt;
    };
  }
  if (id == "network") {
    return [sources](const Context&, Report& r) -> MaybeError {
      auto ifaces = collectNetwork(sources);
      if (!ifaces) return ifaces.error();
      r.Network.Interfaces = std::move(*ifaces);
      return std::nullopt;
    };
  }
  // Reached by every id not matched above, so a new entry in kBaseSteps without its own branch
  // would run this one.
  return [targets = opts.Targets](const Context&, Report& r) -> MaybeError {
    r.Targets = targetDefinitions(targets);
    return std::nullopt;
  };
}

void emitProgress(const ProgressFunc& progress, const ProgressEvent& event) {
  if (progress) progress(event);
}

}  // namespace

// The kind, not the text, is what collectWithProgress looks for.
Error stepWarning(std::string message) { return Error(std::move(message), kStepWarning); }

std::vector<collectStep> collectSteps(const CollectOptions& opts) {
  return collectSteps(opts, osInventorySources());
}

std::vector<collectStep> collectSteps(const CollectOptions& opts, const InventorySources& sources) {
  std::vector<collectStep> steps;
  for (const BaseStep& base : kBaseSteps) {
    steps.push_back({{base.id, base.title, base.detail}, baseBody(base.id, opts, sources)});
  }
  // One step per target, in the given order and with repeats kept: two targets make seven steps
  // before the commands.
  if (opts.RunEndpointChecks) {
    for (const std::string& target : opts.Targets) steps.push_back(endpointStep(target));
  }
  if (opts.RunOSCommands) {
    for (const CommandProbe& probe : platformCommandProbes(opts.Targets)) {
      steps.push_back(commandStep(probe));
    }
  }
  return steps;
}

std::vector<ProgressStep> PlannedSteps(const CollectOptions& opts) {
  std::vector<ProgressStep> planned;
  for (auto& step : collectSteps(opts)) planned.push_back(std::move(step.Step));
  return planned;
}

std::string newDiagnosticID() { return newDiagnosticID(osInventorySources()); }

std::string newDiagnosticID(const InventorySources& sources) {
  std::array<uint8_t, 4> bytes{};
  if (auto err = sources.random(bytes); err) {
    // Without random bytes the time of day takes the suffix's place.
    return "VEK-" + platform::text::FormatCompactDateTime(platform::Now());
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string suffix;
  for (uint8_t b : bytes) {
    // High half first, so 0xAF gives "AF" and four bytes make eight digits.
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return "VEK-" + platform::text::FormatCompactDate(platform::Now()) + "-" + suffix;
}

CollectResult CollectWithProgress(const Context& ctx, const CollectOptions& opts,
                                  const ProgressFunc& progress) {
  return collectWithProgress(ctx, opts, progress, osInventorySources());
}

CollectResult collectWithProgress(const Context& ctx, const CollectOptions& opts,
                                  const ProgressFunc& progress, const InventorySources& sources) {
  // Already cancelled: return before an ID is made or an event sent.
  if (auto err = ctx.Err()) return {Report{}, std::move(err)};

  Report report;
  report.DiagnosticID = newDiagnosticID(sources);
  report.GeneratedAt = platform::Now();
  report.SchemaVersion = kSchemaVersion;

  std::vector<collectStep> steps = collectSteps(opts, sources);
  const int total = static_cast<int>(steps.size());
  for (int i = 0; i < total; ++i) {
    const collectStep& step = steps[static_cast<size_t>(i)];
    // Cancellation is checked before each step but not after the last one, so a run cancelled
    // during its last step can still succeed. The error returned here carries no step ID.
    if (auto err = ctx.Err()) return {std::move(report), std::move(err)};

    // Durations come from the monotonic clock, which a change of the system time cannot distort;
    // At holds the wall clock.
    const platform::MonoTime start = platform::MonoClock::now();
    ProgressEvent event{step.Step, kProgressStarted, i + 1,      total,
                        "",        platform::Now(),  Duration(0)};
    emitProgress(progress, event);

    MaybeError err = step.Run(ctx, report);
    event.At = platform::Now();
    event.Duration = platform::MonoClock::now() - start;
    if (!err) {
      event.Status = kProgressDone;
      emitProgress(progress, event);
      continue;
    }
    // Tested before failure: a warning travels only in the event, and the caller gets no error for
    // it.
    if (const Error* warning = platform::Find(*err, kStepWarning)) {
      event.Status = kProgressWarning;
      event.Error = warning->Message();
      emitProgress(progress, event);
      continue;
    }
    event.Status = kProgressFailed;
    event.Error = err->Message();
    emitProgress(progress, event);
    // The event above takes the bare message, and must do so before err is moved from; the
    // returned error gains the step's ID in front, as in "host: ...".
    return {std::move(report), Error::Wrap(step.Step.ID, std::move(*err))};
  }
  return {std::move(report), std::nullopt};
}

CollectResult Collect(const Context& ctx, const CollectOptions& opts) {
  return CollectWithProgress(ctx, opts, nullptr);
}

}  // namespace vek::diagnostics
