// Turns the bytes a terminal sends into key names: "q", "Q", "enter", "esc", "ctrl+c",
// "alt+q", "up", "f5", "ctrl+up", a typed character as its UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::platform::tui {

// How long a lone ESC waits for the rest of an escape sequence before it counts as the Esc
// key. Terminals send a sequence in one write, so its bytes arrive far closer together.
inline constexpr Duration kEscapeTimeout = 50 * kMillisecond;

// A stateful decoder: a sequence cut in two by the reads is joined again. Sequences it does not
// know are dropped whole; invalid UTF-8 bytes are dropped.
class KeyDecoder {
 public:
  // The keys completed by these bytes, in order.
  std::vector<std::string> Feed(std::string_view bytes);
  // Whether bytes wait for more: the reader then reads with kEscapeTimeout and calls Flush when
  // nothing came.
  bool Pending() const { return !buf_.empty() || overlong_; }
  // The input went quiet: a waiting lone ESC is the Esc key, ESC [ and ESC O are Alt+[ and
  // Alt+O, a cut-off sequence or character is dropped.
  std::vector<std::string> Flush();

 private:
  std::string buf_;
  // Inside a sequence longer than any key: its remaining parameter bytes are dropped as they
  // come, in whatever reads, until another byte or quiet ends it.
  bool overlong_ = false;
};

}  // namespace vek::platform::tui
