#include "internal/platform/tui/tui.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/tui/keys.h"
#include "internal/platform/tui/style.h"

namespace vek::platform::tui {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr term::Size kFallbackSize{80, 24};
// The shortest time between two frames: about one per refresh of a display.
constexpr Duration kFrameInterval = 16 * kMillisecond;
// The longest single wait for a message before looking again.
constexpr Duration kRecheck = 100 * kMillisecond;

// The input reader's last word: the terminal failed or hung up.
struct ReaderError {
  Error err;
};

// Messages for the loop thread. Shared with the command threads, which may outlive Run.
class Mailbox {
 public:
  void Post(Msg msg) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(msg));
    }
    cv_.notify_one();
  }
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  enum class Got { kMessage, kTimeout, kCancelled };
  // The next message into *msg, waiting at most until `until`. Never one long wait: a wake-up
  // lost by the platform's threads (seen with winpthreads under wine, with many posters at
  // once) then costs a moment, not the program.
  Got Next(MonoTime until, Msg* msg) {
    std::unique_lock lock(mu_);
    while (!cancelled_ && queue_.empty()) {
      const MonoTime now = MonoClock::now();
      if (now >= until) return Got::kTimeout;
      cv_.wait_until(lock, std::min(until, AddSaturating(now, kRecheck)));
    }
    if (cancelled_) return Got::kCancelled;
    *msg = std::move(queue_.front());
    queue_.pop_front();
    return Got::kMessage;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  bool cancelled_ = false;
  bool closed_ = false;
};

void Start(const std::shared_ptr<Mailbox>& box, Cmd cmd) {
  if (!cmd) return;
  // Detached: a command may block for long (a job, a timer), and the loop must end at once.
  std::thread([box, cmd = std::move(cmd)] {
    Msg msg = cmd();
    if (msg.has_value()) box->Post(std::move(msg));
  }).detach();
}

void ReadInput(term::Terminal& terminal, Mailbox& box, const std::atomic<bool>& stop) {
  KeyDecoder decoder;
  auto post_keys = [&](const std::vector<std::string>& keys) {
    for (const std::string& k : keys) box.Post(KeyMsg{k});
  };
  while (!stop.load()) {
    auto ev = terminal.Read(decoder.Pending() ? kEscapeTimeout : term::kForever);
    if (stop.load()) return;
    if (!ev) {
      box.Post(ReaderError{std::move(ev.error())});
      return;
    }
    switch (ev->kind) {
      case term::Event::Kind::kBytes:
        post_keys(decoder.Feed(ev->bytes));
        break;
      case term::Event::Kind::kKeys:
        post_keys(ev->keys);
        break;
      case term::Event::Kind::kResize:
        box.Post(WindowSizeMsg{ev->size.width, ev->size.height});
        break;
      case term::Event::Kind::kNone:
        if (decoder.Pending()) post_keys(decoder.Flush());
        break;
    }
  }
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == s.npos ? s.npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == s.npos) return lines;
    start = nl + 1;
  }
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return cmds.front();
  return [cmds = std::move(cmds)]() -> Msg { return BatchMsg{cmds}; };
}

Cmd Quit() {
  return []() -> Msg { return QuitMsg{}; };
}

std::string FrameText(const std::string& view, int prev_lines, int width, int height,
                      int* lines_drawn) {
  std::vector<std::string_view> lines = Lines(view);
  // The lines above the screen's top could never be reached again to be redrawn.
  if (height > 0 && lines.size() > static_cast<size_t>(height)) {
    lines.erase(lines.begin(), lines.end() - height);
  }
  std::string out;
  if (prev_lines > 1) out += "\x1b[" + std::to_string(prev_lines - 1) + "A";
  out += '\r';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    std::string line = width > 0 ? Truncate(lines[i], width) : std::string(lines[i]);
    out += line;
    // A line that fills the width leaves the cursor on its last character, which an erase
    // would wipe.
    if (width <= 0 || StringWidth(line) < width) out += kEraseLineRight;
  }
  const int n = static_cast<int>(lines.size());
  if (n < prev_lines) {
    // The old frame's next line is below: step onto it, erase to the end, come back.
    out += "\r\n";
    out += kEraseBelow;
    out += "\x1b[1A";
  }
  *lines_drawn = n;
  return out;
}

MaybeError Run(const Context& ctx, Model& model, term::Terminal& terminal) {
  auto box = std::make_shared<Mailbox>();
  term::Size size = terminal.GetSize().value_or(kFallbackSize);
  box->Post(WindowSizeMsg{size.width, size.height});

  std::atomic<bool> stop{false};
  std::thread reader([&] { ReadInput(terminal, *box, stop); });
  Context::Registration on_done = ctx.OnDone([box] { box->Cancel(); });

  // Every message reaches Update, but frames are drawn at most once per interval: a burst of
  // messages (thousands of steps finishing in a second) costs one view, not one each. The
  // interval grows with what a frame costs, so drawing never takes more than a third of the
  // loop's time.
  int prev_lines = 0;
  bool dirty = false;
  bool terminal_failed = false;
  MonoTime next_frame{};
  auto draw = [&](std::string_view before) {
    const MonoTime start = MonoClock::now();
    std::string text(before);
    text += FrameText(model.View(), prev_lines, size.width, size.height, &prev_lines);
    MaybeError err = terminal.Write(text);
    const MonoTime end = MonoClock::now();
    next_frame = AddSaturating(end, std::max<Duration>(kFrameInterval, 2 * (end - start)));
    dirty = false;
    return err;
  };

  Cmd init = model.Init();
  MaybeError result = draw(kHideCursor);
  if (!result) Start(box, std::move(init));
  while (!result) {
    Msg msg;
    const auto got = box->Next(dirty ? next_frame : MonoTime::max(), &msg);
    if (got == Mailbox::Got::kTimeout) {
      result = draw("");
      continue;
    }
    if (got == Mailbox::Got::kCancelled) {
      result = ctx.Err().value_or(CanceledError());
      break;
    }
    if (As<QuitMsg>(msg) != nullptr) break;
    if (const auto* batch = As<BatchMsg>(msg)) {
      for (const Cmd& cmd : batch->cmds) Start(box, cmd);
      continue;
    }
    if (const auto* failed = As<ReaderError>(msg)) {
      result = failed->err;
      terminal_failed = true;
      break;
    }
    if (const auto* resized = As<WindowSizeMsg>(msg)) {
      size = term::Size{resized->width, resized->height};
    }
    Start(box, model.Update(msg));
    dirty = true;
    if (MonoClock::now() >= next_frame) result = draw("");
  }
  // The last state is always on screen (a terminal that failed takes nothing more).
  if (dirty && !terminal_failed) {
    if (MaybeError err = draw(""); err && !result) result = std::move(err);
  }

  stop.store(true);
  terminal.Interrupt();
  reader.join();
  on_done.Reset();
  box->Close();
  // The last view stays; the shell's prompt goes below it.
  std::string goodbye = "\r\n";
  goodbye += kShowCursor;
  [[maybe_unused]] MaybeError ignored = terminal.Write(goodbye);
  terminal.Restore();
  return result;
}

MaybeError Run(const Context& ctx, Model& model) {
  auto terminal = term::Open();
  if (!terminal) return terminal.error();
  return Run(ctx, model, **terminal);
}

}  // namespace vek::platform::tui
