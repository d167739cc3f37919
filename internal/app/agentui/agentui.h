// The interactive screen: a live view of the collection, then the outcome, until the user
// closes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/agentui/queue.h"
#include "internal/app/configs/configs.h"
#include "internal/app/diagnostics/collect.h"
#include "internal/app/reports/local_files.h"
#include "internal/app/reports/upload.h"
#include "internal/platform/context/context.h"
#include "internal/platform/term/term.h"
#include "internal/platform/tui/spinner.h"
#include "internal/platform/tui/tui.h"

namespace vek::agentui {

using platform::Context;
using platform::MaybeError;
using platform::tui::Cmd;
using platform::tui::Msg;

// Runs the screen until the user closes it.
MaybeError Run(const Context& ctx, const configs::AgentConfig& cfg);
// The same on a given terminal (tests use one of their own).
MaybeError Run(const Context& ctx, const configs::AgentConfig& cfg,
               platform::term::Terminal& terminal);

inline constexpr size_t kQueueCapacity = 32;

struct progressMsg {
  diagnostics::ProgressEvent event;
};
struct statusMsg {
  std::string text;
};
struct doneMsg {
  diagnostics::Report report;
  reports::LocalFiles files;
  reports::UploadResult upload;
  MaybeError err;
  MaybeError saveErr;
  MaybeError uploadErr;
};

enum stepStatus : int {
  statusPending = 0,
  statusRunning = 1,
  statusOK = 2,
  statusWarning = 3,
  statusError = 4,
};

struct stepView : diagnostics::ProgressStep {
  stepStatus Status = statusPending;
  std::string Error;
  platform::Duration Duration{0};
};

// What the collection job calls; tests replace the pieces.
struct jobFuncs {
  std::function<diagnostics::CollectResult(const Context&, const diagnostics::CollectOptions&,
                                           const diagnostics::ProgressFunc&)>
      collect = diagnostics::CollectWithProgress;
  std::function<reports::SaveLocalOutcome(diagnostics::Report)> save = [](diagnostics::Report r) {
    return reports::SaveLocal(std::move(r));
  };
  std::function<reports::UploadOutcome(const Context&, std::string_view, std::string_view,
                                       platform::Duration, const diagnostics::Report&)>
      upload = reports::Upload;
};

class model : public platform::tui::Model {
 public:
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  Cmd startCollectionCmd();
  void applyProgress(const diagnostics::ProgressEvent& event);
  int doneCount() const;

  std::string renderStatus() const;
  std::string renderProgress(int width) const;
  std::string renderSteps() const;
  std::string renderSummary() const;

  Context ctx;
  platform::CancelFunc cancel;
  configs::AgentConfig cfg;
  std::shared_ptr<eventQueue> events;
  platform::tui::Spinner spinner;
  int width = 88;
  std::string phase;
  std::vector<stepView> steps;
  diagnostics::Report report;
  reports::LocalFiles files;
  reports::UploadResult upload;
  MaybeError err;
  MaybeError saveErr;
  MaybeError uploadErr;
  bool completed = false;

  jobFuncs funcs;

 private:
  friend model newModel(Context, platform::CancelFunc, configs::AgentConfig);
  explicit model(platform::tui::Spinner s) : spinner(std::move(s)) {}
};

model newModel(Context ctx, platform::CancelFunc cancel, configs::AgentConfig cfg);

Cmd waitForEventCmd(std::shared_ptr<eventQueue> queue);
Msg waitForEvent(eventQueue& queue);
void sendMsg(const Context& ctx, eventQueue& queue, Msg msg);
// The collection job: collect, save, upload, report; runs on its own thread.
void runCollectionJob(Context ctx, configs::AgentConfig cfg, std::shared_ptr<eventQueue> events,
                      jobFuncs funcs);

std::string formatDuration(platform::Duration d);

}  // namespace vek::agentui
