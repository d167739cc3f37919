// A model/update/view program loop for the terminal. The model turns messages into state and
// commands; commands run on threads of their own and yield messages; after every message the
// model's view is drawn again in place, in the normal screen buffer, below what was there.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/term/term.h"

namespace vek::platform::tui {

// A message: any copyable value; the application's messages are its own types. An empty Msg
// is no message.
using Msg = std::any;
// A command: runs on a thread of the loop and yields one message (or an empty Msg). An empty
// Cmd is no command.
using Cmd = std::function<Msg()>;

// A key: "q", "Q", "esc", "enter", "tab", "backspace", "space", "up", "pgdown", "f1".."f12",
// "ctrl+c", "alt+q", "ctrl+up", a typed character as its UTF-8 text ("я").
struct KeyMsg {
  std::string key;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct QuitMsg {};
// What a Batch command yields: the loop starts every command in it at once.
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// The message as T, or nullptr when it is something else.
template <typename T>
const T* As(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

// Runs all the commands at the same time; empty ones are left out.
Cmd Batch(std::vector<Cmd> cmds);
// Ends the program.
Cmd Quit();

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// Runs the program on the calling thread: a WindowSizeMsg first, Init's command, then every
// message handed to Update one at a time on this thread and the view drawn after each. Ends
// when a command yields QuitMsg (nothing is returned), when ctx ends (its error is returned)
// or when the terminal fails or hangs up (that error). The cursor is hidden while it runs; on
// every way out the last view is left on screen, the cursor is shown below it and the
// terminal is restored. Commands still running at the end are left to finish on their own;
// what they yield then is dropped.
MaybeError Run(const Context& ctx, Model& model, term::Terminal& terminal);
// The same on the process's own terminal, opened for the run.
MaybeError Run(const Context& ctx, Model& model);

// The text that draws a frame in place of the previous one, which took prev_lines lines: up to
// the previous frame's first line, each line followed by erase-to-end-of-line (unless it fills
// the width), and the rest of the screen below erased when the frame is shorter. Lines wider
// than the terminal are cut, and only the last `height` lines are drawn.
std::string FrameText(const std::string& view, int prev_lines, int width, int height,
                      int* lines_drawn);

}  // namespace vek::platform::tui
