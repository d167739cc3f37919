/*
 * Writes to the standard descriptors with plain system calls and no buffer of its own, and takes
 * the arguments from argv unchanged.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/platform/console/console.h"

namespace vek::platform::console {

namespace {

class FdOutput : public Output {
 public:
  FdOutput(int fd, const char* name) : fd_(fd), name_(name) {}
  MaybeError Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        // A signal came before any byte was written, so the same text is tried again.
        if (errno == EINTR) continue;
        return Error(std::string("write ") + name_ + ": " + ErrnoText(errno));
      }
      // write may take only part of the text; the loop goes on with the rest.
      text.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  const char* name_;
};

}  // namespace

Output& Stdout() {
  static FdOutput out(STDOUT_FILENO, "/dev/stdout");
  return out;
}

Output& Stderr() {
  static FdOutput err(STDERR_FILENO, "/dev/stderr");
  return err;
}

std::vector<std::string> Args(int argc, char** argv) { return {argv, argv + argc}; }

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vek::platform::console
