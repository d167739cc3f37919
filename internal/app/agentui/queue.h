// The first-in first-out queue between the collection job and the screen.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/platform/context/context.h"
#include "internal/platform/tui/tui.h"

namespace vek::agentui {

class eventQueue {
 public:
  explicit eventQueue(size_t capacity) : capacity_(capacity) {}

  // Waits until the message fits or ctx ends; once ctx has ended it never blocks, and the
  // message is then dropped.
  void Send(const platform::Context& ctx, platform::tui::Msg msg);
  // The next message; nothing once the queue is closed and empty.
  std::optional<platform::tui::Msg> Receive();
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::tui::Msg> items_;
  bool closed_ = false;
};

}  // namespace vek::agentui
