// Turns the interrupt and termination signals into the cancellation of a context.
#pragma once

#include "internal/platform/context/context.h"

namespace vek::platform::signals {

// While a Watch lives, the first interrupt (Ctrl+C, Ctrl+Break) or termination signal
// (SIGTERM or SIGHUP; on Windows the console being closed, log-off or shut-down) cancels its
// context, and none ends the process by itself; later signals add nothing. Create it on the main
// thread before any other thread starts: on POSIX the signals are then blocked in every
// thread and taken by one watcher thread, so a second signal cannot kill the process while
// it writes its output.
class Watch {
 public:
  // SIGHUP (POSIX): the terminal went away, which ends a program run from it like SIGTERM; a
  // service takes it as its own (a reload), and the watch leaves it alone then. Fixed by the
  // first Watch of the process.
  enum class HangUp { kEndsTheRun, kLeftAlone };

  explicit Watch(const Context& parent, HangUp hang_up = HangUp::kEndsTheRun);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace vek::platform::signals
