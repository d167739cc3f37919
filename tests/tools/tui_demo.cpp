// vek-tui-demo: a small program on the terminal UI layer for the end-to-end tests to drive
// under tmux or a pseudo-terminal. It draws a framed block with the window size, the last key
// and a spinner; q (or Ctrl+C) quits, SIGINT/SIGTERM end it through the context. It prints
// "bye" after a normal end, "vek-tui-demo: <error>" and exits 1 after a failure.
#include <string>

#include "internal/platform/console/console.h"
#include "internal/platform/context/context.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/tui/spinner.h"
#include "internal/platform/tui/style.h"
#include "internal/platform/tui/tui.h"

namespace {

using namespace vek::platform;

class DemoModel : public tui::Model {
 public:
  DemoModel() : spinner_(tui::Spinner::Line(tui::Style().Foreground("205"))) {}

  tui::Cmd Init() override { return spinner_.Tick(); }

  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* key = tui::As<tui::KeyMsg>(msg)) {
      last_key_ = key->key;
      ++keys_;
      if (key->key == "q" || key->key == "ctrl+c") return tui::Quit();
      return nullptr;
    }
    if (const auto* size = tui::As<tui::WindowSizeMsg>(msg)) {
      width_ = size->width;
      height_ = size->height;
      return nullptr;
    }
    return spinner_.Update(msg);
  }

  std::string View() const override {
    const tui::Style title = tui::Style().Bold().Foreground("39");
    std::string body = title.Render("VEK terminal demo") + "\n";
    body += "size: " + std::to_string(width_) + "x" + std::to_string(height_) + "\n";
    body += "last key: " + last_key_ + "\n";
    body += "keys: " + std::to_string(keys_) + "\n";
    body += spinner_.View() + " press q to quit";
    return tui::Style()
        .Border(tui::BorderKind::kRounded)
        .BorderForeground("238")
        .Padding(0, 1, 0, 1)
        .Width(40)
        .Render(body);
  }

 private:
  tui::Spinner spinner_;
  int width_ = 0;
  int height_ = 0;
  std::string last_key_ = "none";
  int keys_ = 0;
};

}  // namespace

int main() {
  signals::Watch watch(Context::Background());
  DemoModel model;
  if (MaybeError err = tui::Run(watch.ctx(), model)) {
    (void)console::Stderr().Write("vek-tui-demo: " + err->Message() + "\n");
    return 1;
  }
  (void)console::Stdout().Write("bye\n");
  return 0;
}
