/*
 * Senders wait while the queue is full and receivers while it is empty, sharing one mutex and one
 * condition variable.
 */
#include "internal/app/agentui/queue.h"

namespace vek::agentui {

void eventQueue::Send(const platform::Context& ctx, platform::tui::Msg msg) {
  // A cancelled ctx wakes the wait at once.
  auto reg = ctx.OnDone([this] {
    // Without the lock, the wake could fall between Send's check of ctx and its sleep, and be
    // lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || ctx.Done(); });
  if (ctx.Done() || closed_) return;
  items_.push_back(std::move(msg));
  cv_.notify_all();
}

std::optional<platform::tui::Msg> eventQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  // Messages queued before Close are still handed out.
  if (items_.empty()) return std::nullopt;
  platform::tui::Msg msg = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return msg;
}

void eventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace vek::agentui
