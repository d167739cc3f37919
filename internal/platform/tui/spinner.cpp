/*
 * Steps a spinner through its frames by messages: Tick yields the first, and each one that Update
 * accepts moves the frame on and returns a command that sleeps, then yields the next. The caller
 * has to run that command and feed its message back, or the spinning stops.
 */
#include "internal/platform/tui/spinner.h"

#include <atomic>
#include <thread>

namespace vek::platform::tui {

namespace {
std::atomic<uint64_t> g_next_id{1};
}  // namespace

Spinner::Spinner(std::vector<std::string> frames, Duration interval, Style style)
    : frames_(std::move(frames)),
      interval_(interval),
      style_(std::move(style)),
      id_(g_next_id.fetch_add(1)) {
  // Update divides by the frame count and View indexes the list, so it must never be empty.
  if (frames_.empty()) frames_.push_back("");
}

Spinner Spinner::Dots(Style style) {
  return Spinner({"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}, 100 * kMillisecond, std::move(style));
}

Spinner Spinner::Line(Style style) {
  return Spinner({"|", "/", "-", "\\"}, 100 * kMillisecond, std::move(style));
}

Cmd Spinner::Tick() const {
  return [tick = TickMsg{id_, tag_}]() -> Msg { return tick; };
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = As<TickMsg>(msg);
  if (tick == nullptr || tick->id != id_ || tick->tag != tag_) return nullptr;
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return [next = TickMsg{id_, tag_}, interval = interval_]() -> Msg {
    std::this_thread::sleep_for(interval);
    return next;
  };
}

std::string Spinner::View() const { return style_.Render(frames_[frame_]); }

}  // namespace vek::platform::tui
