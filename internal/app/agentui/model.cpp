#include <thread>

#include "internal/app/agentui/agentui.h"
#include "internal/app/agentui/styles.h"
#include "internal/platform/http/http.h"

namespace vek::agentui {

namespace tui = platform::tui;

model newModel(Context ctx, platform::CancelFunc cancel, configs::AgentConfig cfg) {
  model m(tui::Spinner({"-", "\\", "|", "/"}, 125 * platform::kMillisecond,
                       tui::Style().Foreground("39")));
  for (auto& step :
       diagnostics::PlannedSteps({cfg.Targets, cfg.RunEndpointChecks, cfg.RunOSCommands})) {
    stepView row;
    static_cast<diagnostics::ProgressStep&>(row) = std::move(step);
    m.steps.push_back(std::move(row));
  }
  m.events = std::make_shared<eventQueue>(kQueueCapacity);
  m.ctx = std::move(ctx);
  m.cancel = std::move(cancel);
  m.cfg = std::move(cfg);
  return m;
}

void sendMsg(const Context& ctx, eventQueue& queue, Msg msg) { queue.Send(ctx, std::move(msg)); }

Msg waitForEvent(eventQueue& queue) {
  std::optional<Msg> msg = queue.Receive();
  return msg ? std::move(*msg) : Msg{};
}

Cmd waitForEventCmd(std::shared_ptr<eventQueue> queue) {
  return [queue = std::move(queue)] { return waitForEvent(*queue); };
}

void runCollectionJob(Context ctx, configs::AgentConfig cfg, std::shared_ptr<eventQueue> events,
                      jobFuncs funcs) {
  auto [report, err] = funcs.collect(
      ctx, {cfg.Targets, cfg.RunEndpointChecks, cfg.RunOSCommands},
      [&](const diagnostics::ProgressEvent& e) { sendMsg(ctx, *events, progressMsg{e}); });
  // The report is stored and sent: a password in the endpoint's URL stays out of it.
  report.ReportEndpoint = platform::http::RedactedUrl(cfg.ReportEndpoint);

  doneMsg done;
  if (!err && cfg.SaveLocalReports) {
    sendMsg(ctx, *events, statusMsg{"Сохранение локального отчета"});
    auto saved = funcs.save(report);
    done.files = std::move(saved.files);
    done.saveErr = std::move(saved.error);
  }
  if (!err && cfg.UploadReports) {
    sendMsg(ctx, *events, statusMsg{"Отправка отчета на сервер"});
    auto uploaded =
        funcs.upload(ctx, cfg.ReportEndpoint, cfg.ReportUploadKey, cfg.UploadTimeout, report);
    done.upload = std::move(uploaded.result);
    done.uploadErr = std::move(uploaded.error);
  }
  done.report = std::move(report);
  done.err = std::move(err);
  sendMsg(ctx, *events, std::move(done));
  events->Close();
}

Cmd model::startCollectionCmd() {
  return [ctx = ctx, cfg = cfg, events = events, funcs = funcs] {
    // The job is not waited for: closing the screen ends the process wherever it is.
    std::thread(runCollectionJob, ctx, cfg, events, funcs).detach();
    return waitForEvent(*events);
  };
}

Cmd model::Init() { return tui::Batch({spinner.Tick(), startCollectionCmd()}); }

void model::applyProgress(const diagnostics::ProgressEvent& event) {
  for (stepView& row : steps) {
    if (row.ID != event.Step.ID) continue;
    const diagnostics::ProgressStatus& status = event.Status;
    if (status == diagnostics::kProgressStarted) {
      row.Status = statusRunning;
    } else if (status == diagnostics::kProgressDone) {
      row.Status = statusOK;
      row.Duration = event.Duration;
    } else if (status == diagnostics::kProgressWarning) {
      row.Status = statusWarning;
      row.Error = event.Error;
      row.Duration = event.Duration;
    } else if (status == diagnostics::kProgressFailed) {
      row.Status = statusError;
      row.Error = event.Error;
      row.Duration = event.Duration;
    }
    return;
  }
}

int model::doneCount() const {
  int n = 0;
  for (const stepView& row : steps) n += row.Status == statusOK || row.Status == statusWarning;
  return n;
}

Cmd model::Update(const Msg& msg) {
  if (const auto* size = tui::As<tui::WindowSizeMsg>(msg)) {
    width = size->width;
    return nullptr;
  }
  if (const auto* key = tui::As<tui::KeyMsg>(msg)) {
    if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") {
      cancel();
      return tui::Quit();
    }
    if (key->key == "enter" && (completed || err)) return tui::Quit();
    return nullptr;
  }
  if (tui::As<tui::TickMsg>(msg) != nullptr) {
    if (completed || err) return nullptr;
    return spinner.Update(msg);
  }
  if (const auto* progress = tui::As<progressMsg>(msg)) {
    phase.clear();
    applyProgress(progress->event);
    return waitForEventCmd(events);
  }
  if (const auto* status = tui::As<statusMsg>(msg)) {
    phase = status->text;
    return waitForEventCmd(events);
  }
  if (const auto* done = tui::As<doneMsg>(msg)) {
    report = done->report;
    files = done->files;
    upload = done->upload;
    err = done->err;
    saveErr = done->saveErr;
    uploadErr = done->uploadErr;
    completed = !done->err.has_value();
    return nullptr;
  }
  return nullptr;
}

MaybeError Run(const Context& ctx, const configs::AgentConfig& cfg,
               platform::term::Terminal& terminal) {
  auto [child, cancel] = platform::WithCancel(ctx);
  model m = newModel(child, cancel, cfg);
  // Only a key closes the screen. A signal cancels the child, which stops the work under way,
  // and the window then waits for a quit key like after any other outcome. The loop watches
  // neither context: with the child, a quit key's own cancel would race its quit and end the
  // run with an error.
  MaybeError err = tui::Run(platform::Context::Background(), m, terminal);
  cancel();
  return err;
}

}  // namespace vek::agentui

namespace vek::agentui {

MaybeError Run(const Context& ctx, const configs::AgentConfig& cfg) {
  auto terminal = platform::term::Open();
  if (!terminal) {
    return platform::Error::WrapText("interactive screen: " + terminal.error().Message() +
                                         " (run vek-diagnostics in a console window, or use -json)",
                                     terminal.error());
  }
  return Run(ctx, cfg, **terminal);
}

}  // namespace vek::agentui
