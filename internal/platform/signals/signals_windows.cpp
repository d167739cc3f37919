#include <windows.h>

#include <mutex>

#include "internal/platform/signals/signals.h"

namespace vek::platform::signals {

namespace {

std::mutex g_mu;
CancelFunc* g_cancel = nullptr;  // the live watch's cancel, if any

BOOL WINAPI OnConsoleEvent(DWORD event) {
  {
    std::lock_guard lock(g_mu);
    if (g_cancel == nullptr) return FALSE;
    (*g_cancel)();
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would end the process at once; holding the handler gives the run the
      // system's grace period to finish, and the process ends when the run does.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Windows has no hang-up signal; closing the console is a termination event already.
Watch::Watch(const Context& parent, HangUp /*hang_up*/) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  std::lock_guard lock(g_mu);
  g_cancel = &cancel_;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Watch::~Watch() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  if (g_cancel == &cancel_) g_cancel = nullptr;
}

}  // namespace vek::platform::signals
