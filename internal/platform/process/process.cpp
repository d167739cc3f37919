#include "internal/platform/process/process.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vek::platform::process {

namespace internal {

std::vector<std::string> SplitPathList(std::string_view list, char sep, bool quotes) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  std::string current;
  bool quoted = false;
  for (const char c : list) {
    if (quotes && c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

void AppendBounded(std::string& dst, std::string_view chunk, size_t limit) {
  if (dst.size() >= limit) return;
  dst.append(chunk.substr(0, limit - dst.size()));
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Quoting is needed only where the runtime would otherwise split or unescape; backslashes
  // mean something only in front of a quote, so elsewhere they stay as they are.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  // Trailing backslashes sit in front of the closing quote.
  out.append(backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view argv0, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(argv0);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line.append(QuoteWindowsArg(arg));
  }
  return line;
}

Error NotFoundError(std::string_view file, std::string_view path_var) {
  return Error(fmt::format("exec: \"{}\": executable file not found in {}", file, path_var),
               ErrorKind::kNotFound);
}

Error ExitStatusError(int64_t code) {
  return Error(fmt::format("exit status {}", code), ErrorKind::kExitStatus, code);
}

}  // namespace internal

namespace {

// How long the pipes may stay open once the program itself has exited: a descendant that
// inherited them must not hold the run up.
constexpr Duration kExitGrace = 200 * kMillisecond;
// How long TerminateAll waits for killed programs to be gone.
constexpr Duration kEndWait = 2 * kSecond;

// The programs running now, so that the way out of the process can end them.
class Running {
 public:
  static Running& Get() {
    static Running* running = new Running();  // used until the process ends
    return *running;
  }

  // False once TerminateAll has run: the program is ended at once then.
  bool Add(internal::Child* child) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    children_.insert(child);
    return true;
  }
  // The run is ending its program itself; TerminateAll no longer touches it but waits for
  // Done.
  void Release(internal::Child* child) {
    std::lock_guard lock(mu_);
    if (children_.erase(child) > 0) ++finishing_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --finishing_;
    cv_.notify_all();
  }
  bool Closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }
  // Kills every running program and waits (briefly) until each has ended and every run that
  // was ending has cleaned up, so that what the programs left behind has been handed to us
  // when EndStrays looks for it.
  void TerminateAll() {
    std::unique_lock lock(mu_);
    closing_ = true;
    for (internal::Child* child : children_) child->KillTree();
    const MonoTime give_up = AddSaturating(MonoClock::now(), kEndWait);
    for (internal::Child* child : children_) {
      while (!child->Exited() && MonoClock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    cv_.wait_until(lock, give_up, [&] { return finishing_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<internal::Child*> children_;
  int finishing_ = 0;
  bool closing_ = false;
};

}  // namespace

void TerminateAll() {
  Running::Get().TerminateAll();
  internal::EndStrays();
}

RunOutcome Run(const Context& ctx, const Options& opts) {
  RunOutcome outcome;
  auto path = LookPath(opts.command);
  if (!path) {
    outcome.error = path.error();
    return outcome;
  }
  if (MaybeError done = ctx.Err()) {
    outcome.error = std::move(done);
    return outcome;
  }
  if (Running::Get().Closing()) {
    outcome.error = CanceledError();
    return outcome;
  }
  auto started = internal::Start(*path, opts);
  if (!started) {
    outcome.error = started.error();
    return outcome;
  }
  internal::Child& child = **started;
  const bool registered = Running::Get().Add(&child);
  if (!registered) child.KillTree();
  Context::Registration on_done = ctx.OnDone([&child] { child.Wake(); });

  bool ctx_ended = !registered;
  bool exited = false;
  MonoTime grace_end{};
  while (!ctx_ended) {
    if (!exited && child.Exited()) {
      exited = true;
      grace_end = AddSaturating(MonoClock::now(), kExitGrace);
    }
    if (exited && (!child.StreamsOpen() || MonoClock::now() >= grace_end)) break;
    const auto pumped = child.Pump(exited ? grace_end : MonoTime::max());
    if (pumped == internal::Child::Pumped::kWoken) ctx_ended = true;
    if (pumped == internal::Child::Pumped::kFailed) break;
  }
  // Whatever the program left running goes with it: its group or job, and (a kill that finds
  // nothing costs nothing) on every path.
  Running::Get().Release(&child);
  child.KillTree();
  const MaybeError status = child.Finish();
  on_done.Reset();
  internal::EndStrays();
  if (registered) Running::Get().Done();

  outcome.result = std::move(child.result);
  outcome.error = status;
  if (!outcome.error && ctx_ended) outcome.error = ctx.Err().value_or(CanceledError());
  if (!outcome.error) outcome.error = std::move(child.read_error);
  return outcome;
}

}  // namespace vek::platform::process
