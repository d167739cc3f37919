// Cancellation contexts: a tree of cancellation tokens with optional deadlines. Children end
// with their parent; a passed deadline is told from a cancellation by Err().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::platform {

namespace context_internal {
struct State;
}

// "context canceled" and "context deadline exceeded".
Error CanceledError();
Error DeadlineExceededError();

class Context {
 public:
  // A registration of a done-callback; unregisters when destroyed. Destruction waits for a
  // callback that is running at that moment, so the callback may use what its owner owns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<context_internal::State> state_;
    uint64_t id_ = 0;
  };

  // The root context: never cancelled, no deadline.
  static Context Background();
  // A fresh root context, as Background().
  Context();

  // Why the context ended, or nothing while it has not.
  MaybeError Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context ends; WaitFor gives up after d and tells whether it ended.
  void Wait() const;
  bool WaitFor(Duration d) const;

  // Calls fn once when the context ends: at once (on this thread) when it already has,
  // otherwise on the thread that ends it. fn must not destroy its own registration.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  std::shared_ptr<context_internal::State> state_;
};

// Cancels its context with "context canceled"; later calls do nothing. Copyable and callable
// from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  std::shared_ptr<context_internal::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Releases a context at the end of a scope, like a deferred cancel.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() { cancel_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc cancel_;
};

}  // namespace vek::platform
