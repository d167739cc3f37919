// A spinner: frames shown in turn, one per interval, driven by its own tick messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/tui/style.h"
#include "internal/platform/tui/tui.h"

namespace vek::platform::tui {

// A spinner's tick. id names the spinner; tag tells a tick of the current chain of ticks from
// an older chain, so that starting Tick twice does not make it spin twice as fast.
struct TickMsg {
  uint64_t id = 0;
  uint64_t tag = 0;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, Duration interval, Style style = {});
  // Braille dots, ten frames a second.
  static Spinner Dots(Style style = {});
  // | / - \ for terminals without braille.
  static Spinner Line(Style style = {});

  // Starts the spinning: yields a tick at once.
  Cmd Tick() const;
  // On its own current tick: the next frame, and a command that yields the next tick after the
  // interval. Anything else, another spinner's tick or a stale one: nothing.
  Cmd Update(const Msg& msg);
  // The current frame in the spinner's style.
  std::string View() const;

  uint64_t id() const { return id_; }
  size_t frame() const { return frame_; }

 private:
  std::vector<std::string> frames_;
  Duration interval_;
  Style style_;
  uint64_t id_;
  uint64_t tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace vek::platform::tui
