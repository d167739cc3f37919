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
  explicit Watch(const Context& parent);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace vek::platform::signals
