// The collection pipeline: a planned list of steps run one after another, with progress.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::diagnostics {

using platform::Context;
using platform::Error;
using platform::MaybeError;

struct CollectOptions {
  std::vector<std::string> Targets;
  bool RunEndpointChecks = false;
  bool RunOSCommands = false;
};

struct ProgressStep {
  std::string ID;
  std::string Title;
  std::string Detail;
  friend bool operator==(const ProgressStep&, const ProgressStep&) = default;
};

// "started", "done", "warning" or "failed".
struct ProgressStatus {
  std::string value;
  friend bool operator==(const ProgressStatus&, const ProgressStatus&) = default;
};
inline const ProgressStatus kProgressStarted{"started"};
inline const ProgressStatus kProgressDone{"done"};
inline const ProgressStatus kProgressWarning{"warning"};
inline const ProgressStatus kProgressFailed{"failed"};

struct ProgressEvent {
  ProgressStep Step;
  ProgressStatus Status;
  int Index = 0;  // from 1
  int Total = 0;
  std::string Error;
  Time At;
  platform::Duration Duration{0};
};

using ProgressFunc = std::function<void(const ProgressEvent&)>;

struct CollectResult {
  Report report;
  MaybeError error;
};

// Runs one collection. The callback, when given, is called on this thread before and after
// every step.
CollectResult CollectWithProgress(const Context& ctx, const CollectOptions& opts,
                                  const ProgressFunc& progress);
CollectResult Collect(const Context& ctx, const CollectOptions& opts);

// The steps CollectWithProgress runs for the same options, in the same order.
std::vector<ProgressStep> PlannedSteps(const CollectOptions& opts);

// The kind of a step's warning: the step ends "warning" and the collection goes on.
inline constexpr platform::ErrorKind kStepWarning = platform::ErrorKind::kFirstApplicationKind;

// A step that finished with a warning rather than failed; its message is its text.
Error stepWarning(std::string message);

}  // namespace vek::diagnostics
