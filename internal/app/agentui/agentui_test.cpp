#include "internal/app/agentui/agentui.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/app/agentui/styles.h"
#include "internal/platform/tui/style.h"

namespace vek::agentui {
namespace {

namespace tui = platform::tui;
using diagnostics::ProgressEvent;
using diagnostics::ProgressStep;
using platform::kMillisecond;
using platform::kSecond;

configs::AgentConfig QuickConfig() {
  configs::AgentConfig cfg = configs::NewAgentConfig();
  cfg.RunEndpointChecks = false;
  cfg.RunOSCommands = false;
  return cfg;
}

model NewTestModel(configs::AgentConfig cfg = QuickConfig()) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context());
  return newModel(ctx, cancel, std::move(cfg));
}

ProgressEvent Event(const std::string& id, const char* status, const std::string& error = "",
                    platform::Duration d = platform::Duration(0)) {
  ProgressEvent e;
  e.Step = ProgressStep{id, "t", "d"};
  e.Status = diagnostics::ProgressStatus{status};
  e.Error = error;
  e.Duration = d;
  return e;
}

bool IsQuit(const Cmd& cmd) { return cmd && tui::As<tui::QuitMsg>(cmd()) != nullptr; }

class ColorlessTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kANSI256); }
};

TEST(Model, StartsWithThePlannedRows) {
  configs::AgentConfig cfg = configs::NewAgentConfig();
  model m = NewTestModel(cfg);
  ASSERT_EQ(m.steps.size(), 15u);
  EXPECT_EQ(m.width, 88);
  EXPECT_EQ(m.steps[0].ID, "runtime");
  EXPECT_EQ(m.steps[5].ID, "https-app.vekcrm.example");
  EXPECT_EQ(m.steps[14].ID, "windows-tracert-api.vekcrm.example");
  for (const auto& row : m.steps) EXPECT_EQ(row.Status, statusPending);
  EXPECT_FALSE(m.completed);
}

TEST(Model, KeysInEveryState) {
  struct Case {
    const char* key;
    bool completed;
    bool failed;
    bool quits;
    bool cancels;
  } cases[] = {
      {"q", false, false, true, true},      {"esc", false, false, true, true},
      {"ctrl+c", false, false, true, true}, {"enter", false, false, false, false},
      {"enter", true, false, true, false},  {"enter", false, true, true, false},
      {"q", true, false, true, true},       {"Q", false, false, false, false},
      {"alt+q", true, false, false, false}, {"x", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.completed ? " completed" : "") +
                 (c.failed ? " failed" : ""));
    model m = NewTestModel();
    m.completed = c.completed;
    if (c.failed) m.err = platform::Error("boom");
    Cmd cmd = m.Update(tui::KeyMsg{c.key});
    EXPECT_EQ(IsQuit(cmd), c.quits);
    EXPECT_EQ(m.ctx.Done(), c.cancels);
  }
}

TEST(Model, ProgressMovesTheFirstMatchingRow) {
  configs::AgentConfig cfg = QuickConfig();
  cfg.RunEndpointChecks = true;
  cfg.Targets = {"a", "a"};
  model m = NewTestModel(cfg);
  ASSERT_EQ(m.steps.size(), 7u);
  m.phase = "Сохранение локального отчета";
  m.Update(progressMsg{Event("https-a", "started")});
  EXPECT_EQ(m.phase, "");
  EXPECT_EQ(m.steps[5].Status, statusRunning);
  EXPECT_EQ(m.steps[6].Status, statusPending);
  m.Update(progressMsg{Event("https-a", "warning", "HTTPS-запрос не выполнен", 3 * kSecond)});
  EXPECT_EQ(m.steps[5].Status, statusWarning);
  EXPECT_EQ(m.steps[5].Error, "HTTPS-запрос не выполнен");
  EXPECT_EQ(m.steps[5].Duration, 3 * kSecond);
  // A "started" keeps the error text; "done" keeps it too.
  m.Update(progressMsg{Event("https-a", "started")});
  EXPECT_EQ(m.steps[5].Error, "HTTPS-запрос не выполнен");
  m.Update(progressMsg{Event("https-a", "done", "", 2 * kSecond)});
  EXPECT_EQ(m.steps[5].Status, statusOK);
  EXPECT_EQ(m.steps[5].Error, "HTTPS-запрос не выполнен");
  EXPECT_EQ(m.steps[5].Duration, 2 * kSecond);
  EXPECT_EQ(m.steps[6].Status, statusPending);
  m.Update(progressMsg{Event("host", "failed", "collect host info: x")});
  EXPECT_EQ(m.steps[1].Status, statusError);
  // Unknown IDs and status texts change no row but still clear the phase.
  const auto before = m.steps;
  m.phase = "x";
  Cmd next = m.Update(progressMsg{Event("nope", "done")});
  EXPECT_TRUE(static_cast<bool>(next));
  m.Update(progressMsg{Event("user", "finished")});
  EXPECT_EQ(m.phase, "");
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(m.steps[i].Status, before[i].Status);
  EXPECT_EQ(m.doneCount(), 1);  // the OK row; the error row does not count
}

TEST(Model, StatusAndDoneMessages) {
  model m = NewTestModel();
  Cmd next = m.Update(statusMsg{"Отправка отчета на сервер"});
  EXPECT_TRUE(static_cast<bool>(next));
  EXPECT_EQ(m.phase, "Отправка отчета на сервер");
  doneMsg done;
  done.report.DiagnosticID = "VEK-1";
  done.uploadErr = platform::Error("send report: x");
  EXPECT_FALSE(static_cast<bool>(m.Update(done)));
  EXPECT_TRUE(m.completed);
  EXPECT_EQ(m.report.DiagnosticID, "VEK-1");
  ASSERT_TRUE(m.uploadErr.has_value());
  // After completion the spinner stops: its ticks ask for no next tick.
  EXPECT_FALSE(static_cast<bool>(m.Update(tui::TickMsg{m.spinner.id(), 0})));

  model failed = NewTestModel();
  doneMsg bad;
  bad.err = platform::Error("host: collect host info: boom");
  failed.Update(bad);
  EXPECT_FALSE(failed.completed);
  ASSERT_TRUE(failed.err.has_value());
  failed.Update(tui::WindowSizeMsg{40, 10});
  EXPECT_EQ(failed.width, 40);
}

TEST(FormatDuration, RoundsToTenthsFromOneSecond) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "<1 ms"},          {-5, "<1 ms"},         {999999, "<1 ms"},
      {1000000, "1 ms"},     {999900000, "999 ms"}, {1000000000, "1s"},
      {1040000000, "1s"},    {1050000000, "1.1s"},  {1250000000, "1.3s"},
      {60000000000, "1m0s"}, {61040000000, "1m1s"}, {3600500000000, "1h0m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(platform::Duration(c.ns)), c.want) << c.ns;
}

TEST(Render, ProgressBar) {
  model m = NewTestModel();
  m.steps.clear();
  EXPECT_EQ(m.renderProgress(56), "[" + std::string(56, ' ') + "] 0/0");
  for (int i = 0; i < 12; ++i) {
    stepView row;
    row.ID = std::to_string(i);
    row.Status = i < 5 ? statusOK : (i == 5 ? statusError : statusPending);
    m.steps.push_back(row);
  }
  EXPECT_EQ(m.renderProgress(56), "[" + std::string(23, '=') + std::string(33, ' ') + "] 5/12");
  EXPECT_EQ(m.renderProgress(10).size(), std::string("[] 5/12").size() + 24);
  EXPECT_EQ(m.renderProgress(100).size(), std::string("[] 5/12").size() + 56);
  for (auto& row : m.steps) row.Status = statusWarning;
  EXPECT_EQ(m.renderProgress(52), "[" + std::string(52, '=') + "] 12/12");
}

TEST_F(ColorlessTest, StepRowsWithMarksAndTails) {
  model m = NewTestModel();
  m.steps.resize(5);
  const char* titles[] = {"A", "B", "C", "D", "E"};
  for (int i = 0; i < 5; ++i) {
    m.steps[i].Title = titles[i];
    m.steps[i].Detail = "detail";
  }
  m.steps[1].Status = statusRunning;
  m.steps[2].Status = statusOK;  // duration 0: no tail
  m.steps[3].Status = statusWarning;
  m.steps[3].Error = "warn text";
  m.steps[4].Status = statusError;
  m.steps[4].Error = "err text";
  m.steps[4].Duration = 5 * kSecond;
  const std::string rows = m.renderSteps();
  EXPECT_EQ(tui::StripANSI(rows),
            "[  ] A\n[-] B - detail\n[OK] C\n[WARN] D - <1 ms warn text\n[ERR] E err text");
  EXPECT_NE(rows.find(okStyle().Render("[OK]")), std::string::npos);
  EXPECT_NE(rows.find(warnStyle().Render("[WARN]")), std::string::npos);
  EXPECT_NE(rows.find(errorStyle().Render("[ERR]")), std::string::npos);
  EXPECT_NE(rows.find("38;5;42"), std::string::npos);
  EXPECT_NE(rows.find("38;5;214"), std::string::npos);
  EXPECT_NE(rows.find("38;5;196"), std::string::npos);
  m.steps[2].Duration = 1500 * kMillisecond;
  EXPECT_NE(tui::StripANSI(m.renderSteps()).find("[OK] C - 1.5s"), std::string::npos);
}

TEST_F(ColorlessTest, StatusLineByState) {
  model m = NewTestModel();
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "- Подготовка к запуску диагностики");
  m.phase = "Сохранение локального отчета";
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "- Сохранение локального отчета");
  m.steps[2].Status = statusRunning;
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "- Определение пользователя");
  m.completed = true;
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "[OK] Отчет сформирован локально");
  m.cfg.UploadReports = true;
  m.upload.ID = 0;
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "[OK] Отчет сформирован локально");
  m.upload.ID = 7;
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "[OK] Отчет сформирован и отправлен");
  m.err = platform::Error("x");
  EXPECT_EQ(tui::StripANSI(m.renderStatus()), "[ERR] Проверка не завершена");
}

TEST_F(ColorlessTest, SummaryLines) {
  model m = NewTestModel();
  m.report.DiagnosticID = "   ";
  m.report.Network.Interfaces.emplace(2);
  m.report.Targets = std::vector<diagnostics::TargetDefinition>{{"a"}, {"b"}};
  EXPECT_EQ(tui::StripANSI(m.renderSummary()),
            "Код диагностики: не сформирован\n"
            "Компьютер: не определен\n"
            "Пользователь: не определен\n"
            "Сетевые интерфейсы: 2\n"
            "Цели проверки: a, b\n"
            "Отправка на сервер пока не настроена. Сейчас отчет только формируется локально.");
  m.report.DiagnosticID = "VEK-1";
  m.report.Host.Hostname = "WS";
  m.report.User.Username = "CORP\\u";
  m.report.Commands.emplace(3);
  (*m.report.Commands)[1].Status = diagnostics::kCommandTimeout;
  m.report.EndpointChecks.resize(2);
  m.report.EndpointChecks[0].Status = diagnostics::kEndpointError;
  m.files = {"/r", "/r/VEK-1.json", "/r/VEK-1.txt"};
  m.saveErr = platform::Error("write text report: disk full");
  m.report.ReportEndpoint = " ";
  EXPECT_EQ(tui::StripANSI(m.renderSummary()),
            "Код диагностики: VEK-1\n"
            "Компьютер: WS\n"
            "Пользователь: CORP\\u\n"
            "Сетевые интерфейсы: 2\n"
            "Цели проверки: a, b\n"
            "Команды ОС: 2 успешно, 1 с предупреждениями\n"
            "HTTPS-проверки: 1 успешно, 1 с предупреждениями\n"
            "JSON-отчет: /r/VEK-1.json\n"
            "Текстовый отчет: /r/VEK-1.txt\n"
            "Не удалось сохранить локальный отчет: write text report: disk full\n"
            "Автоотправка отключена. Сейчас отчет только формируется локально.");
  m.cfg.UploadReports = true;
  m.uploadErr = platform::Error("upload failed: 503 Service Unavailable");
  EXPECT_NE(
      tui::StripANSI(m.renderSummary())
          .find("Не удалось отправить отчет на сервер: upload failed: 503 Service Unavailable"),
      std::string::npos);
  m.uploadErr.reset();
  m.upload.ID = 3;
  const std::string sent = m.renderSummary();
  EXPECT_NE(sent.find(okStyle().Render("Отчет отправлен на сервер. Это окно можно закрыть.")),
            std::string::npos);
}

TEST(Render, OutsideTextCannotDriveTheTerminal) {
  // A server's answer, a target, a host name or a path could set the title, clear the screen
  // or paint a fake outcome; on the screen each shows as visible escapes instead.
  const std::string hostile =
      "x\x1b]0;pwned\x07\x1b[2J\r\nОтчет отправлен\xc2\x9b"
      "1m";
  const std::string shown = "x\\x1b]0;pwned\\x07\\x1b[2J\\r\\nОтчет отправлен\\u009b1m";
  model m = NewTestModel();
  m.steps[0].Title = hostile;
  m.steps[0].Status = statusWarning;
  m.steps[0].Error = hostile;
  m.steps[1].Title = hostile;
  m.steps[1].Status = statusRunning;
  m.steps[1].Detail = hostile;
  m.steps[2].Status = statusError;
  m.steps[2].Error = hostile;
  m.report.DiagnosticID = hostile;
  m.report.Host.Hostname = hostile;
  m.report.User.Username = hostile;
  m.report.Targets = std::vector<diagnostics::TargetDefinition>{{hostile}};
  m.files = {hostile, hostile, hostile};
  m.saveErr = platform::Error(hostile);
  m.cfg.UploadReports = true;
  m.uploadErr = platform::Error("upload failed: " + hostile);
  for (bool completed : {false, true}) {
    m.completed = completed;
    const std::string view = m.View();
    for (std::string_view raw : {"\x1b]", "\x1b[2J", "\x07", "\r", "\xc2\x9b"}) {
      EXPECT_EQ(view.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    }
    EXPECT_NE(view.find(shown), std::string::npos);
  }
  m.err = platform::Error(hostile);
  EXPECT_EQ(m.View().find("\x1b]"), std::string::npos);
  EXPECT_NE(m.View().find(shown), std::string::npos);
}

TEST_F(ColorlessTest, ViewFramesTheBlockAtTheBoundedWidth) {
  struct Case {
    int width;
    size_t frame;
  } cases[] = {{40, 60}, {88, 84}, {200, 100}};
  for (const auto& c : cases) {
    model m = NewTestModel();
    m.width = c.width;
    const std::string view = tui::StripANSI(m.View());
    ASSERT_EQ(view.front(), '\n');
    ASSERT_EQ(view.back(), '\n');
    std::vector<std::string> lines;
    size_t start = 1;
    while (start < view.size()) {
      const size_t end = view.find('\n', start);
      lines.push_back(view.substr(start, end - start));
      start = end + 1;
    }
    for (const auto& line : lines)
      EXPECT_EQ(tui::StringWidth(line), static_cast<int>(c.frame)) << line;
    EXPECT_EQ(lines.front().rfind("╭", 0), 0u);
    EXPECT_EQ(lines.back().rfind("╰", 0), 0u);
    EXPECT_EQ(lines[2], "│  VEK Diagnostics" + std::string(c.frame - 19, ' ') + "│");
    EXPECT_NE(view.find("Пожалуйста, не закрывайте окно до завершения проверки."),
              std::string::npos);
  }
  model m = NewTestModel();
  m.err = platform::Error("host: collect host info: boom");
  const std::string failed = tui::StripANSI(m.View());
  EXPECT_NE(failed.find("Диагностика остановлена с ошибкой."), std::string::npos);
  EXPECT_NE(failed.find("host: collect host info: boom"), std::string::npos);
  EXPECT_EQ(failed.find("Код диагностики"), std::string::npos);
  EXPECT_NE(failed.find("Нажмите Enter, Esc или q, чтобы закрыть окно."), std::string::npos);
}

// The job with stand-ins for the collection, the save and the upload.
struct JobRun {
  std::vector<Msg> msgs;
  bool uploaded = false;
};

JobRun RunJob(configs::AgentConfig cfg, bool collect_fails, bool save_fails) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context());
  auto queue = std::make_shared<eventQueue>(kQueueCapacity);
  JobRun run;
  jobFuncs funcs;
  funcs.collect = [&](const Context&, const diagnostics::CollectOptions&,
                      const diagnostics::ProgressFunc& progress) {
    progress(Event("runtime", "started"));
    progress(Event("runtime", "done"));
    diagnostics::CollectResult r;
    r.report.DiagnosticID = "VEK-T";
    if (collect_fails) r.error = platform::Error("host: boom");
    return r;
  };
  // A password in the endpoint reaches the upload, which needs it, and neither stored copy.
  funcs.save = [&](diagnostics::Report r) {
    EXPECT_EQ(r.ReportEndpoint, "https://u:***@127.0.0.1:1/");
    reports::SaveLocalOutcome o;
    if (save_fails) o.error = platform::Error("create report dir: x");
    return o;
  };
  funcs.upload = [&](const Context&, std::string_view endpoint, std::string_view,
                     platform::Duration, const diagnostics::Report& r) {
    run.uploaded = true;
    EXPECT_EQ(endpoint, "https://u:s3cret@127.0.0.1:1/");
    EXPECT_EQ(r.ReportEndpoint, "https://u:***@127.0.0.1:1/");
    reports::UploadOutcome o;
    o.result.ID = 5;
    return o;
  };
  cfg.ReportEndpoint = "https://u:s3cret@127.0.0.1:1/";
  std::thread job(runCollectionJob, ctx, cfg, queue, funcs);
  for (;;) {
    Msg msg = waitForEvent(*queue);
    if (!msg.has_value()) break;
    run.msgs.push_back(std::move(msg));
  }
  job.join();
  return run;
}

TEST(Job, MessagesInOrderAndTheSaveErrorDoesNotStopTheUpload) {
  configs::AgentConfig cfg = QuickConfig();
  cfg.UploadReports = true;
  JobRun run = RunJob(cfg, false, true);
  ASSERT_EQ(run.msgs.size(), 5u);
  EXPECT_NE(tui::As<progressMsg>(run.msgs[0]), nullptr);
  EXPECT_NE(tui::As<progressMsg>(run.msgs[1]), nullptr);
  EXPECT_EQ(tui::As<statusMsg>(run.msgs[2])->text, "Сохранение локального отчета");
  EXPECT_EQ(tui::As<statusMsg>(run.msgs[3])->text, "Отправка отчета на сервер");
  const doneMsg* done = tui::As<doneMsg>(run.msgs[4]);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(run.uploaded);
  EXPECT_TRUE(done->saveErr.has_value());
  EXPECT_EQ(done->upload.ID, 5);
  EXPECT_EQ(done->report.ReportEndpoint, "https://u:***@127.0.0.1:1/");
}

TEST(Job, CollectionErrorSkipsSaveAndUpload) {
  configs::AgentConfig cfg = QuickConfig();
  cfg.UploadReports = true;
  JobRun run = RunJob(cfg, true, false);
  ASSERT_EQ(run.msgs.size(), 3u);
  EXPECT_FALSE(run.uploaded);
  const doneMsg* done = tui::As<doneMsg>(run.msgs[2]);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->err.has_value());
}

TEST(Job, NoSaveNoUploadGoesStraightToDone) {
  configs::AgentConfig cfg = QuickConfig();
  cfg.SaveLocalReports = false;
  cfg.UploadReports = false;
  JobRun run = RunJob(cfg, false, false);
  ASSERT_EQ(run.msgs.size(), 3u);
  EXPECT_NE(tui::As<doneMsg>(run.msgs[2]), nullptr);
}

TEST(Queue, SendGivesUpWhenCancelledAndTheClosedQueueYieldsNothing) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context());
  eventQueue q(2);
  sendMsg(ctx, q, statusMsg{"1"});
  sendMsg(ctx, q, statusMsg{"2"});
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  sendMsg(ctx, q, statusMsg{"3"});  // full: blocks until the cancel
  canceller.join();
  sendMsg(ctx, q, statusMsg{"4"});  // never blocks once cancelled
  q.Close();
  EXPECT_EQ(tui::As<statusMsg>(waitForEvent(q))->text, "1");
  EXPECT_EQ(tui::As<statusMsg>(waitForEvent(q))->text, "2");
  EXPECT_FALSE(waitForEvent(q).has_value());
}

}  // namespace
}  // namespace vek::agentui
