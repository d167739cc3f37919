#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/platform/posixutil/posixutil.h"
#include "internal/platform/process/process.h"

namespace vek::platform::process {

namespace {

using internal::AppendBounded;
using posixutil::Fd;

// Without a pidfd the program's exit is noticed by looking at this interval.
constexpr int kExitCheckMs = 20;
// After a kill, what the pipes already hold is read up to this many chunks per stream.
constexpr int kFinalReads = 64;
constexpr size_t kChunk = 64 * 1024;
// Every program we start, and all it starts, carries this in its environment, so that what
// one of them leaves behind can be told from other children of this process.
constexpr std::string_view kOwnerVariable = "VEK_PROBE_OWNER";

std::string SignalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr) return fmt::format("signal {}", sig);
  std::string text = descr;
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string OwnerEntry() { return fmt::format("{}={}", kOwnerVariable, ::getpid()); }

// The pids of the programs started and not yet reaped, which carry the owner mark too.
std::mutex g_live_mu;
std::set<pid_t> g_live;

// Orphans of the programs' trees come to this process instead of init, where EndStrays can
// find them. Set once, before the first program starts.
bool BecomeSubreaper() {
  static const bool ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  return ok;
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, Error> MakePipe(bool nonblocking) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) {
    return std::unexpected(Error("pipe: " + ErrnoText(errno)));
  }
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // The child's ends are moved to 1 and 2; kept above 2 here, one can never overwrite the
  // other on the way even when this process runs with a standard stream closed.
  if (p.write.get() <= 2) {
    const int moved = fcntl(p.write.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(Error("pipe: " + ErrnoText(errno)));
    p.write = Fd(moved);
  }
  return p;
}

std::expected<Pipe, Error> MakeOutputPipe() {
  auto p = MakePipe(false);
  if (!p) return p;
  // Our end is non-blocking so a final read after a kill never waits for a writer.
  const int flags = fcntl(p->read.get(), F_GETFL);
  if (flags < 0 || fcntl(p->read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(Error("pipe: " + ErrnoText(errno)));
  }
  return p;
}

// Everything the child needs, made before it exists: after vfork it may only make system
// calls, on memory it shares with us.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  pid_t parent;
  // Closed by a successful exec; a failed one writes its errno here first. (Not a variable:
  // where vfork is a fork, as under ThreadSanitizer, the child's memory is its own.)
  int report_fd;
};

[[noreturn]] void ChildFailed(const SpawnPlan* plan) {
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(plan->report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void ExecChild(SpawnPlan* plan) {
  // None of this process's signal setup (ignored SIGPIPE, handlers, the blocked set) is
  // passed on.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Its own process group, so a kill reaches everything it starts; and it dies with us even
  // when we are killed outright.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan->parent) ::_exit(127);  // we died before the line above
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(plan->out_fd, 1) < 0 ||
      ::dup2(plan->err_fd, 2) < 0) {
    ChildFailed(plan);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->path, plan->argv, plan->envp);
  ChildFailed(plan);
}

// vfork: the child borrows our memory until it execs, so a start costs no copy of this
// process, and the calling thread waits until the exec succeeded or failed.
pid_t VforkExec(SpawnPlan* plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) ExecChild(plan);
  return pid;
}

std::expected<pid_t, Error> Spawn(const std::string& path, const Options& opts, int out_fd,
                                  int err_fd) {
  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(opts.command.c_str()));
  for (const std::string& arg : opts.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::string owner = OwnerEntry();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.size() > kOwnerVariable.size() && entry.starts_with(kOwnerVariable) &&
        entry[kOwnerVariable.size()] == '=') {
      continue;
    }
    envp.push_back(*e);
  }
  envp.push_back(owner.data());
  envp.push_back(nullptr);

  auto report = MakePipe(false);
  if (!report) return std::unexpected(report.error());
  SpawnPlan plan{path.c_str(), argv.data(), envp.data(),        out_fd,
                 err_fd,       ::getpid(),  report->write.get()};
  // No signal may reach the child before it has reset the handlers it shares with us.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = VforkExec(&plan);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  report->write.Reset();

  auto failed = [&](int err) {
    return std::unexpected(Error(fmt::format("fork/exec {}: {}", path, ErrnoText(err))));
  };
  if (pid < 0) return failed(vfork_errno);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_errno) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(exec_errno);
  }
  return pid;
}

// One of the child's output streams as this process reads it.
struct Stream {
  const char* name;
  Fd fd;
  std::string* data;
  size_t limit;
  MaybeError* read_error;

  bool open() const { return fd.valid(); }

  // One read; tells whether more may be waiting right now.
  bool ReadOnce() {
    char buf[kChunk];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n > 0) {
        AppendBounded(*data, std::string_view(buf, static_cast<size_t>(n)), limit);
        return true;
      }
      if (n == 0) {
        fd.Reset();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (!*read_error) *read_error = Error(fmt::format("read {}: {}", name, ErrnoText(errno)));
      fd.Reset();
      return false;
    }
  }
};

// Whether the child has exited, leaving it unreaped: while it is a zombie its pid, and so its
// process group id, cannot be handed to another process, which keeps a later group kill safe.
bool ProcessHasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

MaybeError StatusError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return internal::ExitStatusError(code);
  }
  if (WIFSIGNALED(status)) {
    std::string message = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
    return Error(std::move(message), ErrorKind::kExitStatus, -1);
  }
  return Error(fmt::format("wait status {}", status), ErrorKind::kExitStatus, -1);
}

int MillisUntil(MonoTime when) {
  if (when == MonoTime::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - MonoClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

class PosixChild : public internal::Child {
 public:
  PosixChild(pid_t pid, Fd out, Fd err, Pipe wake, size_t limit)
      : pid_(pid),
        // Linux gives a descriptor that becomes readable when the child exits. (glibc 2.36's
        // pidfd_open is not declared extern "C", so the system call is made directly.)
        exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        wake_(std::move(wake)),
        streams_{Stream{"stdout", std::move(out), &result.out, limit, &read_error},
                 Stream{"stderr", std::move(err), &result.err, limit, &read_error}} {}

  ~PosixChild() override {
    if (!reaped_) {
      KillTree();
      Reap(pid_);
      Forget();
    }
  }

  Pumped Pump(MonoTime until) override {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams_[i].open()) continue;
      stream_slot[i] = static_cast<int>(n);
      fds[n++] = pollfd{streams_[i].fd.get(), POLLIN, 0};
    }
    const nfds_t wake_slot = n;
    fds[n++] = pollfd{wake_.read.get(), POLLIN, 0};
    const bool watch_exit = exit_fd_.valid() && !exited();
    if (watch_exit) fds[n++] = pollfd{exit_fd_.get(), POLLIN, 0};

    int timeout = MillisUntil(until);
    if (!exit_fd_.valid() && !exited() && (timeout < 0 || timeout > kExitCheckMs)) {
      timeout = kExitCheckMs;
    }
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) return Pumped::kProgress;
      // Not expected with valid descriptors; end the run rather than spin.
      if (!read_error) read_error = Error("poll: " + ErrnoText(errno));
      return Pumped::kFailed;
    }
    if (fds[wake_slot].revents != 0) return Pumped::kWoken;
    for (int i = 0; i < 2; ++i) {
      if (stream_slot[i] >= 0 && fds[static_cast<size_t>(stream_slot[i])].revents != 0) {
        streams_[i].ReadOnce();
      }
    }
    return Pumped::kProgress;
  }

  void Wake() override {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.write.get(), &byte, 1);
  }

  bool HasExited() override { return ProcessHasExited(pid_); }

  bool StreamsOpen() override { return streams_[0].open() || streams_[1].open(); }

  void KillTree() override {
    // The group, and the child itself should it have left the group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  MaybeError Finish() override {
    for (Stream& s : streams_) {
      for (int i = 0; i < kFinalReads && s.open() && s.ReadOnce(); ++i) {
      }
      s.fd.Reset();
    }
    const int status = Reap(pid_);
    reaped_ = true;
    Forget();
    return StatusError(status);
  }

 private:
  void Forget() {
    std::lock_guard lock(g_live_mu);
    g_live.erase(pid_);
  }

  pid_t pid_;
  Fd exit_fd_;
  Pipe wake_;
  std::array<Stream, 2> streams_;
  bool reaped_ = false;
};

// The children of this process, from every thread's list (an adopted orphan may be listed
// under any thread); nothing when the kernel keeps no such lists.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(fmt::format("/proc/self/task/{}/children", e->d_name));
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return out;
}

std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the process carries our owner mark. A process in the middle of an exec shows an
// empty environment for a moment; it is looked at again rather than taken for a stranger.
bool CarriesOwner(pid_t pid, const std::string& owner) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
    if (!in) return false;  // gone
    std::string entry;
    bool any = false;
    while (std::getline(in, entry, '\0')) {
      any = true;
      if (entry == owner) return true;
    }
    if (any) return false;
    const std::string stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] == 'Z') {
      return false;  // a zombie has no environment left to read
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The process group a process is in; nothing when it is gone.
std::optional<pid_t> GroupOf(pid_t pid) {
  const std::string stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  if (!(fields >> state >> parent >> group)) return std::nullopt;
  return static_cast<pid_t>(group);
}

// Whether a child of ours that the runner did not start came from a program's tree. Every
// program starts in a group of its own, and its descendants stay in that group or leave for
// one they make: only this process's own code puts a child in our group. A descendant that
// dropped the owner mark from its environment is still caught by its group.
bool IsStray(pid_t pid, const std::string& owner) {
  const auto group = GroupOf(pid);
  if (!group) return false;  // gone, and reaped by whoever waits for it
  return *group != ::getpgrp() || CarriesOwner(pid, owner);
}

}  // namespace

std::expected<std::string, Error> LookPath(std::string_view file) {
  if (file.empty() || file.find('/') != std::string_view::npos || file == "." || file == "..") {
    return std::unexpected(internal::NotFoundError(file, "$PATH"));
  }
  const char* path = std::getenv("PATH");
  struct stat cwd {};
  const bool have_cwd = ::stat(".", &cwd) == 0;
  for (const std::string& dir : internal::SplitPathList(path ? path : "", ':', false)) {
    // Only absolute entries: "", "." and relative ones all name the working directory or a
    // place below it.
    if (dir.empty() || dir[0] != '/') continue;
    struct stat dir_stat {};
    if (::stat(dir.c_str(), &dir_stat) != 0) continue;
    // The same directory by identity, so another spelling or a link to it is caught too.
    if (have_cwd && dir_stat.st_dev == cwd.st_dev && dir_stat.st_ino == cwd.st_ino) continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(file);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return std::unexpected(internal::NotFoundError(file, "$PATH"));
}

namespace internal {

std::expected<std::unique_ptr<Child>, Error> Start(const std::string& path, const Options& opts) {
  BecomeSubreaper();
  auto out_pipe = MakeOutputPipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = MakeOutputPipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  // Wake() reaches a Pump blocked in poll through this pipe.
  auto wake = MakePipe(true);
  if (!wake) return std::unexpected(wake.error());

  // Registered before it exists, so that EndStrays on another thread never takes it for a
  // stray in the moment between its start and its registration.
  std::unique_lock lock(g_live_mu);
  auto spawned = Spawn(path, opts, out_pipe->write.get(), err_pipe->write.get());
  if (spawned) g_live.insert(*spawned);
  lock.unlock();
  out_pipe->write.Reset();
  err_pipe->write.Reset();
  if (!spawned) return std::unexpected(spawned.error());
  return std::make_unique<PosixChild>(*spawned, std::move(out_pipe->read),
                                      std::move(err_pipe->read), std::move(*wake),
                                      opts.capture_limit);
}

void EndStrays() {
  if (!BecomeSubreaper()) return;
  const std::string owner = OwnerEntry();
  // A stray's own children come to us when it dies, and are found on the next round; the
  // rounds are bounded so that a tree that keeps forking cannot hold us.
  for (int round = 0; round < 32; ++round) {
    std::vector<pid_t> strays;
    {
      std::lock_guard lock(g_live_mu);
      for (pid_t pid : Children()) {
        if (!g_live.contains(pid) && IsStray(pid, owner)) strays.push_back(pid);
      }
    }
    if (strays.empty()) return;
    for (pid_t pid : strays) {
      ::kill(-pid, SIGKILL);  // it may lead a group (or a session) of its own
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : strays) Reap(pid);
  }
}

}  // namespace internal

}  // namespace vek::platform::process
