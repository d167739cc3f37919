/*
 * Writes to the Windows standard handles and builds the argument list from the process's own
 * UTF-16 command line. Each write first finds out whether the handle is a console: a console gets
 * UTF-16 text, while a file or pipe gets the bytes unchanged. The same console test answers the
 * terminal queries.
 */
#include <windows.h>

#include "internal/platform/console/console.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::console {

namespace {

using winutil::ErrorText;
using winutil::ToUTF16;
using winutil::ToUTF8;

class HandleOutput : public Output {
 public:
  HandleOutput(DWORD which, const char* name) : which_(which), name_(name) {}

  MaybeError Write(std::string_view text) override {
    // Looked up on each write, so a handle replaced while the program runs is picked up.
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return Error(std::string("write ") + name_ + ": no such handle");
    }
    DWORD mode = 0;
    // GetConsoleMode fails for files and pipes, which tells them from a console.
    if (GetConsoleMode(h, &mode)) {
      // A console shows Unicode text whatever its code page.
      std::wstring wide = ToUTF16(text);
      std::wstring_view rest = wide;
      while (!rest.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
        // Zero characters written counts as a failure too; otherwise rest would never shrink and
        // the loop would not end.
        if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) {
          return Error(std::string("write ") + name_ + ": " + ErrorText(GetLastError()));
        }
        rest.remove_prefix(written);
      }
      return std::nullopt;
    }
    while (!text.empty()) {
      DWORD written = 0;
      // WriteFile takes a 32-bit length, so a larger size_t must not be cast directly.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
      if (!WriteFile(h, text.data(), chunk, &written, nullptr)) {
        return Error(std::string("write ") + name_ + ": " + ErrorText(GetLastError()));
      }
      text.remove_prefix(written);
    }
    return std::nullopt;
  }

 private:
  DWORD which_;
  const char* name_;
};

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

Output& Stdout() {
  static HandleOutput out(STD_OUTPUT_HANDLE, "/dev/stdout");
  return out;
}

Output& Stderr() {
  static HandleOutput err(STD_ERROR_HANDLE, "/dev/stderr");
  return err;
}

std::vector<std::string> Args(int argc, char** argv) {
  const wchar_t* line = GetCommandLineW();
  // argv serves only as the fallback when the system gives no command line.
  if (line == nullptr) return {argv, argv + argc};
  return SplitCommandLine(ToUTF8(line));
}

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

}  // namespace vek::platform::console
