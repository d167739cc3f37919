#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "internal/platform/process/process.h"

namespace vek::platform::process {

namespace {

using internal::AppendBounded;

// How long the pipes may stay open once the program itself has exited: a descendant that
// inherited them must not hold the run up.
constexpr Duration kExitGrace = 200 * kMillisecond;
// Without a pidfd the program's exit is noticed by looking at this interval.
constexpr int kExitCheckMs = 20;
// After a kill, what the pipes already hold is read up to this many chunks per stream.
constexpr int kFinalReads = 64;
constexpr size_t kChunk = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The system's text in the lower-case form the rest of our messages use.
std::string Lowered(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(int err) { return Lowered(std::generic_category().message(err)); }

std::string SignalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr) return fmt::format("signal {}", sig);
  return Lowered(descr);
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

std::expected<pid_t, Error> Spawn(const std::string& path, const Options& opts, int out_fd,
                                  int err_fd) {
  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(opts.command.c_str()));
  for (const std::string& arg : opts.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Its own process group, so a kill reaches everything it starts; and none of the signal
  // setup of this process (blocked SIGINT/SIGTERM, ignored SIGPIPE) is passed on.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(Error(fmt::format("fork/exec {}: {}", path, ErrnoText(rc))));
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
bool HasExited(pid_t pid) {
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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - MonoClock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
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

  auto out_pipe = MakeOutputPipe();
  if (!out_pipe) {
    outcome.error = out_pipe.error();
    return outcome;
  }
  auto err_pipe = MakeOutputPipe();
  if (!err_pipe) {
    outcome.error = err_pipe.error();
    return outcome;
  }
  // The context's end wakes the poll below through this pipe at once.
  auto wake = MakePipe(true);
  if (!wake) {
    outcome.error = wake.error();
    return outcome;
  }
  Context::Registration on_done = ctx.OnDone([fd = wake->write.get()] {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  });

  auto spawned = Spawn(*path, opts, out_pipe->write.get(), err_pipe->write.get());
  out_pipe->write.Reset();
  err_pipe->write.Reset();
  if (!spawned) {
    on_done.Reset();
    outcome.error = spawned.error();
    return outcome;
  }
  const pid_t pid = *spawned;
  // Linux gives a descriptor that becomes readable when the child exits. (glibc 2.36's
  // pidfd_open is not declared extern "C", so the system call is made directly.)
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  MaybeError read_error;
  std::array<Stream, 2> streams{
      Stream{"stdout", std::move(out_pipe->read), &outcome.result.out, opts.capture_limit,
             &read_error},
      Stream{"stderr", std::move(err_pipe->read), &outcome.result.err, opts.capture_limit,
             &read_error},
  };
  auto streams_open = [&] { return streams[0].open() || streams[1].open(); };

  bool ctx_ended = false;
  bool failed = false;
  bool exited = false;
  MonoTime grace_end{};
  for (;;) {
    if (!exited && HasExited(pid)) {
      exited = true;
      grace_end = AddSaturating(MonoClock::now(), kExitGrace);
    }
    if (exited && (!streams_open() || MonoClock::now() >= grace_end)) break;

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open()) continue;
      stream_slot[i] = static_cast<int>(n);
      fds[n++] = pollfd{streams[i].fd.get(), POLLIN, 0};
    }
    const nfds_t wake_slot = n;
    fds[n++] = pollfd{wake->read.get(), POLLIN, 0};
    if (!exited && exit_fd.valid()) fds[n++] = pollfd{exit_fd.get(), POLLIN, 0};

    int timeout = -1;
    if (exited) {
      timeout = MillisUntil(grace_end);
    } else if (!exit_fd.valid()) {
      timeout = kExitCheckMs;
    }
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Not expected with valid descriptors; end the run rather than spin.
      if (!read_error) read_error = Error("poll: " + ErrnoText(errno));
      failed = true;
      break;
    }
    if (fds[wake_slot].revents != 0) {
      ctx_ended = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (stream_slot[i] >= 0 && fds[static_cast<size_t>(stream_slot[i])].revents != 0) {
        streams[i].ReadOnce();
      }
    }
  }

  if (ctx_ended || failed || streams_open()) {
    // The whole tree goes: the group, and the child itself should it have left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (Stream& s : streams) {
      for (int i = 0; i < kFinalReads && s.open() && s.ReadOnce(); ++i) {
      }
      s.fd.Reset();
    }
  }
  const int status = Reap(pid);
  on_done.Reset();

  outcome.error = StatusError(status);
  if (!outcome.error && ctx_ended) outcome.error = ctx.Err().value_or(CanceledError());
  if (!outcome.error) outcome.error = std::move(read_error);
  return outcome;
}

}  // namespace vek::platform::process
