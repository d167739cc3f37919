/*
 * Puts the terminal in raw mode and turns typed input, window size changes, hang-ups and wake-ups
 * from other threads into the results of one blocking Read. Signal handlers and Interrupt write
 * one byte to a pipe, and Read polls that pipe together with standard input, so nothing is handled
 * inside a handler. A process-wide atomic holds the pipe's write end, which limits the process to
 * one open terminal at a time. Open checks both standard streams before Init changes any mode, and
 * Restore undoes what Init got done.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "internal/platform/term/term.h"

namespace vek::platform::term {

namespace {

// The write end of the open terminal's self-pipe, for the signal handlers; -1 when none is open.
std::atomic<int> g_wake_fd{-1};

// The bytes sent through the pipe. Read records the resize and hang-up bytes in flags; the
// interrupt byte has done its work once poll returns.
constexpr char kWakeResize = 'w';
constexpr char kWakeHangup = 'h';
constexpr char kWakeInterrupt = 'i';

// Runs in signal context, so it keeps to an atomic load and write(), and puts errno back for the
// code it interrupted.
void SignalToPipe(int sig) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char c = sig == SIGWINCH ? kWakeResize : kWakeHangup;
    // The write end is non-blocking, so a full pipe cannot stall the handler, and the bytes
    // already in it wake the reader.
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// Takes the error number as an argument, so a caller can save errno before cleanup calls overwrite
// it.
Error SysError(std::string_view what, int errnum) {
  return Error(std::string(what) + ": " + ErrnoText(errnum));
}

class PosixTerminal : public Terminal {
 public:
  PosixTerminal() = default;
  ~PosixTerminal() override {
    // Must come before the closes: it puts the old handlers back and clears g_wake_fd, so that
    // later signals do not write to a closed or reused descriptor.
    Restore();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  MaybeError Init() {
    if (::tcgetattr(kIn, &saved_) != 0) return SysError("read terminal modes", errno);
    if (::pipe(pipe_) != 0) return SysError("create wake-up pipe", errno);
    // The read end must not block either, since Read drains it until read() has nothing more to
    // give.
    for (int fd : pipe_) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    termios raw = saved_;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // ISIG off: Ctrl+C and Ctrl+Z reach the program as keys, not as signals.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE is a mask over the character size bits and has to be cleared before CS8 is set.
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read after poll returns what has arrived, at least one byte; 0 then means the end.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    int expected = -1;
    // Claims the single slot by swapping -1 for this pipe. When another terminal holds it,
    // owns_signals_ stays false and the destructor leaves that terminal's handlers alone. The slot
    // is filled before the handlers go in, so the first signal already finds a pipe.
    if (!g_wake_fd.compare_exchange_strong(expected, pipe_[1])) {
      return Error("the terminal is already open");
    }
    owns_signals_ = true;
    struct sigaction sa {};
    sa.sa_handler = SignalToPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &old_winch_);
    ::sigaction(SIGHUP, &sa, &old_hup_);

    if (::tcsetattr(kIn, TCSADRAIN, &raw) != 0) {
      // Restore makes system calls of its own, so errno is saved first. raw_ is still false here,
      // and Restore puts back just the handlers and the slot.
      const int err = errno;
      Restore();
      return SysError("set terminal raw mode", err);
    }
    raw_ = true;
    return std::nullopt;
  }

  std::expected<Size, Error> GetSize() override {
    winsize ws{};
    if (::ioctl(kOut, TIOCGWINSZ, &ws) != 0 && ::ioctl(kIn, TIOCGWINSZ, &ws) != 0) {
      return std::unexpected(SysError("read terminal size", errno));
    }
    if (ws.ws_col == 0 || ws.ws_row == 0) return std::unexpected(Error("terminal size unknown"));
    return Size{ws.ws_col, ws.ws_row};
  }

  std::expected<Event, Error> Read(Duration timeout) override {
    // Left over when an earlier Read found a resize and typed input together and returned the
    // input first.
    if (pending_resize_) return ResizeEvent();
    pollfd fds[2] = {{kIn, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
    int ms = -1;
    if (timeout != kForever) {
      // Rounded up so that a short wait does not turn into a zero timeout and a busy loop: 0.2 ms
      // becomes 1 ms. The clamp keeps the value inside int, at about 12 days.
      const auto count = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      ms = static_cast<int>(std::clamp<int64_t>(count, 0, 1 << 30));
    }
    int n = ::poll(fds, 2, ms);
    if (n < 0) {
      // The byte written by the handler stays in the pipe, so the next Read picks it up.
      if (errno == EINTR) return Event{};
      return std::unexpected(SysError("wait for terminal input", errno));
    }
    if (n == 0) return Event{};
    if (fds[1].revents != 0) {
      char buf[64];
      ssize_t got;
      // Draining everything folds a burst of resize signals into one event.
      while ((got = ::read(pipe_[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] == kWakeHangup) hung_up_ = true;
          if (buf[i] == kWakeResize) pending_resize_ = true;
        }
      }
      // A hang-up goes before any input that is waiting.
      if (hung_up_) return std::unexpected(Error("read terminal: hang-up"));
    }
    if (fds[0].revents != 0) {
      char buf[4096];
      const ssize_t got = ::read(kIn, buf, sizeof buf);
      if (got > 0) {
        Event ev;
        ev.kind = Event::Kind::kBytes;
        ev.bytes.assign(buf, static_cast<size_t>(got));
        return ev;
      }
      if (got == 0) {
        hung_up_ = true;
        return std::unexpected(Error("read terminal: end of input"));
      }
      if (errno != EINTR && errno != EAGAIN) {
        const int err = errno;
        // EIO is what reading a terminal that has gone away gives, so Restore is told to leave the
        // modes alone.
        if (err == EIO) hung_up_ = true;
        return std::unexpected(SysError("read terminal", err));
      }
    }
    if (pending_resize_) return ResizeEvent();
    return Event{};
  }

  void Interrupt() override { [[maybe_unused]] ssize_t n = ::write(pipe_[1], &kWakeInterrupt, 1); }

  MaybeError Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(kOut, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write terminal", errno);
      }
      // write() may take part of the text, so the loop goes on with the rest.
      text.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  void Restore() override {
    // Restore may be called from more than one thread; the lock and the cleared flags make a
    // second call do nothing.
    std::lock_guard lock(restore_mu_);
    if (raw_) {
      raw_ = false;
      // A hung-up terminal takes neither the cursor nor the modes back; nothing is lost then.
      if (!hung_up_) {
        static constexpr std::string_view kShowCursor = "\x1b[?25h";
        [[maybe_unused]] ssize_t n = ::write(kOut, kShowCursor.data(), kShowCursor.size());
        ::tcsetattr(kIn, TCSADRAIN, &saved_);
      }
    }
    if (owns_signals_) {
      owns_signals_ = false;
      ::sigaction(SIGWINCH, &old_winch_, nullptr);
      ::sigaction(SIGHUP, &old_hup_, nullptr);
      g_wake_fd.store(-1);
    }
  }

 private:
  static constexpr int kIn = STDIN_FILENO;
  static constexpr int kOut = STDOUT_FILENO;

  std::expected<Event, Error> ResizeEvent() {
    // Cleared before the size is read, so a failing GetSize drops this resize instead of repeating
    // it on every Read.
    pending_resize_ = false;
    auto size = GetSize();
    if (!size) return Event{};
    Event ev;
    ev.kind = Event::Kind::kResize;
    ev.size = *size;
    return ev;
  }

  termios saved_{};
  int pipe_[2] = {-1, -1};
  bool raw_ = false;
  bool owns_signals_ = false;
  bool pending_resize_ = false;
  std::atomic<bool> hung_up_{false};  // set by the reader, read by Restore on another thread
  std::mutex restore_mu_;
  struct sigaction old_winch_ {};
  struct sigaction old_hup_ {};
};

}  // namespace

std::expected<std::unique_ptr<Terminal>, Error> Open() {
  if (::isatty(STDIN_FILENO) != 1)
    return std::unexpected(Error("standard input is not a terminal"));
  if (::isatty(STDOUT_FILENO) != 1) {
    return std::unexpected(Error("standard output is not a terminal"));
  }
  auto t = std::make_unique<PosixTerminal>();
  // On failure t is destroyed here, which closes the pipe and undoes what Init had set up.
  if (auto err = t->Init()) return std::unexpected(std::move(*err));
  return t;
}

int BaselineColors() { return 16; }

}  // namespace vek::platform::term
