/*
 * Implements contexts as a tree of shared states, in which a parent holds weak links to its
 * children. An end, whether by a cancel call or a passed deadline, goes through State::Cancel,
 * which records the first reason, wakes waiters, ends the children and then runs the callbacks.
 * Deadlines are noticed by one timer thread and also by callers that ask or wait. Each state's
 * mutex guards its fields and is released before children or callbacks are entered.
 */
#include "internal/platform/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::platform {

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace context_internal {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<MonoTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Ids of the callbacks being run by Cancel right now.
  std::vector<uint64_t> firing;

  void Cancel(const Error& why);
  void CheckDeadline();
};

// Only the first call gets past the err check, so the reason never changes and each callback runs
// at most once.
void State::Cancel(const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    kids.swap(children);
    fns.swap(callbacks);
    // Marked under the same lock that empties callbacks, so Reset finds an id in one of the two
    // places until its callback has returned.
    for (const auto& [id, fn] : fns) firing.push_back(id);
  }
  cv.notify_all();
  for (auto& weak : kids) {
    if (auto child = weak.lock()) child->Cancel(why);
  }
  for (auto& [id, fn] : fns) {
    // Runs without the lock, so fn may query this context. The id leaves firing only afterwards,
    // and the notify wakes a Reset waiting for it.
    fn();
    std::lock_guard lock(mu);
    std::erase(firing, id);
    cv.notify_all();
  }
}

void State::CheckDeadline() {
  bool expired = false;
  {
    std::lock_guard lock(mu);
    expired = !err && deadline && MonoClock::now() >= *deadline;
  }
  // Cancel takes the mutex itself, so it is called after the lock is released. If another end
  // comes in between, that one stands.
  if (expired) Cancel(DeadlineExceededError());
}

namespace {

// One timer thread for every deadline of the process. It is never torn down: contexts may
// outlive static destruction on threads the process does not wait for.
class Timers {
 public:
  static Timers& Get() {
    static Timers* timers = new Timers();
    return *timers;
  }

  void Add(MonoTime when, std::weak_ptr<State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // Wakes the loop so that it looks at the front again; the new deadline may be earlier than the
    // one it sleeps for.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (MonoClock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      queue_.erase(first);
      // CheckDeadline may run callbacks, and one that creates a deadline calls Add, which needs
      // this mutex.
      lock.unlock();
      if (auto state = weak.lock()) state->CheckDeadline();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::weak_ptr<State>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace context_internal

using context_internal::State;

// An id of 0 marks an empty registration, so the moved-from object unregisters nothing.
Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    // Drops a callback that has not been taken by Cancel. One already taken is in firing, and the
    // wait below lasts until it has returned, even if it had yet to start.
    state->callbacks.erase(id_);
    const uint64_t id = id_;
    state->cv.wait(lock, [&] {
      return std::find(state->firing.begin(), state->firing.end(), id) == state->firing.end();
    });
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Background() { return Context(); }

MaybeError Context::Err() const {
  // Makes a passed deadline visible even when the timer thread has not got to it; callbacks may
  // then run on the calling thread.
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  for (;;) {
    if (WaitFor(kHour)) return;
  }
}

bool Context::WaitFor(Duration d) const {
  const MonoTime until = AddSaturating(MonoClock::now(), d);
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err) return true;
    const MonoTime now = MonoClock::now();
    if (state_->deadline && now >= *state_->deadline) {
      // CheckDeadline locks the same mutex, which is not recursive.
      lock.unlock();
      state_->CheckDeadline();
      return true;
    }
    if (now >= until) return false;
    MonoTime wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    // The wake-up may be spurious or meant for a Reset, so the loop checks everything again.
    state_->cv.wait_until(lock, wake);
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  state_->CheckDeadline();
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    // Checked and registered under one lock, so an end cannot slip in between and miss fn.
    if (!state_->err) {
      reg.id_ = state_->next_id++;
      reg.state_ = state_;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(CanceledError());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  MaybeError parent_err;
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      parent_err = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      // Clears links to children that no longer exist, so a long-lived parent does not collect
      // them.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  // A parent that has already ended does not take the child into its list, so the reason is passed
  // on here.
  if (parent_err) child->Cancel(*parent_err);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool schedule = false;
  {
    std::lock_guard lock(ctx.state_->mu);
    // Only an earlier deadline replaces the inherited one. With 30 ms on the parent and 10 s asked
    // for, the child keeps the 30 ms and needs no timer entry, as the parent's end reaches it.
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
      schedule = !ctx.state_->err;
    }
  }
  if (schedule) {
    // A deadline already passed ends the context before it is returned.
    if (MonoClock::now() >= deadline) {
      ctx.state_->CheckDeadline();
    } else {
      context_internal::Timers::Get().Add(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, AddSaturating(MonoClock::now(), timeout));
}

}  // namespace vek::platform
