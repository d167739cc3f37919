#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/signals/signals.h"

namespace vek::platform::signals {

namespace {

std::mutex g_mu;
CancelFunc* g_cancel = nullptr;  // the live watch's cancel, if any

void WatchLoop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(g_mu);
    if (g_cancel != nullptr) (*g_cancel)();
  }
}

}  // namespace

Watch::Watch(const Context& parent, HangUp hang_up) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  // A write to a closed pipe is reported as an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  static std::once_flag started;
  std::call_once(started, [hang_up] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The terminal closing ends the run like a termination request; left to its default,
    // it would kill us and leave a running tool behind.
    if (hang_up == HangUp::kEndsTheRun) sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WatchLoop, set).detach();
  });
  std::lock_guard lock(g_mu);
  g_cancel = &cancel_;
}

Watch::~Watch() {
  std::lock_guard lock(g_mu);
  if (g_cancel == &cancel_) g_cancel = nullptr;
}

}  // namespace vek::platform::signals
