// The controlling terminal in raw mode: keys in, ANSI text out, size changes, and the modes put
// back on every way out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::platform::term {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What one Read brought.
struct Event {
  enum class Kind {
    kNone,    // the timeout passed or Interrupt() woke the reader
    kBytes,   // raw input bytes (POSIX): to be decoded into keys by the reader
    kKeys,    // keys already named by the OS (the Windows console)
    kResize,  // the window changed size; size holds the new one
  };
  Kind kind = Kind::kNone;
  std::string bytes;
  std::vector<std::string> keys;
  Size size;
};

// Waits without limit.
inline constexpr Duration kForever = Duration::max();

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual std::expected<Size, Error> GetSize() = 0;
  // Blocks until input, a resize, the timeout or Interrupt(). A hang-up or the end of the input
  // is an error: the reader must stop, since every later read would return at once.
  virtual std::expected<Event, Error> Read(Duration timeout) = 0;
  // Wakes a Read blocked on another thread (it returns kNone); safe from any thread.
  virtual void Interrupt() = 0;
  // Writes all of text or fails.
  virtual MaybeError Write(std::string_view text) = 0;
  // Puts the terminal's modes back as they were found and shows the cursor. Safe to call more
  // than once; what can no longer be restored (a hung-up terminal) is skipped.
  virtual void Restore() = 0;
};

// Opens the process's terminal (standard input and output) in raw mode: no echo, no line
// editing, Ctrl+C and Ctrl+Z arrive as keys. Fails with "standard input is not a terminal" or
// "standard output is not a terminal" when one is redirected. The terminal is restored when
// the object goes away, and also when SIGHUP arrives while it is open.
std::expected<std::unique_ptr<Terminal>, Error> Open();

// Colours a terminal is taken to show when TERM and COLORTERM say no more: 256 on Windows 10+
// consoles, 16 elsewhere.
int BaselineColors();

// The name of the key that types c: "enter" (CR or LF), "tab", "backspace" (DEL or BS), "esc",
// "space", "ctrl+a".."ctrl+z" and "ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_" for the
// other control characters, a printable character as its UTF-8 text; "" for anything else.
std::string CharKeyName(char32_t c);

// One key event of the Windows console, as plain values so the naming can be tested anywhere.
struct ConsoleKey {
  uint16_t virtual_key = 0;  // VK_* code
  char32_t ch = 0;           // the character the key produced (surrogates joined), 0 if none
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

// The key's name as the key decoder names the same key typed on a POSIX terminal ("up", "q",
// "ctrl+c", "alt+x", "f5", ...), or "" for keys of no interest (a lone Shift, Caps Lock).
std::string ConsoleKeyName(const ConsoleKey& key);

}  // namespace vek::platform::term
